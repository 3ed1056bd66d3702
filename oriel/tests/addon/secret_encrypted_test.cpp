#include "addon/secret_encrypted.hpp"

#include <gtest/gtest.h>

#include "addon_test_support.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/messages/codec.hpp"

namespace oriel::addon::message_edit::secret_encrypted_test {
namespace {

using oriel_binary::Jid;
using oriel_proto::Message;
using oriel_proto::MessageKey;
using testing::test_iv;
using testing::test_secret;
using Type = oriel_proto::SecretEncryptedMessage::Field4Enum;

MessageKey key(std::string id) {
  MessageKey k;
  k.id = std::move(id);
  k.remote_jid = "100@s.test";
  return k;
}

Message with_secret_encrypted(std::optional<Type> type, std::vector<std::uint8_t> iv) {
  Message m;
  auto& s = m.secret_encrypted_message.emplace();
  s.target_key = key("T1");
  s.payload = std::vector<std::uint8_t>(20, 1);
  s.iv = std::move(iv);
  s.kind = type;
  return m;
}

TEST(SecretEncrypted, ExtractsEnvelopeByTypeAndSource) {
  struct Case {
    std::optional<Type> type;
    bool with_reaction;
    std::optional<SecretEncKind> expected;
  };
  const Case cases[] = {
      {Type::EVENT_EDIT, false, SecretEncKind::EventEdit},
      {Type::MESSAGE_EDIT, false, SecretEncKind::MessageEdit},
      {Type::POLL_EDIT, false, SecretEncKind::PollEdit},
      {Type::POLL_ADD_OPTION, false, SecretEncKind::PollAddOption},
      {Type::VALUE_0, true, std::nullopt},  // unhandled types do not fall through to field 56
      {Type::VALUE_3, true, std::nullopt},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = with_secret_encrypted(c.type, test_iv());
    if (c.with_reaction) {
      auto& r = m.enc_reaction_message.emplace();
      r.target_key = key("T2");
      r.payload = std::vector<std::uint8_t>(20, 2);
      r.iv = test_iv();
    }
    auto env = extract_secret_encrypted(m);
    ASSERT_EQ(env.has_value(), c.expected.has_value());
    if (env) { EXPECT_EQ(env->kind, *c.expected); }
  }
  Message comment;
  auto& c = comment.enc_comment_message.emplace();
  c.target_key = key("T3");
  c.payload = std::vector<std::uint8_t>(16, 0);
  c.iv = test_iv();
  auto env = extract_secret_encrypted(comment);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, SecretEncKind::EncComment);
  EXPECT_EQ(env->target_key.id, "T3");
}

TEST(SecretEncrypted, MalformedEnvelopesWarnWithTheirShape) {
  oriel::testing::LogCapture log("oriel::features::message_edit");
  EXPECT_FALSE(extract_secret_encrypted(with_secret_encrypted(Type::MESSAGE_EDIT, std::vector<std::uint8_t>(11, 0))));
  EXPECT_TRUE(log.has("warning secret_encrypted_message MessageEdit malformed: target_id=Some(\"T1\") has_payload=true "
                      "iv_len=Some(11) (expected 12)"));
  EXPECT_FALSE(secret_envelope(SecretEncKind::EncReaction, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(log.has("warning secret_encrypted_message EncReaction malformed: target_id=None has_payload=false "
                      "iv_len=None (expected 12)"));
}

TEST(SecretEncrypted, TargetSenderRules) {
  const Jid own = Jid::pn("999").with_device(3);
  MessageKey bad_participant = key("T");
  bad_participant.participant = "x@unknown.server";
  EXPECT_EQ(resolve_target_sender(bad_participant, own).error().field, "participant");
  MessageKey from_me = key("T");
  from_me.from_me = true;
  EXPECT_EQ(resolve_target_sender(from_me, own).value(), Jid::pn("999"));
  MessageKey participant = key("T");
  participant.participant = Jid::lid("55").to_string();
  participant.from_me = true;
  EXPECT_EQ(resolve_target_sender(participant, own).value(), Jid::lid("55"));
  MessageKey remote;
  remote.remote_jid = Jid::pn("77").to_string();
  EXPECT_EQ(resolve_target_sender(remote, own).value(), Jid::pn("77"));
  remote.remote_jid = "bad@nowhere";
  EXPECT_EQ(resolve_target_sender(remote, own).error().field, "remoteJid");
  EXPECT_EQ(resolve_target_sender(MessageKey{}, own).value(), std::nullopt);
}

TEST(SecretEncrypted, OpensEachKindUnderNonDeviceSenderTexts) {
  const Jid target = Jid::pn("111").with_device(2);
  const Jid modifier = Jid::lid("222").with_device(5);
  const std::string t = target.to_non_ad_string(), m = modifier.to_non_ad_string();
  const auto secret = test_secret();
  const auto iv = test_iv();

  auto sealed_reaction = testing::seal_addon(secret, iv, {"T1", t, m, AddonUseCase::EncReaction}, testing::from_hex("120178"));
  auto r = decrypt_secret_encrypted(sealed_reaction, iv, secret, SecretEncKind::EncReaction, "T1", target, modifier);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->reaction_message);
  EXPECT_EQ(r->reaction_message->field_2, "x");

  auto sealed_edit = testing::seal_addon(secret, iv, {"T1", t, m, AddonUseCase::PollEdit}, testing::from_hex("0a026869"));
  auto e = decrypt_secret_encrypted(sealed_edit, iv, secret, SecretEncKind::PollEdit, "T1", target, modifier);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->text, "hi");
  // Sealed under the target's LID text, the same bytes do not open under its phone number.
  EXPECT_FALSE(decrypt_secret_encrypted(sealed_edit, iv, secret, SecretEncKind::PollEdit, "T1", Jid::lid("111"), modifier));
}

TEST(SecretEncrypted, FixupsOfReactionAndComment) {
  SecretEnvelope env;
  env.target_key = key("T9");
  Message no_key;
  no_key.reaction_message.emplace();
  apply_kind_fixups(SecretEncKind::EncReaction, no_key, env, Message{});
  EXPECT_EQ(no_key.reaction_message->key->id, "T9");
  Message keyed;
  keyed.reaction_message.emplace().key = key("OWN");
  apply_kind_fixups(SecretEncKind::EncReaction, keyed, env, Message{});
  EXPECT_EQ(keyed.reaction_message->key->id, "OWN");

  Message received;
  received.message_context_info.emplace().message_secret = std::vector<std::uint8_t>(32, 4);
  Message comment;
  comment.text = "c";
  apply_kind_fixups(SecretEncKind::EncComment, comment, env, received);
  EXPECT_EQ(comment.message_context_info->message_secret, std::vector<std::uint8_t>(32, 4));
  Message own_secret;
  own_secret.message_context_info.emplace().message_secret = std::vector<std::uint8_t>(32, 8);
  apply_kind_fixups(SecretEncKind::EncComment, own_secret, env, received);
  EXPECT_EQ(own_secret.message_context_info->message_secret, std::vector<std::uint8_t>(32, 8));
}

TEST(SecretEncrypted, EditWindow) {
  oriel::testing::LogCapture log("oriel::features::message_edit");
  EXPECT_TRUE(edit_within_window("E1", 1000 + 1199, 1000));
  EXPECT_FALSE(edit_within_window("E2", 1000 + 1200, 1000));
  EXPECT_TRUE(edit_within_window("E3", 1'000'000, 0));
  EXPECT_TRUE(log.has("debug [msg:E2] secret edit authored outside the 1200s window (editTs=2200, parentTs=1000); dropping"));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SecretEncrypted, RewrapKeepsOnlyTheLegacyEditFields) {
  Message decrypted;
  decrypted.text = "dropped";
  auto& pm = decrypted.protocol_message.emplace();
  pm.key.emplace() = key("K1");
  pm.type = oriel_proto::ProtocolMessage::Type::VALUE_3;
  pm.field_4 = 5;
  pm.field_15 = 77;
  pm.edited_message.emplace().text = "new";
  auto legacy = rewrap_as_legacy_edit(decrypted);
  ASSERT_TRUE(legacy);
  Message expected;
  auto& epm = expected.protocol_message.emplace();
  epm.key.emplace() = key("K1");
  epm.type = oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT;
  epm.edited_message.emplace().text = "new";
  epm.field_15 = 77;
  EXPECT_EQ(*legacy, expected);

  Message no_edit;
  no_edit.protocol_message.emplace().type = oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT;
  EXPECT_FALSE(rewrap_as_legacy_edit(no_edit));
  EXPECT_FALSE(rewrap_as_legacy_edit(Message{}));
}

}  // namespace
}  // namespace oriel::addon::message_edit::secret_encrypted_test
