// Node waiters and the events the intake raises (server acks with their nack lines, raw
// nodes).

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/node_waiters.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"

namespace oriel::client::client_waiters_events_test {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

std::shared_ptr<const oriel_binary::OwnedNodeRef> received(const Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

TEST(ClientWaitersTest, FilterMatchesTagAndValuesByText) {
  const NodeFilter result{"iq", {{"type", "result"}}};
  const NodeFilter from{"message", {{"from", "1555@s.dezuzuvu.net"}}};
  struct Case {
    const NodeFilter* filter;
    Node node;
    bool match;
  };
  const Case cases[] = {
      {&result, NodeBuilder("iq").attr("type", "result").build(), true},
      {&result, NodeBuilder("iq").attr("type", "error").build(), false},
      {&result, NodeBuilder("iq").build(), false},
      {&result, NodeBuilder("ack").attr("type", "result").build(), false},
      {&from, NodeBuilder("message").attr("from", Jid::pn("1555")).build(), true},
      {&from, NodeBuilder("message").attr("from", "1555@s.dezuzuvu.net").build(), true},
      {&from, NodeBuilder("message").attr("from", Jid::pn("1556")).build(), false},
  };
  for (const auto& c : cases) {
    auto r = received(c.node);
    EXPECT_EQ(c.filter->matches(r->root()), c.match) << c.node.debug();
  }
}

TEST(ClientWaitersTest, EveryMatchingWaiterGetsTheNodeAndGoneOnesAreDropped) {
  NodeWaiterList<SharedNode> list;
  auto a = list.add(NodeFilter{"iq", {}});
  auto b = list.add(NodeFilter{"iq", {}});
  { auto gone = list.add(NodeFilter{"iq", {}}); }
  auto other = list.add(NodeFilter{"ack", {}});
  EXPECT_EQ(list.count(), 4u);
  auto node = received(NodeBuilder("iq").build());
  list.offer(node->root(), node);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(a.try_recv().value(), node);
  EXPECT_EQ(b.try_recv().value(), node);
  EXPECT_FALSE(other.try_recv());
  list.clear();
  EXPECT_EQ(list.count(), 0u);
}

class Recorder final : public events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const events::Event> e) override { seen.push_back(std::move(e)); }
  events::InterestMask interest() const override {
    return events::InterestMask::of({events::EventKind::ServerAck, events::EventKind::RawNode});
  }
  std::vector<std::shared_ptr<const events::Event>> seen;
};

TEST(ClientWaitersTest, ServerAcksAndRawNodesReachTheBus) {
  testing::ClientHarness h([](ClientParts& parts) { parts.raw_node_events = true; });
  auto recorder = std::make_shared<Recorder>();
  auto sub = h.client->event_bus().subscribe_handler(recorder);
  testing::LogCapture log("Client/Ack");
  h.connect_and_start_loop();
  h.push(NodeBuilder("ack").attr("id", "m1").attr("class", "message").attr("t", "-1").attr("error", "463").build());
  h.push(NodeBuilder("ack").attr("id", "m2").attr("t", "x").build());
  ASSERT_EQ(recorder->seen.size(), 4u);
  EXPECT_EQ(recorder->seen[0]->kind(), events::EventKind::RawNode);
  const auto* first = recorder->seen[1]->get<events::ServerAck>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "m1");
  EXPECT_EQ(first->class_, "message");
  EXPECT_EQ(first->error, "463");
  ASSERT_TRUE(first->t);
  EXPECT_EQ(first->t->time_since_epoch(), std::chrono::seconds(-1));
  const auto* second = recorder->seen[3]->get<events::ServerAck>();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->t);
  EXPECT_FALSE(second->error);
  EXPECT_TRUE(log.has(
      "warning Received 463 (MissingTcToken) nack for msg Some(\"m1\"). The recipient requires a valid tctoken or "
      "cstoken. This may indicate a reachout timelock on the account."));
}

}  // namespace
}  // namespace oriel::client::client_waiters_events_test
