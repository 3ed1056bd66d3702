// The message-metadata questions and vocabularies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oriel_core/time/manual_clock.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel_core::types {
namespace {

using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_proto::Message;

TEST(MessageSource, SelfFanout) {
  struct Row {
    Jid chat;
    bool group;
    bool expected;
  };
  const Row rows[] = {
      {Jid("15557770000", Server::Pn), false, true},
      {Jid("1234", Server::Broadcast), false, true},
      {Jid::status_broadcast(), false, false},
      {Jid("120363", Server::Group), false, false},
      {Jid("120363", Server::Newsletter), false, false},
      {Jid("15557770000", Server::Pn), true, false},
  };
  for (const Row& row : rows) {
    MessageSource s;
    s.chat = row.chat;
    s.is_from_me = true;
    s.is_group = row.group;
    s.recipient = row.chat;
    EXPECT_EQ(s.is_self_fanout(), row.expected) << row.chat;
    s.recipient.reset();
    EXPECT_FALSE(s.is_self_fanout());
    s.recipient = row.chat;
    s.is_from_me = false;
    EXPECT_FALSE(s.is_self_fanout());
  }
}

TEST(MessageSource, BotAuthoredOutsideBotChat) {
  Jid bot("131655500123", Server::Pn);
  Jid bot_device = bot;
  bot_device.device = 1;
  MessageSource s;
  s.chat = Jid("15557770000", Server::Pn);
  s.sender = bot;
  EXPECT_TRUE(s.is_bot_authored_non_bot_chat());
  s.sender = bot_device;
  EXPECT_FALSE(s.is_bot_authored_non_bot_chat());
  s.sender = bot;
  s.chat = bot;
  EXPECT_FALSE(s.is_bot_authored_non_bot_chat());
}

TEST(MessageInfo, ExpiredStatusAfterExactly24Hours) {
  const std::int64_t now = 1'765'800'000'000;
  time::ManualClock clock(now);
  time::ScopedClockOverride override(&clock, nullptr);
  struct Row {
    std::int64_t age_ms;
    Jid chat;
    bool expired;
  };
  const Row rows[] = {
      {86'400'000, Jid::status_broadcast(), false},
      {86'400'001, Jid::status_broadcast(), true},
      {10 * 86'400'000LL, Jid("15557770000", Server::Pn), false},
  };
  for (const Row& row : rows) {
    MessageInfo info;
    info.source.chat = row.chat;
    info.timestamp = time::UtcDateTime(std::chrono::milliseconds(now - row.age_ms));
    EXPECT_EQ(info.is_expired_status(), row.expired) << row.age_ms;
  }
}

TEST(Vocabularies, AddressingModeAndBotEditType) {
  EXPECT_EQ(AddressingMode::try_from("pn").value(), AddressingMode::Pn);
  EXPECT_EQ(AddressingMode::try_from("lid").value(), AddressingMode::Lid);
  EXPECT_EQ(AddressingMode::try_from("PN").error().message(), "unknown AddressingMode: PN");
  EXPECT_EQ(AddressingMode(AddressingMode::Lid).wire_text(), "lid");
  for (auto [text, v] : {std::pair{"first", BotEditType::First}, {"inner", BotEditType::Inner}, {"last", BotEditType::Last}}) {
    EXPECT_EQ(BotEditType::try_from(text).value(), v);
    EXPECT_EQ(BotEditType(v).wire_text(), text);
  }
  EXPECT_EQ(BotEditType::try_from("Last").error().message(), "unknown BotEditType: Last");

  nlohmann::json j = AddressingMode(AddressingMode::Pn);
  EXPECT_EQ(j.dump(), "\"pn\"");
  EXPECT_EQ(nlohmann::json("lid").get<AddressingMode>(), AddressingMode::Lid);
  try {
    (void)nlohmann::json("PN").get<AddressingMode>();
    ADD_FAILURE();
  } catch (const nlohmann::json::other_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown AddressingMode: PN"), std::string::npos);
  }
  try {
    (void)nlohmann::json(5).get<AddressingMode>();
    ADD_FAILURE();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("expected a known wire enum string"), std::string::npos);
  }
}

TEST(Vocabularies, EditAttributeWireTexts) {
  for (const char* text : {"", "1", "2", "3", "7", "8", "4", "x"}) {
    auto e = EditAttribute::from_wire(text);
    EXPECT_EQ(e.to_string_val(), text);
    EXPECT_EQ(e.kind() == EditAttribute::Kind::Other, std::string_view(text) == "4" || std::string_view(text) == "x");
  }
}

TEST(Vocabularies, EditAttributeInferredFromContent) {
  struct Row {
    const char* name;
    void (*fill)(Message&);
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"pin", [](Message& m) { m.pin_in_chat_message.emplace(); }, "2"},
      {"edited-message wrapper", [](Message& m) { m.future_proof_message_58.emplace(); }, "1"},
      {"own revoke", [](Message& m) {
         auto& p = m.protocol_message.emplace();
         p.type = static_cast<oriel_proto::ProtocolMessage_Type>(0);
         p.key.emplace().from_me = true;
       }, "7"},
      {"revoke without key", [](Message& m) { m.protocol_message.emplace().type = static_cast<oriel_proto::ProtocolMessage_Type>(0); }, "8"},
      {"protocol edit", [](Message& m) { m.protocol_message.emplace().type = static_cast<oriel_proto::ProtocolMessage_Type>(14); }, "1"},
      {"protocol with edited message", [](Message& m) { m.protocol_message.emplace().edited_message.emplace(); }, "1"},
      {"secret edit", [](Message& m) { m.secret_encrypted_message.emplace().kind = oriel_proto::SecretEncryptedMessage::Field4Enum::MESSAGE_EDIT; }, "1"},
      {"secret poll edit", [](Message& m) { m.secret_encrypted_message.emplace().kind = oriel_proto::SecretEncryptedMessage::Field4Enum::POLL_EDIT; }, std::nullopt},
      {"reaction removal", [](Message& m) {
         auto& r = m.reaction_message.emplace();
         r.key.emplace();
         r.field_2 = "";
       }, "7"},
      {"reaction", [](Message& m) {
         auto& r = m.reaction_message.emplace();
         r.key.emplace();
         r.field_2 = "+";
       }, std::nullopt},
      {"own keep-in-chat undo", [](Message& m) {
         auto& k = m.keep_in_chat_message.emplace();
         k.message_key.emplace().from_me = true;
         k.field_2 = oriel_proto::KeepInChatMessage::Field2Enum::VALUE_2;
       }, "7"},
      {"pin inside a device-sent copy inside field 40", [](Message& m) {
         auto& inner = m.future_proof_message_40.emplace().message.emplace();
         inner.device_sent_message.emplace().message.emplace().pin_in_chat_message.emplace();
       }, "2"},
      {"plain text", [](Message& m) { m.text = "x"; }, std::nullopt},
  };
  for (const Row& row : rows) {
    Message m;
    row.fill(m);
    auto e = EditAttribute::infer_from_message(m);
    EXPECT_EQ(e ? std::optional<std::string>(e->to_string_val()) : std::nullopt, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace oriel_core::types
