// Received receipts read from encoded frames: types, item lists, senders, aggregated
// receipts and the inputs the reader must tolerate or drop.
#include <gtest/gtest.h>

#include <chrono>

#include "receipt/receipt_parse.hpp"
#include "usync_fixtures.hpp"

namespace receipt_parse_test {
namespace {

using oriel::receipt::ReceiptReading;
using oriel::receipt::ReceiptType;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_core::time::UtcDateTime;
using usync_fixtures::decoded;
using usync_fixtures::el;
using usync_fixtures::j;
using usync_fixtures::s;

const UtcDateTime kNow{std::chrono::milliseconds(1'700'000'000'000)};

UtcDateTime at_secs(std::int64_t secs) { return UtcDateTime(std::chrono::seconds(secs)); }

ReceiptReading read(const Node& node) { return oriel::receipt::read_receipt_stanza(decoded(node).root(), kNow); }

Node item(std::initializer_list<usync_fixtures::Attr> attrs) { return el("item", attrs); }

TEST(ReceiptType, ParsesKnownTextsExactlyAndKeepsOthers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"delivery", "Delivered"}, {"", "Delivered"},          {"sent", "Sent"},
      {"sender", "Sender"},      {"retry", "Retry"},          {"enc_rekey_retry", "EncRekeyRetry"},
      {"read", "Read"},          {"read-self", "ReadSelf"},   {"played", "Played"},
      {"played-self", "PlayedSelf"}, {"server-error", "ServerError"}, {"inactive", "Inactive"},
      {"peer_msg", "PeerMsg"},   {"hist_sync", "HistorySync"}, {"Read", "Other(\"Read\")"},
      {"foo", "Other(\"foo\")"}};
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(ReceiptType::parse(text).debug(), name) << text;
    EXPECT_EQ(ReceiptType::from_known(text).has_value(), !name.starts_with("Other")) << text;
  }
  EXPECT_EQ(ReceiptType::parse("foo").other, "foo");
}

TEST(ReceiptItems, BuildAndCollectKeepOrderAndSkipOtherChildren) {
  EXPECT_TRUE(oriel::receipt::build_receipt_item_nodes({}).empty());
  const std::vector<std::string> twice{"a", "a"};
  auto items = oriel::receipt::build_receipt_item_nodes(twice);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(usync_fixtures::wire_text(items[1]), "<item id=\"a\"/>");

  auto list = decoded(el("list", {},
                         {item({{"id", s("1")}}), el("other", {{"id", s("2")}}), item({}), item({{"server_id", s("9")}}),
                          el("Item", {{"id", s("x")}}), item({{"id", s("3")}})}));
  const auto& children = *list.root().children();
  std::span<const oriel_binary::NodeRef> span(children.data(), children.size());
  EXPECT_EQ(oriel::receipt::collect_receipt_item_ids(span, "id"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(oriel::receipt::collect_receipt_item_ids(span, "server_id"), (std::vector<std::string>{"9"}));
}

TEST(ReceiptReading, SimpleReceiptsByTable) {
  const Jid alice = Jid::pn("111");
  const Jid group = Jid::group("123-456");
  const Jid member = Jid::lid("77").with_device(2);
  struct Case {
    std::string name;
    Node node;
    ReceiptType::Value type;
    std::vector<std::string> ids;
    Jid sender;
  };
  const Node lid_error = el("error", {{"reason", s("lid")}, {"type", s("feature-incapable")}});
  std::vector<Case> cases;
  cases.push_back({"no type", el("receipt", {{"from", j(alice)}, {"id", s("M1")}}), ReceiptType::Delivered, {"M1"}, alice});
  cases.push_back({"empty type", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("")}}),
                   ReceiptType::Delivered, {"M1"}, alice});
  cases.push_back({"list items first", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("read")}},
                                          {el("list", {}, {item({{"id", s("M2")}}), item({}), item({{"id", s("M3")}})})}),
                   ReceiptType::Read, {"M2", "M3", "M1"}, alice});
  cases.push_back({"other list tag ignored", el("receipt", {{"from", j(alice)}, {"id", s("M1")}},
                                                {el("items", {}, {item({{"id", s("M2")}})})}),
                   ReceiptType::Delivered, {"M1"}, alice});
  cases.push_back({"view by server id", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("view")}},
                                           {el("list", {}, {item({{"server_id", s("S1")}, {"id", s("I1")}})})}),
                   ReceiptType::Other, {"S1"}, alice});
  cases.push_back({"view without list", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("view")}}),
                   ReceiptType::Other, {}, alice});
  cases.push_back({"delivery feature-incapable", el("receipt", {{"from", j(alice)}, {"id", s("M1")}}, {lid_error}),
                   ReceiptType::Sent, {"M1"}, alice});
  cases.push_back({"read stays read", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("read")}}, {lid_error}),
                   ReceiptType::Read, {"M1"}, alice});
  cases.push_back({"group with participant", el("receipt", {{"from", j(group)}, {"id", s("M1")}, {"participant", j(member)}}),
                   ReceiptType::Delivered, {"M1"}, member});
  cases.push_back({"group without participant", el("receipt", {{"from", j(group)}, {"id", s("M1")}}),
                   ReceiptType::Delivered, {"M1"}, group});
  cases.push_back({"user ignores participant", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"participant", j(member)}}),
                   ReceiptType::Delivered, {"M1"}, alice});
  cases.push_back({"missing from", el("receipt", {{"id", s("M1")}, {"type", s("played")}}), ReceiptType::Played, {"M1"}, Jid()});
  cases.push_back({"enc rekey is an event", el("receipt", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("enc_rekey_retry")}},
                                               {el("enc_rekey", {{"call-id", s("c")}, {"count", s("x")}})}),
                   ReceiptType::EncRekeyRetry, {"M1"}, alice});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.node);
    ASSERT_EQ(r.outcome, ReceiptReading::Outcome::Events);
    ASSERT_EQ(r.events.size(), 1u);
    const auto& e = r.events[0];
    EXPECT_EQ(e.receipt_type.value, c.type);
    EXPECT_EQ(e.message_ids, c.ids);
    EXPECT_EQ(e.source.sender, c.sender);
    EXPECT_FALSE(e.source.is_group);
    EXPECT_FALSE(e.source.is_from_me);
  }
}

TEST(ReceiptReading, TimestampOfflineAndAlternativeAddress) {
  const Jid alice = Jid::pn("111");
  const Jid alice_pn = Jid::pn("999");
  struct Case {
    std::string t;
    UtcDateTime expect;
  };
  const std::vector<Case> cases = {{"1600000000", at_secs(1600000000)}, {"+5", at_secs(5)}, {"-1", kNow},
                                   {"x", kNow}, {"18446744073709551615", kNow}, {"99999999999999", kNow}};
  for (const auto& c : cases) {
    auto r = read(el("receipt", {{"from", j(alice)}, {"id", s("M")}, {"t", s(c.t)}, {"offline", s("1")},
                                 {"participant_pn", j(alice_pn)}}));
    ASSERT_EQ(r.events.size(), 1u) << c.t;
    EXPECT_EQ(r.events[0].timestamp, c.expect) << c.t;
    EXPECT_TRUE(r.events[0].offline);
    EXPECT_EQ(r.events[0].source.sender_alt, alice_pn);
    EXPECT_EQ(r.events[0].source.chat, alice);
  }
  EXPECT_FALSE(read(el("receipt", {{"from", j(alice)}, {"id", s("M")}})).events[0].offline);
}

TEST(ReceiptReading, MissingIdAndRetryRaiseNoEvent) {
  EXPECT_EQ(read(el("receipt", {{"from", j(Jid::pn("1"))}, {"type", s("read")}})).outcome,
            ReceiptReading::Outcome::MissingId);
  EXPECT_TRUE(read(el("receipt", {{"from", j(Jid::pn("1"))}})).events.empty());
  auto retry = read(el("receipt", {{"from", j(Jid::pn("1").with_device(3))}, {"id", s("M")}, {"type", s("retry")}},
                       {el("retry", {{"id", s("M")}, {"count", s("1")}})}));
  EXPECT_EQ(retry.outcome, ReceiptReading::Outcome::Retry);
  ASSERT_EQ(retry.events.size(), 1u);
  EXPECT_EQ(retry.events[0].message_ids, std::vector<std::string>{"M"});
}

TEST(ReceiptReading, AggregatedReceiptGivesOneEventPerUser) {
  const Jid group = Jid::group("g1");
  const Jid u1 = Jid::lid("1"), u2 = Jid::lid("2"), u3 = Jid::lid("3");
  const Jid pn1 = Jid::pn("5551");
  auto user = [](std::initializer_list<usync_fixtures::Attr> a) { return el("user", a); };
  auto r = read(el("receipt", {{"from", j(group)}, {"id", s("S")}, {"type", s("read")}, {"t", s("100")}},
                   {el("participants", {{"key", s("K")}},
                       {user({{"jid", j(u1)}, {"t", s("200")}, {"participant_pn", j(pn1)}}),
                        user({{"t", s("300")}}),  // no jid: skipped
                        el("User", {{"jid", j(u2)}}),
                        user({{"jid", j(u2)}, {"type", s("retry")}, {"t", s("bad")}}),
                        user({{"jid", j(u3)}, {"type", s("")}})}),
                    el("list", {}, {item({{"id", s("L")}})})}));
  ASSERT_EQ(r.outcome, ReceiptReading::Outcome::Events);
  ASSERT_EQ(r.events.size(), 3u);
  const std::vector<Jid> senders{u1, u2, u3};
  const std::vector<ReceiptType::Value> types{ReceiptType::Read, ReceiptType::Retry, ReceiptType::Delivered};
  const std::vector<UtcDateTime> times{at_secs(200), at_secs(100), at_secs(100)};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.events[i].message_ids, std::vector<std::string>{"K"});
    EXPECT_EQ(r.events[i].source.sender, senders[i]);
    EXPECT_EQ(r.events[i].source.chat, group);
    EXPECT_EQ(r.events[i].receipt_type.value, types[i]);
    EXPECT_EQ(r.events[i].timestamp, times[i]);
  }
  EXPECT_EQ(r.events[0].source.sender_alt, pn1);
  EXPECT_EQ(r.events[1].source.sender_alt, std::nullopt);

  // message_id wins over key; with neither the stanza id is used; no users, no events.
  auto by_id = read(el("receipt", {{"from", j(group)}, {"id", s("S")}},
                       {el("participants", {{"message_id", s("MID")}, {"key", s("K")}}, {user({{"jid", j(u1)}})})}));
  EXPECT_EQ(by_id.events.at(0).message_ids, std::vector<std::string>{"MID"});
  auto by_stanza = read(el("receipt", {{"from", j(group)}, {"id", s("S")}}, {el("participants", {}, {user({{"jid", j(u1)}})})}));
  EXPECT_EQ(by_stanza.events.at(0).message_ids, std::vector<std::string>{"S"});
  EXPECT_TRUE(read(el("receipt", {{"from", j(group)}, {"id", s("S")}}, {el("participants", {})})).events.empty());
}

}  // namespace
}  // namespace receipt_parse_test
