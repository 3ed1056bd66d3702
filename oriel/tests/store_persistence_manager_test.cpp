#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/join_set.hpp"

// GCC 12 takes the sized delete of an inlined Asio coroutine frame for a mismatched one
// (the frame comes from Asio's own allocation operator); the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::store::store_persistence_manager_test {
namespace {

namespace asio = boost::asio;
using C = DeviceCommand;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime::ShutdownNotifier;
using testing::FaultyBackend;
using testing::InMemoryBackend;

using PmResult = StoreResult<std::shared_ptr<PersistenceManager>>;

asio::awaitable<PmResult> make_pm(std::shared_ptr<Backend> backend) {
  co_return co_await PersistenceManager::create(std::move(backend));
}
asio::awaitable<void> apply(std::shared_ptr<PersistenceManager> pm, DeviceCommand c) {
  co_await pm->process_command(std::move(c));
}
asio::awaitable<StoreResult<void>> flush(std::shared_ptr<PersistenceManager> pm) { co_return co_await pm->flush(); }

// Collects the manager's log lines (message text only) while alive.
struct LogCapture : oriel::testing::LogCapture {
  LogCapture() : oriel::testing::LogCapture("oriel::store::persistence_manager", spdlog::level::trace, "%v") {}
};

struct Fixture {
  ManualClockRuntime rt;
  std::shared_ptr<InMemoryBackend> memory = std::make_shared<InMemoryBackend>();
  std::shared_ptr<FaultyBackend> backend = std::make_shared<FaultyBackend>(memory);

  std::shared_ptr<PersistenceManager> manager() {
    auto r = rt.block_on(make_pm(backend));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    return r ? *r : nullptr;
  }
  // Applies `c` and lets every task that can run (the saver) run.
  void run(std::shared_ptr<PersistenceManager> pm, DeviceCommand c) {
    rt.block_on(apply(std::move(pm), std::move(c)));
    rt.run_until_idle();
  }
  oriel_core::runtime::AbortHandle start_saver(
      const std::shared_ptr<PersistenceManager>& pm,
      std::optional<oriel_core::runtime::ShutdownSignal> signal = std::nullopt) {
    auto enter = rt.enter();
    return pm->run_background_saver(rt.handle(), Duration::from_secs(30), std::move(signal));
  }
  StoreResult<void> flush_now(std::shared_ptr<PersistenceManager> pm) { return rt.block_on(flush(std::move(pm))); }
};

TEST(PersistenceManagerTest, CreatesTheRowWhenMissingAndUsesTheLoadedRecord) {
  Fixture f;
  LogCapture log;
  auto pm = f.manager();
  ASSERT_TRUE(pm);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "PersistenceManager: Ensuring device row exists.",
                             "PersistenceManager: No device row found. Creating new device row.",
                             "PersistenceManager: Created device row with id=1.",
                             "PersistenceManager: Attempting to load device data via Backend.",
                             "PersistenceManager: Loaded existing device data (PushName: ''). Initializing Device.",
                         }));
  EXPECT_EQ(f.backend->calls("exists"), 1u);
  EXPECT_EQ(f.backend->calls("create"), 1u);
  EXPECT_EQ(f.backend->calls("load"), 1u);
  auto stored = f.memory->stored_device();
  ASSERT_TRUE(stored);
  EXPECT_EQ(pm->get_device_snapshot()->device.identity_key.public_key, stored->identity_key.public_key);
  EXPECT_EQ(pm->get_device_snapshot()->backend, f.backend);
  EXPECT_FALSE(pm->is_dirty());

  // A second start finds the row and does not create another.
  Fixture g;
  Device existing = Device::create();
  existing.push_name = "Bot";
  g.memory->set_stored_device(existing);
  auto again = g.manager();
  EXPECT_EQ(g.backend->calls("create"), 0u);
  EXPECT_EQ(again->get_device_snapshot()->device.push_name, "Bot");
}

TEST(PersistenceManagerTest, StoreFailuresEndCreateWithTheStoreError) {
  struct Case {
    const char* op;
    bool stall;
    const char* chain;
  };
  const std::vector<Case> cases = {
      {"exists", false, "database connection error: pool exhausted"},
      {"create", false, "database connection error: pool exhausted"},
      {"load", false, "database connection error: pool exhausted"},
      {"load", true, "I/O error: load timed out after 60s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Fixture f;
    if (c.stall) {
      f.memory->set_stored_device(Device::create());
      f.backend->stall(c.op);
    } else {
      f.backend->fail_nth(c.op, 1, StoreError::connection(oriel_core::Error("pool exhausted")));
    }
    auto r = f.rt.block_on(make_pm(f.backend));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), c.chain);
    f.backend->release(c.op);
  }
}

TEST(PersistenceManagerTest, CorruptStoredRecordIsRefused) {
  Fixture f;
  Device broken = Device::create();
  broken.identity_key.public_key = Device::create().identity_key.public_key;
  f.memory->set_stored_device(broken);
  auto r = f.rt.block_on(make_pm(f.backend));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(r.error().message(),
            "data validation failed: stored device record is corrupt: identity key pair does not match");

  Device bad_signature = Device::create();
  bad_signature.signed_pre_key_signature[0] ^= 1;
  f.memory->set_stored_device(bad_signature);
  r = f.rt.block_on(make_pm(f.backend));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stored device record is corrupt: signed pre-key signature does not verify");
}

TEST(PersistenceManagerTest, SnapshotsAreCopyOnWriteAndFlushSavesOnlyWhenDirty) {
  Fixture f;
  auto pm = f.manager();
  ASSERT_TRUE(f.flush_now(pm));
  EXPECT_EQ(f.backend->calls("save"), 0u);  // clean: no store call

  auto before = pm->get_device_snapshot();
  f.run(pm, C::SetPushName{"Bot"});
  auto after = pm->get_device_snapshot();
  EXPECT_EQ(before->device.push_name, "");
  EXPECT_EQ(after->device.push_name, "Bot");
  EXPECT_TRUE(pm->is_dirty());

  int result = f.rt.block_on([](std::shared_ptr<PersistenceManager> m) -> asio::awaitable<int> {
    auto change = [](Device& d) {
      d.server_has_prekeys = true;
      return 7;
    };
    co_return co_await m->modify_device(std::move(change));
  }(pm));
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(pm->get_device_snapshot()->device.server_has_prekeys);
  EXPECT_FALSE(after->device.server_has_prekeys);

  ASSERT_TRUE(f.flush_now(pm));
  EXPECT_FALSE(pm->is_dirty());
  EXPECT_EQ(f.backend->calls("save"), 1u);
  EXPECT_EQ(f.memory->stored_device()->push_name, "Bot");
  EXPECT_TRUE(f.memory->stored_device()->server_has_prekeys);
}

TEST(PersistenceManagerTest, FailedOrStalledSaveKeepsTheChangeForTheNextAttempt) {
  Fixture f;
  auto pm = f.manager();
  f.run(pm, C::SetPushName{"Bot"});
  f.backend->fail_nth("save", 1, StoreError::database(oriel_core::Error("disk I/O error")));
  auto r = f.flush_now(pm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "database operation error: disk I/O error");
  EXPECT_TRUE(pm->is_dirty());

  // A save that never answers times out; the change stays dirty, and the next save waits
  // for the stalled one so it cannot be overtaken by it.
  f.backend->stall("save");
  r = f.flush_now(pm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "I/O error: save timed out after 60s");
  EXPECT_TRUE(pm->is_dirty());
  f.run(pm, C::SetPushName{"Bot 2"});
  r = f.flush_now(pm);  // waits behind the stalled save, within the same limit
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "I/O error: save timed out after 60s");
  EXPECT_EQ(f.backend->calls("save"), 2u);
  f.backend->release("save");
  f.rt.run_until_idle();

  ASSERT_TRUE(f.flush_now(pm));
  EXPECT_FALSE(pm->is_dirty());
  EXPECT_EQ(f.memory->stored_device()->push_name, "Bot 2");
}

TEST(PersistenceManagerTest, SaverWakesOnChangesAndOnItsIntervalInVirtualTime) {
  Fixture f;
  auto pm = f.manager();
  auto handle = f.start_saver(pm);
  f.rt.run_until_idle();
  EXPECT_EQ(f.backend->calls("save"), 0u);  // the first flush found nothing to save

  f.run(pm, C::SetPushName{"Bot"});
  f.rt.run_until_idle();
  EXPECT_EQ(f.memory->device_saves(), 1u);  // woken by the change, no time passed
  EXPECT_EQ(f.rt.elapsed(), Duration());

  // A failed save is retried on the next interval tick, not before.
  f.backend->fail_nth("save", 1, StoreError::database(oriel_core::Error("busy")));
  f.run(pm, C::SetPushName{"Bot 2"});
  f.rt.run_until_idle();
  EXPECT_EQ(f.backend->calls("save"), 2u);
  EXPECT_TRUE(pm->is_dirty());
  f.rt.advance(Duration::from_secs(29));
  EXPECT_EQ(f.backend->calls("save"), 2u);
  f.rt.advance(Duration::from_secs(1));
  EXPECT_EQ(f.backend->calls("save"), 3u);
  EXPECT_FALSE(pm->is_dirty());
  EXPECT_EQ(f.memory->stored_device()->push_name, "Bot 2");
  EXPECT_FALSE(pm->saver_halted());
}

TEST(PersistenceManagerTest, SaverHaltsAfterTenConsecutiveFailuresOnly) {
  Fixture f;
  LogCapture log;
  auto pm = f.manager();
  auto handle = f.start_saver(pm);
  f.rt.run_until_idle();
  const auto tasks = f.rt.live_tasks();

  f.backend->fail_always("save", StoreError::database(oriel_core::Error("busy")));
  for (int i = 0; i < 9; ++i) f.run(pm, C::IncrementLoginCounter{});
  f.rt.run_until_idle();
  EXPECT_EQ(f.backend->calls("save"), 9u);
  f.backend->clear_faults();
  f.run(pm, C::IncrementLoginCounter{});  // nine failures, then a success: the count restarts
  f.rt.run_until_idle();
  EXPECT_FALSE(pm->saver_halted());
  EXPECT_EQ(f.memory->stored_device()->login_counter, 10);

  f.backend->fail_always("save", StoreError::database(oriel_core::Error("busy")));
  for (int i = 0; i < 10; ++i) f.run(pm, C::IncrementLoginCounter{});
  f.rt.run_until_idle();
  EXPECT_TRUE(pm->saver_halted());
  EXPECT_EQ(f.rt.live_tasks(), tasks - 1);  // the saver ended
  EXPECT_TRUE(log.has("Background saver started (interval 30s)"));
  EXPECT_TRUE(log.has("Background saver flush failed (9/10): database operation error"));
  EXPECT_TRUE(
      log.has("Background saver: 10 consecutive flush failures, halting to prevent silent data loss. "
              "Last error: database operation error"));
  EXPECT_TRUE(pm->is_dirty());

  // Later changes stay in memory until an explicit flush.
  f.backend->clear_faults();
  f.run(pm, C::IncrementLoginCounter{});
  f.rt.advance(Duration::from_secs(120));
  EXPECT_EQ(f.memory->stored_device()->login_counter, 10);
  ASSERT_TRUE(f.flush_now(pm));
  EXPECT_EQ(f.memory->stored_device()->login_counter, 21);
}

TEST(PersistenceManagerTest, SaverEndsWhenTheManagerIsDroppedOrAbortedOrOnShutdownAfterAFinalFlush) {
  Fixture f;
  LogCapture log;
  auto pm = f.manager();
  const auto idle = f.rt.live_tasks();
  auto handle = f.start_saver(pm);
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), idle + 1);
  pm.reset();  // the saver holds it only weakly
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), idle);
  EXPECT_TRUE(log.has("PersistenceManager dropped, exiting background saver."));

  auto kept = f.manager();
  auto aborted = f.start_saver(kept);
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), idle + 1);
  aborted.abort();
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), idle);

  ShutdownNotifier shutdown;
  auto pm2 = f.manager();
  auto handle2 = f.start_saver(pm2, shutdown.signal());
  f.rt.run_until_idle();
  f.backend->stall("save");  // changes pile up behind a stalled save
  for (int i = 0; i < 5; ++i) f.run(pm2, C::IncrementLoginCounter{});
  shutdown.notify();
  f.backend->release("save");
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), idle);
  EXPECT_FALSE(pm2->is_dirty());
  EXPECT_EQ(f.memory->stored_device()->login_counter, 5);
  EXPECT_TRUE(log.has("Background saver received shutdown; final flush complete."));
}

// Records the login counter of every record that lands, after a random delay, so that
// saves would overlap if the manager let them.
class SlowRecordingBackend : public InMemoryBackend {
 public:
  StoreTask<void> save(std::shared_ptr<const Device> device) override {
    std::uint64_t delay = 0;
    {
      std::lock_guard lk(m_);
      delay = rng_() % 200;
    }
    oriel_core::runtime_impl::DefaultRuntime rt;
    co_await rt.sleep(Duration::from_micros(delay));
    {
      std::lock_guard lk(m_);
      landed_.push_back(device->login_counter);
    }
    co_return co_await InMemoryBackend::save(std::move(device));
  }
  std::vector<std::int32_t> landed() const {
    std::lock_guard lk(m_);
    return landed_;
  }

 private:
  mutable std::mutex m_;
  std::minstd_rand rng_{7};
  std::vector<std::int32_t> landed_;
};

asio::awaitable<void> writer(std::shared_ptr<PersistenceManager> pm, int commands) {
  for (int i = 0; i < commands; ++i) {
    co_await pm->process_command(C::IncrementLoginCounter{});
    if (i % 7 == 0) (void)co_await pm->flush();
  }
}

asio::awaitable<void> concurrent_run(std::shared_ptr<SlowRecordingBackend> backend, int writers, int commands,
                                     std::shared_ptr<std::atomic<bool>> ok) {
  auto rt = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  auto created = co_await PersistenceManager::create(backend);
  if (!created) {
    ok->store(false);
    co_return;
  }
  auto pm = *created;
  ShutdownNotifier shutdown;
  auto saver = pm->run_background_saver(rt, Duration::from_millis(1), shutdown.signal());
  {
    oriel_core::sync::JoinSet<void> set(rt);
    for (int w = 0; w < writers; ++w) set.spawn(writer(pm, commands));
    while (auto r = co_await set.join_next()) ok->store(ok->load() && r->has_value());
  }
  shutdown.notify();
  // The saver's final flush stores the last changes; nobody else flushes from here on.
  for (int i = 0; i < 5000 && (pm->is_dirty() || backend->stored_device()->login_counter != writers * commands); ++i) {
    co_await rt->sleep(Duration::from_millis(1));
  }
}

TEST(PersistenceManagerTest, ConcurrentChangesNeverLandOutOfOrderAndShutdownStoresThemAll) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 2);
  auto backend = std::make_shared<SlowRecordingBackend>();
  auto ok = std::make_shared<std::atomic<bool>>(true);
  const int writers = 6, commands = 40;
  rt.block_on(concurrent_run(backend, writers, commands, ok));
  EXPECT_TRUE(ok->load());
  auto landed = backend->landed();
  ASSERT_FALSE(landed.empty());
  for (std::size_t i = 1; i < landed.size(); ++i) ASSERT_LE(landed[i - 1], landed[i]) << "save " << i;
  EXPECT_EQ(landed.back(), writers * commands);
  EXPECT_EQ(backend->stored_device()->login_counter, writers * commands);
}

}  // namespace
}  // namespace oriel::store::store_persistence_manager_test
