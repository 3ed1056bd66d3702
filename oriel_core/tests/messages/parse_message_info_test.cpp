// Reading a message stanza's attributes and children into MessageInfo.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/error.hpp"
#include "oriel_core/messages/parse_message_info.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel_core::messages {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using types::AddressingMode;
using types::MessageInfo;

const Jid kOwnPn("15550001111", Server::Pn);
const Jid kOwnLid("99990000", Server::Lid);

Jid dev(std::string_view user, Server s, std::uint16_t d) {
  Jid j(user, s);
  j.device = d;
  return j;
}

std::expected<MessageInfo, Error> parse(const Node& node, std::optional<Jid> own_lid = kOwnLid) {
  return parse_message_info(node.as_node_ref(), kOwnPn, own_lid);
}

NodeBuilder stanza(Jid from) { return NodeBuilder("message").attr("id", "ABC").attr("from", std::move(from)).attr("t", "1700000000"); }

struct SourceRow {
  const char* name;
  std::function<Node()> node;
  Jid chat, sender;
  bool from_me, group;
  std::optional<Jid> sender_alt, recipient, owner;
};

TEST(ParseMessageInfo, SourceDecisionTable) {
  Jid group("120363000", Server::Group);
  Jid contact = dev("15557770000", Server::Pn, 0);
  Jid contact_lid = dev("5550123", Server::Lid, 0);
  const SourceRow rows[] = {
      {"group in pn mode reads participant_lid",
       [&] { return stanza(group).attr("participant", contact).attr("addressing_mode", "pn").attr("participant_lid", contact_lid).attr("participant_pn", kOwnPn).build(); },
       group, contact, false, true, contact_lid, std::nullopt, std::nullopt},
      {"group in lid mode reads participant_pn",
       [&] { return stanza(group).attr("participant", contact_lid).attr("addressing_mode", "lid").attr("participant_pn", contact).attr("participant_lid", kOwnLid).build(); },
       group, contact_lid, false, true, contact, std::nullopt, std::nullopt},
      {"group with an unknown mode reads no alternate",
       [&] { return stanza(group).attr("participant", contact).attr("addressing_mode", "PN").attr("participant_lid", contact_lid).build(); },
       group, contact, false, true, std::nullopt, std::nullopt, std::nullopt},
      {"group message from the own LID on another device",
       [&] { return stanza(group).attr("participant", dev("99990000", Server::Lid, 4)).build(); },
       group, dev("99990000", Server::Lid, 4), true, true, std::nullopt, std::nullopt, std::nullopt},
      {"status list has no owner",
       [&] { return stanza(Jid::status_broadcast()).attr("participant", contact_lid).attr("participant_pn", contact).build(); },
       Jid::status_broadcast(), contact_lid, false, true, contact, std::nullopt, std::nullopt},
      {"another broadcast list is owned by the participant",
       [&] { return stanza(Jid("1234", Server::Broadcast)).attr("participant", contact).attr("participant_lid", contact_lid).build(); },
       Jid("1234", Server::Broadcast), contact, false, true, contact_lid, std::nullopt, contact},
      {"own message to a contact's device",
       [&] { return stanza(dev("15550001111", Server::Pn, 2)).attr("recipient", dev("15557770000", Server::Pn, 3)).build(); },
       contact, dev("15550001111", Server::Pn, 2), true, false, kOwnLid, dev("15557770000", Server::Pn, 3), std::nullopt},
      {"own message without recipient",
       [&] { return stanza(dev("15550001111", Server::Pn, 2)).build(); },
       kOwnPn, dev("15550001111", Server::Pn, 2), true, false, kOwnLid, std::nullopt, std::nullopt},
      {"own message from the LID side",
       [&] { return stanza(dev("99990000", Server::Lid, 1)).build(); },
       kOwnLid, dev("99990000", Server::Lid, 1), true, false, kOwnPn, std::nullopt, std::nullopt},
      {"contact on LID reads sender_pn",
       [&] { return stanza(dev("5550123", Server::Lid, 7)).attr("sender_pn", contact).attr("sender_lid", kOwnLid).build(); },
       contact_lid, dev("5550123", Server::Lid, 7), false, false, contact, std::nullopt, std::nullopt},
      {"contact on the user server reads sender_lid",
       [&] { return stanza(dev("15557770000", Server::Pn, 1)).attr("sender_lid", contact_lid).attr("participant", "bad@@").build(); },
       contact, dev("15557770000", Server::Pn, 1), false, false, contact_lid, std::nullopt, std::nullopt},
  };
  for (const SourceRow& row : rows) {
    Node n = row.node();
    auto info = parse(n);
    ASSERT_TRUE(info) << row.name << ": " << info.error().message();
    const auto& s = info->source;
    EXPECT_EQ(s.chat, row.chat) << row.name;
    EXPECT_EQ(s.sender, row.sender) << row.name;
    EXPECT_EQ(s.is_from_me, row.from_me) << row.name;
    EXPECT_EQ(s.is_group, row.group) << row.name;
    EXPECT_EQ(s.sender_alt, row.sender_alt) << row.name;
    EXPECT_EQ(s.recipient, row.recipient) << row.name;
    EXPECT_EQ(s.broadcast_list_owner, row.owner) << row.name;
  }
}

TEST(ParseMessageInfo, OwnTestWithoutKnownLid) {
  Node n = stanza(dev("99990000", Server::Lid, 1)).build();
  auto info = parse(n, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->source.is_from_me);
  // The user text alone decides for the phone number, whatever the server.
  Node hosted = stanza(dev("15550001111", Server::Hosted, 1)).build();
  EXPECT_TRUE(parse(hosted, std::nullopt)->source.is_from_me);
}

// Before pairing the own phone number is the empty JID. A bare server address as sender
// used to match it: read as the account's own, with the empty JID as its alternate (an
// empty LID-PN pair to learn). Known or not, such a sender is refused.
TEST(ParseMessageInfo, OwnTestWithoutKnownPhoneNumber) {
  for (const std::optional<Jid>& own_lid : {std::optional<Jid>(), std::optional<Jid>(kOwnLid)}) {
    for (Server server : {Server::Lid, Server::Pn}) {
      Node bare = stanza(Jid("", server)).build();
      EXPECT_FALSE(parse_message_info(bare.as_node_ref(), Jid(), own_lid));
    }
  }
  const Jid contact_pn("15557770000", Server::Pn);
  Node contact = stanza(dev("5550123", Server::Lid, 2)).attr("sender_pn", contact_pn).build();
  auto info = parse_message_info(contact.as_node_ref(), Jid(), std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->source.is_from_me);
  EXPECT_EQ(info->source.sender_alt, contact_pn);
}

TEST(ParseMessageInfo, Errors) {
  std::string missing_id = oriel_binary::BinaryError::missing_attr("id").message();
  std::string missing_participant = oriel_binary::BinaryError::missing_attr("participant").message();
  struct Row {
    const char* name;
    std::function<Node()> node;
    std::string error;  // empty: the text is the attribute reader's, not checked here
  };
  const Row rows[] = {
      {"empty id", [] { return NodeBuilder("message").attr("id", "").attr("from", kOwnPn).build(); },
       "message stanza has an empty required 'id' attribute"},
      {"missing id", [] { return NodeBuilder("message").attr("from", kOwnPn).build(); }, missing_id},
      {"missing from", [] { return NodeBuilder("message").attr("id", "A").build(); }, ""},
      {"bad from", [] { return NodeBuilder("message").attr("id", "A").attr("from", "1@unknown.server").build(); }, ""},
      {"group without participant", [] { return stanza(Jid("1", Server::Group)).build(); }, missing_participant},
      {"broadcast with a bad participant", [] { return stanza(Jid("1", Server::Broadcast)).attr("participant", "x@nowhere").build(); }, ""},
      {"own message with a bad recipient", [] { return stanza(kOwnPn).attr("recipient", "x@nowhere").build(); }, ""},
      {"bare LID server as sender", [] { return stanza(Jid("", Server::Lid)).build(); },
       "message stanza's sender has no user"},
      {"group with a bare server as participant",
       [] { return stanza(Jid("1", Server::Group)).attr("participant", Jid("", Server::Lid)).build(); },
       "message stanza's sender has no user"},
  };
  for (const Row& row : rows) {
    Node n = row.node();
    auto info = parse(n);
    ASSERT_FALSE(info) << row.name;
    if (!row.error.empty()) {
      EXPECT_EQ(info.error().message(), row.error) << row.name;
    }
  }
}

TEST(ParseMessageInfo, ServerIdWindow) {
  struct Row {
    const char* value;
    std::uint32_t expected;
  };
  for (Row row : {Row{"98", 0}, Row{"99", 99}, Row{"2147476647", 2147476647u}, Row{"2147476648", 0},
                  Row{"-5", 0}, Row{"abc", 0}}) {
    Node n = stanza(kOwnPn).attr("server_id", row.value).build();
    EXPECT_EQ(parse(n)->server_id, row.expected) << row.value;
  }
  EXPECT_EQ(parse(stanza(kOwnPn).build())->server_id, 0u);
}

TEST(ParseMessageInfo, TimestampRange) {
  time::ManualClock clock(1'765'800'000'123);
  time::ScopedClockOverride override(&clock, nullptr);
  using std::chrono::milliseconds;
  struct Row {
    std::optional<const char*> t;
    time::UtcDateTime expected;
  };
  const Row rows[] = {
      {"1700000000", time::UtcDateTime(milliseconds(1'700'000'000'000))},
      {"1000000000000000000", time::UtcDateTime(milliseconds(1'765'800'000'123))},
      {"-1000", time::UtcDateTime(milliseconds(-1'000'000))},
      {std::nullopt, time::UtcDateTime(milliseconds(0))},
      {"soon", time::UtcDateTime(milliseconds(0))},
  };
  for (const Row& row : rows) {
    auto b = NodeBuilder("message").attr("id", "A").attr("from", kOwnPn);
    if (row.t) b = std::move(b).attr("t", *row.t);
    Node n = std::move(b).build();
    EXPECT_EQ(parse(n)->timestamp, row.expected) << row.t.value_or("(none)");
  }
}

TEST(ParseMessageInfo, OptionalAttributes) {
  Node n = stanza(kOwnPn)
               .attr("notify", "Ann")
               .attr("category", "peer")
               .attr("edit", "7")
               .attr("offline", "")
               .attr("sts", "9223372036854775807")
               .attr("verified_level", "high")
               .attr("verified_name", "9223372036854775808")
               .attr("peer_recipient_pn", Jid("15557770000", Server::Pn))
               .build();
  auto info = parse(n);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "ABC");
  EXPECT_EQ(info->push_name, "Ann");
  EXPECT_EQ(info->category, (types::MessageCategory{types::MessageCategory::Kind::Peer, {}}));
  EXPECT_EQ(info->edit.kind(), types::EditAttribute::Kind::SenderRevoke);
  EXPECT_EQ(info->edit.to_string_val(), "7");
  EXPECT_TRUE(info->is_offline);
  EXPECT_EQ(info->sts, 9223372036854775807);
  EXPECT_EQ(info->verified_level, "high");
  EXPECT_EQ(info->verified_name_serial, std::nullopt);  // above the signed range
  EXPECT_EQ(info->peer_recipient_pn, Jid("15557770000", Server::Pn));

  Node plain = stanza(kOwnPn).attr("category", "").attr("edit", "4").build();
  auto p = parse(plain);
  EXPECT_EQ(p->push_name, "");
  EXPECT_FALSE(p->category);
  EXPECT_FALSE(p->is_offline);
  EXPECT_EQ(p->edit.kind(), types::EditAttribute::Kind::Other);
  EXPECT_EQ(p->edit.to_string_val(), "4");
  EXPECT_EQ(parse(stanza(kOwnPn).attr("category", "x").build())->category,
            (types::MessageCategory{types::MessageCategory::Kind::Other, "x"}));
  EXPECT_EQ(parse(stanza(kOwnPn).build())->edit.kind(), types::EditAttribute::Kind::Empty);
}

TEST(ParseMessageInfo, Children) {
  Jid target("15557770000", Server::Pn);
  std::vector<Node> participants;
  participants.push_back(NodeBuilder("to").attr("jid", target).build());
  participants.push_back(NodeBuilder("to").attr("jid", "x@nowhere").build());
  participants.push_back(NodeBuilder("other").attr("jid", target).build());
  std::vector<Node> reporting;
  reporting.push_back(NodeBuilder("reporting_tag").bytes(std::vector<std::uint8_t>{1, 2}).build());
  reporting.push_back(NodeBuilder("reporting_token").bytes(std::vector<std::uint8_t>{3}).build());
  std::vector<Node> children;
  children.push_back(NodeBuilder("participants").children(std::move(participants)).build());
  children.push_back(NodeBuilder("meta").attr("content_type", "poll").attr("target_id", "T1").attr("target_sender_jid", target).attr("target_chat_jid", "bad@nowhere").build());
  children.push_back(NodeBuilder("reporting").children(std::move(reporting)).build());
  children.push_back(NodeBuilder("bot").attr("edit", "inner").attr("edit_target_id", "E").attr("sender_timestamp_ms", "1700000000123").build());
  children.push_back(NodeBuilder("verified_name").attr("name", "Shop").bytes(std::vector<std::uint8_t>{7}).build());
  Node n = stanza(Jid("1234", Server::Broadcast)).attr("participant", target).children(std::move(children)).build();
  auto info = parse(n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->source.broadcast_recipients, std::vector<Jid>{target});
  ASSERT_TRUE(info->meta);
  EXPECT_EQ(info->meta->content_type, "poll");
  EXPECT_EQ(info->meta->target_id, "T1");
  EXPECT_EQ(info->meta->target_sender, target);
  EXPECT_EQ(info->meta->target_chat, std::nullopt);
  EXPECT_EQ(info->meta->appdata, std::nullopt);
  EXPECT_EQ(info->reporting_tag, (std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(info->reporting_token);
  EXPECT_EQ(info->reporting_token->token, std::vector<std::uint8_t>{3});
  EXPECT_EQ(info->reporting_token->version, 1u);
  ASSERT_TRUE(info->bot);
  EXPECT_EQ(info->bot->edit_type, types::BotEditType(types::BotEditType::Inner));
  EXPECT_EQ(info->bot->edit_target_id, "E");
  EXPECT_EQ(info->bot->sender_timestamp, time::UtcDateTime(std::chrono::milliseconds(1'700'000'000'123)));
  ASSERT_TRUE(info->verified_name);
  EXPECT_EQ(info->verified_name->name, "Shop");
  EXPECT_EQ(info->verified_name->certificate, std::vector<std::uint8_t>{7});

  std::vector<Node> bad_bot;
  bad_bot.push_back(NodeBuilder("bot").attr("edit", "middle").attr("sender_timestamp_ms", "99999999999999999").build());
  std::vector<Node> versioned;
  versioned.push_back(NodeBuilder("reporting_token").attr("v", "2").bytes(std::vector<std::uint8_t>{}).build());
  bad_bot.push_back(NodeBuilder("reporting").children(std::move(versioned)).build());
  Node other = stanza(kOwnPn).children(std::move(bad_bot)).build();
  auto o = parse(other);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->bot->edit_type);
  EXPECT_FALSE(o->bot->sender_timestamp);
  EXPECT_EQ(o->reporting_token->version, 2u);
  EXPECT_FALSE(o->reporting_tag);
}

}  // namespace
}  // namespace oriel_core::messages
