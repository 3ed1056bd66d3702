#pragma once

// The stateless toolbox of device linking: the QR text, the check and signing of the
// identity container of the pair-success IQ, and the three reply stanzas. No I/O, no
// locks, nothing logged; any thread. The phone checks what this produces, so prefixes,
// field orders and encodings are fixed byte for byte.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_core/companion_reg/companion_reg.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/device.pb.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_core::pair {

// The key material of this device that pairing needs, copied from a device record
// snapshot for one operation. Holds secrets: never log it.
struct DeviceState {
  std::array<std::uint8_t, 32> adv_secret_key{};
  oriel_signal::KeyPair identity_key;
  oriel_signal::KeyPair noise_key;
};

// A failed pair-success check; code and text go back to the server unchanged.
// Display: "pairing crypto failed with code {code}: {text} (source: {source})".
class PairCryptoError : public Error {
 public:
  // `text` must be a program-lifetime text (one of the four below).
  PairCryptoError(std::uint16_t code, std::string_view text, std::string source);

  std::uint16_t code() const { return code_; }
  // "hmac-mismatch", "signature-mismatch", "invalid-key" or "internal-error".
  std::string_view text() const { return text_; }
  const std::string& source() const { return source_; }

 private:
  std::uint16_t code_;
  std::string_view text_;  // always one of the static texts above
  std::string source_;
};

// The signed identity to send back and the key index the account gave this device.
struct PairCryptoResult {
  std::vector<std::uint8_t> signed_identity;
  std::uint32_t key_index = 0;
};

struct PairUtils {
  // ref, base64 Noise public key, base64 identity public key, base64 ADV secret and the
  // web client type character, joined by commas. The text carries the ADV secret: it may
  // be drawn as a QR code, never logged.
  static std::string make_qr_data(const DeviceState& device, std::string_view ref,
                                  CompanionWebClientType type);

  // Verifies the container (HMAC under the ADV secret, account signature over this
  // device's identity key, key index present) and signs it as this device. Nothing is
  // produced unless every check passes.
  static std::expected<PairCryptoResult, PairCryptoError> do_pair_crypto(
      const DeviceState& device, std::span<const std::uint8_t> device_identity_bytes);

  // `iq` result to the received `from` with the received `id`; none when either is missing.
  static std::optional<oriel_binary::Node> build_ack_node_ref(const oriel_binary::NodeRef& iq);
  // `iq` error to the user server carrying `error` with `code` and `text`.
  static oriel_binary::Node build_pair_error_node(std::string_view id, std::uint16_t code,
                                                  std::string_view text);
  // `iq` result to the user server carrying pair-device-sign / device-identity.
  static oriel_binary::Node build_pair_success_response(std::string_view id,
                                                        std::vector<std::uint8_t> signed_identity,
                                                        std::uint32_t key_index);

  // The `client-props` child's bytes decoded; none when missing, not bytes or undecodable.
  static std::optional<oriel_proto::ClientPairingProps> extract_pairing_props(
      const oriel_binary::NodeRef& pair_success);
  // The `device-identity` child's bytes, borrowed from `pair_success`; none when missing
  // or not bytes.
  static std::optional<std::span<const std::uint8_t>> extract_device_identity_bytes(
      const oriel_binary::NodeRef& pair_success);

  static std::vector<std::uint8_t> concat_bytes(
      std::span<const std::span<const std::uint8_t>> parts);
};

}  // namespace oriel_core::pair
