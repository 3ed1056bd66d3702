/*
 * Decrypts payloads attached to a message, such as reactions, comments and edits, with AES-256-GCM
 * under keys derived by HKDF-SHA256 from a message secret. decrypt_addon checks the lengths,
 * derives the key from ids, senders and a label, and opens the payload; reaction, comment and
 * message_edit settle the use case and decode the plaintext. bot_message derives its key in two
 * steps and builds its own authenticated data. Failures come back as AddonError, and plaintext is
 * handed out only after the tag has verified.
 */
#include "addon/addon_cipher.hpp"

#include "oriel_proto/message.pb.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "oriel_core/messages/codec.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel::addon {

namespace crypto = oriel_signal::crypto;

// These texts go into the key derivation byte for byte, so a change of spelling, case or spacing
// gives another key and existing payloads no longer open.
std::string_view label(AddonUseCase use_case) noexcept {
  switch (use_case) {
    case AddonUseCase::PollVote: return "Poll Vote";
    case AddonUseCase::EncReaction: return "Enc Reaction";
    case AddonUseCase::EncComment: return "Enc Comment";
    case AddonUseCase::ReportToken: return "Report Token";
    case AddonUseCase::EventResponse: return "Event Response";
    case AddonUseCase::EventEdit: return "Event Edit";
    case AddonUseCase::PollEdit: return "Poll Edit";
    case AddonUseCase::PollAddOption: return "Poll Add Option";
    case AddonUseCase::MessageEdit: return "Message Edit";
  }
  return {};
}

namespace {

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Joins the parts into one buffer allocated at its exact size.
std::vector<std::uint8_t> joined(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (auto p : parts) append(out, p);
  return out;
}

// Gives the id, a zero byte and the sender: "AB" and "c" become 41 42 00 63 in hex.
std::vector<std::uint8_t> id_zero_sender(std::string_view id, std::string_view sender) {
  std::vector<std::uint8_t> out;
  out.reserve(id.size() + 1 + sender.size());
  append(out, id);
  out.push_back(0);
  append(out, sender);
  return out;
}

// A filled result means failure, an empty one success with the key in out. No salt is passed.
std::optional<AddonError> hkdf(ByteSpan ikm, ByteSpan info, Key32& out) {
  auto r = crypto::hkdf_sha256_into(ikm, std::nullopt, info, out);
  if (!r) return AddonError(fmt::format("HKDF expand failed: {}", crypto::message(r.error())));
  return std::nullopt;
}

// AES-256-GCM open of ciphertext || tag; false when the tag does not verify.
bool gcm_open(const Key32& key, ByteSpan iv, ByteSpan aad, ByteSpan payload, std::vector<std::uint8_t>& out) {
  // Callers must have checked both lengths: the copy reads kIvLen bytes of iv, and a payload
  // shorter than the tag would make the subtraction below wrap around to a huge size.
  crypto::Nonce12 nonce{};
  std::copy_n(iv.begin(), kIvLen, nonce.begin());
  out.clear();
  out.reserve(payload.size() - kTagLen);
  auto r = crypto::provider().aes_256_gcm_decrypt(key, nonce, aad, payload, out);
  if (!r) {
    // Drops whatever the provider may have written, so plaintext that was not authenticated does
    // not reach a caller.
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

namespace secret_enc_addon {

std::expected<Key32, AddonError> derive_use_case_secret(ByteSpan secret, const AddonContext& context) {
  if (secret.size() != kSecretLen) {
    return std::unexpected(
        AddonError(fmt::format("Invalid messageSecret size: expected {}, got {}", kSecretLen, secret.size())));
  }
  // The order is part of the key and there are no separators: id "A1", target "x", modifier "y"
  // and PollVote give "A1xyPoll Vote".
  auto info = joined({context.target_id, context.target_sender, context.modifier_sender, label(context.use_case)});
  Key32 key{};
  if (auto e = hkdf(secret, info, key)) return std::unexpected(std::move(*e));
  return key;
}

// Votes and event responses authenticate the target id and the modifier sender. The other cases
// use empty data, yet the ids still count there, because they go into the key.
std::vector<std::uint8_t> build_aad(const AddonContext& context) {
  if (context.use_case == AddonUseCase::PollVote || context.use_case == AddonUseCase::EventResponse) {
    return id_zero_sender(context.target_id, context.modifier_sender);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, AddonError> decrypt_addon(ByteSpan payload, ByteSpan iv, ByteSpan secret,
                                                                   const AddonContext& context) {
  if (iv.size() != kIvLen) {
    return std::unexpected(AddonError(fmt::format("Invalid IV size: expected {}, got {}", kIvLen, iv.size())));
  }
  // A payload of exactly the tag's length passes and yields an empty plaintext.
  if (payload.size() < kTagLen) {
    return std::unexpected(AddonError(
        fmt::format("Encrypted payload too short: need at least {} bytes for tag, got {}", kTagLen, payload.size())));
  }
  auto key = derive_use_case_secret(secret, context);
  if (!key) return std::unexpected(std::move(key.error()));
  auto aad = build_aad(context);
  std::vector<std::uint8_t> plain;
  if (!gcm_open(*key, iv, aad, payload, plain)) {
    // A wrong secret, id, sender or use case gives a wrong key, so it ends here just like altered
    // bytes; the error cannot tell them apart.
    return std::unexpected(AddonError("Addon GCM tag verification failed"));
  }
  return plain;
}

}  // namespace secret_enc_addon

namespace {
// decrypt_addon checks the length again. Checking here first means a bad secret is reported before
// a bad IV or payload.
std::optional<AddonError> check_secret(ByteSpan secret) {
  if (secret.size() == kSecretLen) return std::nullopt;
  return AddonError(fmt::format("message_secret must be {} bytes, got {}", kSecretLen, secret.size()));
}
}  // namespace

namespace reaction {
std::expected<oriel_proto::ReactionMessage, AddonError> decrypt_reaction_with_secret(
    ByteSpan payload, ByteSpan iv, ByteSpan secret, std::string_view target_id, std::string_view target_sender,
    std::string_view modifier_sender) {
  if (auto e = check_secret(secret)) return std::unexpected(std::move(*e));
  auto plain = secret_enc_addon::decrypt_addon(
      payload, iv, secret, AddonContext{target_id, target_sender, modifier_sender, AddonUseCase::EncReaction});
  if (!plain) return std::unexpected(std::move(plain.error()));
  // Reached only with a verified tag, so a failure here points to malformed plaintext, not to a
  // wrong key.
  auto decoded = oriel_core::codec::reaction_message_decode(*plain);
  if (!decoded) return std::unexpected(AddonError(decoded.error().message()));
  return std::move(*decoded);
}
}  // namespace reaction

namespace comment {
// Works like the reaction but with its own label and a full Message inside. The label keeps the
// two apart: a reaction payload does not open here, even with the same ids and secret.
std::expected<oriel_proto::Message, AddonError> decrypt_comment_with_secret(ByteSpan payload, ByteSpan iv,
                                                                            ByteSpan secret,
                                                                            std::string_view target_id,
                                                                            std::string_view target_sender,
                                                                            std::string_view modifier_sender) {
  if (auto e = check_secret(secret)) return std::unexpected(std::move(*e));
  auto plain = secret_enc_addon::decrypt_addon(
      payload, iv, secret, AddonContext{target_id, target_sender, modifier_sender, AddonUseCase::EncComment});
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto decoded = oriel_core::codec::message_decode(*plain);
  if (!decoded) return std::unexpected(AddonError(decoded.error().message()));
  return std::move(*decoded);
}
}  // namespace comment

namespace message_edit {
std::expected<oriel_proto::Message, AddonError> decrypt_secret_encrypted(ByteSpan payload, ByteSpan iv,
                                                                         ByteSpan secret, AddonUseCase use_case,
                                                                         const AddonContext& context) {
  if (iv.size() != kIvLen) {
    return std::unexpected(
        AddonError(fmt::format("Invalid secret-encrypted IV length: expected {}, got {}", kIvLen, iv.size())));
  }
  AddonContext ctx = context;
  // The parameter wins over whatever use_case the given context holds; the copy leaves the
  // caller's context unchanged.
  ctx.use_case = use_case;
  auto plain = secret_enc_addon::decrypt_addon(payload, iv, secret, ctx);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto decoded = oriel_core::codec::message_decode(*plain);
  if (!decoded) {
    return std::unexpected(
        AddonError(fmt::format("Failed to decode inner secret-encrypted Message: {}", decoded.error().message())));
  }
  return std::move(*decoded);
}
}  // namespace message_edit

namespace bot_message {

// Second of two derivations. first_key depends on the secret and a fixed label alone, so it is the
// message id and both senders that set the keys of different messages apart.
Key32 derive_per_message_key(const Key32& first_key, const BotMessageContext& context) {
  auto info = joined({context.message_id, context.target_sender, context.bot_sender});
  Key32 key{};
  // 32 bytes of output is always a valid HKDF length.
  (void)crypto::hkdf_sha256_into(first_key, std::nullopt, info, key);
  return key;
}

// The target sender is not part of this data; it is bound through the key only.
std::vector<std::uint8_t> build_aad(const BotMessageContext& context) {
  return id_zero_sender(context.message_id, context.bot_sender);
}

// The arguments run secret, iv, payload, the reverse of decrypt_addon, and all three are ByteSpan,
// so a swapped call still compiles.
std::expected<std::vector<std::uint8_t>, AddonError> decrypt_bot_message(ByteSpan secret, ByteSpan iv,
                                                                         ByteSpan payload,
                                                                         const BotMessageContext& context) {
  if (iv.size() != kIvLen) {
    return std::unexpected(AddonError(fmt::format("invalid enc_iv length: expected {}, got {}", kIvLen, iv.size())));
  }
  if (payload.size() < kTagLen) {
    return std::unexpected(AddonError(
        fmt::format("enc_payload too short: need at least {} bytes for tag, got {}", kTagLen, payload.size())));
  }
  if (secret.size() != kSecretLen) {
    return std::unexpected(
        AddonError(fmt::format("invalid messageSecret length: expected {}, got {}", kSecretLen, secret.size())));
  }
  static constexpr std::string_view kBotLabel = "Bot Message";
  Key32 first{};
  auto label_bytes = std::span(reinterpret_cast<const std::uint8_t*>(kBotLabel.data()), kBotLabel.size());
  if (auto e = hkdf(secret, label_bytes, first)) return std::unexpected(std::move(*e));
  auto key = derive_per_message_key(first, context);
  auto aad = build_aad(context);
  std::vector<std::uint8_t> plain;
  if (!gcm_open(key, iv, aad, payload, plain)) {
    return std::unexpected(AddonError("bot message GCM tag verification failed"));
  }
  return plain;
}

}  // namespace bot_message

}  // namespace oriel::addon
