#pragma once

// The values of passkey linking: the error, the WebAuthn request options as parsed, the
// authenticator an embedding application may supply, and the one link in progress.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel::passkey {

using Key32 = std::array<std::uint8_t, 32>;

class PasskeyError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { NoCredential, UserCancelled, InvalidOptions, AuthenticatorBackend, LinkFlow };

  // "no passkey registered for this account on the authenticator"
  static PasskeyError no_credential();
  // "user cancelled or the ceremony timed out"
  static PasskeyError user_cancelled();
  // "invalid request options: {why}"
  static PasskeyError invalid_options(std::string why);
  // "authenticator backend error: {why}"
  static PasskeyError authenticator_backend(std::string why);
  // "passkey linking flow error: {why}"
  static PasskeyError link_flow(std::string why);

  Kind kind() const noexcept { return kind_; }
  // The payload text of the last three kinds.
  const std::string& detail() const noexcept { return detail_; }

 private:
  PasskeyError(Kind kind, std::string message, std::string detail)
      : oriel_core::Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

enum class UserVerification : std::uint8_t { Required, Preferred, Discouraged };

// "required", "preferred" or "discouraged", exactly; else InvalidOptions
// "unsupported userVerification: {text}".
std::expected<UserVerification, PasskeyError> parse_user_verification(std::string_view text);

// The request options an authenticator answers.
struct AssertionRequest {
  std::vector<std::uint8_t> challenge;  // never empty
  std::optional<std::string> rp_id;
  std::vector<std::vector<std::uint8_t>> allow_credentials;  // each never empty
  UserVerification user_verification = UserVerification::Preferred;
  std::optional<std::uint64_t> timeout;
  std::string options_json;  // the whole text as received
};

// An authenticator's answer, opaque to the client and sent unchanged.
struct AssertionResponse {
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> webauthn_assertion;
};

// The WebAuthn authenticator of an embedding application. Shared between tasks: any thread
// may call it. The request is the callee's own copy.
class PasskeyAuthenticator {
 public:
  virtual ~PasskeyAuthenticator() = default;
  virtual boost::asio::awaitable<std::expected<AssertionResponse, PasskeyError>> get_assertion(
      AssertionRequest request) = 0;
};

// One passkey link under way. Holds secrets (the ephemeral key, nonce, ADV secret and
// encryption key): never log it.
struct ShortcakeSession {
  std::string ref;
  oriel_signal::KeyPair ephemeral;
  Key32 companion_nonce{};
  Key32 adv_secret{};
  std::int32_t platform_type = 0;
  bool handoff = false;
  std::optional<Key32> encryption_key;
  // 0 awaiting the primary's identity, 1 verification code shown, 2 confirmed.
  std::uint8_t stage = 0;
};

// The client's passkey state; lives behind the linking state's passkey lock.
struct PasskeyFlowState {
  std::optional<ShortcakeSession> session;
  std::shared_ptr<PasskeyAuthenticator> authenticator;
  std::optional<Key32> handoff_key;  // a secret
};

}  // namespace oriel::passkey
