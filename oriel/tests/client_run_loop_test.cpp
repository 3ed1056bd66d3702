// The connection loop on the manual clock: reconnects after server closes with the
// Fibonacci backoff, the 30 s login reset and the 429 jump, the disconnected event, and the
// ways it stops.

#include <memory>

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "client_run_support.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::client::client_run_loop_test {
namespace {

using oriel_binary::NodeBuilder;
using oriel_core::Duration;
using oriel_core::net::DisconnectReason;
using testing::ClientHarness;
using testing::LogCapture;

// Plays the server's part against a running connection loop: a test closes the current transport
// or pushes a stanza, moves the clock, then counts the opened transports and reads the recorded
// events and log lines. RunLoopTest gives such a test a live first connection, so the count starts
// at 1. The backoff function is also checked alone, without a client. The fixed text "bye" built
// here turns up again in the expected log lines.
DisconnectReason close_code(std::uint16_t code) { return DisconnectReason{DisconnectReason::ServerClose{code, "bye"}}; }

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscribed before the run starts, so events of the first connection are recorded too.
    // detach() keeps the subscription going after the returned handle is gone.
    h.client->event_bus().subscribe_handler(seen).detach();
    h.start_run();
    ASSERT_EQ(h.opened(), 1u);
    ASSERT_TRUE(h.client->state().socket_ready.load());
  }
  void server_close(DisconnectReason reason) {
    // The copy names the same end throughout the close, even if h.server_end comes to point at
    // another one.
    auto end = h.server_end;
    h.run(end->close(std::move(reason)));
    // Lets the loop notice the close and enter its backoff, so callers can check the log before
    // they move the clock.
    h.idle();
  }
  bool logged(const std::string& line) const { return lifecycle.has(line); }
  // The last backoff line names attempt `n`.
  bool logged_attempt(int n) const {
    // Searches from the newest line and decides on the first backoff line it meets. After attempts
    // 1, 2, 3 and a reset, a plain search for attempt 1 would match the oldest line even if the
    // reset had not happened.
    auto lines = lifecycle.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("info Will attempt to reconnect in ")) return it->ends_with(fmt::format(" (attempt {})", n));
    }
    return false;
  }

  LogCapture lifecycle{"oriel::client::lifecycle"};
  ClientHarness h;
  std::shared_ptr<test::EventLog> seen = std::make_shared<test::EventLog>();
};

TEST(FibonacciBackoff, TermsStayWithinTenPercent) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t base_ms;
  };
  // Attempts count from 0, so attempt 6 has the base 13 s. Attempt 14 gives 610 s, the last term
  // under the cap; the next would be 987 s and is cut to 900 s. The largest 32-bit value checks
  // that a huge attempt also ends at the cap.
  for (Case c : {Case{0, 1'000}, Case{1, 1'000}, Case{2, 2'000}, Case{3, 3'000}, Case{6, 13'000}, Case{14, 610'000},
                 Case{15, 900'000}, Case{40, 900'000}, Case{~0u, 900'000}}) {
    // The delay is random within its band, so one draw would show little.
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t ms = fibonacci_backoff(c.attempt).as_millis_saturating();
      // For a base of 13,000 ms the band is 11,700 to 14,300. It applies to the capped value too:
      // 810,000 to 990,000.
      EXPECT_GE(ms, c.base_ms - c.base_ms / 10) << c.attempt;
      EXPECT_LE(ms, c.base_ms + c.base_ms / 10) << c.attempt;
    }
  }
}

TEST_F(RunLoopTest, ServerCloseReconnectsAfterBackoff) {
  server_close(close_code(1000));
  EXPECT_FALSE(h.client->state().socket_ready.load());
  // The first term lies between 900 and 1,100 ms. At 850 ms it cannot have ended, and at 850 + 300
  // = 1,150 ms it must have.
  h.advance(Duration::from_millis(850));
  EXPECT_EQ(h.opened(), 1u);
  h.advance(Duration::from_millis(300));
  EXPECT_EQ(h.opened(), 2u);
  EXPECT_TRUE(h.client->state().socket_ready.load());
  EXPECT_EQ(h.client->state().reconnects.load(), 1u);
  auto gone = seen->all<events::Disconnected>();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].reason, close_code(1000));
}

TEST_F(RunLoopTest, CloseCodesAreNormalOrAbnormalAndEachRaisesTheEvent) {
  LogCapture node_io("oriel::client::node_io", spdlog::level::info);
  struct Case {
    DisconnectReason reason;
    std::string line;
  };
  const Case cases[] = {
      {close_code(1001), "info Connection closed by server (server close frame (code 1001: bye)); reconnecting."},
      {close_code(4000), "warning Transport disconnected: server close frame (code 4000: bye); reconnecting."},
      {DisconnectReason{DisconnectReason::StreamEnded{}}, "info Connection closed by server (stream ended (EOF)); reconnecting."},
  };
  // Starts at the connection SetUp opened; each case must add exactly one.
  std::size_t n = 1;
  for (const Case& c : cases) {
    server_close(c.reason);
    EXPECT_TRUE(node_io.has(c.line)) << c.line;
    h.advance(Duration::from_secs(4));  // the first three terms are at most 2.2 s
    ASSERT_EQ(h.opened(), ++n);
  }
  auto gone = seen->all<events::Disconnected>();
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[1].reason, close_code(4000));
}

TEST_F(RunLoopTest, LongLoginRestartsTheBackoffUnlessRateLimited) {
  // Three failures without a login: attempts 1, 2, 3.
  for (int i = 1; i <= 3; ++i) {
    server_close(close_code(4000));
    EXPECT_TRUE(logged_attempt(i));
    h.advance(Duration::from_secs(4));
  }
  ASSERT_EQ(h.opened(), 4u);
  // A login that lasted 45 s: the sequence restarts at attempt 1.
  h.client->state().last_login_ms.store(oriel_core::stats::SessionStats::now_ms() - 45'000);
  // 45 s exceeds the 30 s a login must last, so the counter restarts and the wait is the first
  // term again, at most 1.1 s.
  server_close(close_code(4000));
  EXPECT_TRUE(logged_attempt(1));
  h.advance(Duration::from_secs(2));
  ASSERT_EQ(h.opened(), 5u);

  // The same login with a 429 during it: five terms further on, no reset.
  h.push(NodeBuilder("stream:error").attr("code", "429").build());
  EXPECT_TRUE(h.client->state().rate_limited_backoff.load());
  EXPECT_FALSE(h.client->state().logged_in.load());
  // The previous close left the counter at 1, and the 429 adds five.
  EXPECT_EQ(h.client->state().reconnect_attempt.load(), 6u);
  // As long a login as before, so only the rate-limit flag can be what prevents the reset.
  h.client->state().last_login_ms.store(oriel_core::stats::SessionStats::now_ms() - 45'000);
  server_close(close_code(4000));
  // The log counts from 1, so counter 6 is shown as attempt 7. Its wait is 11.7 to 14.3 s: not
  // over after 11 s, over after 11 + 4 = 15 s.
  EXPECT_TRUE(logged_attempt(7));
  h.advance(Duration::from_secs(11));  // the seventh term: 13 s +- 10 %
  EXPECT_EQ(h.opened(), 5u);
  h.advance(Duration::from_secs(4));
  EXPECT_EQ(h.opened(), 6u);
}

TEST_F(RunLoopTest, RestartStreamErrorReconnectsAtOnce) {
  // From this counter an ordinary close would wait about 5 s. The clock is not moved in this test,
  // so the second connection below shows that no backoff was taken.
  h.client->state().reconnect_attempt.store(4);
  h.push(NodeBuilder("stream:error").attr("code", "515").build());
  EXPECT_EQ(h.opened(), 2u);
  EXPECT_TRUE(h.client->state().socket_ready.load());
  EXPECT_EQ(h.client->state().reconnect_attempt.load(), 0u);
  EXPECT_TRUE(logged("info Expected disconnect (e.g., 515), reconnecting immediately..."));
  // An expected disconnect is not reported to subscribers.
  EXPECT_TRUE(seen->all<events::Disconnected>().empty());
}

TEST_F(RunLoopTest, LogoutStopsTheLoop) {
  // The stanza alone has to end the run; the test does not close the transport.
  h.push(NodeBuilder("failure").attr("reason", "401").build());
  EXPECT_TRUE(h.run_finished());
  EXPECT_FALSE(h.client->state().is_running.load());
  EXPECT_TRUE(h.client->core().is_terminal());
  EXPECT_TRUE(logged("info Auto-reconnect disabled, shutting down."));
  EXPECT_TRUE(logged("info Client run loop has shut down."));
  h.advance(Duration::from_secs(900));
  EXPECT_EQ(h.opened(), 1u);
  EXPECT_EQ(seen->all<events::LoggedOut>().size(), 1u);
}

TEST_F(RunLoopTest, ShutdownDuringBackoffEndsWithoutAnotherConnect) {
  // A second capture at debug level, because the line that reports the early exit is a debug line.
  LogCapture debug("oriel::client::lifecycle", spdlog::level::debug);
  server_close(close_code(4000));
  // Comes while the loop waits in its backoff. No time passes before the checks, so the run ends
  // through the signal and not through the timer.
  h.client->signal_shutdown_sync();
  h.idle();
  EXPECT_TRUE(h.run_finished());
  EXPECT_TRUE(debug.has("debug Shutdown signalled during reconnect backoff, exiting run loop."));
  h.advance(Duration::from_secs(10));
  EXPECT_EQ(h.opened(), 1u);
  // A run after the shutdown never connects.
  h.run(h.client->run());
  EXPECT_TRUE(logged("warning Client `run` called after shutdown."));
  EXPECT_EQ(h.opened(), 1u);
}

TEST_F(RunLoopTest, SecondRunReturnsAtOnce) {
  h.run(h.client->run());
  EXPECT_TRUE(logged("warning Client `run` method called while already running."));
  // The refused call must leave the first run going and its connection alone.
  EXPECT_FALSE(h.run_finished());
  EXPECT_EQ(h.opened(), 1u);
}

}  // namespace
}  // namespace oriel::client::client_run_loop_test
