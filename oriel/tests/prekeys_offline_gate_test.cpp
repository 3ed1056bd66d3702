// The offline delivery gate on virtual time: open at once, woken by live mode, the 60 s
// time-out that ends offline delivery itself, the second 60 s, and the drain tail.

#include <gtest/gtest.h>

#include <algorithm>

#include "prekeys/offline_sync_gate.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::prekeys::prekeys_offline_gate_test {
namespace {

namespace asio = boost::asio;
using oriel_core::Duration;

struct Fixture {
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<bool>> expected_disconnect = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t processed = 0, total = 0;
  std::vector<std::string> calls;
  std::vector<std::int32_t> events;
  std::optional<Duration> tail_takes;  // the drain tail's commit time; none: instant
  bool tail_durable = true;
  bool client_alive = true;
  std::shared_ptr<int> client = std::make_shared<int>(0);
  std::shared_ptr<OfflineSyncGate> gate;
  oriel::testing::LogCapture gate_logs{"Client/OfflineSync", spdlog::level::debug, "%l %v"};
  oriel::testing::LogCapture session_logs{"oriel::client::sessions", spdlog::level::debug, "%l %v"};

  Fixture() {
    OfflineGateParts p;
    p.runtime = rt.handle();
    p.connection_generation = generation;
    p.expected_disconnect = expected_disconnect;
    p.host = std::make_shared<Host>(*this);
    gate = std::make_shared<OfflineSyncGate>(std::move(p));
  }
  // The gate's calls recorded; the drain tail's commit as `tail_takes` and `tail_durable` say.
  struct Host final : OfflineGateHost {
    explicit Host(Fixture& f) : f(f) {}
    std::pair<std::uint64_t, std::uint64_t> offline_progress() override { return {f.processed, f.total}; }
    void deactivate_offline_metrics() override { f.calls.push_back("deactivate"); }
    std::shared_ptr<void> upgrade_client() override { return f.client_alive ? f.client : nullptr; }
    asio::awaitable<bool> flush_inbound_commits_under_permit(std::uint64_t g) override {
      f.calls.push_back("tail " + std::to_string(g));
      if (f.tail_takes) co_await f.rt.handle()->sleep(*f.tail_takes);
      co_return f.tail_durable;
    }
    void force_live_dropping_entries() override { f.calls.push_back("force live"); }
    void swap_message_semaphore(std::uint32_t n) override { f.calls.push_back("permits " + std::to_string(n)); }
    void flush_offline_receipts() override { f.calls.push_back("send receipts"); }
    void clear_offline_receipt_buffer() override { f.calls.push_back("drop receipts"); }
    void on_live() override { f.calls.push_back("live"); }
    void dispatch_offline_sync_completed(std::int32_t c) override { f.events.push_back(c); }
    Fixture& f;
  };
  Duration wait() {
    const Duration before = rt.elapsed();
    rt.block_on(gate->wait_for_offline_delivery_end());
    return rt.elapsed().saturating_sub(before);
  }
};

TEST(OfflineSyncGate, OpenOrWokenByLiveMode) {
  Fixture f;
  f.gate->publish_offline_sync_live_state(3, std::nullopt);
  EXPECT_EQ(f.wait(), Duration::from_secs(0));
  EXPECT_TRUE(f.gate_logs.lines().empty());

  // The end marker arrives 10 s into a wait: the drain tail publishes live mode.
  f.gate->reset_for_new_connection();
  {
    auto in_runtime = f.rt.enter();
    f.rt.handle()->spawn_detached([](std::shared_ptr<OfflineSyncGate> g, std::shared_ptr<oriel_core::runtime::Runtime> rt) -> asio::awaitable<void> {
    co_await rt->sleep(Duration::from_secs(10));
    g->complete_offline_sync(42);
    g->complete_offline_sync(43);  // the loser only ends the metrics' active state
  }(f.gate, f.rt.handle()));
  }
  EXPECT_EQ(f.wait(), Duration::from_secs(10));
  EXPECT_EQ(f.events, (std::vector<std::int32_t>{3, 42}));
  // One drain tail ran; both finishers ended the metrics' active state.
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "tail 1"), 1);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "deactivate"), 2);
}

TEST(OfflineSyncGate, TimeoutEndsOfflineDeliveryItself) {
  Fixture f;
  f.processed = 5'000'000'000;  // clamped to the signed 32-bit range
  f.total = 7;
  EXPECT_EQ(f.wait(), Duration::from_secs(60));
  EXPECT_TRUE(f.gate_logs.has(
      "warning Offline sync timed out after 60s (processed 5000000000 of 7 items); marking sync complete"));
  EXPECT_EQ(f.events, (std::vector<std::int32_t>{2'147'483'647}));
  EXPECT_TRUE(f.gate->offline_sync_completed());

  // A drain tail slower than the second 60 s: the gate gives up on it, the tail still publishes.
  Fixture slow;
  slow.tail_takes = Duration::from_secs(90);
  EXPECT_EQ(slow.wait(), Duration::from_secs(120));
  EXPECT_TRUE(slow.gate_logs.has(
      "warning Drain finisher still running 60s after the offline sync timeout; proceeding without it"));
  EXPECT_TRUE(slow.events.empty());
  slow.rt.advance(Duration::from_secs(30));
  EXPECT_EQ(slow.events.size(), 1u);
}

TEST(OfflineSyncGate, TimeoutIgnoredAfterReconnectOrExpectedDisconnect) {
  Fixture f;
  {
    auto in_runtime = f.rt.enter();
    f.rt.handle()->spawn_detached([](std::shared_ptr<std::atomic<std::uint64_t>> g, std::shared_ptr<oriel_core::runtime::Runtime> rt) -> asio::awaitable<void> {
    co_await rt->sleep(Duration::from_secs(5));
    g->store(2);  // the connection is replaced and the new one never goes live
  }(f.generation, f.rt.handle()));
  }
  EXPECT_EQ(f.wait(), Duration::from_secs(60));
  EXPECT_TRUE(f.gate_logs.has("debug Offline sync timeout ignored: connection generation changed or disconnected"));
  EXPECT_TRUE(f.calls.empty());

  Fixture g;
  g.expected_disconnect->store(true);
  EXPECT_EQ(g.wait(), Duration::from_secs(60));
  EXPECT_TRUE(g.events.empty());
}

TEST(OfflineSyncGate, DrainTailOutcomes) {
  {
    Fixture f;  // not durable: gate open, event sent, permits kept, receipts dropped
    f.tail_durable = false;
    {
      auto in_runtime = f.rt.enter();
      f.gate->complete_offline_sync(4);
    }
    f.rt.run_until_idle();
    EXPECT_TRUE(f.gate->offline_sync_completed());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"deactivate", "tail 1", "drop receipts", "live"}));
    EXPECT_EQ(f.events, (std::vector<std::int32_t>{4}));
  }
  {
    Fixture f;  // the connection is replaced during the tail commit
    f.tail_takes = Duration::from_secs(1);
    {
      auto in_runtime = f.rt.enter();
      f.gate->complete_offline_sync(4);
    }
    f.generation->store(2);
    f.rt.advance(Duration::from_secs(2));
    EXPECT_FALSE(f.gate->offline_sync_completed());
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(f.session_logs.has(
        "debug finish_offline_sync: connection generation changed during the tail commit; leaving the new "
        "connection's state alone"));
  }
  {
    Fixture f;  // no client to keep alive: live at once, the batch dropped
    f.client_alive = false;
    {
      auto in_runtime = f.rt.enter();
      f.gate->complete_offline_sync(4);
    }
    EXPECT_EQ(f.calls, (std::vector<std::string>{"deactivate", "force live", "permits 64", "live"}));
    EXPECT_EQ(f.events, (std::vector<std::int32_t>{4}));
  }
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_offline_gate_test
