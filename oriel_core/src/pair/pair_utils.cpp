#include "oriel_core/pair/pair_utils.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "oriel_binary/builder.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"
#include "verify_parts.hpp"

namespace oriel_core::pair {

namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_signal::ByteView;

constexpr std::string_view kInternalError = "internal-error";
constexpr std::string_view kHmacMismatch = "hmac-mismatch";
constexpr std::string_view kSignatureMismatch = "signature-mismatch";
constexpr std::string_view kInvalidKey = "invalid-key";

constexpr std::array<std::uint8_t, 2> kHostedHmacPrefix{0x06, 0x05};
constexpr std::array<std::uint8_t, 2> kAccountPrefix{0x06, 0x00};
constexpr std::array<std::uint8_t, 2> kHostedAccountPrefix{0x06, 0x05};
constexpr std::array<std::uint8_t, 2> kDevicePrefix{0x06, 0x01};
constexpr std::array<std::uint8_t, 2> kHostedDevicePrefix{0x06, 0x06};

PairCryptoError internal(std::string source) {
  return PairCryptoError(500, kInternalError, std::move(source));
}

void append_base64(std::string& out, const std::array<std::uint8_t, 32>& bytes) {
  // 44 characters and the terminator.
  char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.append(buf);
}

oriel_binary::Jid user_server() { return oriel_binary::Jid("", oriel_binary::Server::Pn); }

}  // namespace

PairCryptoError::PairCryptoError(std::uint16_t code, std::string_view text, std::string source)
    : Error(fmt::format("pairing crypto failed with code {}: {} (source: {})", code, text, source)),
      code_(code),
      text_(text),
      source_(std::move(source)) {}

std::string PairUtils::make_qr_data(const DeviceState& device, std::string_view ref,
                                    CompanionWebClientType type) {
  std::string out;
  out.reserve(ref.size() + 3 * 45 + 2);
  out.append(ref);
  out.push_back(',');
  append_base64(out, device.noise_key.public_key.public_key_bytes());
  out.push_back(',');
  append_base64(out, device.identity_key.public_key.public_key_bytes());
  out.push_back(',');
  append_base64(out, device.adv_secret_key);
  out.push_back(',');
  out.push_back(web_client_type_char(type));
  return out;
}

std::expected<PairCryptoResult, PairCryptoError> PairUtils::do_pair_crypto(
    const DeviceState& device, std::span<const std::uint8_t> device_identity_bytes) {
  namespace codec = oriel_proto::codec;
  auto container = codec::adv_signed_device_identity_hmac_decode(device_identity_bytes);
  if (!container) return std::unexpected(internal(container.error().message()));
  if (!container->details) return std::unexpected(internal("HMAC container missing details"));
  if (!container->hmac) return std::unexpected(internal("HMAC container missing hmac"));
  const bool hosted =
      container->field_3 == oriel_proto::ADVSignedDeviceIdentityHMAC_Field3Enum::FIELD_3_VALUE_1;
  const ByteView details_bytes = *container->details;

  // The HMAC under the ADV secret proves the container comes from the phone that scanned
  // this device's code.
  std::array<ByteView, 2> hmac_parts{ByteView(kHostedHmacPrefix), details_bytes};
  const auto expected_hmac = oriel_signal::crypto::hmac_sha256_parts(
      device.adv_secret_key, hosted ? std::span<const ByteView>(hmac_parts)
                                    : std::span<const ByteView>(&hmac_parts[1], 1));
  if (container->hmac->size() != expected_hmac.size() ||
      !oriel_signal::crypto::constant_time_eq(*container->hmac, expected_hmac)) {
    return std::unexpected(
        PairCryptoError(401, kHmacMismatch, "ADV signed-device-identity HMAC verification failed"));
  }

  auto identity = codec::adv_signed_device_identity_decode(details_bytes);
  if (!identity) return std::unexpected(internal(identity.error().message()));

  const std::size_t key_len =
      identity->account_signature_key ? identity->account_signature_key->size() : 0;
  if (key_len != 32) {
    return std::unexpected(PairCryptoError(
        401, kInvalidKey,
        oriel_signal::CurveError::bad_key_length(oriel_signal::KeyType::Djb, key_len).message()));
  }
  std::array<std::uint8_t, 32> account_key{};
  std::copy(identity->account_signature_key->begin(), identity->account_signature_key->end(),
            account_key.begin());

  const ByteView details = identity->details ? ByteView(*identity->details) : ByteView();
  const ByteView own_identity = device.identity_key.public_key.public_key_bytes();
  const std::array<ByteView, 3> account_parts{
      ByteView(hosted ? kHostedAccountPrefix : kAccountPrefix), details, own_identity};
  const ByteView account_signature =
      identity->account_signature ? ByteView(*identity->account_signature) : ByteView();
  if (!pair_detail::verify_parts(account_key, account_parts, account_signature)) {
    return std::unexpected(
        PairCryptoError(401, kSignatureMismatch, "libsignal signature verification failed"));
  }

  const std::array<ByteView, 4> device_parts{ByteView(hosted ? kHostedDevicePrefix : kDevicePrefix),
                                             details, own_identity, ByteView(account_key)};
  oriel_signal::crypto::OsRandom random;
  const oriel_signal::Signature signature =
      device.identity_key.private_key.calculate_signature_for_multipart_message(device_parts,
                                                                                random);

  auto inner = codec::adv_device_identity_decode(details);
  if (!inner) return std::unexpected(internal(inner.error().message()));
  if (!inner->key_index) return std::unexpected(internal("ADVDeviceIdentity missing key_index"));

  identity->device_signature.emplace(signature.begin(), signature.end());
  if (!identity->details) identity->details.emplace();
  return PairCryptoResult{codec::adv_signed_device_identity_to_vec(*identity), *inner->key_index};
}

std::optional<Node> PairUtils::build_ack_node_ref(const oriel_binary::NodeRef& iq) {
  const oriel_binary::ValueRef* from = iq.get_attr("from");
  const oriel_binary::ValueRef* id = iq.get_attr("id");
  if (from == nullptr || id == nullptr) return std::nullopt;
  // The reply goes back to the sender as it named itself: a JID stays a JID.
  NodeBuilder builder("iq");
  if (from->jid() != nullptr) {
    builder = std::move(builder).attr("to", *from->to_jid());
  } else {
    builder = std::move(builder).attr("to", from->to_string());
  }
  return std::move(builder).attr("id", id->to_string()).attr("type", "result").build();
}

Node PairUtils::build_pair_error_node(std::string_view id, std::uint16_t code,
                                      std::string_view text) {
  Node error = NodeBuilder("error")
                   .attr("code", static_cast<std::uint32_t>(code))
                   .attr("text", text)
                   .build();
  return NodeBuilder("iq")
      .attr("to", user_server())
      .attr("type", "error")
      .attr("id", id)
      .children(std::array<Node, 1>{std::move(error)})
      .build();
}

Node PairUtils::build_pair_success_response(std::string_view id,
                                            std::vector<std::uint8_t> signed_identity,
                                            std::uint32_t key_index) {
  Node identity = NodeBuilder("device-identity")
                      .attr("key-index", key_index)
                      .bytes(std::move(signed_identity))
                      .build();
  Node sign =
      NodeBuilder("pair-device-sign").children(std::array<Node, 1>{std::move(identity)}).build();
  return NodeBuilder("iq")
      .attr("to", user_server())
      .attr("id", id)
      .attr("type", "result")
      .children(std::array<Node, 1>{std::move(sign)})
      .build();
}

std::optional<oriel_proto::ClientPairingProps> PairUtils::extract_pairing_props(
    const oriel_binary::NodeRef& pair_success) {
  const oriel_binary::NodeRef* props = pair_success.get_optional_child("client-props");
  if (props == nullptr || props->content_bytes() == nullptr) return std::nullopt;
  auto decoded = oriel_proto::codec::client_pairing_props_decode(*props->content_bytes());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<std::span<const std::uint8_t>> PairUtils::extract_device_identity_bytes(
    const oriel_binary::NodeRef& pair_success) {
  const oriel_binary::NodeRef* identity = pair_success.get_optional_child("device-identity");
  if (identity == nullptr || identity->content_bytes() == nullptr) return std::nullopt;
  return *identity->content_bytes();
}

std::vector<std::uint8_t> PairUtils::concat_bytes(
    std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace oriel_core::pair
