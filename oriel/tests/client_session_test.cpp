// One connection's life around the intake: the login answer, the keepalive ping and the
// dead-socket reconnect, connect refusals and the message permits. All in virtual time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::client::client_session_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::ClientHarness;
using oriel::testing::LogCapture;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string("<none>");
}

std::size_t pings(const std::vector<Node>& sent) {
  std::size_t n = 0;
  // The condition adds 1 or 0; both the tag and the namespace must match, so other iqs are not
  // counted.
  for (const auto& s : sent) n += s.tag.view() == "iq" && attr(s, "xmlns") == "w:p";
  return n;
}

bool has_line(const LogCapture& log, std::string_view prefix) {
  for (const auto& l : log.lines()) {
    // With position 0, rfind tests only the start of the line. Callers use this for lines whose
    // end holds a measured time.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// One call of the post-login hook; `lid` is "-" when the hook got none.
struct Login {
  std::string lid;
  std::uint64_t gen;
};

TEST(ClientSessionTest, SuccessLogsInOnceAndReadsTheLid) {
  struct Case {
    const char* what;
    std::vector<Node> stanzas;
    bool expected_disconnect;
    std::vector<std::string> lids;  // what the post-login hook got, in order
    const char* line;               // a line of the login log
  };
  const Case cases[] = {
      {"lid",
       {NodeBuilder("success").attr("lid", Jid::lid("100200300")).attr("t", "1700000100").build()},
       false,
       {"100200300@lid"},
       "info Successfully authenticated with DezuzUvu servers! (gen=1)"},
      {"second success",
       {NodeBuilder("success").attr("lid", "100200300@lid").build(), NodeBuilder("success").build()},
       false,
       {"100200300@lid"},
       "debug Ignoring duplicate <success> stanza (already logged in)"},
      {"unparsable lid", {NodeBuilder("success").attr("lid", "abc").build()}, false, {"-"},
       "warning Failed to parse LID from success stanza: abc"},
      {"no lid", {NodeBuilder("success").build()}, false, {"-"},
       "warning LID not found in <success> stanza. Group messaging may fail."},
      {"expected disconnect", {NodeBuilder("success").build()}, true, {},
       "debug Ignoring <success> stanza: expected disconnect pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Login> logins;
    // The callback refers to `logins`, which is declared before the harness and so outlives it. A
    // new harness per case also restarts the connection generation, hence the constant 1 below.
    ClientHarness h([&](ClientParts& parts) {
      parts.ports.slot<client::PostLoginPort>() =
          std::make_shared<oriel::testing::FakePostLogin>([&](std::optional<Jid> lid, std::uint64_t gen) {
            // "-" keeps a login without a lid apart from no login at all, for which `lids` is
            // empty.
            logins.push_back({lid ? lid->to_string() : "-", gen});
          });
    });
    LogCapture log("oriel::client::login");
    h.connect_and_start_loop();
    // Set before the stanzas go in, because it decides whether <success> is handled or ignored.
    h.client->state().expected_disconnect.store(c.expected_disconnect);
    for (const auto& s : c.stanzas) h.push(s);
    // Must stop the case on a mismatch, since the loop below indexes c.lids by the size of
    // `logins`. For the second success, two stanzas must give one call.
    ASSERT_EQ(logins.size(), c.lids.size());
    for (std::size_t i = 0; i < logins.size(); ++i) {
      EXPECT_EQ(logins[i].lid, c.lids[i]);
      EXPECT_EQ(logins[i].gen, 1u);
    }
    EXPECT_EQ(h.client->state().logged_in.load(), !c.lids.empty());
    // Without a login the generation stays at its marker value; with one it is that of the first
    // connection.
    EXPECT_EQ(h.client->state().login_generation.load(), c.lids.empty() ? ConnectionState::kNoLogin : 1u);
    EXPECT_TRUE(log.has(c.line));
    // <success> is never acknowledged.
    EXPECT_TRUE(h.take_sent().empty());
  }
}

TEST(ClientSessionTest, IdleConnectionIsPingedAndTrafficSkipsThePing) {
  ClientHarness h;
  LogCapture log("Client/Keepalive");
  h.connect_and_start_loop();
  // Traffic every 5 s: no tick finds the connection idle.
  for (int i = 0; i < 18; ++i) {
    // Answers no request of the client; its arrival alone counts as traffic. 18 rounds of 5 s make
    // 90 s without an idle tick.
    h.push(NodeBuilder("iq").attr("id", "noise").attr("type", "result").build());
    h.advance(oriel_core::Duration::from_secs(5));
  }
  EXPECT_EQ(pings(h.take_sent()), 0u);
  // Then silence: a tick finds the connection idle and pings.
  std::vector<Node> sent;
  // One-second steps that end with the first ping, so a second ping cannot add to the count and
  // the ping is the last node in `sent`.
  for (int i = 0; i < 60 && pings(sent) == 0; ++i) {
    h.advance(oriel_core::Duration::from_secs(1));
    for (auto& n : h.take_sent()) sent.push_back(std::move(n));
  }
  ASSERT_EQ(pings(sent), 1u);
  const Node& ping = sent.back();
  EXPECT_EQ(attr(ping, "type"), "get");
  EXPECT_EQ(attr(ping, "to"), "s.dezuzuvu.net");
  // The answer carries the ping's own id, which is how it finds the waiting request.
  h.push(NodeBuilder("iq").attr("id", attr(ping, "id")).attr("type", "result").attr("t", "1700000100").build());
  EXPECT_TRUE(has_line(log, "debug Received keepalive pong (RTT: "));
  // The answered ping must not leave its waiter behind.
  EXPECT_FALSE(h.client->core().iq_waiters().has_pending());
  EXPECT_FALSE(h.loop_end());
}

TEST(ClientSessionTest, UnansweredPingsEndInAForcedReconnect) {
  ClientHarness h;
  LogCapture log("Client/Keepalive");
  h.connect_and_start_loop();
  // At most 120 s, but the loop leaves as soon as the message loop has ended.
  for (int i = 0; i < 120 && !h.loop_end(); ++i) h.advance(oriel_core::Duration::from_secs(1));
  ASSERT_TRUE(h.loop_end());
  // The client gives up the dead socket itself and marks the disconnect as expected, so the end is
  // graceful.
  EXPECT_EQ(h.loop_end()->kind, MessageLoopEnd::Kind::Graceful);
  EXPECT_TRUE(h.client->state().expected_disconnect.load());
  // Two separate findings: first a ping without an answer, counted as an error, then the longer
  // silence that makes the client close the socket.
  EXPECT_TRUE(log.has("warning Keepalive timeout, error count: 1"));
  EXPECT_TRUE(has_line(log, "warning No data received for "));
  EXPECT_GE(h.server_end->disconnect_calls(), 1u);
  EXPECT_FALSE(h.client->state().socket_ready.load());
}

// Opens no transport within any time.
class StalledFactory final : public oriel_core::net::TransportFactory {
 public:
  asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport() override {
    oriel_core::runtime_impl::DefaultRuntime rt;
    // Far beyond the 20 s connect limit, so the caller gives up first and the error below is not
    // what it sees.
    co_await rt.sleep(oriel_core::Duration::from_secs(3600));
    co_return std::unexpected(oriel_core::Error("never"));
  }
};

TEST(ClientSessionTest, ConnectRefusalsLeaveNothingBehind) {
  {
    ClientHarness h([](ClientParts& parts) { parts.transport_factory = std::make_shared<StalledFactory>(); });
    auto r = h.connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transport connect timed out after 20s");
    // The manual clock makes the limit exact: the connect returns at 20 s, not at the end of the
    // factory's sleep.
    EXPECT_EQ(h.rt.elapsed(), oriel_core::Duration::from_secs(20));
    EXPECT_FALSE(h.client->state().is_connecting.load());
    EXPECT_FALSE(h.client->state().socket_ready.load());
  }
  ClientHarness h;
  ASSERT_TRUE(h.connect());
  // A second connect on a live connection is refused, and the ready flag checked at the end shows
  // that the refusal left the first one up.
  auto again = h.connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ConnectError::Kind::AlreadyConnected);
  EXPECT_EQ(again.error().message(), "client is already connected");
  EXPECT_TRUE(h.client->state().socket_ready.load());
}

// A task that waits for a message-processing permit; the permit lands in the result.
std::shared_ptr<std::optional<oriel_core::sync::Semaphore::Permit>> wait_for_permit(ClientHarness& h) {
  // Empty until the permit is granted. Test and task both own it, so it outlives whichever
  // finishes first, and the permit stays taken as long as it is stored here.
  auto waiter = std::make_shared<std::optional<oriel_core::sync::Semaphore::Permit>>();
  // Everything is passed as a parameter and copied into the coroutine frame, because the lambda
  // itself is gone when this function returns.
  auto wait = [](std::shared_ptr<Client> c,
                 std::shared_ptr<std::optional<oriel_core::sync::Semaphore::Permit>> out) -> asio::awaitable<void> {
    out->emplace(co_await c->core().acquire_message_processing_permit());
  };
  auto inside = h.rt.enter();
  h.rt.handle()->spawn_detached(wait(h.client, waiter));
  return waiter;
}

TEST(ClientSessionTest, PermitOfAReplacedSemaphoreIsTakenAgainFromTheNewOne) {
  ClientHarness h;
  // Takes the only permit of the first semaphore, so the waiter spawned next has to park.
  auto first = h.run(h.client->core().acquire_message_processing_permit());
  auto waiter = wait_for_permit(h);
  h.idle();
  EXPECT_FALSE(waiter->has_value());
  // Read before the swap, as a pair of a counter and the semaphore; afterwards the accessor
  // returns the new pair.
  auto old = testing::ConnectionCorePeer::read_message_semaphore(h.client->core());
  h.client->core().swap_message_semaphore(ConnectionCore::kLivePermits);
  // Wakes the waiter on the old semaphore. It finds that one replaced, gives its permit back and
  // takes one from the new semaphore.
  first.release();
  h.idle();
  ASSERT_TRUE(waiter->has_value());
  // One permit is available again, so the waiter did not keep the old one.
  EXPECT_EQ(old.second->available_permits(), 1u);
  // One less than the full number: the waiter's permit was taken here.
  EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(h.client->core()).second->available_permits(), ConnectionCore::kLivePermits - 1);
  EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(h.client->core()).first, old.first + 1);
}

// The permit warning names the inbound drain's real state: on while the commit batcher
// is in its drain mode, off once it went live.
TEST(ClientSessionTest, PermitWarningShowsTheDrainFlag) {
  for (const bool draining : {true, false}) {
    ClientHarness h;
    auto& batcher = h.client->receive_pipeline()->batcher();
    // A new client's batcher starts in drain mode, so only the live case has to switch it.
    if (!draining) batcher.deactivate();
    ASSERT_EQ(batcher.is_active(), draining);
    LogCapture log("oriel::client::node_io");
    // Held across the 10 s below, so that the second request stalls and triggers the warning.
    auto first = h.run(h.client->core().acquire_message_processing_permit());
    auto waiter = wait_for_permit(h);
    h.advance(oriel_core::Duration::from_secs(10));
    EXPECT_TRUE(log.has(fmt::format("warning Message-processing permit not acquired after 10s (drain_active={}); a "
                                    "stanza worker or drain flush may be stalled",
                                    draining)))
        << "draining " << draining;
    // The warning does not end the wait: once the permit is free, the waiter still gets it.
    first.release();
    h.idle();
    EXPECT_TRUE(waiter->has_value());
  }
}

}  // namespace
}  // namespace oriel::client::client_session_test
