// The server's own iq and ib stanzas: pings and pairing requests; dirty bits with their
// clean IQ, offline delivery's end and preview with offline resume, edge routing.

#include "client/connection_core.hpp"
#include "prekeys/session_service.hpp"
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_run_support.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "app_state/sync_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "pair/linking_port.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::client::handlers_iq_ib_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::Duration;
using testing::ClientHarness;
using testing::LogCapture;

using test::Attrs;

Node node(std::string tag, Attrs attrs, std::vector<Node> children = {}) {
  return test::make_node(tag, attrs, std::move(children));
}
Node ib(std::vector<Node> children) { return node("ib", {}, std::move(children)); }

std::string server() { return Jid("", oriel_binary::Server::Pn).to_string(); }

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string("<none>");
}

// The sent nodes with this tag and, when given, this xmlns.
std::vector<Node> sent_of(ClientHarness& h, std::string_view tag, std::string_view xmlns = {}) {
  std::vector<Node> out;
  for (auto& n : h.take_sent()) {
    if (n.tag.view() != tag) continue;
    if (!xmlns.empty() && attr(n, "xmlns") != xmlns) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// Records the fakes' calls.
struct Calls {
  std::vector<std::string> pairing;
  std::vector<std::vector<std::string>> resyncs;
  std::vector<std::int32_t> completed;
  int device_syncs = 0;
  std::shared_ptr<oriel_core::sync::Notify> offline_gate = std::make_shared<oriel_core::sync::Notify>();
};

// The end of offline delivery awaited at the test's gate; the rest is the client's own.
struct GatedOfflineEnd final : oriel::testing::ForwardingOfflineDelivery {
  std::shared_ptr<Calls> c;
  explicit GatedOfflineEnd(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
  asio::awaitable<void> wait_for_end() override {
    auto gate = c->offline_gate;
    auto listener = gate->listen();
    co_await listener.wait();
  }
};

// Counts the queued device-list refreshes; the rest is the client's own registry.
struct CountingDeviceSyncs final : oriel::testing::ForwardingDevices {
  std::shared_ptr<Calls> c;
  explicit CountingDeviceSyncs(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
  asio::awaitable<void> flush_pending_device_sync() override {
    ++c->device_syncs;
    co_return;
  }
};

// Records the dirty-bit re-syncs; the rest of the app-state sync is the client's own.
struct RecordingResync final : app_state::NoAppStateSync {
  std::shared_ptr<Calls> c;
  explicit RecordingResync(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
  asio::awaitable<void> resync(std::vector<std::string> names, std::uint64_t) override {
    c->resyncs.push_back(std::move(names));
    co_return;
  }
};

// Pairing iqs recorded by their first child's tag, not answered.
struct RecordingPairing final : oriel::testing::ForwardingLinking {
  explicit RecordingPairing(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
  asio::awaitable<void> handle_pairing_iq(SharedNode n) override {
    c->pairing.push_back(std::string(n->root().children()->front().tag.view()));
    co_return;
  }
  std::shared_ptr<Calls> c;
};

class ServerStanzaTest : public ::testing::Test {
 protected:
  ServerStanzaTest()
      : h([c = calls](ClientParts& parts) {
          parts.ports.slot<pair::LinkingPort>() = std::make_shared<RecordingPairing>(c);
          parts.ports.slot<app_state::SyncPort>() = std::make_shared<RecordingResync>(c);
          parts.ports.slot<prekeys::OfflineDeliveryPort>() = std::make_shared<GatedOfflineEnd>(c);
          parts.ports.slot<device_registry::DevicePort>() = std::make_shared<CountingDeviceSyncs>(c);
        }) {
    h.client->event_bus().subscribe_handler(seen).detach();
    h.connect_and_start_loop();
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  ClientHarness h;
  std::shared_ptr<test::EventLog> seen = std::make_shared<test::EventLog>();
};

TEST_F(ServerStanzaTest, PingsAreAnsweredWithPongs) {
  LogCapture iq_log("oriel::handlers::iq");
  struct Case {
    Node ping;
    bool answered;
    std::string to;
    std::string id;
  };
  const Case cases[] = {
      {node("iq", {{"type", "get"}, {"xmlns", "urn:xmpp:ping"}, {"from", server()}, {"id", "p1"}}), true, server(), "p1"},
      {node("iq", {{"from", server()}, {"id", "p2"}}, {node("ping", {})}), true, server(), "p2"},
      {node("iq", {{"type", "get"}, {"xmlns", "urn:xmpp:ping"}}), true, server(), "<none>"},
      {node("iq", {{"type", "set"}, {"from", server()}, {"id", "p3"}}, {node("ping", {})}), false, "", ""},
  };
  for (const Case& c : cases) {
    h.push(c.ping);
    auto pongs = sent_of(h, "iq");
    if (!c.answered) {
      EXPECT_TRUE(pongs.empty());
      continue;
    }
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(attr(pongs[0], "type"), "result");
    EXPECT_EQ(attr(pongs[0], "to"), c.to);
    EXPECT_EQ(attr(pongs[0], "id"), c.id);
    EXPECT_FALSE(pongs[0].children());
  }
  EXPECT_EQ(iq_log.lines().size(), 1u);
  EXPECT_TRUE(iq_log.lines()[0].starts_with("warning Received unhandled IQ: "));
}

TEST_F(ServerStanzaTest, PairingRequestsOnlyFromTheBareUserServer) {
  LogCapture iq_log("oriel::handlers::iq");
  h.push(node("iq", {{"type", "set"}, {"from", server()}, {"id", "1"}}, {node("pair-device", {})}));
  h.push(node("iq", {{"type", "set"}, {"from", server()}, {"id", "2"}}, {node("pair-success", {})}));
  for (const std::string& from : {std::string("15550001111@") + server(), std::string("g.us"), std::string()}) {
    h.push(node("iq", {{"type", "set"}, {"from", from}, {"id", "3"}}, {node("pair-device", {})}));
  }
  h.push(node("iq", {{"type", "result"}, {"from", server()}, {"id", "late"}}));
  EXPECT_EQ(calls->pairing, (std::vector<std::string>{"pair-device", "pair-success"}));
  auto lines = iq_log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("warning Received unhandled IQ: ")) << lines[i];
  EXPECT_TRUE(lines[3].starts_with("debug Received late IQ response (waiter already removed): ")) << lines[3];
}

TEST_F(ServerStanzaTest, IbChildrenInDocumentOrder) {
  LogCapture ib_log("oriel::handlers::ib", spdlog::level::warn);
  h.push(ib({node("offline_preview", {{"count", "0"}}), node("dirty", {{"type", "account_sync"}, {"timestamp", "1700000000"}}),
             node("foo", {})}));
  EXPECT_EQ(seen->kinds(), (std::vector<events::EventKind>{events::EventKind::OfflineSyncPreview,
                                                            events::EventKind::DirtyState}));
  EXPECT_EQ(seen->all<events::DirtyState>()[0].timestamp, 1700000000);
  EXPECT_TRUE(ib_log.has("warning Unhandled ib child: <foo>"));
  auto cleans = sent_of(h, "iq", "urn:xmpp:dezuzuvu:dirty");
  ASSERT_EQ(cleans.size(), 1u);
  EXPECT_EQ(attr(cleans[0], "type"), "set");
  EXPECT_EQ(attr(cleans[0], "to"), server());
  ASSERT_TRUE(cleans[0].children());
  ASSERT_EQ(cleans[0].children()->size(), 1u);
  const Node& clean = cleans[0].children()->front();
  EXPECT_EQ(clean.tag.view(), "clean");
  EXPECT_EQ(attr(clean, "type"), "account_sync");
  EXPECT_EQ(attr(clean, "timestamp"), "1700000000");
  EXPECT_TRUE(calls->resyncs.empty());
}

TEST_F(ServerStanzaTest, BadDirtyBitsSendNothing) {
  LogCapture ib_log("oriel::handlers::ib", spdlog::level::warn);
  h.push(ib({node("dirty", {{"type", "groups"}, {"timestamp", "-5"}}), node("dirty", {{"timestamp", "1"}}),
             node("dirty", {{"type", "groups"}, {"timestamp", "18446744073709551616"}})}));
  EXPECT_TRUE(ib_log.has("warning Invalid dirty notification: invalid timestamp '-5': invalid digit found in string"));
  EXPECT_TRUE(ib_log.has("warning Dirty notification missing 'type' attribute"));
  EXPECT_TRUE(ib_log.has(
      "warning Invalid dirty notification: invalid timestamp '18446744073709551616': number too large to fit in target "
      "type"));
  calls->offline_gate->notify_waiters();
  h.idle();
  EXPECT_TRUE(sent_of(h, "iq", "urn:xmpp:dezuzuvu:dirty").empty());
  EXPECT_TRUE(seen->all<events::DirtyState>().empty());
}

TEST_F(ServerStanzaTest, GroupDirtyBitWaitsForOfflineDeliveryAndAppStateResyncs) {
  h.push(ib({node("dirty", {{"type", "groups"}}), node("dirty", {{"type", "syncd_app_state"}, {"timestamp", "+7"}})}));
  auto first = sent_of(h, "iq", "urn:xmpp:dezuzuvu:dirty");
  ASSERT_EQ(first.size(), 1u);  // the app-state bit; the group bit waits
  EXPECT_EQ(attr(first[0].children()->front(), "type"), "syncd_app_state");
  EXPECT_EQ(attr(first[0].children()->front(), "timestamp"), "7");
  // The resync follows the clean IQ's answer.
  h.push(node("iq", {{"type", "result"}, {"from", server()}, {"id", attr(first[0], "id")}}));
  ASSERT_EQ(calls->resyncs.size(), 1u);
  EXPECT_EQ(calls->resyncs[0], (std::vector<std::string>{"critical_block", "critical_unblock_low", "regular_low",
                                                         "regular_high", "regular"}));
  calls->offline_gate->notify_one();
  h.idle();
  auto second = sent_of(h, "iq", "urn:xmpp:dezuzuvu:dirty");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(attr(second[0].children()->front(), "type"), "groups");
  EXPECT_EQ(attr(second[0].children()->front(), "timestamp"), "<none>");
}

TEST_F(ServerStanzaTest, DirtyBitOfAnEndedConnectionDoesNothing) {
  LogCapture ib_log("oriel::handlers::ib");
  h.push(ib({node("dirty", {{"type", "newsletter_metadata"}})}));
  h.push(NodeBuilder("xmlstreamend").build());
  ASSERT_TRUE(h.loop_end());
  calls->offline_gate->notify_one();
  h.idle();
  EXPECT_TRUE(ib_log.has("debug Dirty-bit task cancelled after the offline wait: Retired"));
  EXPECT_FALSE(h.client->core().iq_waiters().has_pending());
}

TEST_F(ServerStanzaTest, OfflineEndRefreshesDevicesAfterTwoSeconds) {
  h.push(ib({node("offline", {{"count", "12"}})}));
  EXPECT_TRUE(h.client->state().offline_sync_completed.load());
  ASSERT_EQ(seen->all<events::OfflineSyncCompleted>().size(), 1u);
  EXPECT_EQ(seen->all<events::OfflineSyncCompleted>()[0].count, 12);
  h.advance(Duration::from_millis(1'900));
  EXPECT_EQ(calls->device_syncs, 0);
  h.advance(Duration::from_millis(200));
  EXPECT_EQ(calls->device_syncs, 1);
  // Offline delivery ends once per connection: a second marker raises nothing; its
  // after-offline task, ended before the two seconds, does nothing.
  h.push(ib({node("offline", {{"count", "abc"}})}));
  EXPECT_EQ(seen->all<events::OfflineSyncCompleted>().size(), 1u);
  h.push(NodeBuilder("xmlstreamend").build());
  h.advance(Duration::from_secs(3));
  EXPECT_EQ(calls->device_syncs, 1);
}

// Offline delivery that the gate ends by its timeout (no marker came) goes live the same
// way: the drain leaves its batched mode, and the device lists queued meanwhile are
// refreshed two seconds later.
TEST_F(ServerStanzaTest, OfflineGateTimeoutEndsTheDrainAndRefreshesDevices) {
  auto returned = std::make_shared<bool>(false);
  auto wait = [](std::shared_ptr<Client> c, std::shared_ptr<bool> out) -> asio::awaitable<void> {
    co_await c->service<oriel::prekeys::SessionService>().wait_for_offline_delivery_end_with_timeout(
        Duration::from_secs(60));
    *out = true;
  };
  {
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(wait(h.client, returned));
  }
  h.idle();
  EXPECT_FALSE(h.client->state().offline_sync_completed.load());
  h.advance(Duration::from_secs(60));
  EXPECT_TRUE(h.client->state().offline_sync_completed.load());
  ASSERT_EQ(seen->all<events::OfflineSyncCompleted>().size(), 1u);
  EXPECT_FALSE(h.client->receive_pipeline()->batcher().is_active());
  h.advance(Duration::from_millis(1'900));
  EXPECT_EQ(calls->device_syncs, 0);
  h.advance(Duration::from_millis(200));
  EXPECT_EQ(calls->device_syncs, 1);
  EXPECT_TRUE(*returned);
}

TEST_F(ServerStanzaTest, EdgeRoutingIsStoredInTheDeviceRecord) {
  auto routing = [](std::vector<std::uint8_t> bytes) {
    Node info = NodeBuilder("routing_info").bytes(std::move(bytes)).build();
    return ib({NodeBuilder("edge_routing").children(std::vector<Node>{std::move(info)}).build()});
  };
  const auto before = h.client->device_snapshot()->device.edge_routing_info;
  h.push(routing({}));
  EXPECT_EQ(h.client->device_snapshot()->device.edge_routing_info.has_value(), before.has_value());
  std::vector<std::uint8_t> twelve(12, 0x5a);
  h.push(routing(twelve));
  auto stored = h.client->device_snapshot()->device.edge_routing_info;
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::vector<std::uint8_t>(stored->span().begin(), stored->span().end()), twelve);
}

TEST_F(ServerStanzaTest, OfflineResumeAsksOncePerGrant) {
  h.push(ib({node("offline_preview", {{"count", "500"}, {"message", "480"}, {"receipt", "-5"}})}));
  auto preview = seen->all<events::OfflineSyncPreview>().at(0);
  EXPECT_EQ(preview.total, 500);
  EXPECT_EQ(preview.messages, 480);
  EXPECT_EQ(preview.receipts, 0);
  auto first = sent_of(h, "ib");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].children()->size(), 1u);
  const Node& batch = first[0].children()->front();
  EXPECT_EQ(batch.tag.view(), "offline_batch");
  EXPECT_EQ(batch.attrs.size(), 1u);
  EXPECT_EQ(attr(batch, "count"), "200");
  EXPECT_TRUE(first[0].attrs.empty());

  auto offline_item = [](int i) {
    return node("notification", {{"id", "n" + std::to_string(i)}, {"offline", "1"}, {"type", "test"},
                                 {"from", server()}});
  };
  for (int i = 0; i < 10; ++i) h.push(offline_item(i));
  h.advance(Duration::from_millis(100));
  EXPECT_EQ(sent_of(h, "ib").size(), 1u);
  h.push(offline_item(10));
  h.advance(Duration::from_millis(100));
  EXPECT_EQ(sent_of(h, "ib").size(), 1u);
  // Offline delivery ends: a grant taken now sends nothing.
  h.push(offline_item(11));
  h.push(ib({node("offline", {{"count", "12"}})}));
  h.advance(Duration::from_millis(100));
  EXPECT_TRUE(sent_of(h, "ib").empty());
}

TEST_F(ServerStanzaTest, ContinuationOfAnEndedConnectionSendsNothing) {
  h.push(ib({node("offline_preview", {{"count", "300"}})}));
  ASSERT_EQ(sent_of(h, "ib").size(), 1u);
  h.push(node("notification", {{"id", "n1"}, {"offline", "1"}, {"type", "test"}, {"from", server()}}));
  h.push(NodeBuilder("xmlstreamend").build());
  const auto writes = h.writes();
  h.advance(Duration::from_millis(200));
  EXPECT_EQ(h.writes(), writes);
  EXPECT_FALSE(h.client->service<handlers::ServerStanzaService>().offline_batches().continuation_allowed.load());
}

}  // namespace
}  // namespace oriel::client::handlers_iq_ib_test
