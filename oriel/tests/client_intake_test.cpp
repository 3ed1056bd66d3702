// The client's intake over a connection in virtual time: acks and their bursts, IQ
// answers, unknown stanzas, the offline-sync counting, the stream end and the permits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel/testing/forwarding_ports.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::client::client_intake_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::ClientHarness;
using oriel::testing::LogCapture;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;

const Jid kServer("", Server::Pn);

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string("<none>");
}

Node notification(std::string id) {
  return NodeBuilder("notification").attr("id", std::move(id)).attr("from", kServer).attr("type", "devices").build();
}

// `node` as the message loop hands it over: encoded, then decoded in place.
std::shared_ptr<oriel_binary::OwnedNodeRef> received(const Node& node) {
  // The encode, unpack and decode results are dereferenced without a check, so pass only nodes
  // that survive the round trip.
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

// Stanza nacks recorded ("<reason>:<id>"), not sent.
struct RecordedNacks final : oriel::testing::ForwardingReceiveAnswers {
  // The id is read without a check too, so a stanza that can end in a nack here needs one.
  void spawn_stanza_nack(const SharedNode& n, std::string reason) override {
    nacked.push_back(reason + ":" + n->root().get_attr("id")->to_string());
  }
  std::vector<std::string> nacked;
};

TEST(ClientIntakeTest, AcksFollowTheRuleAndLeaveInBurstsOfFour) {
  auto nacks = std::make_shared<RecordedNacks>();
  const std::vector<std::string>& nacked = nacks->nacked;
  // `nacked` refers into the recorder installed here as the client's answer port, and `nacks`
  // keeps that object alive, so the reference shows nacks recorded later.
  ClientHarness h([&](ClientParts& parts) { parts.ports.slot<receipt::ReceiveAnswerPort>() = nacks; });
  h.connect_and_start_loop();
  ASSERT_TRUE(h.take_sent().empty());

  // One message from a user (left for the receive pipeline), an unknown stanza with and
  // one without a sender, and a notification.
  h.push(NodeBuilder("message").attr("id", "m1").attr("from", Jid::pn("1555")).build());
  h.push(NodeBuilder("weird").attr("id", "w1").attr("from", kServer).build());
  h.push(NodeBuilder("weird").attr("id", "w2").build());
  h.push(notification("n0"));
  auto sent = h.take_sent();
  // Four stanzas go in and one node comes out, the ack of n0. The nack of w1 ends in the recorder
  // instead of on the wire, and w2, which names no sender, gets neither ack nor nack.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(attr(sent[0], "class"), "notification");
  EXPECT_EQ(attr(sent[0], "id"), "n0");
  EXPECT_EQ(nacked, std::vector<std::string>{"UnrecognizedStanza:w1"});

  // Five stanzas in one chunk: their acks leave as two writes of 4 and 1 frames.
  oriel_noise::Bytes chunk;
  // Frames are sealed in the order they take in the chunk. Noise transport messages are numbered
  // by an implicit counter, so a frame moved out of its place would not decrypt.
  for (int i = 1; i <= 5; ++i) {
    auto sealed = h.peer->seal(*oriel_binary::marshal::marshal_exact(notification("n" + std::to_string(i))));
    chunk.insert(chunk.end(), sealed.begin(), sealed.end());
  }
  // The write count is a running total that already includes the ack of n0, so the burst is
  // measured as a difference.
  const std::size_t writes_before = h.writes();
  auto deliver = [](std::shared_ptr<oriel::testing::MemoryServerEnd> end, oriel_noise::Bytes b) -> asio::awaitable<bool> {
    co_return co_await end->send(std::move(b));
  };
  // One send puts all five stanzas before the loop together, which is what lets their acks share a
  // write. Pushed one at a time, each could be answered before the next arrived.
  ASSERT_TRUE(h.run(deliver(h.server_end, chunk)));
  h.idle();
  EXPECT_EQ(h.writes() - writes_before, 2u);
  auto acks = h.take_sent();
  ASSERT_EQ(acks.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attr(acks[i], "id"), "n" + std::to_string(i + 1));
}

// Follows one request id through its life: registered by the first send, refused as a duplicate
// while in flight, freed by its answer, then used again.
TEST(ClientIntakeTest, IqAnswersReachTheirWaiterAndOnlyThem) {
  ClientHarness h;
  h.connect_and_start_loop();
  // Two layers to read apart: the outer optional stays empty while send_iq is still waiting, and
  // the IqResult inside holds either the answer or an error. It is shared because the detached
  // coroutine writes it later.
  auto result = std::make_shared<std::optional<ClientContext::IqResult>>();
  // The coroutine takes everything as parameters and captures nothing. Parameters are kept in its
  // frame across suspension, while captures would live in the lambda object, which can be gone
  // before the coroutine resumes.
  auto ask = [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<ClientContext::IqResult>> out,
                request::InfoQuery q) -> asio::awaitable<void> { out->emplace(co_await c->context().send_iq(std::move(q))); };
  auto query = request::InfoQuery::get_ref("test", kServer, std::nullopt);
  // A known id lets the answers below name this request, and lets a copy of the same query collide
  // with it.
  query.id = "fixed-1";
  {
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(ask(h.client, result, query));
  }
  h.idle();
  auto sent = h.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(attr(sent[0], "id"), "fixed-1");
  EXPECT_EQ(attr(sent[0], "xmlns"), "test");

  // A second request under the same id fails at once and sends nothing.
  auto dup = h.run(h.client->context().send_iq(query));
  // The refused duplicate must leave the first registration alone; the answer pushed further down
  // still has to reach the original waiter.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "IQ request ID is already in flight: fixed-1");
  EXPECT_TRUE(h.take_sent().empty());

  // An iq nobody waits for goes to the router (no nack, no ack); the awaited one is taken.
  h.push(NodeBuilder("iq").attr("id", "other").attr("type", "result").attr("from", kServer).build());
  EXPECT_FALSE(result->has_value());
  h.push(NodeBuilder("iq").attr("id", "fixed-1").attr("type", "result").attr("from", kServer).build());
  ASSERT_TRUE(result->has_value());
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result).value()->root().get_attr("id")->to_string(), "fixed-1");
  EXPECT_TRUE(h.take_sent().empty());

  // The id is free again.
  result->reset();
  {
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(ask(h.client, result, query));
  }
  h.idle();
  h.push(NodeBuilder("iq").attr("id", "fixed-1").attr("type", "get").attr("from", kServer).build());
  // An iq of type "get" under an awaited id ends the wait too, but as an error. That it reaches a
  // waiter at all shows the first answer had freed the id for a new registration.
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().message(), "received unexpected IQ response type: Some(\"get\")");
}

// Takes a wait through its ways out in virtual time: its own limit, the default limit, and the end
// of the connection under it.
TEST(ClientIntakeTest, IqWaitsEndByTimeoutShutdownOrTeardown) {
  ClientHarness h;
  h.connect_and_start_loop();
  auto start = [&](std::shared_ptr<std::optional<ClientContext::IqResult>> out, std::optional<oriel_core::Duration> limit) {
    auto q = request::InfoQuery::get_ref("test", kServer, std::nullopt);
    q.timeout = limit;
    auto ask = [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<ClientContext::IqResult>> o,
                  request::InfoQuery q) -> asio::awaitable<void> { o->emplace(co_await c->context().send_iq(std::move(q))); };
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(ask(h.client, out, std::move(q)));
  };
  auto defaulted = std::make_shared<std::optional<ClientContext::IqResult>>();
  auto short_one = std::make_shared<std::optional<ClientContext::IqResult>>();
  start(defaulted, std::nullopt);
  start(short_one, oriel_core::Duration::from_secs(5));
  h.idle();
  // The server keeps talking (else the keepalive would find the socket dead).
  auto chatter = [&](int seconds) {
    // One push at second 0 and then every tenth second, so 69 seconds make seven pushes. The id
    // "noise" belongs to no waiter, so this traffic completes neither request.
    for (int i = 0; i < seconds; ++i) {
      if (i % 10 == 0) h.push(NodeBuilder("iq").attr("id", "noise").attr("type", "result").build());
      h.advance(oriel_core::Duration::from_secs(1));
    }
  };
  // Stopping 1 ms short of the limit and then landing exactly on it pins the timeout to 5 seconds
  // from both sides.
  h.advance(oriel_core::Duration::from_millis(4'999));
  EXPECT_FALSE(short_one->has_value());
  h.advance(oriel_core::Duration::from_millis(1));
  ASSERT_TRUE(short_one->has_value());
  EXPECT_EQ((**short_one).error().message(), "IQ request timed out");
  // The 5 seconds already passed and these 69 make 74, with the request still waiting; the one
  // second after that reaches the default limit at 75.
  chatter(69);
  EXPECT_FALSE(defaulted->has_value());
  chatter(1);
  ASSERT_TRUE(defaulted->has_value());
  EXPECT_EQ((**defaulted).error().kind(), request::IqError::Kind::Timeout);
  // Both expired requests have taken their entries out of the waiter table; an entry left behind
  // would keep its id in flight.
  EXPECT_FALSE(h.client->core().iq_waiters().has_pending());

  // A wait cut by the end of the connection reports the connection as the cause.
  auto cut = std::make_shared<std::optional<ClientContext::IqResult>>();
  start(cut, std::nullopt);
  h.idle();
  // The stream end cuts the wait at once, long before its 75 seconds, and counts as a graceful end
  // of the loop.
  h.push(NodeBuilder("xmlstreamend").build());
  ASSERT_TRUE(cut->has_value());
  EXPECT_TRUE((**cut).error().is_transport_unavailable()) << (**cut).error().message();
  ASSERT_TRUE(h.loop_end());
  EXPECT_EQ(h.loop_end()->kind, MessageLoopEnd::Kind::Graceful);
  EXPECT_FALSE(h.client->state().socket_ready.load());

  // Without a running client nothing is registered or sent.
  h.client->state().is_running.store(false);
  auto refused = h.run(h.client->context().send_iq(request::InfoQuery::get_ref("test", kServer, std::nullopt)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "client is not connected");
}

TEST(ClientIntakeTest, SendIqNodeThenWritesTheIdAndCallsBackOnlyAfterSending) {
  ClientHarness h;
  h.connect_and_start_loop();
  struct Case {
    const char* what;
    Node node;
    bool keeps_id;
  };
  // Only an id with text in it is kept. The case labelled empty is treated like the one without an
  // id: both get a generated one.
  const Case cases[] = {
      {"own id", NodeBuilder("iq").attr("id", "mine").attr("type", "get").build(), true},
      {"empty id", NodeBuilder("iq").attr("id", "").attr("type", "get").build(), false},
      {"no id", NodeBuilder("iq").attr("type", "get").build(), false},
  };
  for (const auto& c : cases) {
    auto called = std::make_shared<int>(0);
    auto result = std::make_shared<std::optional<ClientContext::IqResult>>();
    auto ask = [](std::shared_ptr<Client> cl, Node n, std::shared_ptr<int> k,
                  std::shared_ptr<std::optional<ClientContext::IqResult>> out) -> asio::awaitable<void> {
      std::move_only_function<void()> then = [k] { ++*k; };
      out->emplace(co_await send_iq_node_then(cl->shared_core(), std::move(n), std::nullopt, std::move(then)));
    };
    {
      auto inside = h.rt.enter();
      h.rt.handle()->spawn_detached(ask(h.client, c.node, called, result));
    }
    h.idle();
    // No answer has been pushed yet and the callback has already run once, so it follows the
    // sending and not the reply.
    EXPECT_EQ(*called, 1) << c.what;
    auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const std::string id = attr(sent[0], "id");
    if (c.keeps_id) {
      EXPECT_EQ(id, "mine");
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the id begins with the connection's unique id and a dash.
      EXPECT_EQ(id.rfind(testing::ConnectionCorePeer::unique_id(h.client->core()) + "-", 0), 0u) << id;
    }
    // The attributes are id and type in each case. A third would mean the generated id had been
    // added beside the empty one instead of replacing it.
    EXPECT_EQ(sent[0].attrs.size(), 2u) << c.what;
    // The answer uses the id read from the sent stanza, since a generated one is not known
    // beforehand.
    h.push(NodeBuilder("iq").attr("id", id).attr("type", "result").build());
    ASSERT_TRUE(result->has_value() && **result) << c.what;
  }
  auto called = std::make_shared<int>(0);
  std::move_only_function<void()> then = [called] { ++*called; };
  // A stanza that is not an iq is refused before anything is sent, so the callback stays uncalled.
  // The explanation is in the error's cause, not in the error itself.
  auto wrong = h.run(send_iq_node_then(h.client->shared_core(), NodeBuilder("message").build(), std::nullopt, std::move(then)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), request::IqError::Kind::ParseError);
  EXPECT_EQ(wrong.error().cause()->message(), "expected an <iq> stanza, got <message>");
  EXPECT_EQ(*called, 0);
}

TEST(ClientIntakeTest, OfflinePreviewCountsAndProgress) {
  ClientHarness h;
  LogCapture log("Client/OfflineSync", spdlog::level::trace);
  // Each of these ends as a count of zero: signed, negative and non-numeric text alike. The last
  // entry builds a preview with no count attribute at all.
  for (std::string count : {"0", "+0", "-5", "abc", ""}) {
    Node ib = count.empty() ? NodeBuilder("ib").children(std::vector<Node>{NodeBuilder("offline_preview").build()}).build()
                            : NodeBuilder("ib")
                                  .children(std::vector<Node>{NodeBuilder("offline_preview").attr("count", count).build()})
                                  .build();
    // Nothing is connected in this test; the node goes straight to the intake, past the socket and
    // the message loop.
    h.run(h.client->core().intake().process_decrypted_node(received(ib)));
    EXPECT_FALSE(h.client->state().offline_sync_metrics.active.load()) << count;
  }
  auto lines = log.lines();
  // One completion line for each of the five values: a zero count finishes on the spot and does
  // not leave a sync active with no items to end it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug Sync COMPLETED: 0 items."), 5);
}

// Records the count of offline items still expected; the rest is the client's own gate.
struct CountingOfflineItems final : oriel::testing::ForwardingOfflineDelivery {
  explicit CountingOfflineItems(std::vector<std::uint64_t>& out) : out(out) {}
  // This override only records and does not pass the call on, so the gate behind the port is not
  // told of arrivals.
  void on_stanza_arrived(std::uint64_t remaining) override { out.push_back(remaining); }
  std::vector<std::uint64_t>& out;
};

TEST(ClientIntakeTest, OfflineItemsCountDownToTheEndOfTheBacklog) {
  // Declared before the harness and therefore destroyed after it, because the port writes into
  // this vector through a reference.
  std::vector<std::uint64_t> remaining;
  ClientHarness h([&](ClientParts& parts) {
    parts.ports.slot<prekeys::OfflineDeliveryPort>() = std::make_shared<CountingOfflineItems>(remaining);
  });
  LogCapture log("Client/OfflineSync", spdlog::level::trace);
  auto feed = [&](const Node& n) { h.run(h.client->core().intake().process_decrypted_node(received(n))); };
  feed(NodeBuilder("ib").children(std::vector<Node>{NodeBuilder("offline_preview").attr("count", "3").build()}).build());
  EXPECT_TRUE(h.client->state().offline_sync_metrics.active.load());
  for (int i = 0; i < 3; ++i) {
    feed(NodeBuilder("notification").attr("id", std::to_string(i)).attr("from", kServer).attr("offline", "1").build());
  }
  // The port is told the count after the arriving item has been subtracted, so a preview of 3
  // gives 2, 1 and 0, and the sync is inactive once 0 is reached.
  EXPECT_EQ(remaining, (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_FALSE(h.client->state().offline_sync_metrics.active.load());
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "trace Sync Progress: 3/3"), 1);
  // Only the start of the line is compared, as the elapsed time after it is not fixed by the test.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("debug Sync COMPLETED: Processed 3 items in ", 0) == 0; }),
            1);
  // The end marker after the last item changes nothing in the counting; only the ib
  // handler's own line follows.
  feed(NodeBuilder("ib").children(std::vector<Node>{NodeBuilder("offline").attr("count", "3").build()}).build());
  auto after = log.lines();
  ASSERT_EQ(after.size(), lines.size() + 1);
  EXPECT_EQ(after.back(), "debug Offline sync completed, received 3 items");
}

// A caller that hands over a run of nodes holds the client for them: a handler runs only
// under the owner it passes, and a node handled with none (the client gone) is not acked.
TEST(ClientIntakeTest, HandlersRunOnlyUnderTheOwnerTheCallerHolds) {
  ClientHarness h;
  h.connect_and_start_loop();
  ASSERT_TRUE(h.take_sent().empty());
  ConnectionCore& core = h.client->core();
  // The pointer is typed as void because it serves only to hold the lifetime; `core` itself is a
  // plain reference and keeps nothing alive.
  const std::shared_ptr<const void> owner = core.keep_alive();
  ASSERT_TRUE(owner);
  auto unrouted = [](std::string id) {
    return NodeBuilder("notification").attr("id", std::move(id)).attr("from", kServer).attr("type", "test").build();
  };
  // As the message loop does, on the runtime.
  auto hand_over = [&core](std::vector<Node> nodes, std::vector<std::shared_ptr<const void>> owners) -> asio::awaitable<int> {
    int awaited = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // An empty result means the node was finished inside the call. Otherwise the rest is a
      // coroutine, awaited before the next node is handed over so that nodes keep their order.
      // Owners pair with nodes by index, so both vectors need the same length.
      if (auto rest = core.intake().process_at_once(received(nodes[i]), owners[i])) {
        ++awaited;
        co_await std::move(*rest);
      }
    }
    co_return awaited;
  };
  // Zero because all three nodes finish inside the call. The first is passed a null owner, so two
  // acks leave for three nodes.
  EXPECT_EQ(h.run(hand_over({unrouted("gone"), unrouted("held-1"), unrouted("held-2")}, {nullptr, owner, owner})), 0);
  h.idle();
  auto sent = h.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(attr(sent[0], "id"), "held-1");
  EXPECT_EQ(attr(sent[1], "id"), "held-2");
}

}  // namespace
}  // namespace oriel::client::client_intake_test
