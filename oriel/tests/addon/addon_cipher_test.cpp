#include "addon/addon_cipher.hpp"

#include "oriel_proto/message.pb.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "addon_test_support.hpp"
#include "oriel_core/messages/codec.hpp"

namespace oriel::addon::addon_cipher_test {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::test_iv;
using testing::test_secret;

constexpr std::string_view kTargetId = "3EB0C0FFEE";
constexpr std::string_view kTarget = "111@target";
constexpr std::string_view kModifier = "222@modifier";

// Known answers computed once with an independent HKDF-SHA256 and AES-256-GCM: secret
// 00..1f, IV a0..ab, the context above.
struct Kat {
  AddonUseCase use_case;
  std::string_view key_hex;
  std::string_view plain_hex;
  std::string_view sealed_hex;
};
const Kat kKats[] = {
    {AddonUseCase::MessageEdit, "a0853fe0875f777f4bfa39709271c213b6e625d0cf0af0d74984ff629589cf97",
     "620b100372050a036e65777807", "5a8d44b44da41d4ca893c5dfefd733d78bc7f9eb1b229753cca99e27bd"},
    {AddonUseCase::PollVote, "aad3c5ad8349a4b9703a22f01c1c4397e7417ee64e76f4320114a5268a540966", "0a0101",
     "f13a006e5870f12059f847d1e34acbcd2a7752"},
    {AddonUseCase::EncReaction, "98d0b14d602ac8fd083424735dd74a9597bb9e60896a155fcd7b04ee448c475e", "120178",
     "4bebcedc8988c9a46c9b6e4b3ca69272155006"},
    {AddonUseCase::EncComment, "590d760931ae06df576f6e839276ebe01fd4ddf4adc1293a6a4af7ec40cfed84", "0a026869",
     "20feccb4021c0197f2c5f613e1f884997e0ecd7b"},
    {AddonUseCase::EventEdit, "b4602050f0e6af1072e10eec0e66b0e6f5c3624821a2a1f8d25a5ba634830c05", "",
     "65120c13d436e9305d905d4de8345d8a"},
};

TEST(AddonCipher, KnownAnswersForKeysSealerAndOpen) {
  for (const auto& k : kKats) {
    SCOPED_TRACE(std::string(label(k.use_case)));
    AddonContext ctx{kTargetId, kTarget, kModifier, k.use_case};
    auto key = secret_enc_addon::derive_use_case_secret(test_secret(), ctx);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), from_hex(k.key_hex));
    EXPECT_EQ(testing::seal_addon(test_secret(), test_iv(), ctx, from_hex(k.plain_hex)), from_hex(k.sealed_hex));
    auto plain = secret_enc_addon::decrypt_addon(from_hex(k.sealed_hex), test_iv(), test_secret(), ctx);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, from_hex(k.plain_hex));
  }
}

TEST(AddonCipher, BotReplyKnownAnswer) {
  bot_message::BotMessageContext ctx{"BOTREPLY01", kTarget, "333@bot"};
  const auto sealed = from_hex("d34d4a433bb75483d8b44068fba12c11b06bb15a");
  EXPECT_EQ(testing::seal_bot(test_secret(), test_iv(), ctx, from_hex("0a026f6b")), sealed);
  auto plain = bot_message::decrypt_bot_message(test_secret(), test_iv(), sealed, ctx);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, from_hex("0a026f6b"));
  EXPECT_EQ(bot_message::build_aad(ctx), bytes_of(std::string("BOTREPLY01") + '\0' + "333@bot"));
  // The reply is bound to its id: the same bytes do not open under another id.
  bot_message::BotMessageContext other{"BOTREPLY02", kTarget, "333@bot"};
  EXPECT_EQ(bot_message::decrypt_bot_message(test_secret(), test_iv(), sealed, other).error().message(),
            "bot message GCM tag verification failed");
}

TEST(AddonCipher, LabelsAndAadRule) {
  const std::pair<AddonUseCase, std::string_view> labels[] = {
      {AddonUseCase::PollVote, "Poll Vote"},           {AddonUseCase::EncReaction, "Enc Reaction"},
      {AddonUseCase::EncComment, "Enc Comment"},       {AddonUseCase::ReportToken, "Report Token"},
      {AddonUseCase::EventResponse, "Event Response"}, {AddonUseCase::EventEdit, "Event Edit"},
      {AddonUseCase::PollEdit, "Poll Edit"},           {AddonUseCase::PollAddOption, "Poll Add Option"},
      {AddonUseCase::MessageEdit, "Message Edit"}};
  const auto voter_aad = bytes_of(std::string(kTargetId) + '\0' + std::string(kModifier));
  for (auto [uc, text] : labels) {
    EXPECT_EQ(label(uc), text);
    const bool bound = uc == AddonUseCase::PollVote || uc == AddonUseCase::EventResponse;
    EXPECT_EQ(secret_enc_addon::build_aad({kTargetId, kTarget, kModifier, uc}),
              bound ? voter_aad : std::vector<std::uint8_t>{});
  }
}

// Each family's checks in its order, against the payload sealed for it.
TEST(AddonCipher, LengthAndTagCases) {
  const auto secret = test_secret();
  const auto iv = test_iv();
  const AddonContext edit_ctx{kTargetId, kTarget, kModifier, AddonUseCase::MessageEdit};
  const auto edit_sealed = testing::seal_addon(secret, iv, edit_ctx, from_hex("0a026869"));
  const AddonContext react_ctx{kTargetId, kTarget, kModifier, AddonUseCase::EncReaction};
  const auto react_sealed = testing::seal_addon(secret, iv, react_ctx, from_hex("120178"));
  bot_message::BotMessageContext bot_ctx{"BOT1", kTarget, "333@bot"};
  const auto bot_sealed = testing::seal_bot(secret, iv, bot_ctx, from_hex("0a026f6b"));
  auto with_len = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n, 0x5a);
    return v;
  };
  auto flipped = [](std::vector<std::uint8_t> v) {
    v.back() ^= 1;
    return v;
  };

  using Bytes = std::vector<std::uint8_t>;
  using Open = std::function<std::string(const Bytes& payload, const Bytes& iv, const Bytes& secret)>;
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  Open edit = [&](const Bytes& p, const Bytes& i, const Bytes& s) {
    return err(message_edit::decrypt_secret_encrypted(p, i, s, AddonUseCase::MessageEdit, edit_ctx));
  };
  Open react = [&](const Bytes& p, const Bytes& i, const Bytes& s) {
    return err(reaction::decrypt_reaction_with_secret(p, i, s, kTargetId, kTarget, kModifier));
  };
  Open comment = [&](const Bytes& p, const Bytes& i, const Bytes& s) {
    return err(comment::decrypt_comment_with_secret(p, i, s, kTargetId, kTarget, kModifier));
  };
  Open bot = [&](const Bytes& p, const Bytes& i, const Bytes& s) {
    auto r = bot_message::decrypt_bot_message(s, i, p, bot_ctx);
    return r ? std::string("ok") : r.error().message();
  };
  struct Case {
    const char* name;
    Open* open;
    Bytes payload, iv, secret;
    std::string expected;
  };
  const Case cases[] = {
      {"edit ok", &edit, edit_sealed, iv, secret, "ok"},
      {"edit iv 11", &edit, edit_sealed, with_len(iv, 11), with_len(secret, 31),
       "Invalid secret-encrypted IV length: expected 12, got 11"},
      {"edit iv 13", &edit, edit_sealed, with_len(iv, 13), secret,
       "Invalid secret-encrypted IV length: expected 12, got 13"},
      {"edit payload 15", &edit, with_len(edit_sealed, 15), iv, secret,
       "Encrypted payload too short: need at least 16 bytes for tag, got 15"},
      {"edit secret 31", &edit, edit_sealed, iv, with_len(secret, 31),
       "Invalid messageSecret size: expected 32, got 31"},
      {"edit wrong tag", &edit, flipped(edit_sealed), iv, secret, "Addon GCM tag verification failed"},
      {"reaction ok", &react, react_sealed, iv, secret, "ok"},
      {"reaction secret before iv", &react, react_sealed, with_len(iv, 11), with_len(secret, 31),
       "message_secret must be 32 bytes, got 31"},
      {"reaction iv 13", &react, react_sealed, with_len(iv, 13), secret, "Invalid IV size: expected 12, got 13"},
      {"reaction wrong tag", &react, flipped(react_sealed), iv, secret, "Addon GCM tag verification failed"},
      {"comment iv 11", &comment, react_sealed, with_len(iv, 11), secret, "Invalid IV size: expected 12, got 11"},
      {"comment secret 31", &comment, react_sealed, iv, with_len(secret, 31),
       "message_secret must be 32 bytes, got 31"},
      {"comment sealed as reaction", &comment, react_sealed, iv, secret, "Addon GCM tag verification failed"},
      {"bot ok", &bot, bot_sealed, iv, secret, "ok"},
      {"bot iv first", &bot, with_len(bot_sealed, 3), with_len(iv, 11), with_len(secret, 31),
       "invalid enc_iv length: expected 12, got 11"},
      {"bot payload before secret", &bot, with_len(bot_sealed, 15), iv, with_len(secret, 31),
       "enc_payload too short: need at least 16 bytes for tag, got 15"},
      {"bot secret 31", &bot, bot_sealed, iv, with_len(secret, 31), "invalid messageSecret length: expected 32, got 31"},
      {"bot wrong tag", &bot, flipped(bot_sealed), iv, secret, "bot message GCM tag verification failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.open)(c.payload, c.iv, c.secret), c.expected) << c.name;
  }
}

TEST(AddonCipher, TagOnlyPayloadAndBindingOfKeys) {
  const auto secret = test_secret();
  const auto iv = test_iv();
  AddonContext ctx{kTargetId, kTarget, kModifier, AddonUseCase::PollVote};
  auto sealed = testing::seal_addon(secret, iv, ctx, {});
  ASSERT_EQ(sealed.size(), 16u);
  auto plain = secret_enc_addon::decrypt_addon(sealed, iv, secret, ctx);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());

  // A poll vote is bound to its voter through the AAD as well as the key: sealed without
  // the AAD it does not open.
  auto key = secret_enc_addon::derive_use_case_secret(secret, ctx);
  auto no_aad = testing::gcm_seal(*key, iv, {}, from_hex("0a0101"));
  EXPECT_FALSE(secret_enc_addon::decrypt_addon(no_aad, iv, secret, ctx));

  // Sender texts and the use case are part of the key.
  auto k_edit = secret_enc_addon::derive_use_case_secret(secret, {kTargetId, kTarget, kModifier, AddonUseCase::MessageEdit});
  auto k_event = secret_enc_addon::derive_use_case_secret(secret, {kTargetId, kTarget, kModifier, AddonUseCase::EventEdit});
  auto k_other = secret_enc_addon::derive_use_case_secret(secret, {kTargetId, "111@lid", kModifier, AddonUseCase::MessageEdit});
  EXPECT_NE(*k_edit, *k_event);
  EXPECT_NE(*k_edit, *k_other);
}

TEST(AddonCipher, UndecodablePlaintexts) {
  const auto secret = test_secret();
  const auto iv = test_iv();
  const auto truncated = from_hex("0a05");  // a length running past the end
  auto r_sealed = testing::seal_addon(secret, iv, {kTargetId, kTarget, kModifier, AddonUseCase::EncReaction}, truncated);
  EXPECT_FALSE(reaction::decrypt_reaction_with_secret(r_sealed, iv, secret, kTargetId, kTarget, kModifier));
  const AddonContext ctx{kTargetId, kTarget, kModifier, AddonUseCase::MessageEdit};
  auto e_sealed = testing::seal_addon(secret, iv, ctx, truncated);
  auto e = message_edit::decrypt_secret_encrypted(e_sealed, iv, secret, AddonUseCase::MessageEdit, ctx);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("Failed to decode inner secret-encrypted Message: "))
      << e.error().message();
}

}  // namespace
}  // namespace oriel::addon::addon_cipher_test
