#pragma once

// The pure computation of pair-code linking: the 8-character code, the code-derived key,
// the wrapping of the ephemeral public keys exchanged through the server, the encrypted
// key bundle that also yields the new ADV secret, the two link_code_companion_reg IQs and
// the reading of the server's answer. No state, no I/O, nothing logged; any thread.
// derive_key and the two wrapping operations cost 131,072 PBKDF2 iterations each: callers
// on an async worker must move them to the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_core/companion_reg/companion_reg.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/device.pb.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_core::pair_code {

using Key32 = std::array<std::uint8_t, 32>;
using Wrapped80 = std::array<std::uint8_t, 80>;

inline constexpr std::string_view kCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr std::uint32_t kPbkdf2Iterations = 131072;
inline constexpr std::size_t kWrappedKeyLen = 80;
inline constexpr std::size_t kWrappedBundleLen = 156;

// Options of one pair-code request, from the embedding application.
struct PairCodeOptions {
  std::string phone_number;  // only its ASCII digits are used
  bool show_push_notification = false;
  std::optional<std::string> custom_code;
  std::optional<CompanionWebClientType> platform_id;
  std::optional<std::string> platform_display;
};

// The error of pair-code linking; message() is the kind's fixed text.
class PairCodeError : public Error {
 public:
  enum class Kind : std::uint8_t {
    PhoneNumberRequired,
    PhoneNumberTooShort,
    PhoneNumberNotInternational,
    InvalidCustomCode,
    CodeAlreadyOutstanding,
    InvalidWrappedData,
    EphemeralKeyAgreement,
    IdentityKeyAgreement,
    AdvSecretKeyDerivation,
    BundleKeyDerivation,
    BundleAead,
    MissingPairingRef,
    Cancelled,
  };

  // Kinds without payload and source.
  explicit PairCodeError(Kind kind);
  static PairCodeError code_already_outstanding(Duration remaining);
  static PairCodeError invalid_wrapped_data(std::size_t expected, std::size_t got);
  // EphemeralKeyAgreement, IdentityKeyAgreement or BundleAead with the cause's text.
  static PairCodeError with_source(Kind kind, std::string source);

  Kind kind() const { return kind_; }
  Duration remaining() const { return remaining_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }

 private:
  Kind kind_;
  Duration remaining_{};
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
};

struct KeyBundle {
  std::vector<std::uint8_t> wrapped;  // 156 bytes
  Key32 adv_secret;                   // a secret: never log it
};

struct PairCodeUtils {
  // A new code of 40 random bits.
  static std::string generate_code();
  static std::string encode_crockford(const std::array<std::uint8_t, 5>& bytes);
  // Exactly 8 bytes, each in the alphabet after upper-casing a..z.
  static bool validate_code(std::string_view code);
  // PBKDF2-HMAC-SHA256, 131,072 iterations, 32 bytes.
  static Key32 derive_key(std::span<const std::uint8_t> code, const Key32& salt);
  // salt (32) || counter block (16) || AES-256-CTR of the key under derive_key (32).
  static Wrapped80 encrypt_ephemeral_pub(const Key32& public_key, std::string_view code);
  // The inverse; 80 bytes exactly, else InvalidWrappedData. A wrong code is not detected.
  static std::expected<Key32, PairCodeError> decrypt_primary_ephemeral_pub(
      std::span<const std::uint8_t> wrapped, std::string_view code);
  // The 156-byte wrapped bundle (salt, nonce, AES-256-GCM of the two identity keys and a
  // random value) and the ADV secret derived from both agreements and that value.
  static std::expected<KeyBundle, PairCodeError> prepare_key_bundle(
      const oriel_signal::KeyPair& companion_ephemeral, const Key32& primary_ephemeral_public,
      const Key32& primary_identity_public, const oriel_signal::KeyPair& companion_identity);

  static oriel_binary::Node build_companion_hello_iq(
      std::string_view phone_digits, const Key32& noise_public, const Wrapped80& wrapped_ephemeral,
      std::string_view platform_id, std::string_view platform_display, bool show_push_notification,
      std::string_view request_id);
  static oriel_binary::Node build_companion_finish_iq(
      std::string_view phone_digits, std::span<const std::uint8_t> wrapped_key_bundle,
      const Key32& identity_public, std::span<const std::uint8_t> pairing_ref,
      std::string_view request_id);
  // link_code_companion_reg / link_code_pairing_ref byte content copied (possibly empty);
  // none for anything else.
  static std::optional<std::vector<std::uint8_t>> parse_companion_hello_response(
      const oriel_binary::NodeRef& response);
};

// The platform and display text a pair-code request announces.
std::pair<CompanionWebClientType, std::string> resolve_companion_platform(
    const PairCodeOptions& options, const oriel_proto::DeviceProps& device_props);

}  // namespace oriel_core::pair_code
