// Fuzzes the opening of content sealed with a message secret: the add-on cipher of every
// use case, the reaction, comment and edit openers with their plaintext decoders, the
// opener by add-on kind with JID senders, and the bot-reply cipher.
//
// Input, in order:
//   byte 0: the opener, (byte 0 & 0x0f) % 6: 0 the add-on cipher, 1 reaction, 2 comment,
//           3 an edit kind, 4 a bot reply, 5 the opener by kind (senders parsed as JIDs);
//           bit 0x80 set: the payload field is a plaintext, sealed first under the same
//           inputs (so the opening and the decoders are reached);
//   byte 1: the use case (% 9) for opener 0, the edit kind for 3 and the add-on kind (% 6)
//           for 5;
//   then five fields, each one length byte and that many bytes: the secret, the IV, the
//           target id (the reply's id for a bot reply), the target's sender and the
//           modifier's sender (the bot's sender for a bot reply);
//   the rest: the payload (ciphertext and tag), or the plaintext to seal.
// Every field is copied into a buffer of its exact size, so that a read past a field is
// caught by the address sanitizer.
//
// Checks, beyond no crash and no read past the input:
// - an opening fails with an error text or gives a plaintext of the payload's length less
//   the tag; a secret that is not 32 bytes, an IV that is not 12 or a payload shorter than
//   the tag always fail;
// - round trip: a plaintext sealed again with the same key inputs and the IV used gives
//   the payload back; a sealed plaintext always opens to itself;
// - a decoding opener succeeds only where the add-on cipher of its use case opens the same
//   payload.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "addon/addon_cipher.hpp"
#include "addon/secret_encrypted.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"

#include "../fuzz_support.hpp"

namespace {

using namespace oriel::addon;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// Splits the input into exact-size copies; none when a field runs past the end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::optional<Bytes> field() {
    if (pos_ >= size_) return std::nullopt;
    const std::size_t n = data_[pos_++];
    if (n > size_ - pos_) return std::nullopt;
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  Bytes rest() {
    Bytes out(data_ + pos_, data_ + size_);
    pos_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string_view text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes gcm_seal(const Key32& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
  oriel_signal::crypto::Nonce12 nonce{};
  std::copy_n(iv.begin(), nonce.size(), nonce.begin());
  Bytes out;
  check(oriel_signal::crypto::provider().aes_256_gcm_encrypt(key, nonce, aad, plain, out).has_value());
  return out;
}

// The sealers, inverse of the openers; valid only for a 32-byte secret and a 12-byte IV.
Bytes seal_addon(const Bytes& secret, const Bytes& iv, const AddonContext& ctx, const Bytes& plain) {
  auto key = secret_enc_addon::derive_use_case_secret(secret, ctx);
  check(key.has_value());
  return gcm_seal(*key, iv, secret_enc_addon::build_aad(ctx), plain);
}

Bytes seal_bot(const Bytes& secret, const Bytes& iv, const bot_message::BotMessageContext& ctx, const Bytes& plain) {
  static constexpr std::string_view kLabel = "Bot Message";
  Key32 first{};
  check(oriel_signal::crypto::hkdf_sha256_into(
            secret, std::nullopt, std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()), first)
            .has_value());
  auto key = bot_message::derive_per_message_key(first, ctx);
  return gcm_seal(key, iv, bot_message::build_aad(ctx), plain);
}

constexpr SecretEncKind kEditKinds[] = {SecretEncKind::EventEdit, SecretEncKind::MessageEdit, SecretEncKind::PollEdit,
                                        SecretEncKind::PollAddOption};

// One opening's outcome: its raw plaintext when it has one, and whether the opener itself
// succeeded (a decoding opener may fail after the cipher opened).
struct Outcome {
  bool ok = false;
  std::optional<Bytes> plain;
};

template <class R>
bool failed_cleanly(const R& r) {
  return !r.has_value() && !r.error().message().empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t opener = (data[0] & 0x0f) % 6;
  const bool seal_first = (data[0] & 0x80) != 0;
  const std::uint8_t which = data[1];
  Reader in(data + 2, size - 2);
  auto secret = in.field();
  auto iv = in.field();
  auto id = in.field();
  auto target = in.field();
  auto modifier = in.field();
  if (!secret || !iv || !id || !target || !modifier) return 0;
  Bytes payload = in.rest();
  const bool lengths_ok = secret->size() == kSecretLen && iv->size() == kIvLen;

  // The key inputs of the opener, as the add-on cipher sees them.
  std::string target_text(text(*target));
  std::string modifier_text(text(*modifier));
  std::optional<SecretEncKind> kind;
  AddonUseCase use_case = AddonUseCase::MessageEdit;
  switch (opener) {
    case 0: use_case = static_cast<AddonUseCase>(which % 9); break;
    case 1: use_case = AddonUseCase::EncReaction; break;
    case 2: use_case = AddonUseCase::EncComment; break;
    case 3: kind = kEditKinds[which % 4]; break;
    case 5: {
      kind = static_cast<SecretEncKind>(which % 6);
      auto t = oriel_binary::Jid::from_str(target_text);
      auto m = oriel_binary::Jid::from_str(modifier_text);
      if (!t || !m) return 0;
      target_text = t->to_non_ad_string();
      modifier_text = m->to_non_ad_string();
      break;
    }
    default: break;
  }
  if (kind) use_case = use_case_of(*kind);
  const AddonContext ctx{text(*id), target_text, modifier_text, use_case};
  const bot_message::BotMessageContext bot_ctx{text(*id), target_text, modifier_text};

  std::optional<Bytes> sealed_plain;
  if (seal_first) {
    if (!lengths_ok) return 0;
    sealed_plain = std::move(payload);
    payload = opener == 4 ? seal_bot(*secret, *iv, bot_ctx, *sealed_plain) : seal_addon(*secret, *iv, ctx, *sealed_plain);
  }

  // The raw opening by the cipher of the use case (or the bot cipher).
  Outcome raw;
  if (opener == 4) {
    auto r = bot_message::decrypt_bot_message(*secret, *iv, payload, bot_ctx);
    check(r.has_value() || failed_cleanly(r));
    if (r) raw = {true, std::move(*r)};
  } else {
    auto r = secret_enc_addon::decrypt_addon(payload, *iv, *secret, ctx);
    check(r.has_value() || failed_cleanly(r));
    if (r) raw = {true, std::move(*r)};
  }

  // The opener under test, when it is not the raw cipher itself.
  bool decoded_ok = raw.ok;
  switch (opener) {
    case 1: {
      auto r = reaction::decrypt_reaction_with_secret(payload, *iv, *secret, ctx.target_id, target_text, modifier_text);
      check(r.has_value() || failed_cleanly(r));
      decoded_ok = r.has_value();
      break;
    }
    case 2: {
      auto r = comment::decrypt_comment_with_secret(payload, *iv, *secret, ctx.target_id, target_text, modifier_text);
      check(r.has_value() || failed_cleanly(r));
      decoded_ok = r.has_value();
      break;
    }
    case 3: {
      auto r = message_edit::decrypt_secret_encrypted(payload, *iv, *secret, use_case, ctx);
      check(r.has_value() || failed_cleanly(r));
      decoded_ok = r.has_value();
      break;
    }
    case 5: {
      auto t = oriel_binary::Jid::from_str(text(*target));
      auto m = oriel_binary::Jid::from_str(text(*modifier));
      auto r = message_edit::decrypt_secret_encrypted(payload, *iv, *secret, *kind, ctx.target_id, *t, *m);
      check(r.has_value() || failed_cleanly(r));
      decoded_ok = r.has_value();
      break;
    }
    default: break;
  }
  check(!decoded_ok || raw.ok);

  if (!lengths_ok || payload.size() < kTagLen) check(!raw.ok);
  if (sealed_plain) check(raw.ok && *raw.plain == *sealed_plain);
  if (!raw.ok) return 0;
  check(raw.plain->size() == payload.size() - kTagLen);
  const Bytes again =
      opener == 4 ? seal_bot(*secret, *iv, bot_ctx, *raw.plain) : seal_addon(*secret, *iv, ctx, *raw.plain);
  check(again == payload);
  return 0;
}
