// The disconnect a caller asks for, on the manual clock: the order of its steps, its three
// 5 s bounds, and what it leaves behind.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "message/receive_state_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::client::client_run_disconnect_test {
namespace {

namespace asio = boost::asio;
using oriel_core::Duration;
using testing::ClientHarness;
using testing::LogCapture;

// Drives a caller's disconnect against recording ports and checks the step order, the elapsed
// virtual time and what remains. One Steps object is shared by the test body and both recorders:
// the test sets the commit's outcome in it before disconnecting and reads the log from it
// afterwards. install() places the recorders into the client's parts while the harness builds the
// client, and SetUp then starts the run, so a test body begins with a ready socket. The last test
// turns the view round and lets an incoming receipt start the close.
struct Steps {
  std::vector<std::string> order;
  bool flush_result = true;
  bool hang = false;  // the drain commit and its settling never finish
  std::shared_ptr<oriel_core::sync::Notify> never = std::make_shared<oriel_core::sync::Notify>();
};

// The receive side's steps of a disconnect, recorded in order; with `hang` the commit and
// the settling never finish.
struct RecordingReceiveState final : oriel::testing::ForwardingReceiveState {
  explicit RecordingReceiveState(std::shared_ptr<Steps> s) : s(std::move(s)) {}
  asio::awaitable<bool> flush_inbound_commits() override {
    // Logged before the wait, so a commit that hangs still appears in the order.
    s->order.push_back("commit");
    if (s->hang) {
      auto l = s->never->listen();
      co_await l.wait();
    }
    co_return s->flush_result;
  }
  asio::awaitable<void> settle_at_teardown() override {
    s->order.push_back("settle");
    if (s->hang) {
      auto l = s->never->listen();
      co_await l.wait();
    }
  }
  bool reset_connection_scoped() override {
    // One of the five different entries that make up the minimum length checked in the first test;
    // its position is not pinned.
    s->order.push_back("reset");
    return false;
  }
  asio::awaitable<void> flush_message_secrets() override {
    s->order.push_back("secrets");
    co_return;
  }
  std::shared_ptr<Steps> s;
};

struct RecordingReceipts final : oriel::testing::ForwardingOfflineReceipts {
  explicit RecordingReceipts(std::shared_ptr<Steps> s) : s(std::move(s)) {}
  asio::awaitable<void> flush() override {
    s->order.push_back("receipts");
    co_return;
  }
  std::shared_ptr<Steps> s;
};

void install(ClientParts& parts, std::shared_ptr<Steps> s) {
  // One object fills both slots, so calls through either port land in the same log.
  auto receive_state = std::make_shared<RecordingReceiveState>(s);
  parts.ports.slot<message::ReceiveStatePort>() = receive_state;
  parts.ports.slot<client::InboundDrainPort>() = receive_state;
  // Shares the same Steps, which is what makes the receipt flush comparable in order with the
  // commit.
  parts.ports.slot<receipt::OfflineReceiptPort>() = std::make_shared<RecordingReceipts>(s);
}

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_run();
    ASSERT_TRUE(h.client->state().socket_ready.load());
  }
  // Must be declared before `h`: members are initialised in declaration order, and the harness
  // initialiser copies this pointer into its lambda.
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  // The captures also precede `h`, so they are in place while the client is built and are
  // destroyed after it.
  LogCapture warnings{"oriel::client::lifecycle", spdlog::level::warn};
  LogCapture commit_log{"oriel::message::commit_batch", spdlog::level::warn};
  LogCapture scope_log{"oriel::flush_scope", spdlog::level::warn};
  ClientHarness h{[s = steps](ClientParts& parts) { install(parts, s); }};
};

TEST_F(DisconnectTest, CommitsSavesClosesAndStops) {
  auto pm = h.client->persistence_manager();
  // Leaves the device state dirty on purpose, so the clean state checked after the disconnect
  // shows that the disconnect saved it.
  h.run(pm->process_command(store::DeviceCommand(store::DeviceCommand::SetPushName{"after"})));
  ASSERT_TRUE(pm->is_dirty());
  h.run(h.client->disconnect());
  h.idle();
  // The loop's own teardown of the ended connection may run beside disconnect's.
  ASSERT_GE(steps->order.size(), 5u);
  // Only the first two entries and the last are pinned, because entries of the loop's own teardown
  // may fall between them.
  EXPECT_EQ(steps->order[0], "commit");
  EXPECT_EQ(steps->order[1], "receipts");
  EXPECT_EQ(steps->order.back(), "secrets");
  // Exactly one, even when two teardowns overlap: the loop's teardown must not flush receipts
  // again.
  EXPECT_EQ(std::count(steps->order.begin(), steps->order.end(), "receipts"), 1);
  EXPECT_FALSE(pm->is_dirty());
  EXPECT_GE(h.server_end->disconnect_calls(), 1u);
  EXPECT_TRUE(h.run_finished());
  EXPECT_FALSE(h.client->state().is_running.load());
  EXPECT_TRUE(h.client->core().is_terminal());
  EXPECT_TRUE(h.client->context().flush_scope()->is_closed());
  EXPECT_TRUE(warnings.lines().empty() && commit_log.lines().empty() && scope_log.lines().empty());
  // Stopped for good: no reconnect, whatever time passes.
  h.advance(Duration::from_secs(900));
  // The first backoff term is about 1 s, so a reconnect still pending would have opened a second
  // transport long before 900 s.
  EXPECT_EQ(h.opened(), 1u);
}

TEST_F(DisconnectTest, EachStepGivesUpAfterFiveSeconds) {
  // One flag stalls two of the three bounded steps, the commit and the settling; the guard below
  // stalls the third.
  steps->hang = true;
  // Has to stay alive across the disconnect. It is the single pending task that the FlushScope
  // warning counts.
  auto guard = h.client->context().flush_scope()->try_track();  // an ack that never leaves
  ASSERT_TRUE(guard);
  const Duration start = h.rt.elapsed();
  h.run(h.client->disconnect());
  // 5,000 ms for the commit, 5,000 for the flush scope and 5,000 for the settling. The sum is
  // exact because the clock is manual, and it shows that the bounds run one after another, not
  // side by side.
  EXPECT_EQ(h.rt.elapsed().as_millis_saturating() - start.as_millis_saturating(), 15'000u);
  EXPECT_TRUE(commit_log.has(
      "warning Timed out committing the inbound drain batch during teardown; leaving entries for redelivery"));
  EXPECT_TRUE(scope_log.has("warning FlushScope timed out with 1 pending task(s)"));
  EXPECT_TRUE(commit_log.has(
      "warning Timed out settling the inbound drain during teardown; dropping the dirty Signal cache so no rowless "
      "ratchet advance can persist"));
  // No receipts without a commit; the rest still ran.
  EXPECT_EQ(steps->order.front(), "commit");
  EXPECT_EQ(std::count(steps->order.begin(), steps->order.end(), "receipts"), 0);
  EXPECT_EQ(steps->order.back(), "secrets");
  EXPECT_GE(h.server_end->disconnect_calls(), 1u);
}

TEST_F(DisconnectTest, FailedCommitSendsNoReceiptsAndPendingIqsFail) {
  // The commit finishes but reports failure, which must hold the receipts back just as a commit
  // that timed out does.
  steps->flush_result = false;
  auto results = std::make_shared<std::vector<bool>>();
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing and takes its state as parameters. Those are copied into the
    // coroutine frame, while captures would die with the lambda object at the end of the
    // iteration, before the task is done.
    auto ask = [](std::shared_ptr<Client> c, std::shared_ptr<std::vector<bool>> out) -> asio::awaitable<void> {
      auto q = request::InfoQuery::get_ref("test:wait", oriel_binary::Jid("", oriel_binary::Server::Pn), std::nullopt);
      auto r = co_await c->context().send_iq(std::move(q));
      out->push_back(r.has_value());
    };
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(ask(h.client, results));
  }
  // Lets the three tasks run up to their wait for an answer; without a registered waiter the
  // disconnect would have nothing to fail.
  h.idle();
  ASSERT_TRUE(h.client->core().iq_waiters().has_pending());
  h.run(h.client->disconnect());
  h.idle();
  // One entry per task shows that each wait ended, and false that it ended in an error instead of
  // hanging.
  EXPECT_EQ(*results, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(h.client->core().iq_waiters().has_pending());
  EXPECT_EQ(std::count(steps->order.begin(), steps->order.end(), "receipts"), 0);
  EXPECT_EQ(steps->order.back(), "secrets");
}

// A receipt whose event starts the disconnect at once (as a send that waited for its
// delivery does) is still acknowledged: its ack is queued first and leaves inside the close.
class DisconnectOnReceipt final : public events::EventHandler {
 public:
  explicit DisconnectOnReceipt(ClientHarness& h) : h_(h) {}
  void handle_event(std::shared_ptr<const events::Event>) override {
    // exchange() returns the old value: false for the first receipt, which goes on, and true for
    // later ones, so only one disconnect is spawned.
    if (std::exchange(started_, true)) return;
    // handle_event is no coroutine and cannot await the disconnect, so it is spawned and the
    // handler returns to the bus at once.
    h_.rt.handle()->spawn_detached(h_.client->disconnect());
  }
  events::InterestMask interest() const override { return events::InterestMask::of({events::EventKind::Receipt}); }

 private:
  ClientHarness& h_;
  bool started_ = false;
};

TEST_F(DisconnectTest, AReceiptThatStartsTheCloseIsStillAcknowledged) {
  auto handler = std::make_shared<DisconnectOnReceipt>(h);
  auto sub = h.client->event_bus().subscribe_handler(handler);
  h.attach();
  h.push(oriel_binary::NodeBuilder("receipt")
             .attr("id", "R-1")
             .attr("from", oriel_binary::Jid::pn("15550002222").with_device(1))
             .build());
  h.idle();
  // Proves that the handler's disconnect really ran; otherwise the ack below could come from a
  // connection that was still open.
  ASSERT_TRUE(h.client->context().flush_scope()->is_closed());
  const auto sent = h.take_sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const oriel_binary::Node& n) {
    const auto* cls = n.attrs.get("class");
    const auto* id = n.attrs.get("id");
    // The null checks come before the conversions, so an ack without a class or an id is simply no
    // match.
    return n.tag.view() == "ack" && cls && id && oriel_binary::node_value_to_string(*cls) == "receipt" &&
           oriel_binary::node_value_to_string(*id) == "R-1";
  })) << sent.size() << " nodes sent";
}

}  // namespace
}  // namespace oriel::client::client_run_disconnect_test
