// Delivery receipts: which messages get one, the attributes each kind of message gives,
// and the aggregate receipts of a drained offline backlog.
#include <gtest/gtest.h>

#include <memory>

#include "receipt/delivery_receipt.hpp"
#include "receipt/receipt_parse.hpp"
#include "usync_fixtures.hpp"

namespace receipt_delivery_test {
namespace {

using oriel::receipt::MessageAck;
using oriel::receipt::SharedMessageInfo;
using oriel_binary::Jid;
using oriel_core::types::MessageCategory;
using oriel_core::types::MessageInfo;
using usync_fixtures::wire_text;

MessageInfo direct(std::string id, Jid sender) {
  MessageInfo m;
  m.id = std::move(id);
  m.source.chat = sender.to_non_ad();
  m.source.sender = std::move(sender);
  return m;
}
MessageInfo in_group(std::string id, Jid group, Jid sender) {
  MessageInfo m = direct(std::move(id), std::move(sender));
  m.source.chat = std::move(group);
  m.source.is_group = true;
  return m;
}
MessageInfo status_post(std::string id, Jid sender) {
  MessageInfo m = direct(std::move(id), std::move(sender));
  m.source.chat = Jid::status_broadcast();
  return m;
}
MessageInfo self_fanout(std::string id, Jid own_device, Jid counterpart) {
  MessageInfo m = direct(std::move(id), std::move(own_device));
  m.source.chat = counterpart.to_non_ad();
  m.source.is_from_me = true;
  m.source.recipient = std::move(counterpart);
  return m;
}
MessageInfo peer(std::string id, Jid own_device) {
  MessageInfo m = direct(std::move(id), std::move(own_device));
  m.source.is_from_me = true;
  m.category = MessageCategory{MessageCategory::Kind::Peer, {}};
  return m;
}

std::string single(const MessageInfo& m, bool available) {
  auto node = oriel::receipt::prepare_delivery_receipt(m, available);
  return node ? wire_text(*node) : "none";
}

const Jid kAlice = Jid::pn("111");
const Jid kGroup = Jid::group("g1");
const Jid kOwnDevice = Jid::pn("999").with_device(2);

TEST(DeliveryReceipt, AttributesByKindOfMessage) {
  struct Case {
    std::string name;
    MessageInfo info;
    bool available;
    std::string expect;
  };
  MessageInfo newsletter = direct("N", kAlice);
  newsletter.source.chat = Jid("1203", oriel_binary::Server::Newsletter);
  MessageInfo own_status = status_post("S2", kOwnDevice);
  own_status.source.is_from_me = true;
  MessageInfo own_direct = direct("F", kOwnDevice);
  own_direct.source.is_from_me = true;
  const std::vector<Case> cases = {
      {"direct while available", direct("M1", kAlice), true, "<receipt to=\"111@s.dezuzuvu.net\" id=\"M1\"/>"},
      {"direct while away", direct("M1", kAlice), false,
       "<receipt to=\"111@s.dezuzuvu.net\" type=\"inactive\" id=\"M1\"/>"},
      {"group", in_group("M2", kGroup, Jid::lid("5").with_device(1)), true,
       "<receipt to=\"g1@g.dz\" participant=\"5:1@lid\" id=\"M2\"/>"},
      {"status while away", status_post("M3", kAlice), false,
       "<receipt to=\"status@broadcast\" participant=\"111@s.dezuzuvu.net\" context=\"status\" id=\"M3\"/>"},
      {"own fan-out copy", self_fanout("M4", kOwnDevice, Jid::pn("222").with_device(4)), false,
       "<receipt to=\"999:2@s.dezuzuvu.net\" type=\"sender\" recipient=\"222@s.dezuzuvu.net\" id=\"M4\"/>"},
      {"peer message", peer("M5", kOwnDevice), true, "<receipt to=\"999:2@s.dezuzuvu.net\" type=\"peer_msg\" id=\"M5\"/>"},
      {"newsletter", newsletter, true, "none"},
      {"empty id", direct("", kAlice), true, "none"},
      {"own status post", own_status, true, "none"},
      {"own direct message", own_direct, true, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(single(c.info, c.available), c.expect) << c.name;
}

TEST(DeliveryReceipt, AckKindByMessage) {
  MessageInfo bot = direct("B", Jid("867", oriel_binary::Server::Bot));
  bot.source.chat = kAlice;  // a bot writing in a user's chat
  MessageInfo bot_chat = direct("C", Jid("867", oriel_binary::Server::Bot));
  MessageInfo own_status = status_post("S", kOwnDevice);
  own_status.source.is_from_me = true;
  MessageInfo own_direct = direct("F", kOwnDevice);
  own_direct.source.is_from_me = true;
  MessageInfo newsletter = direct("N", kAlice);
  newsletter.source.chat = Jid("1203", oriel_binary::Server::Newsletter);
  const std::vector<std::pair<MessageInfo, MessageAck>> cases = {
      {direct("M", kAlice), MessageAck::Receipt},
      {peer("P", kOwnDevice), MessageAck::Receipt},
      {self_fanout("F", kOwnDevice, Jid::pn("222")), MessageAck::Receipt},
      {bot, MessageAck::TransportAck},
      {bot_chat, MessageAck::Receipt},
      {own_direct, MessageAck::TransportAck},
      {own_status, MessageAck::None},
      {newsletter, MessageAck::None},
      {direct("", kAlice), MessageAck::None},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(oriel::receipt::classify_message_ack(cases[i].first), cases[i].second) << i;
  }
}

// The ids of an aggregate receipt read back as a received receipt would be.
std::vector<std::string> ids_of(const oriel_binary::Node& receipt) {
  auto tree = usync_fixtures::decoded(receipt);
  const auto* id = tree.root().get_attr("id");
  auto ids = oriel::receipt::collect_simple_message_ids(tree.root(), id->to_string(), false);
  // The receipt's own id is collected last; it is the chunk's first.
  ids.insert(ids.begin(), ids.back());
  ids.pop_back();
  return ids;
}

TEST(DeliveryReceipt, AggregatesChunkBy256AndRoundTrip) {
  const MessageInfo first = in_group("x", kGroup, Jid::lid("5"));
  for (std::size_t n : {1u, 2u, 256u, 257u, 300u, 513u}) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
    auto nodes = oriel::receipt::build_aggregate_delivery_receipt_nodes(ids, first, true, 1700000000);
    ASSERT_EQ(nodes.size(), (n + 255) / 256) << n;
    std::vector<std::string> back;
    for (const auto& node : nodes) {
      auto tree = usync_fixtures::decoded(node);
      EXPECT_EQ(tree.root().get_attr("t")->to_string(), "1700000000");
      EXPECT_EQ(tree.root().get_attr("participant")->to_string(), "5@lid");
      const auto* list = tree.root().get_optional_child("list");
      const std::size_t chunk = ids_of(node).size();
      EXPECT_EQ(list != nullptr, chunk > 1) << n;
      for (auto& id : ids_of(node)) back.push_back(std::move(id));
    }
    EXPECT_EQ(back, ids) << n;
  }
}

TEST(DeliveryReceipt, OfflineBacklogGroupsByReceiptAddressInArrivalOrder) {
  std::vector<SharedMessageInfo> infos;
  const Jid sender = Jid::lid("5").with_device(1);
  for (int i = 0; i < 300; ++i) {
    infos.push_back(std::make_shared<MessageInfo>(in_group("g" + std::to_string(i), kGroup, sender)));
    if (i == 10) infos.push_back(std::make_shared<MessageInfo>(direct("d1", kAlice)));
  }
  infos.push_back(std::make_shared<MessageInfo>(direct("d2", kAlice)));
  infos.push_back(std::make_shared<MessageInfo>(in_group("o1", kGroup, Jid::lid("6"))));
  auto groups = oriel::receipt::group_delivery_receipts(infos, false);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].ids.size(), 300u);
  EXPECT_EQ(groups[1].ids, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(groups[2].ids, std::vector<std::string>{"o1"});

  auto nodes = oriel::receipt::build_aggregate_delivery_receipt_nodes(groups[0].ids, *groups[0].first, false, 42);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(ids_of(nodes[0]).size(), 256u);
  EXPECT_EQ(ids_of(nodes[1]).size(), 44u);
  EXPECT_EQ(ids_of(nodes[1]).front(), "g256");
  auto head = usync_fixtures::decoded(nodes[0]);
  std::string attrs;
  oriel_binary::format_attributes(head.root(), attrs);
  EXPECT_EQ(attrs, " to=\"g1@g.dz\" type=\"inactive\" participant=\"5:1@lid\" id=\"g0\" t=\"42\"");
}

}  // namespace
}  // namespace receipt_delivery_test
