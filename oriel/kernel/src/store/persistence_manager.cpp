/*
 * Keeps one device record in memory and writes it to a Backend after it changes. create() loads
 * the record or makes a new one. process_command edits it under the write lock, sets the dirty
 * flag, publishes a fresh snapshot and then signals the saver. saver_loop wakes on that signal, on
 * an interval or on shutdown and calls flush(), which stores the latest snapshot if the flag is
 * set. Saves run one at a time under save_mutex_, as detached tasks that can outlive the caller's
 * wait, so they share the flag and own the lock.
 */
#include "oriel/store/persistence_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "oriel_core/log.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/text/duration_format.hpp"

namespace oriel::store {

namespace asio = boost::asio;
using oriel_core::Duration;
using oriel_core::Error;
using oriel_core::runtime::Runtime;
using oriel_core::runtime::ShutdownSignal;

namespace {

constexpr const char* kTarget = "oriel::store::persistence_manager";
constexpr unsigned kMaxConsecutiveFailures = 10;

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger(kTarget); }

StoreError timed_out(std::string_view op, Duration d) {
  return StoreError::io(Error(fmt::format("{} timed out after {}", op, d)));
}

// A store call bounded by `d`; `rt` must outlive the awaitable.
template <class T>
asio::awaitable<StoreResult<T>> bounded(std::shared_ptr<Runtime> rt, Duration d, const char* op, StoreTask<T> call) {
  // Two results are nested here: an empty r means the time ran out, while a filled one holds the
  // store's own answer, which may itself be an error.
  auto r = co_await oriel_core::runtime::timeout(*rt, d, std::move(call));
  if (!r) co_return std::unexpected(timed_out(op, d));
  co_return std::move(*r);
}

// Why a loaded record cannot be used, or nothing when its keys belong together.
std::optional<std::string> corrupt_reason(const Device& d) {
  // Each public key is computed again from its private half and compared with the stored one,
  // which catches a mixed-up pair.
  if (d.identity_key.private_key.public_key() != d.identity_key.public_key) return "identity key pair does not match";
  if (d.signed_pre_key.private_key.public_key() != d.signed_pre_key.public_key) {
    return "signed pre-key pair does not match";
  }
  if (d.noise_key.private_key.public_key() != d.noise_key.public_key) return "noise key pair does not match";
  auto spk = d.signed_pre_key.public_key.serialize();
  if (!d.identity_key.public_key.verify_signature(spk, d.signed_pre_key_signature)) {
    return "signed pre-key signature does not verify";
  }
  return std::nullopt;
}

// One save, run as a task of its own: it keeps the save lock until the store answers,
// so a newer save never overtakes it, even when the caller stopped waiting.
asio::awaitable<void> save_job(std::shared_ptr<Backend> backend, std::shared_ptr<const Device> record,
                               oriel_core::sync::Mutex::Guard guard,
                               oriel_core::sync::oneshot::Sender<StoreResult<void>> tx,
                               std::shared_ptr<std::atomic<bool>> dirty) {
  StoreResult<void> r = co_await backend->save(std::move(record));
  // Set again before the lock is released, so the next save in the queue sees the flag and retries
  // the change. This also works when the caller has timed out and nobody reads the answer.
  if (!r) dirty->store(true, std::memory_order_release);
  guard.unlock();
  (void)tx.send(std::move(r));
}

// One of the saver's three wake-up sources.
struct WakeSources {
  oriel_core::sync::Notify::Listener change;
  std::shared_ptr<Runtime> runtime;
  Duration interval;
  ShutdownSignal shutdown;
};

asio::awaitable<void> wake_source(int kind, std::shared_ptr<WakeSources> s) {
  if (kind == 0) {
    co_await s->change.wait();
  } else if (kind == 1) {
    co_await s->runtime->sleep(s->interval);
  } else {
    co_await oriel_core::runtime::wait_for_shutdown(s->shutdown);
  }
}

// Waits for the first of the three sources, started in a random order each cycle so that
// none starves the others.
asio::awaitable<void> wait_first(std::shared_ptr<WakeSources> s) {
  // Seeded once per thread and used only before the first suspension, so a coroutine that resumes
  // on another thread does not touch a foreign generator.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::array<int, 3> order = {0, 1, 2};
  std::shuffle(order.begin(), order.end(), rng);
  auto ex = co_await asio::this_coro::executor;
  // With asio::deferred nothing starts yet: the parallel group launches all three. When one
  // finishes, wait_for_one cancels the other two, and the wait returns after those have ended as
  // well.
  auto a = asio::co_spawn(ex, wake_source(order[0], s), asio::deferred);
  auto b = asio::co_spawn(ex, wake_source(order[1], s), asio::deferred);
  auto c = asio::co_spawn(ex, wake_source(order[2], s), asio::deferred);
  // Branch failures (the manager's wake-up event destroyed with it) count as a wake-up.
  auto res = co_await asio::experimental::make_parallel_group(std::move(a), std::move(b), std::move(c))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)res;
}

}  // namespace

DeviceRwLockWrapper::DeviceRwLockWrapper(BoundDevice device) : inner_(std::make_shared<Inner>()) {
  inner_->value = std::move(device);
}

asio::awaitable<DeviceRwLockWrapper::ReadGuard> DeviceRwLockWrapper::read() const {
  // A copy in the coroutine frame keeps the lock alive while waiting for it; the guard takes the
  // copy over afterwards.
  auto inner = inner_;
  auto g = co_await inner->lock.read();
  co_return ReadGuard(std::move(inner), std::move(g));
}

std::optional<DeviceRwLockWrapper::WriteGuard> DeviceRwLockWrapper::try_write() const {
  auto g = inner_->lock.try_write();
  if (!g) return std::nullopt;
  return WriteGuard(inner_, std::move(*g));
}

asio::awaitable<DeviceRwLockWrapper::WriteGuard> DeviceRwLockWrapper::write() const {
  auto inner = inner_;
  auto g = co_await inner->lock.write();
  co_return WriteGuard(std::move(inner), std::move(g));
}

// device and backend are copied first and moved only into snapshot_. Members are initialised in
// the order the class declares them, so snapshot_ must stay declared after device_ and backend_,
// or those would be built from moved-from values.
PersistenceManager::PersistenceManager(std::shared_ptr<Backend> backend, Device device, Options options)
    : backend_(backend),
      device_(BoundDevice{device, backend}),
      options_(std::move(options)),
      dirty_(std::make_shared<std::atomic<bool>>(false)),
      change_event_(std::make_shared<oriel_core::sync::Notify>()),
      saver_halted_(std::make_shared<std::atomic<bool>>(false)),
      save_mutex_(std::make_shared<oriel_core::sync::Mutex>()),
      snapshot_(std::make_shared<const BoundDevice>(BoundDevice{std::move(device), std::move(backend)})) {}

PersistenceManager::~PersistenceManager() = default;

asio::awaitable<StoreResult<std::shared_ptr<PersistenceManager>>> PersistenceManager::create(
    std::shared_ptr<Backend> backend) {
  co_return co_await create(std::move(backend), Options{});
}

asio::awaitable<StoreResult<std::shared_ptr<PersistenceManager>>> PersistenceManager::create(
    std::shared_ptr<Backend> backend, Options options) {
  using Out = StoreResult<std::shared_ptr<PersistenceManager>>;
  if (!options.runtime) options.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  auto rt = options.runtime;
  const Duration limit = options.store_timeout;
  auto lg = log();

  lg->debug("PersistenceManager: Ensuring device row exists.");
  // Each store call gets the full limit, so with a limit of 5 seconds a new device may take up to
  // 15 for exists, create and load.
  auto exists = co_await bounded(rt, limit, "exists", backend->exists());
  if (!exists) co_return Out(std::unexpected(std::move(exists).error()));
  if (!*exists) {
    lg->debug("PersistenceManager: No device row found. Creating new device row.");
    auto id = co_await bounded(rt, limit, "create", backend->create());
    if (!id) co_return Out(std::unexpected(std::move(id).error()));
    lg->debug("PersistenceManager: Created device row with id={}.", *id);
  }
  lg->debug("PersistenceManager: Attempting to load device data via Backend.");
  auto loaded = co_await bounded(rt, limit, "load", backend->load());
  if (!loaded) co_return Out(std::unexpected(std::move(loaded).error()));

  std::optional<Device> device;
  if (*loaded) {
    if (auto why = corrupt_reason(**loaded)) {
      co_return Out(std::unexpected(StoreError::validation(fmt::format("stored device record is corrupt: {}", *why))));
    }
    lg->debug("PersistenceManager: Loaded existing device data (PushName: '{}'). Initializing Device.",
              (*loaded)->push_name);
    device.emplace(std::move(**loaded));
  } else {
    lg->debug("PersistenceManager: No data yet; initializing default Device in memory.");
    device.emplace(Device::create());
  }
  std::shared_ptr<PersistenceManager> pm(new PersistenceManager(backend, std::move(*device), std::move(options)));
  co_return Out(std::move(pm));
}

// Call with the write lock held and the edit complete. The whole record is copied for each
// command, so holders of an earlier snapshot keep an unchanged one, and the lock makes snapshots
// appear in the order of the edits.
void PersistenceManager::commit_locked(const BoundDevice& device) {
  dirty_->store(true, std::memory_order_release);
  // The previous snapshot comes back from the exchange and is released here, after the swap.
  auto previous = snapshot_.exchange(std::make_shared<const BoundDevice>(device), std::memory_order_acq_rel);
}

asio::awaitable<void> PersistenceManager::process_command(DeviceCommand command) {
  auto self = shared_from_this();
  // The uncontended case takes the lock without a further coroutine frame.
  std::optional<DeviceRwLockWrapper::WriteGuard> guard = device_.try_write();
  if (!guard) guard.emplace(co_await device_.write());
  commands::apply_command_to_device((*guard)->device, std::move(command));
  commit_locked(**guard);
  // Unlocked before the signal, because the woken saver needs the read lock. The change is only in
  // memory at this point; a caller that needs it stored must await flush().
  guard->unlock();
  change_event_->notify_one();
}

std::shared_ptr<const BoundDevice> PersistenceManager::get_device_snapshot() const {
  return snapshot_.load(std::memory_order_acquire);
}

StoreTask<void> PersistenceManager::flush() { co_return co_await save_to_disk(); }

// Returns success without touching the store when nothing has changed. Otherwise the caller may
// wait for two timeouts, one for the save lock and one for the answer: with 5 seconds each, about
// 10, plus the wait for the read lock.
StoreTask<void> PersistenceManager::save_to_disk() {
  // Saves queue up here: the clone is taken only once the previous save has answered.
  auto self = shared_from_this();
  StoreResult<void> out;
  // The wait for an earlier save is bounded too: a stalled store must not hang the caller.
  auto locked = co_await oriel_core::runtime::timeout(*options_.runtime, options_.store_timeout,
                                                      oriel_core::sync::Mutex::lock_owned(save_mutex_));
  if (!locked) out = std::unexpected(timed_out("save", options_.store_timeout));
  // Cleared before the snapshot is read. A command that lands in between sets the flag again, so
  // its change is either in this snapshot or left for the next flush; clearing it after the save
  // would lose such a change. When the lock was not obtained, the flag stays untouched.
  if (locked && dirty_->exchange(false, std::memory_order_acq_rel)) {
    auto guard = std::move(*locked);
    auto lg = log();
    lg->debug("Device state is dirty, saving to disk.");
    // Under the read lock no change is in flight, so the snapshot equals the record.
    auto rg = co_await device_.read();
    std::shared_ptr<const BoundDevice> snap = get_device_snapshot();
    // Released before the store call, so commands go on while the save runs.
    rg.unlock();
    // Shares ownership of the whole snapshot but points at its device member, so the job needs no
    // further copy of the record.
    std::shared_ptr<const Device> record(snap, &snap->device);

    auto ch = oriel_core::sync::oneshot::channel<StoreResult<void>>();
    auto rx = std::move(ch.second);
    // The lock guard moves into the job. If the wait below times out, the job still holds the
    // lock, and later saves queue behind it.
    auto job = save_job(backend_, std::move(record), std::move(guard), std::move(ch.first), dirty_);
    options_.runtime->spawn_detached(std::move(job));
    auto got = co_await oriel_core::runtime::timeout(*options_.runtime, options_.store_timeout, rx.recv());
    if (!got) {
      // The save may still succeed later. Marking the record dirty anyway can cost one extra write
      // but loses no change.
      dirty_->store(true, std::memory_order_release);
      out = std::unexpected(timed_out("save", options_.store_timeout));
    } else if (!*got) {
      dirty_->store(true, std::memory_order_release);
      out = std::unexpected(StoreError::io(Error("save ended without an answer")));
    } else {
      out = std::move(**got);
      if (out) lg->debug("Device state saved successfully.");
    }
  }
  co_return out;
}

// The loop gets only a weak pointer, so it does not keep the manager alive between flushes. The
// manager must be owned by a shared pointer, or the loop ends at once. The loop and its sleeps use
// the runtime given here, while saves and their timeouts use the one from the options.
oriel_core::runtime::AbortHandle PersistenceManager::run_background_saver(std::shared_ptr<Runtime> runtime,
                                                                          Duration interval,
                                                                          std::optional<ShutdownSignal> shutdown) {
  log()->debug("Background saver started (interval {})", interval);
  auto task = saver_loop(weak_from_this(), runtime, interval, shutdown.value_or(ShutdownSignal{}));
  return runtime->spawn(std::move(task));
}

asio::awaitable<void> PersistenceManager::saver_loop(std::weak_ptr<PersistenceManager> weak,
                                                     std::shared_ptr<Runtime> runtime, Duration interval,
                                                     ShutdownSignal shutdown) {
  // One co_return at the end: g++ 12 mishandles locals around early co_returns in loops.
  auto lg = log();
  // Counts failures in a row. If the first flush fails and the next nine do too, the count reaches
  // 10 and the saver halts; a single success puts it back to 0.
  unsigned failures = 0;
  bool done = false;
  {
    auto pm = weak.lock();
    if (!pm) {
      lg->debug("PersistenceManager dropped, exiting background saver.");
      done = true;
    } else {
      auto r = co_await pm->flush();
      if (!r) {
        lg->error("Background saver: initial flush failed: {}", r.error());
        failures = 1;
      }
    }
  }
  while (!done) {
    auto sources = std::make_shared<WakeSources>();
    {
      auto pm = weak.lock();
      if (!pm) {
        lg->debug("PersistenceManager dropped, exiting background saver.");
        break;
      }
      // The dirty flag, not the signal, decides whether there is something to store, so a needless
      // wake-up costs only an empty flush, and a change whose signal was missed is still picked up
      // after the interval.
      sources->change = pm->change_event_->listen();
    }  // the wait below must not keep the manager alive
    sources->runtime = runtime;
    sources->interval = interval;
    sources->shutdown = shutdown;
    co_await wait_first(sources);
    sources.reset();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;  // aborted through the handle

    auto pm = weak.lock();
    if (!pm) {
      lg->debug("PersistenceManager dropped, exiting background saver.");
      break;
    }
    auto r = co_await pm->flush();
    // Tested after each wake-up, whichever source won, since a change or the interval may fire at
    // the same moment as shutdown.
    if (shutdown.is_fired()) {
      // The final flush, which also stores what changed while the flush above ran.
      r = co_await pm->flush();
      if (r) {
        lg->debug("Background saver received shutdown; final flush complete.");
      } else {
        lg->error("Background saver: final flush on shutdown failed: {}", r.error());
      }
      break;
    }
    if (r) {
      failures = 0;
      continue;
    }
    ++failures;
    if (failures >= kMaxConsecutiveFailures) {
      // Set only on this exit, not on shutdown, abort or loss of the manager. Commands still
      // change the record in memory after it, and a direct flush() can still try to store them.
      pm->saver_halted_->store(true, std::memory_order_release);
      lg->error("Background saver: {} consecutive flush failures, halting to prevent silent data loss. Last error: {}",
                failures, r.error());
      break;
    }
    lg->error("Background saver flush failed ({}/{}): {}", failures, kMaxConsecutiveFailures, r.error());
  }
  co_return;
}

// Goes straight to the store: no device lock, dirty flag or timeout is involved. The local copy of
// the pointer keeps the backend alive even if the manager is destroyed during the call.
StoreTask<std::vector<std::pair<std::string, bool>>> PersistenceManager::get_sender_key_devices(std::string group) {
  auto backend = backend_;
  co_return co_await backend->get_sender_key_devices(std::move(group));
}

StoreTask<void> PersistenceManager::set_sender_key_status(std::string group,
                                                          std::vector<std::pair<std::string, bool>> entries) {
  auto backend = backend_;
  co_return co_await backend->set_sender_key_status(std::move(group), std::move(entries));
}

}  // namespace oriel::store
