#include "oriel_core/pair_code/pair_code_utils.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/servers.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/text/utf8.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_core::pair_code {

namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
namespace crypto = oriel_signal::crypto;

std::string_view kind_text(PairCodeError::Kind kind) {
  using K = PairCodeError::Kind;
  switch (kind) {
    case K::PhoneNumberRequired:
      return "phone number is required";
    case K::PhoneNumberTooShort:
      return "phone number is too short (must be at least 7 digits)";
    case K::PhoneNumberNotInternational:
      return "phone number must not start with 0 (use international format)";
    case K::InvalidCustomCode:
      return "invalid custom code: must be 8 characters from Crockford Base32 alphabet";
    case K::CodeAlreadyOutstanding:
      return "a pair code is already outstanding";
    case K::InvalidWrappedData:
      return "invalid wrapped data";
    case K::EphemeralKeyAgreement:
      return "ephemeral key agreement failed";
    case K::IdentityKeyAgreement:
      return "identity key agreement failed";
    case K::AdvSecretKeyDerivation:
      return "HKDF expand failed for adv_secret";
    case K::BundleKeyDerivation:
      return "HKDF expand failed for bundle encryption key";
    case K::BundleAead:
      return "AES-GCM encryption of key bundle failed";
    case K::MissingPairingRef:
      return "server response missing pairing ref";
    case K::Cancelled:
      return "the pair-code flow was cancelled while it was being requested";
  }
  return "pair-code error";
}

// The user JID of the phone digits, in text form.
std::string phone_jid_text(std::string_view digits) {
  return oriel_binary::Jid::pn(digits).to_string();
}

NodeBuilder link_code_iq(std::string_view request_id) {
  return NodeBuilder("iq")
      .attr("xmlns", "md")
      .attr("type", "set")
      .attr("to", oriel_binary::servers::USER_SERVER)
      .attr("id", request_id);
}

Node bytes_child(std::string_view tag, std::span<const std::uint8_t> data) {
  return NodeBuilder(tag).bytes(data).build();
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PairCodeError::PairCodeError(Kind kind) : Error(std::string(kind_text(kind))), kind_(kind) {}

PairCodeError PairCodeError::code_already_outstanding(Duration remaining) {
  PairCodeError e(Kind::CodeAlreadyOutstanding);
  e.remaining_ = remaining;
  e.set_message(fmt::format("a pair code is already outstanding ({} left of its validity window)",
                            text::debug_duration(remaining)));
  return e;
}

PairCodeError PairCodeError::invalid_wrapped_data(std::size_t expected, std::size_t got) {
  PairCodeError e(Kind::InvalidWrappedData);
  e.expected_ = expected;
  e.got_ = got;
  e.set_message(fmt::format("invalid wrapped data: expected {} bytes, got {}", expected, got));
  return e;
}

PairCodeError PairCodeError::with_source(Kind kind, std::string source) {
  PairCodeError e(kind);
  e.set_cause(std::make_shared<const Error>(std::move(source)));
  return e;
}

std::string PairCodeUtils::generate_code() {
  std::array<std::uint8_t, 5> bits{};
  crypto::random_bytes(bits);
  return encode_crockford(bits);
}

std::string PairCodeUtils::encode_crockford(const std::array<std::uint8_t, 5>& bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k) out[k] = kCodeAlphabet[(v >> (35 - 5 * k)) & 0x1f];
  return out;
}

bool PairCodeUtils::validate_code(std::string_view code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Key32 PairCodeUtils::derive_key(std::span<const std::uint8_t> code, const Key32& salt) {
  Key32 key{};
  crypto::pbkdf2_hmac_sha256(code, salt, kPbkdf2Iterations, key);
  return key;
}

Wrapped80 PairCodeUtils::encrypt_ephemeral_pub(const Key32& public_key, std::string_view code) {
  Wrapped80 out{};
  Key32 salt{};
  crypto::Iv16 counter{};
  crypto::random_bytes(salt);
  crypto::random_bytes(counter);
  Key32 key = derive_key(text_bytes(code), salt);
  std::copy(salt.begin(), salt.end(), out.begin());
  std::copy(counter.begin(), counter.end(), out.begin() + 32);
  std::copy(public_key.begin(), public_key.end(), out.begin() + 48);
  crypto::aes_256_ctr128_xor(key, counter, std::span<std::uint8_t>(out).subspan(48));
  crypto::secure_zero(key);
  return out;
}

std::expected<Key32, PairCodeError> PairCodeUtils::decrypt_primary_ephemeral_pub(
    std::span<const std::uint8_t> wrapped, std::string_view code) {
  if (wrapped.size() != kWrappedKeyLen) {
    return std::unexpected(PairCodeError::invalid_wrapped_data(kWrappedKeyLen, wrapped.size()));
  }
  Key32 salt{};
  crypto::Iv16 counter{};
  Key32 out{};
  std::copy(wrapped.begin(), wrapped.begin() + 32, salt.begin());
  std::copy(wrapped.begin() + 32, wrapped.begin() + 48, counter.begin());
  std::copy(wrapped.begin() + 48, wrapped.end(), out.begin());
  Key32 key = derive_key(text_bytes(code), salt);
  crypto::aes_256_ctr128_xor(key, counter, out);
  crypto::secure_zero(key);
  return out;
}

std::expected<KeyBundle, PairCodeError> PairCodeUtils::prepare_key_bundle(
    const oriel_signal::KeyPair& companion_ephemeral, const Key32& primary_ephemeral_public,
    const Key32& primary_identity_public, const oriel_signal::KeyPair& companion_identity) {
  using K = PairCodeError::Kind;
  auto ephemeral_shared =
      companion_ephemeral.private_key.calculate_agreement(primary_ephemeral_public);
  if (!ephemeral_shared) {
    return std::unexpected(
        PairCodeError::with_source(K::EphemeralKeyAgreement, ephemeral_shared.error().message()));
  }
  auto identity_shared =
      companion_identity.private_key.calculate_agreement(primary_identity_public);
  if (!identity_shared) {
    return std::unexpected(
        PairCodeError::with_source(K::IdentityKeyAgreement, identity_shared.error().message()));
  }

  // Input key material: both agreements and the random value, 96 bytes.
  std::array<std::uint8_t, 96> ikm{};
  std::copy(ephemeral_shared->begin(), ephemeral_shared->end(), ikm.begin());
  std::copy(identity_shared->begin(), identity_shared->end(), ikm.begin() + 32);
  std::span<std::uint8_t> adv_random = std::span<std::uint8_t>(ikm).subspan(64);
  crypto::random_bytes(adv_random);

  KeyBundle bundle;
  if (!crypto::hkdf_sha256_into(ikm, std::nullopt, text_bytes("adv_secret"), bundle.adv_secret)) {
    crypto::secure_zero(ikm);
    return std::unexpected(PairCodeError(K::AdvSecretKeyDerivation));
  }

  std::array<std::uint8_t, 96> plaintext{};
  const auto& own_identity = companion_identity.public_key.public_key_bytes();
  std::copy(own_identity.begin(), own_identity.end(), plaintext.begin());
  std::copy(primary_identity_public.begin(), primary_identity_public.end(), plaintext.begin() + 32);
  std::copy(adv_random.begin(), adv_random.end(), plaintext.begin() + 64);
  crypto::secure_zero(ikm);

  Key32 salt{};
  crypto::random_bytes(salt);
  Key32 bundle_key{};
  if (!crypto::hkdf_sha256_into(*ephemeral_shared, crypto::ByteView(salt),
                                text_bytes("link_code_pairing_key_bundle_encryption_key"),
                                bundle_key)) {
    crypto::secure_zero(plaintext);
    return std::unexpected(PairCodeError(K::BundleKeyDerivation));
  }

  crypto::Nonce12 nonce{};
  crypto::random_bytes(nonce);
  bundle.wrapped.reserve(kWrappedBundleLen);
  bundle.wrapped.insert(bundle.wrapped.end(), salt.begin(), salt.end());
  bundle.wrapped.insert(bundle.wrapped.end(), nonce.begin(), nonce.end());
  auto sealed =
      crypto::provider().aes_256_gcm_encrypt(bundle_key, nonce, {}, plaintext, bundle.wrapped);
  crypto::secure_zero(plaintext);
  crypto::secure_zero(bundle_key);
  if (!sealed) {
    return std::unexpected(
        PairCodeError::with_source(K::BundleAead, std::string(crypto::message(sealed.error()))));
  }
  return bundle;
}

Node PairCodeUtils::build_companion_hello_iq(
    std::string_view phone_digits, const Key32& noise_public, const Wrapped80& wrapped_ephemeral,
    std::string_view platform_id, std::string_view platform_display, bool show_push_notification,
    std::string_view request_id) {
  static constexpr std::array<std::uint8_t, 1> kNonce{0};
  std::vector<Node> children;
  children.reserve(5);
  children.push_back(
      bytes_child("link_code_pairing_wrapped_companion_ephemeral_pub", wrapped_ephemeral));
  children.push_back(bytes_child("companion_server_auth_key_pub", noise_public));
  children.push_back(bytes_child("companion_platform_id", text_bytes(platform_id)));
  children.push_back(bytes_child("companion_platform_display", text_bytes(platform_display)));
  children.push_back(bytes_child("link_code_pairing_nonce", kNonce));
  Node reg = NodeBuilder("link_code_companion_reg")
                 .attr("jid", phone_jid_text(phone_digits))
                 .attr("stage", "companion_hello")
                 .attr("should_show_push_notification", show_push_notification ? "true" : "false")
                 .children(std::move(children))
                 .build();
  return link_code_iq(request_id).children(std::array<Node, 1>{std::move(reg)}).build();
}

Node PairCodeUtils::build_companion_finish_iq(std::string_view phone_digits,
                                              std::span<const std::uint8_t> wrapped_key_bundle,
                                              const Key32& identity_public,
                                              std::span<const std::uint8_t> pairing_ref,
                                              std::string_view request_id) {
  Node reg = NodeBuilder("link_code_companion_reg")
                 .attr("jid", phone_jid_text(phone_digits))
                 .attr("stage", "companion_finish")
                 .children(std::array<Node, 3>{
                     bytes_child("link_code_pairing_wrapped_key_bundle", wrapped_key_bundle),
                     bytes_child("companion_identity_public", identity_public),
                     bytes_child("link_code_pairing_ref", pairing_ref)})
                 .build();
  return link_code_iq(request_id).children(std::array<Node, 1>{std::move(reg)}).build();
}

std::optional<std::vector<std::uint8_t>> PairCodeUtils::parse_companion_hello_response(
    const oriel_binary::NodeRef& response) {
  const oriel_binary::NodeRef* ref =
      response.get_optional_child_by_tag({"link_code_companion_reg", "link_code_pairing_ref"});
  if (ref == nullptr || ref->content_bytes() == nullptr) return std::nullopt;
  const auto& bytes = *ref->content_bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::pair<CompanionWebClientType, std::string> resolve_companion_platform(
    const PairCodeOptions& options, const oriel_proto::DeviceProps& device_props) {
  const CompanionWebClientType platform =
      options.platform_id.value_or(web_client_type_for_platform(device_props.platform_type));
  if (options.platform_display) {
    const std::string_view shown = text::trim(*options.platform_display);
    if (!shown.empty()) {
      std::string_view label = web_client_type_browser(platform).value_or("Android");
      return {platform, fmt::format("{} ({})", label, shown)};
    }
  }
  return {platform,
          companion_reg::companion_platform_display(
              platform, device_props.os ? std::string_view(*device_props.os) : std::string_view())};
}

}  // namespace oriel_core::pair_code
