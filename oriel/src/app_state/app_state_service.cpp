// The app-state service: the processor made on first use, the batched sync runs over it
// (reserve, request, download, wait for keys, process, dispatch, store), the reports of a
// run, and the bootstrap gate's settles. Nothing committed stays undispatched: a failing
// list's committed steps and the lists processed before it are dispatched and stored
// before the error returns, and a run first dispatches what an earlier run left pending.

#include "app_state/app_state_service.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/sync_request.hpp"
#include "history_sync/history_sync_port.hpp"
#include "media/media_port.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/service/crash_point.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/external_blob.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "own_device/app_state_key_port.hpp"
#include "app_state/app_state_log.hpp"

namespace oriel::app_state {

namespace asio = boost::asio;
using oriel_appstate::Bytes;
using oriel_appstate::CollectionSyncError;
using oriel_appstate::Mutation;
using oriel_appstate::PatchList;
using oriel_appstate::PatchName;
using oriel_core::Duration;
using oriel_core::Error;

namespace {

// Bounds a sync whose answers keep announcing more patches: one iteration is one request, so a run
// sends at most 500.
constexpr std::uint32_t kMaxIterations = 500;
constexpr Duration kRequestTimeout = Duration::from_secs(30);
// Applies to runs without a deadline; a batched run that has one waits for keys as long as its
// deadline leaves.
constexpr Duration kKeyWait = Duration::from_secs(10);
// The longest wait for another holder of a collection, seven and a half minutes. A nearer scope
// deadline shortens it.
constexpr Duration kHolderWait = Duration::from_secs(450);
constexpr std::size_t kDownloadsInFlight = 4;
constexpr Duration kMissingKeyWindow = Duration::from_secs(86'400);
constexpr std::size_t kTaskQueue = 32;
// Two bounds on a retry loop. A cycle is one turn of the loop, an attempt is a turn that got as
// far as really trying. The pause before a turn is 2^attempt seconds, so eight attempts in a row
// wait 1, 2, 4 and so on up to 128 s, 255 s in all. Turns that find no usable connection repeat
// the same pause and use up cycles alone.
constexpr std::uint32_t kMaxRetryCycles = 32;
constexpr std::uint32_t kMaxRetryAttempts = 8;
// More than log text: report_background_sync_stranded compares its label with this one to decide
// whether the retries may settle the bootstrap gate, so the caller and this constant must agree.
constexpr std::string_view kNonCriticalLabel = "non-critical app state sync";

std::string list_text(std::span<const PatchName> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += oriel_appstate::debug_name(names[i]);
  }
  return out + "]";
}

// A name that is not a known collection is printed as Unknown, not as it was received.
std::string list_text(const std::vector<std::string>& wire) {
  std::vector<PatchName> names;
  for (const auto& w : wire) names.push_back(oriel_appstate::patch_name_from_wire(w));
  return list_text(names);
}

void append(std::vector<std::string>& to, PatchName name) { to.emplace_back(oriel_appstate::as_str(name)); }
void append(std::vector<std::string>& to, std::span<const PatchName> names) {
  for (auto n : names) append(to, n);
}

// The pair the login syncs before it publishes Connected.
bool is_critical(PatchName name) { return name == PatchName::CriticalBlock || name == PatchName::CriticalUnblockLow; }

bool contains(std::span<const PatchName> names, PatchName name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Sets of the collections, one bit per PatchName; unknown names are left out. Unknown is
// the last PatchName, so its value counts the collections.
constexpr unsigned kCollectionCount = static_cast<unsigned>(PatchName::Unknown);
static_assert(kCollectionCount <= 8, "a collection set is one bit per PatchName in a std::uint8_t");
// The mask with every collection's bit set: with five collections before Unknown it is (1 << 5) -
// 1 = 31.
constexpr std::uint8_t kEveryCollection = static_cast<std::uint8_t>((1u << kCollectionCount) - 1);
// Repeated names fall together into one bit, and order is lost, so two lists can be compared as
// sets.
std::uint8_t collection_bits(const std::vector<std::string>& wire) {
  std::uint8_t bits = 0;
  for (const auto& w : wire) {
    const PatchName n = oriel_appstate::patch_name_from_wire(w);
    if (n != PatchName::Unknown) bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(n));
  }
  return bits;
}
// The wire names of a set, in PatchName order.
std::vector<std::string> collection_names(std::uint8_t bits) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < kCollectionCount; ++i) {
    if (bits & (1u << i)) append(out, static_cast<PatchName>(i));
  }
  return out;
}

// Time left until `deadline`, zero once it has passed.
Duration left_until(oriel_core::time::Instant deadline) {
  return deadline.saturating_duration_since(oriel_core::time::Instant::now());
}

// The key ids a step still lacks, or none when looking them up failed (logged). Taken out
// in a function of its own, not as `ok ? std::move(*still) : T{}` in the co_await that uses
// them: g++ 12 miscompiles a conditional expression of class type inside a co_await (it
// destroys the branch not taken too).
std::vector<Bytes> missing_or_none(std::expected<std::vector<Bytes>, Error>& still, std::string_view name) {
  if (still) return std::move(*still);
  oriel_core::log::logger("oriel::client::app_state")
      ->warn("Failed to get missing key IDs for {}: {}", name, still.error().message());
  return {};
}

}  // namespace

// Answers a blob request from what pre_download_external_blobs has already fetched and never goes
// to the network. A download that failed is absent from the map, so its failure surfaces here,
// when the blob is needed. The bytes are copied out, because the same blob can be asked for twice:
// once while looking for missing keys and again while processing the list.
std::expected<std::vector<std::uint8_t>, Error> fetch_downloaded_blob(
    const DownloadedBlobs& blobs, const oriel_proto::ExternalBlobReference& reference) {
  if (!reference.direct_path) return std::unexpected(Error("external blob has no directPath"));
  auto it = blobs.find(*reference.direct_path);
  if (it == blobs.end()) return std::unexpected(Error(fmt::format("external blob not pre-downloaded: {}", *reference.direct_path)));
  return it->second;
}

// One processed list, waiting to be applied: its mutations, the state after them, the list.
struct AppStateService::Applied {
  std::vector<Mutation> mutations;
  oriel_appstate::HashState state;
  PatchList list;
  bool full_sync = false;
};

AppStateService::AppStateService(client::ClientContext& ctx, Needs needs)
    : ctx_(ctx),
      needs_(needs),
      dispatcher_(ctx, needs.presence),
      key_requests_(ctx, AppStateKeyRequests::Needs{needs.devices, needs.sessions, needs.peer_sends, needs.keys}) {}

AppStateService::~AppStateService() = default;

// Makes the processor under the lock, so two first callers get the same one. The returned
// reference is used after the lock is gone and across suspensions, so the object must not be
// replaced while a run may hold it.
oriel_appstate::AppStateProcessor& AppStateService::processor() {
  std::lock_guard lk(processor_mutex_);
  if (!processor_) {
    sync_log()->debug("Initializing AppStateProcessor for the first time.");
    processor_ = std::make_unique<oriel_appstate::AppStateProcessor>(ctx_.persistence_manager()->backend(),
                                                                     ctx_.runtime());
  }
  return *processor_;
}

// Clears the reservations and the processor's key cache but keeps the processor itself, since runs
// may still hold a reference to it. The pointer is read under the lock and used outside it, and no
// processor is made just to clear its cache.
asio::awaitable<void> AppStateService::drop_connection_scoped() {
  in_flight_->clear();
  oriel_appstate::AppStateProcessor* made = nullptr;
  {
    std::lock_guard lk(processor_mutex_);
    made = processor_.get();
  }
  if (made != nullptr) made->clear_key_cache();
  co_return;
}

bool AppStateService::connected_published() const { return ctx_.connection().state().connected.load(); }

// True when requests may go out on the current connection. Being logged in is not enough: the
// login must belong to this connection, so login generation 3 with connection generation 4 does
// not count even while logged_in is set. The answer can change at any suspension, which is why
// callers ask again after each long await.
bool AppStateService::has_usable_connection() const {
  auto& connection = ctx_.connection();
  const auto& s = connection.state();
  return !connection.is_terminal() && s.socket_ready.load(std::memory_order_acquire) && s.logged_in.load() &&
         s.login_generation.load() == s.connection_generation.load() && s.is_running.load() &&
         !s.expected_disconnect.load();
}

// ---- The bootstrap gate ----

void AppStateService::arm_bootstrap() {
  // A new link: what synced before it was the old link's.
  synced_.store(0);
  std::uint64_t word = gate_.load(std::memory_order_acquire);
  for (;;) {
    // The gate is one word: a generation in the upper 63 bits and the armed flag in bit 0. Arming
    // names the generation after the highest one seen. With current generation 4 and a gate word
    // of 7 (generation 3, armed), top is 4, next is 5 and the new word is 11, so a late settle
    // from connection 4 is turned away.
    const std::uint64_t top = std::max(ctx_.current_generation(), word >> 1);
    // The cap is the largest value that survives the shift by one bit; without it the generation
    // would lose its top bit and start again from low numbers.
    const std::uint64_t next = top >= (~std::uint64_t{0} >> 1) ? (~std::uint64_t{0} >> 1) : top + 1;
    // On failure the exchange reloads word, and the next round computes the generation again from
    // the fresh value.
    if (gate_.compare_exchange_weak(word, (next << 1) | 1u)) return;
  }
}

// Records how the initial sync of one connection ended. The scope's connection must still be the
// current one and the gate must not name a newer generation. An equal generation is accepted, so a
// retry can replace an earlier incomplete result: generation 5 writes 11 when incomplete and 10
// when done.
void AppStateService::settle_bootstrap(SyncScope scope, bool incomplete) {
  if (ctx_.current_generation() != scope.generation) {
    sync_log()->debug("Bootstrap gate left alone: connection {} retired", scope.generation);
    return;
  }
  std::uint64_t word = gate_.load(std::memory_order_acquire);
  do {
    // Inside the loop because a failed exchange may have loaded a word armed for a newer
    // connection, which must not be overwritten.
    if (scope.generation < (word >> 1)) {
      sync_log()->debug("Bootstrap gate left to a newer connection than {}", scope.generation);
      return;
    }
  } while (!gate_.compare_exchange_weak(word, (scope.generation << 1) | (incomplete ? 1u : 0u)));
  if (incomplete) {
    sync_log()->warn("Initial App State Sync incomplete; bootstrap stays armed");
    // The gate stays armed, but the stored duty is done once every collection synced or was
    // refused by the service: a later start asks for the refused ones alone, not all five.
    const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
    if (snapshot->device.app_state_bootstrap_owed && every_collection_synced_or_refused()) {
      // A reference into the snapshot, which the local above keeps alive until the branch ends.
      const auto& refused = snapshot->device.app_state_refused;
      if (refused.empty()) {
        sync_log()->debug("Initial App State Sync: every collection synced meanwhile");
      } else {
        sync_log()->warn("Initial App State Sync done but for {}, which the service refused; later starts ask for "
                         "those alone",
                         list_text(refused));
      }
      forget_owed_bootstrap();
    }
  } else {
    sync_log()->debug("Initial App State Sync completed.");
    forget_owed_bootstrap();
  }
}

void AppStateService::forget_owed_bootstrap() {
  auto pm = ctx_.persistence_manager();
  // Skips the write and the flush when nothing is owed, so repeated settles cost only a look at
  // the snapshot.
  if (!pm->get_device_snapshot()->device.app_state_bootstrap_owed) return;
  // Stored at once rather than with the next periodic save: a run stopped right after the
  // sync completed would otherwise sync everything again at the next start.
  auto clear = [](std::shared_ptr<store::PersistenceManager> pm) -> asio::awaitable<void> {
    auto done = [](store::Device& d) { d.app_state_bootstrap_owed = false; };
    co_await pm->modify_device(std::move(done));
    if (auto flushed = co_await pm->flush(); !flushed) {
      sync_log()->warn("Initial App State Sync completed, but storing that failed: {}; the next start syncs again",
                       flushed.error().message());
    }
  };
  // The task outlives this function and therefore the closure object. The lambda captures nothing
  // and gets the persistence manager as a parameter, which lives in the coroutine's own frame.
  ctx_.runtime()->spawn_detached(clear(std::move(pm)));
}

// Joins two sources: what synced since the gate was last armed, held in memory, and what the
// service refused, held in the device record. With five collections, synced 0b00111 and refused
// 0b11000 give 0b11111, which is complete; a collection in neither leaves its bit clear.
bool AppStateService::every_collection_synced_or_refused() const {
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  return (synced_.load() | collection_bits(snapshot->device.app_state_refused)) == kEveryCollection;
}

asio::awaitable<void> AppStateService::note_synced_and_refused(std::vector<std::string> synced,
                                                               std::vector<std::string> refused) {
  const std::uint8_t done = collection_bits(synced);
  const std::uint8_t refusing = collection_bits(refused);
  // Done before the early return below, so a sync counts toward the bootstrap even when the
  // refused list does not change.
  synced_.fetch_or(done);
  // The new refused set is the old one without what has synced, plus what was refused now. From
  // 0b00110, with 0b00010 synced and 0b01000 refused, it becomes 0b01100. Unknown names among the
  // refused have no bit and drop out. The bits are captured by value, since the closure is used
  // again inside the record change.
  auto next_of = [done, refusing](const std::vector<std::string>& now) {
    return collection_names(static_cast<std::uint8_t>((collection_bits(now) & ~done) | refusing));
  };
  auto pm = ctx_.persistence_manager();
  {
    const auto snapshot = pm->get_device_snapshot();
    // A cheap check that spares the write and the flush in the usual case of no change.
    if (next_of(snapshot->device.app_state_refused) == snapshot->device.app_state_refused) co_return;
  }
  auto change = [next_of](store::Device& d) {
    // Computed again from the record being changed: it may have moved on since the snapshot was
    // compared above.
    auto next = next_of(d.app_state_refused);
    const bool changed = next != d.app_state_refused;
    d.app_state_refused = std::move(next);
    return changed;
  };
  if (!co_await pm->modify_device(std::move(change))) co_return;
  sync_log()->debug("Collections the service refused: {}", list_text(pm->get_device_snapshot()->device.app_state_refused));
  if (auto flushed = co_await pm->flush(); !flushed) {
    sync_log()->warn("Storing the collections the service refused failed: {}", flushed.error().message());
  }
}

// ---- Reports ----

void AppStateService::dispatch_sync_failed(const BatchedSyncOutcome& outcome, bool after_connected) {
  events::AppStateSyncFailed e;
  // The lists are copied, since callers go on to schedule retries from the same outcome.
  e.fatal = outcome.fatal;
  e.retryable = outcome.retryable;
  e.skipped = outcome.skipped;
  e.after_connected = after_connected;
  ctx_.event_bus().dispatch(std::move(e));
}

// Turns the end of a background run into events and retries. With a lost scope nothing is reported
// or retried. A failed run is logged and its whole list retried, without an event. A partial one
// raises AppStateSyncFailed and retries the retryable names alone. A clean outcome returns without
// touching the gate, which from this path is settled by the retry task.
void AppStateService::report_background_sync_stranded(std::string_view label, SyncScope scope,
                                                      const std::vector<std::string>& collections, bool incomplete,
                                                      const Outcome& result) {
  if (auto lost = scope_lost(scope, ctx_.current_generation())) {
    sync_log()->debug("{}: outcome dropped ({})", label, debug_text(*lost));
    return;
  }
  // Only the login's own background run settles the gate.
  const bool settles = label == kNonCriticalLabel;
  if (!result) {
    client::log_sync_error(ctx_, label, result.error());
    schedule_app_state_retry(collections, scope, settles, incomplete);
    return;
  }
  if (result->fatal.empty() && result->retryable.empty() && result->skipped.empty()) return;
  sync_log()->warn("{}: incomplete (fatal={} retryable={} skipped={})", label, list_text(result->fatal),
                   list_text(result->retryable), list_text(result->skipped));
  dispatch_sync_failed(*result, connected_published());
  // Fatal and skipped collections are not retried here, so the flag has to carry them along:
  // otherwise a retry that syncs the rest would settle the gate as complete.
  schedule_app_state_retry(result->retryable, scope, settles,
                           incomplete || !result->fatal.empty() || !result->skipped.empty());
}

void AppStateService::schedule_app_state_retry(std::vector<std::string> names, SyncScope scope, bool settles_bootstrap,
                                               bool incomplete) {
  // Without names there is nothing to ask for, so no task starts, and the gate is not settled from
  // here either.
  if (names.empty()) return;
  ctx_.runtime()->spawn_detached(retry_batched(ctx_.keep_alive(), std::move(names), scope, settles_bootstrap, incomplete));
}

// Sleeps for d, or less when shutdown is signalled first. The result is dropped because both ends
// look alike here; the caller's connection check afterwards finds out whether the client is
// finished.
asio::awaitable<void> AppStateService::backoff(Duration d) {
  (void)co_await oriel_core::runtime::timeout(*ctx_.runtime(), d,
                                              oriel_core::runtime::wait_for_shutdown(ctx_.shutdown_signal()));
}

// Retries a batch until no retryable name is left, the client is finished or a bound is reached.
// It survives reconnects by binding to the new generation, but then gives up the right to settle
// the gate, which belongs to the new connection's own sync. The handle keeps the client alive
// while the task sleeps.
asio::awaitable<void> AppStateService::retry_batched(std::shared_ptr<const void> alive, std::vector<std::string> names,
                                                     SyncScope scope, bool settles_bootstrap, bool incomplete) {
  if (!alive) co_return;
  std::uint32_t attempt = 0;
  for (std::uint32_t cycle = 0; cycle < kMaxRetryCycles && attempt < kMaxRetryAttempts; ++cycle) {
    co_await backoff(Duration::from_secs(std::uint64_t{1} << attempt));
    if (!co_await await_connection()) {
      sync_log()->debug("App state retry cancelled: client is finished");
      co_return;
    }
    // The connection may have changed during the pause or the wait, so the scope is bound again
    // before each run.
    if (ctx_.current_generation() != scope.generation) settles_bootstrap = false;
    scope.generation = ctx_.current_generation();
    if (!has_usable_connection()) {
      sync_log()->debug("Dropping the batched {} attempt: the connection is retiring", list_text(names));
      continue;
    }
    sync_log()->debug("Retrying app state {} (attempt {}/{})", list_text(names), attempt + 1, kMaxRetryAttempts);
    auto result = co_await sync_collections_batched(names, scope);
    // A run that sent no request, for instance because other syncs held all its collections, costs
    // a cycle but no attempt and does not lengthen the pause.
    if (!result || result->request_sent) ++attempt;
    // The connection changed during the run. Its outcome is ignored and names stays as it was, so
    // the next cycle asks for the whole list again; collections that did sync continue from their
    // stored version.
    if (ctx_.current_generation() != scope.generation) {
      sync_log()->debug("App state retry outcome dropped; rebound");
      settles_bootstrap = false;
      scope.generation = ctx_.current_generation();
      continue;
    }
    if (!result) {
      client::log_sync_error(ctx_, "app state retry", result.error());
      continue;
    }
    if (!result->fatal.empty() || !result->retryable.empty() || !result->skipped.empty()) {
      dispatch_sync_failed(*result, connected_published());
    }
    // Stays set once set. If of A, B and C the first synced, B was fatal and C is retryable, the
    // next cycle asks for C alone, and its success must still settle the gate as incomplete
    // because of B.
    if (!result->fatal.empty() || !result->skipped.empty()) incomplete = true;
    names = result->retryable;
    if (names.empty()) {
      if (settles_bootstrap) settle_bootstrap(scope, incomplete);
      co_return;
    }
  }
  sync_log()->warn("App state {} still unsynced after {} attempts; leaving them to the next sync trigger",
                   list_text(names), attempt);
  // The bounds are used up. The remaining names are announced as retryable, unless the connection
  // they were tried on is gone.
  if (!scope_lost(scope, ctx_.current_generation())) {
    BatchedSyncOutcome left;
    left.retryable = std::move(names);
    dispatch_sync_failed(left, connected_published());
  }
}

// Waits until requests can go out, and returns false when the client is terminal or no longer
// running.
asio::awaitable<bool> AppStateService::await_connection() {
  auto& s = ctx_.connection().state();
  for (;;) {
    if (ctx_.connection().is_terminal()) co_return false;
    if (has_usable_connection()) co_return true;
    if (!s.is_running.load()) co_return false;
    // The listeners are made before the conditions are checked a second time. A change between the
    // first check and listen() would otherwise raise its event with nobody listening, and the wait
    // could last until some later event.
    auto ready = s.socket_ready_event.listen();
    auto changed = s.connection_state_event.listen();
    if (ctx_.connection().is_terminal()) co_return false;
    if (has_usable_connection()) co_return true;
    if (!s.is_running.load()) co_return false;
    // Waits for whichever event comes first. Either may fire without the connection being usable,
    // so the loop tests everything again instead of trusting the wake-up.
    auto ex = co_await asio::this_coro::executor;
    (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, ready.wait(), asio::deferred),
                                                           asio::co_spawn(ex, changed.wait(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

asio::awaitable<void> AppStateService::resync(std::vector<std::string> collections, std::uint64_t generation) {
  auto alive = ctx_.keep_alive();
  // Without a deadline a collection held by another sync is skipped, not waited for, and the label
  // passed below is not the one that settles the bootstrap gate.
  SyncScope scope{generation, std::nullopt};
  auto result = co_await sync_collections_batched(collections, scope);
  report_background_sync_stranded("app state re-sync after dirty notification", scope, collections, false, result);
}

// ---- Reserving ----

asio::awaitable<std::expected<SyncInFlight::Guard, bool>> AppStateService::reserve_for_sync(PatchName name,
                                                                                          SyncScope scope, bool wait) {
  // The result has three meanings: a guard when the collection is reserved, false when another
  // sync holds it and the caller chose not to wait, true when the wait ran out.
  auto first = in_flight_->try_begin_as(name, SyncHolder::Sync);
  if (first) co_return std::move(*first);
  // Only another sync makes waiting pointless, since it does the same work. A holder of any other
  // kind is waited for even when wait is false.
  if (first.error() == SyncHolder::Sync && !wait) co_return std::unexpected(false);
  sync_log()->debug("Waiting for the {} holding {}", debug_text(first.error()), oriel_appstate::debug_name(name));
  // The shorter of the two limits counts: a deadline 20 s away gives 20 s, one that has passed
  // gives zero, and no deadline gives the full 450 s.
  Duration d = kHolderWait;
  if (scope.deadline) d = std::min(d, left_until(*scope.deadline));
  auto registry = in_flight_;
  auto got = co_await oriel_core::runtime::timeout(*ctx_.runtime(), d, registry->begin(name, SyncHolder::Sync));
  if (!got) co_return std::unexpected(true);
  co_return std::move(*got);
}

// Reserves what it can, runs those collections as one batch and sorts the names by result into
// synced, retryable, skipped and fatal. An error from the run replaces the outcome, so what was
// sorted up to then is lost to the caller, who has to treat the whole list as unsynced.
asio::awaitable<SyncPort::Outcome> AppStateService::sync_collections_batched(std::vector<std::string> collections,
                                                                             SyncScope scope) {
  auto alive = ctx_.keep_alive();
  BatchedSyncOutcome outcome;
  std::vector<PatchName> names;
  for (const auto& c : collections) {
    const PatchName n = oriel_appstate::patch_name_from_wire(c);
    if (n == PatchName::Unknown) {
      sync_log()->warn("Not syncing unknown collection {}", oriel_core::text::debug_str(c));
      outcome.fatal.push_back(c);
      continue;
    }
    // A repeated name must go: the second reservation would meet the guard this very run holds,
    // and would be skipped or would wait for itself until the limit.
    if (!contains(names, n)) names.push_back(n);
  }
  // Held in this frame until the function returns, so no other sync can reserve these collections
  // between the pages or before the results are noted.
  std::vector<SyncInFlight::Guard> guards;
  std::vector<PatchName> reserved;
  for (auto n : names) {
    if (auto lost = scope_lost(scope, ctx_.current_generation())) {
      sync_log()->warn("Not reserving {}: {}", oriel_appstate::debug_name(n), debug_text(*lost));
      append(outcome.retryable, n);
      continue;
    }
    // A run with a deadline waits for other holders, as its caller needs the collections by then;
    // one without passes over what another sync is already doing.
    auto got = co_await reserve_for_sync(n, scope, scope.deadline.has_value());
    if (got) {
      guards.push_back(std::move(*got));
      reserved.push_back(n);
    } else if (got.error()) {
      sync_log()->warn("Gave up waiting for the writer holding {}", oriel_appstate::debug_name(n));
      append(outcome.retryable, n);
    } else {
      sync_log()->debug("Skipping {} in batch: an equivalent sync holds it", oriel_appstate::debug_name(n));
      append(outcome.skipped, n);
    }
  }
  if (reserved.empty()) co_return outcome;
  auto ran = co_await sync_collections_batched_inner(std::move(reserved), scope, outcome);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // Past its deadline a run reports the synced collections as retryable although their data is
  // stored. Asking again is cheap, because the next request starts from the stored version.
  // Emptying the list also keeps them from being noted as synced below.
  if (!outcome.synced.empty() && ctx_.current_generation() == scope.generation && scope.deadline &&
      oriel_core::time::Instant::now() >= *scope.deadline) {
    sync_log()->warn("Batched sync: {} applied but the run outlived its scope ({})", list_text(outcome.synced),
                     debug_text(ScopeLost::Expired));
    outcome.retryable.insert(outcome.retryable.end(), outcome.synced.begin(), outcome.synced.end());
    outcome.synced.clear();
  }
  // Noted before the outcome is returned, so a settle_bootstrap that follows sees the refusals and
  // successes of this run.
  co_await note_synced_and_refused(outcome.synced, outcome.fatal);
  co_return outcome;
}

// ---- The iterations ----

asio::awaitable<std::expected<void, Error>> AppStateService::sync_collections_batched_inner(
    std::vector<PatchName> batch, SyncScope scope, BatchedSyncOutcome& outcome) {
  // Each iteration asks for all remaining collections in one request, fetches their blobs, makes
  // sure the keys are there, processes every list and then applies the results. Collections with
  // more pages form the next batch. The caller must hold the reservations. A normal return
  // accounts for each name in outcome; an error return can leave outcome partly filled.
  auto alive = ctx_.keep_alive();
  auto& backend = *ctx_.persistence_manager()->backend();
  auto& proc = processor();
  // What an earlier run committed but did not get dispatched goes first; while some of a
  // collection's records stay undispatched, none of its later ones is acknowledged.
  std::map<PatchName, bool> clean;
  for (auto n : batch) {
    auto d = co_await dispatch_pending(n);
    if (!d) co_return std::unexpected(std::move(d.error()));
    clean[n] = *d;
  }
  // A lost scope ends the run with the whole batch retryable.
  auto batch_lost = [&](const char* text) {
    // The text is a format string known only at run time, hence fmt::runtime. It must take two
    // arguments, the batch and the reason; the compiler does not check that.
    auto lost = scope_lost(scope, ctx_.current_generation());
    if (!lost) return false;
    sync_log()->warn(fmt::runtime(text), list_text(batch), debug_text(*lost));
    append(outcome.retryable, batch);
    return true;
  };
  std::uint32_t iteration = 0;
  while (!batch.empty()) {
    // Tested before the count goes up, so exactly 500 iterations can run. Pages stored so far
    // stay, and a retry continues after them.
    if (iteration >= kMaxIterations) {
      sync_log()->warn("Batched sync: max iterations ({}) reached for {}", kMaxIterations, list_text(batch));
      append(outcome.retryable, batch);
      co_return std::expected<void, Error>();
    }
    if (batch_lost("Batched sync: stopping with {} still paging ({})")) co_return std::expected<void, Error>();
    ++iteration;
    sync_log()->debug("Batched sync iteration {}/{}: {}", iteration, kMaxIterations, list_text(batch));
    std::vector<CollectionRequest> asks;
    std::vector<PatchName> snapshots;
    for (auto n : batch) {
      // Read anew in each iteration, because apply_result has stored the version reached by the
      // page before.
      auto stored = co_await backend.get_version(std::string(oriel_appstate::as_str(n)));
      if (!stored) co_return std::unexpected(Error(stored.error().message(), stored.error()));
      asks.push_back(collection_at(n, stored->version));
      // Remembered because the answer's lists are dispatched as a full sync exactly when a
      // snapshot was asked for, and process_one_patch_list takes the list away.
      if (asks.back().return_snapshot) snapshots.push_back(n);
    }
    auto query = build_sync_request(asks);
    query.timeout = kRequestTimeout;
    // Set before the send, so a run whose response is dropped for a lost scope still counts as an
    // attempt in retry_batched.
    outcome.request_sent = true;
    auto answer = co_await ctx_.send_iq(std::move(query));
    if (!answer) co_return std::unexpected(Error(answer.error().message(), answer.error()));
    // The connection or the deadline may have gone during the request. Nothing has been stored
    // from this answer yet, so the batch can be handed back whole.
    if (batch_lost("Batched sync: dropping the response for {} ({})")) co_return std::expected<void, Error>();
    auto parsed = oriel_appstate::patch_decode::parse_patch_lists_ref((*answer)->root());
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    std::vector<PatchList> lists;
    std::vector<PatchName> kept;
    for (auto& list : *parsed) {
      // A collection outside the batch is not reserved by this run, so applying its list could
      // collide with another writer. Of a repeated collection the first list is kept.
      if (!contains(batch, list.name)) {
        sync_log()->warn("Batched sync: response carried unrequested collection {}; dropping it",
                         oriel_appstate::debug_name(list.name));
      } else if (contains(kept, list.name)) {
        sync_log()->warn("Batched sync: response repeated collection {}; dropping the duplicate",
                         oriel_appstate::debug_name(list.name));
      } else {
        kept.push_back(list.name);
        lists.push_back(std::move(list));
      }
    }
    auto blobs = std::make_shared<const DownloadedBlobs>(co_await pre_download_external_blobs(lists));
    // Shared ownership of the map: each copy of the function keeps the blobs alive, wherever the
    // processor holds it.
    oriel_appstate::FetchBlob fetch = [blobs](const oriel_proto::ExternalBlobReference& ref) {
      return fetch_downloaded_blob(*blobs, ref);
    };
    std::vector<Bytes> missing;
    for (auto& list : lists) {
      auto ids = co_await proc.missing_key_ids_after_inline(list, fetch);
      // A list whose ids cannot be determined adds nothing to the request and still goes on to
      // processing.
      if (!ids) continue;
      for (auto& id : *ids) {
        // Lists often lack the same key, so the ids are joined without repeats and one request
        // covers the batch.
        if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(std::move(id));
      }
    }
    if (!missing.empty()) {
      // On a timeout the whole batch is deferred, including lists that lacked no key: none has
      // been processed yet, so nothing is half done.
      const Duration wait = scope.deadline ? left_until(*scope.deadline) : kKeyWait;
      if (!co_await key_requests_.request_keys_and_wait(std::move(missing), wait)) {
        sync_log()->warn("Batched sync: decode key(s) still missing after re-request, deferring {}", list_text(batch));
        append(outcome.retryable, batch);
        co_return std::expected<void, Error>();
      }
    }
    if (batch_lost("Batched sync: not applying {} ({})")) co_return std::expected<void, Error>();
    // Every list is processed before any is applied; a failure applies what was committed.
    std::vector<Applied> results;
    std::optional<Error> failed;
    for (auto& list : lists) {
      if (auto lost = scope_lost(scope, ctx_.current_generation())) {
        sync_log()->warn("Batched sync: stopping before {} ({})", oriel_appstate::debug_name(list.name),
                         debug_text(*lost));
        // Lists not reached are absent from the results and end up as retryable in the loop over
        // the batch below. Those already processed are committed and still get applied.
        break;
      }
      // Taken first, because the list is moved into the processor on the next lines and the name
      // is needed on both paths after it.
      const PatchName n = list.name;
      const bool full_sync = contains(snapshots, n);
      auto r = co_await proc.process_one_patch_list(std::move(list), fetch, true);
      if (!r) {
        // The steps stored before the failure are applied like a list without more.
        PatchList committed;
        committed.name = n;
        results.push_back({std::move(r.error().mutations), std::move(r.error().state), std::move(committed), full_sync});
        failed = std::move(r.error().error);
        break;
      }
      results.push_back({std::move(r->mutations), std::move(r->state), std::move(r->list), full_sync});
    }
    std::vector<PatchName> next;
    std::vector<PatchName> seen;
    for (auto& applied : results) {
      // Processing stops at the first failure, so only the last result can be the failing one. Its
      // steps are dispatched, but it goes through neither apply_result nor the outcome lists; the
      // error returned after the loop speaks for it.
      if (failed && &applied == &results.back()) {
        // The failing list: its steps stored before the failure are dispatched.
        if (applied.mutations.empty()) break;
        if (auto d = co_await dispatch_all(applied.list.name, applied.mutations, applied.full_sync,
                                           clean[applied.list.name]);
            !d) {
          co_return std::unexpected(std::move(d.error()));
        }
        break;
      }
      seen.push_back(applied.list.name);
      // Copied before applied is moved away, since the same call also uses the name to look up the
      // collection's clean flag. That flag is passed by reference and carries over from page to
      // page.
      const PatchName n = applied.list.name;
      if (auto a = co_await apply_result(std::move(applied), outcome, next, clean[n]); !a) co_return a;
    }
    // Raised only now, after the committed lists have been applied.
    if (failed) co_return std::unexpected(std::move(*failed));
    for (auto n : batch) {
      if (!contains(seen, n)) {
        sync_log()->warn("Batched sync: response omitted collection {}", oriel_appstate::debug_name(n));
        append(outcome.retryable, n);
      }
    }
    // With A, B and C in the batch, A having more pages, B finished and C missing from the answer,
    // the next iteration asks for A alone.
    batch = std::move(next);
  }
  co_return std::expected<void, Error>();
}

// Applies one processed list. A collection error only sorts the name into a result list, with
// nothing dispatched or stored. Otherwise the steps are: ask for keys still lacking, dispatch the
// mutations, store the state, then queue the next page or report the collection as synced. A
// failure in dispatch or storage ends the whole run.
asio::awaitable<std::expected<void, Error>> AppStateService::apply_result(Applied applied, BatchedSyncOutcome& outcome,
                                                                         std::vector<PatchName>& next, bool& clean) {
  const PatchName n = applied.list.name;
  const auto name = oriel_appstate::debug_name(n);
  if (const auto& error = applied.list.error) {
    if (const auto* c = std::get_if<CollectionSyncError::Conflict>(&error->kind)) {
      // With more patches waiting, the collection goes into the next batch, where its version is
      // read again and the request repeated. Without any there is nothing left to fetch.
      if (c->has_more_patches) {
        sync_log()->warn("Collection {} conflict (has_more=true), will refetch", name);
        next.push_back(n);
      } else {
        sync_log()->debug("Collection {} conflict (has_more=false), treating as success (no pending mutations)", name);
        append(outcome.synced, n);
      }
    } else if (const auto* f = std::get_if<CollectionSyncError::Fatal>(&error->kind)) {
      sync_log()->warn("Collection {} fatal error {}: {}", name, f->code, f->text);
      append(outcome.fatal, n);
    } else {
      // Relies on Retryable being the one kind left after Conflict and Fatal; std::get throws for
      // any other.
      const auto& r = std::get<CollectionSyncError::Retryable>(error->kind);
      sync_log()->warn("Collection {} retryable error {}: {}", name, r.code, r.text);
      append(outcome.retryable, n);
    }
    co_return std::expected<void, Error>();
  }
  auto& proc = processor();
  // These keys do not hold up the step: the request's result is ignored, and dispatch goes on
  // either way.
  auto still = co_await proc.get_missing_key_ids(applied.list);
  auto missing = missing_or_none(still, name);
  (void)co_await key_requests_.request_missing_keys_with_dedup(std::move(missing), kMissingKeyWindow);
  // At this point the step is committed but not dispatched. If the process ends here,
  // dispatch_pending picks the mutations up at the start of the collection's next run.
  client::crash_point("app_state_step_committed");
  if (auto d = co_await dispatch_all(n, applied.mutations, applied.full_sync, clean); !d) {
    co_return std::unexpected(std::move(d.error()));
  }
  // Copied for the log line below, because the state is moved into the store.
  const std::uint64_t version = applied.state.version;
  auto stored = co_await ctx_.persistence_manager()->backend()->set_version(std::string(oriel_appstate::as_str(n)),
                                                                            std::move(applied.state));
  if (!stored) co_return std::unexpected(Error(stored.error().message(), stored.error()));
  const bool more = applied.list.has_more_patches;
  if (more) client::crash_point("app_state_page_stored");
  if (!is_critical(n)) client::crash_point("app_state_non_critical_step");
  if (more) {
    next.push_back(n);
  } else {
    append(outcome.synced, n);
  }
  sync_log()->debug("Batched sync: {} done (version={}, has_more={})", name, version, more);
  co_return std::expected<void, Error>();
}

// ---- The sync worker ----

std::string_view debug_text(SyncOutcome outcome) { return outcome == SyncOutcome::Completed ? "Completed" : "Deferred"; }

namespace {

// A history task beside the worker, holding the client and its permit until it ends.
asio::awaitable<void> run_history_task(std::shared_ptr<const void> alive, oriel_core::sync::Semaphore::Permit permit,
                                       AppStateService* service, MajorSyncTask task) {
  co_await service->process_sync_task(std::move(task));
  (void)alive;
  (void)permit;
}

// Takes the tasks while the client lives: app-state tasks one after another inside the
// loop, history tasks as tasks of their own, two at once (a third waits for a permit and
// holds up the intake). Ends when the queue closes.
asio::awaitable<void> run_sync_worker(oriel_core::sync::mpsc::Receiver<MajorSyncTask> tasks,
                                      std::weak_ptr<const void> client, AppStateService* service,
                                      oriel_core::runtime::Runtime* rt) {
  for (;;) {
    auto task = co_await tasks.recv();
    if (!task) break;
    // The worker owns only a weak handle while it waits for a task, so an idle worker does not
    // keep the client alive. The raw service pointer may be used only while this lock on the
    // client is held, and it is let go before the next recv.
    auto alive = client.lock();
    if (!alive) break;
    if (std::holds_alternative<AppStateSyncTask>(*task)) {
      co_await service->process_sync_task(std::move(*task));
      continue;
    }
    auto permit = co_await oriel_core::sync::Semaphore::acquire_owned(service->history_permits());
    // The client handle and the permit move into the task, so both are given back when the history
    // run ends, not when this loop turns.
    rt->spawn_detached(run_history_task(std::move(alive), std::move(permit), service, std::move(*task)));
  }
  sync_log()->info("Sync worker intake loop finished (detached history-sync tasks may still be running).");
}

}  // namespace

// The first call makes the queue and starts the worker; the mutex keeps two first callers from
// starting two. Returns false when the task could not be handed to the queue.
asio::awaitable<bool> AppStateService::enqueue_sync_task(MajorSyncTask task) {
  std::optional<oriel_core::sync::mpsc::Sender<MajorSyncTask>> sender;
  {
    std::lock_guard lk(worker_mutex_);
    if (!tasks_) {
      auto [tx, rx] = oriel_core::sync::mpsc::channel<MajorSyncTask>(kTaskQueue);
      tasks_.emplace(std::move(tx));
      // Given to the worker as a weak handle: a strong one would let the worker hold the client
      // while the client holds the queue's sender, and neither would ever end.
      std::weak_ptr<const void> client = ctx_.keep_alive();
      ctx_.runtime()->spawn_detached(run_sync_worker(std::move(rx), std::move(client), this, ctx_.runtime().get()));
    }
    // The sender is copied out so that the send, which can suspend, runs without the mutex held.
    sender = *tasks_;
  }
  auto sent = co_await sender->send(std::move(task));
  co_return sent.has_value();
}

// Runs one queued task. History goes to its port, and without that port the task is dropped. An
// app-state task waits for its collection, and each ending other than Completed hands it to a
// retry task of its own, so the worker's queue moves on.
asio::awaitable<void> AppStateService::process_sync_task(MajorSyncTask task) {
  auto alive = ctx_.keep_alive();
  if (auto* history = std::get_if<history_sync::HistorySyncTask>(&task)) {
    // The task's tracker ends when the task is dropped, after the run.
    if (needs_.history) co_await needs_.history->run_task(std::move(*history));
    co_return;
  }
  const AppStateSyncTask t = std::get<AppStateSyncTask>(task);
  const auto name = oriel_appstate::debug_name(t.name);
  auto guard = co_await reserve_for_sync(t.name, SyncScope{ctx_.current_generation(), std::nullopt}, true);
  if (!guard) {
    sync_log()->warn("Gave up waiting to sync {}; scheduling a retry", name);
    schedule_app_state_task_retry(t.name, t.full_sync);
    co_return;
  }
  auto r = co_await process_app_state_sync_task(t.name, t.full_sync);
  if (!r) {
    client::log_sync_error(ctx_, fmt::format("app state sync for {}", name), r.error());
    schedule_app_state_task_retry(t.name, t.full_sync);
  } else if (*r == SyncOutcome::Deferred) {
    sync_log()->debug("App state sync for {} was deferred", name);
    schedule_app_state_task_retry(t.name, t.full_sync);
  }
}

void AppStateService::schedule_app_state_task_retry(PatchName name, bool full_sync) {
  ctx_.runtime()->spawn_detached(retry_task(ctx_.keep_alive(), name, full_sync));
}

// The retry loop for a single queued collection. Unlike retry_batched it reserves the collection
// itself, and it ends with a log line instead of an event when the bounds are reached.
asio::awaitable<void> AppStateService::retry_task(std::shared_ptr<const void> alive, PatchName n, bool full_sync) {
  if (!alive) co_return;
  const auto name = oriel_appstate::debug_name(n);
  SyncScope scope{ctx_.current_generation(), std::nullopt};
  std::uint32_t attempt = 0;
  for (std::uint32_t cycle = 0; cycle < kMaxRetryCycles && attempt < kMaxRetryAttempts; ++cycle) {
    co_await backoff(Duration::from_secs(std::uint64_t{1} << attempt));
    if (ctx_.connection().is_terminal() || !co_await await_connection()) {
      sync_log()->debug("App state task retry cancelled: client is finished");
      co_return;
    }
    scope.generation = ctx_.current_generation();
    // The guard belongs to this turn of the loop, so it is released before the next pause and
    // other writers can get at the collection meanwhile.
    auto guard = co_await reserve_for_sync(n, scope, true);
    if (!guard) {
      sync_log()->warn("Still waiting on the writer holding {}", name);
      continue;
    }
    // Reserving can take minutes, so the connection is checked again. A turn dropped here uses up
    // a cycle but no attempt.
    if (!has_usable_connection() || scope_lost(scope, ctx_.current_generation())) {
      sync_log()->debug("Dropping the {} attempt: state moved while reserving", name);
      continue;
    }
    ++attempt;
    auto r = co_await process_app_state_sync_task(n, full_sync);
    if (!r) {
      guard->release();
      client::log_sync_error(ctx_, "app state task retry", r.error());
    }
    // Even a completed run is repeated when the connection changed under it; a repeat starts from
    // the stored version.
    if (!r || *r == SyncOutcome::Deferred || scope_lost(scope, ctx_.current_generation())) {
      sync_log()->debug("The {} attempt did not settle it; keeping it queued", name);
      continue;
    }
    co_return;
  }
  sync_log()->warn("App state task for {} still unsynced after {} attempts", name, attempt);
}

// Syncs one collection page by page, the counterpart of the batched run for queued tasks. The
// caller must hold the collection's reservation. Deferred means it stopped without an error and
// should be tried again; pages processed before that stay stored and dispatched.
asio::awaitable<std::expected<SyncOutcome, Error>> AppStateService::process_app_state_sync_task(PatchName n,
                                                                                               bool full_sync) {
  auto alive = ctx_.keep_alive();
  const auto name = oriel_appstate::debug_name(n);
  const std::string wire(oriel_appstate::as_str(n));
  if (!has_usable_connection()) {
    sync_log()->debug("Skipping app state sync task {}: no usable connection", name);
    co_return SyncOutcome::Deferred;
  }
  auto& backend = *ctx_.persistence_manager()->backend();
  auto stored = co_await backend.get_version(wire);
  if (!stored) co_return std::unexpected(Error(stored.error().message(), stored.error()));
  oriel_appstate::HashState state = std::move(*stored);
  // Version 0 forces a full sync, whatever the caller asked for.
  full_sync = full_sync || state.version == 0;
  // Kept apart from full_sync: the snapshot is asked for until a page has been processed, while
  // full_sync stays set so that the later pages are dispatched as part of the same full sync.
  bool want_snapshot = full_sync;
  bool has_more = true;
  std::uint32_t iterations = 0;
  SyncOutcome outcome = SyncOutcome::Completed;
  auto pending = co_await dispatch_pending(n);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  bool clean = *pending;
  auto& proc = processor();
  while (has_more) {
    if (!has_usable_connection()) {
      sync_log()->debug("Stopping app state sync task {}: no usable connection", name);
      outcome = SyncOutcome::Deferred;
      break;
    }
    // The count goes up before the test, so request 500 is still sent and the next turn gives up.
    if (++iterations > kMaxIterations) {
      sync_log()->warn("App state sync for {} exceeded {} iterations, aborting", name, kMaxIterations);
      outcome = SyncOutcome::Deferred;
      break;
    }
    sync_log()->debug(
        "Fetching app state patch batch: name={} want_snapshot={} version={} full_sync={} has_more_previous={}", name,
        want_snapshot, state.version, full_sync, has_more);
    const CollectionRequest ask{n, state.version, want_snapshot};
    auto answer = co_await ctx_.send_iq(build_sync_request(std::span(&ask, 1)));
    if (!answer) co_return std::unexpected(Error(answer.error().message(), answer.error()));
    if (!has_usable_connection()) {
      sync_log()->debug("Discarding app state sync response for {}: no usable connection", name);
      outcome = SyncOutcome::Deferred;
      break;
    }
    sync_log()->debug("Received IQ response for {}; decoding patches", name);
    const auto t0 = oriel_core::time::Instant::now();
    auto list = oriel_appstate::patch_decode::parse_patch_list_ref((*answer)->root());
    if (!list) co_return std::unexpected(std::move(list.error()));
    sync_log()->debug("Parsed patch list for {}: has_snapshot_ref={} has_more_patches={} patches_count={}", name,
                      list->snapshot_ref.has_value(), list->has_more_patches, list->patches.size());
    // A collection error: nothing of the list is applied.
    if (const auto& error = list->error) {
      if (const auto* c = std::get_if<CollectionSyncError::Conflict>(&error->kind)) {
        sync_log()->warn("Collection {} conflict (has_more={}), {}", name, c->has_more_patches,
                         c->has_more_patches ? "will refetch" : "treating as success");
        // Without more patches the continue ends the loop, and the run finishes as Completed. With
        // more, the same request goes out again, as neither the version nor want_snapshot has
        // changed.
        has_more = c->has_more_patches;
        continue;
      }
      if (const auto* f = std::get_if<CollectionSyncError::Fatal>(&error->kind)) {
        co_return std::unexpected(Error(fmt::format("collection {} fatal error {}: {}", name, f->code, f->text)));
      }
      const auto& r = std::get<CollectionSyncError::Retryable>(error->kind);
      sync_log()->warn("Collection {} retryable error {}: {}", name, r.code, r.text);
      outcome = SyncOutcome::Deferred;
      break;
    }
    auto blobs = std::make_shared<const DownloadedBlobs>(co_await pre_download_external_blobs(std::span(&*list, 1)));
    oriel_appstate::FetchBlob fetch = [blobs](const oriel_proto::ExternalBlobReference& ref) {
      return fetch_downloaded_blob(*blobs, ref);
    };
    // A failed lookup is passed over, as in the batched run. The wait has the fixed limit, since a
    // queued task has no deadline.
    if (auto missing = co_await proc.missing_key_ids_after_inline(*list, fetch); missing && !missing->empty()) {
      if (!co_await key_requests_.request_keys_and_wait(std::move(*missing), kKeyWait)) {
        co_return std::unexpected(Error(
            fmt::format("app-state decode key(s) for {} still missing after re-request; deferring sync", name)));
      }
    }
    auto r = co_await proc.process_one_patch_list(std::move(*list), fetch, true);
    if (!r) {
      // The steps stored before the failure are dispatched before the error returns.
      if (auto d = co_await dispatch_all(n, r.error().mutations, full_sync, clean); !d) {
        co_return std::unexpected(d.error());
      }
      co_return std::unexpected(std::move(r.error().error));
    }
    // Processing can hand the list back with an error set on it. Whatever its kind, nothing of the
    // page is dispatched and the task is deferred; code 0 is logged when it is not a Retryable.
    if (const auto& error = r->list.error) {
      const auto* retry = std::get_if<CollectionSyncError::Retryable>(&error->kind);
      sync_log()->warn("Collection {} retryable error {}: {}", name, retry ? retry->code : 0, retry ? retry->text : "");
      outcome = SyncOutcome::Deferred;
      break;
    }
    // The time since the answer arrived, so it includes blob downloads and any wait for keys, not
    // decoding alone.
    if (const auto took = oriel_core::time::Instant::now().saturating_duration_since(t0);
        took > Duration::from_millis(500)) {
      sync_log()->debug("Patch decode for {} took {}", name, oriel_core::text::debug_duration(took));
    }
    auto still = co_await proc.get_missing_key_ids(r->list);
    auto missing = missing_or_none(still, name);
    (void)co_await key_requests_.request_missing_keys_with_dedup(std::move(missing), kMissingKeyWindow);
    client::crash_point("app_state_step_committed");
    if (auto d = co_await dispatch_all(n, r->mutations, full_sync, clean); !d) co_return std::unexpected(d.error());
    // The next request takes its version from this state, so it must be in place before the loop
    // turns.
    state = std::move(r->state);
    has_more = r->list.has_more_patches;
    if (has_more) client::crash_point("app_state_page_stored");
    want_snapshot = false;
    sync_log()->debug("After processing batch name={} has_more={} new_version={}", name, has_more, state.version);
  }
  const std::uint64_t version = state.version;
  // Reached by the deferred endings too. The state is then that of the last page processed, or the
  // one loaded at the start when there was none.
  if (auto w = co_await backend.set_version(wire, std::move(state)); !w) {
    co_return std::unexpected(Error(w.error().message(), w.error()));
  }
  sync_log()->debug("Finished app state sync for {} as {} (final version={})", name, debug_text(outcome), version);
  co_return outcome;
}

// ---- Dispatch ----

asio::awaitable<bool> AppStateService::dispatch_mutation(const Mutation& mutation, bool full_sync) {
  sync_log()->debug("Dispatching mutation kind={} index_len={} full_sync={}",
                    mutation.index.empty() ? std::string_view() : std::string_view(mutation.index.front()),
                    mutation.index.size(), full_sync);
  // Refusals are logged and absorbed there: every mutation counts as dispatched.
  co_await dispatcher_.dispatch_mutation(mutation, full_sync);
  co_return true;
}

asio::awaitable<std::expected<bool, Error>> AppStateService::dispatch_all(PatchName name,
                                                                         const std::vector<Mutation>& mutations,
                                                                         bool full_sync, bool& clean) {
  // The await stands on the left of && on purpose: with the operands swapped, one false would stop
  // the remaining mutations from being dispatched at all.
  for (const auto& m : mutations) clean = co_await dispatch_mutation(m, full_sync) && clean;
  // While an earlier record is still undispatched nothing is acknowledged, because an
  // acknowledgement covers all versions up to the given one and would take that record with it.
  if (!clean) co_return false;
  // Every record of the collection stored so far has now been dispatched.
  auto state = co_await ctx_.persistence_manager()->backend()->get_version(std::string(oriel_appstate::as_str(name)));
  if (!state) co_return std::unexpected(Error(state.error().message(), state.error()));
  if (auto acked = co_await acknowledge_dispatched(name, state->version); !acked) {
    co_return std::unexpected(acked.error());
  }
  co_return true;
}

asio::awaitable<std::expected<void, Error>> AppStateService::acknowledge_dispatched(PatchName name,
                                                                                   std::uint64_t up_to_version) {
  // What the actions wrote into the device record (the push name, the salt) is stored
  // before their records go: a crash in between would lose it for good, as nothing
  // dispatches an acknowledged record again.
  const auto& pm = ctx_.persistence_manager();
  if (auto flushed = co_await pm->flush(); !flushed) {
    co_return std::unexpected(Error(flushed.error().message(), flushed.error()));
  }
  auto acked = co_await pm->backend()->ack_app_state_dispatch(std::string(oriel_appstate::as_str(name)), up_to_version);
  if (!acked) co_return std::unexpected(Error(acked.error().message(), acked.error()));
  co_return std::expected<void, Error>();
}

// Dispatches what is stored but not yet acknowledged, passing on whether each record came from a
// snapshot. The result becomes the collection's clean flag for the run: false holds back the
// acknowledgements of its later pages.
asio::awaitable<std::expected<bool, Error>> AppStateService::dispatch_pending(PatchName name) {
  auto pending = co_await processor().pending_mutations(std::string(oriel_appstate::as_str(name)));
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (pending->empty()) co_return true;
  bool all = true;
  for (const auto& p : *pending) all = co_await dispatch_mutation(p.mutation, p.from_snapshot) && all;
  if (!all) co_return false;
  // Acknowledges up to the version of the last record, which relies on the pending records being
  // in ascending version order.
  if (auto acked = co_await acknowledge_dispatched(name, pending->back().version); !acked) {
    co_return std::unexpected(acked.error());
  }
  co_return true;
}

// ---- Blobs and keys ----

asio::awaitable<DownloadedBlobs> AppStateService::pre_download_external_blobs(std::span<const PatchList> lists) {
  struct Job {
    oriel_proto::ExternalBlobReference reference;
    PatchName snapshot_of = PatchName::Unknown;  // Unknown for a patch's mutations
    std::uint64_t version = 0;
  };
  std::vector<Job> jobs;
  std::vector<std::string> paths;
  // Collects each path once, even when several lists or patches refer to it, since the result is
  // keyed by path. A reference without a path is left out and fails later in
  // fetch_downloaded_blob.
  auto take = [&](const std::optional<oriel_proto::ExternalBlobReference>& ref, PatchName of, std::uint64_t v) {
    if (!ref || !ref->direct_path) return;
    if (std::find(paths.begin(), paths.end(), *ref->direct_path) != paths.end()) return;
    paths.push_back(*ref->direct_path);
    jobs.push_back({*ref, of, v});
  };
  for (const auto& list : lists) {
    take(list.snapshot_ref, list.name, 0);
    for (const auto& p : list.patches) {
      take(p.external_mutations, PatchName::Unknown, p.version && p.version->version ? *p.version->version : 0);
    }
  }
  DownloadedBlobs out;
  // Without a media port the map stays empty, so a list that needs a blob gets an error from its
  // fetch instead of stopping the batch here.
  if (jobs.empty() || !needs_.media) co_return out;
  using Done = std::pair<std::size_t, media::MediaPort::Result>;
  oriel_core::sync::JoinSet<Done> set(ctx_.runtime());
  auto media = needs_.media.shared();
  // The task gets a pointer into jobs, so that vector must not grow from here on. The port comes
  // in as a parameter to be owned by the coroutine's frame.
  auto one = [](std::shared_ptr<media::MediaPort> port, std::size_t i, const Job* job) -> asio::awaitable<Done> {
    oriel_appstate::ExternalBlobDownloadable d(job->reference);
    co_return Done{i, co_await port->download(d)};
  };
  std::size_t started = 0;
  std::size_t running = 0;
  while (started < jobs.size() || running > 0) {
    // Keeps up to four downloads going: with six jobs, 0 to 3 start at once, and 4 and 5 each
    // start when an earlier one ends.
    while (started < jobs.size() && running < kDownloadsInFlight) {
      set.spawn(one(media, started, &jobs[started]));
      ++started;
      ++running;
    }
    auto next = co_await set.join_next();
    if (!next) break;
    --running;
    // A task that ended without a result has already been taken off the running count; its blob is
    // just missing from the map.
    if (!*next) continue;
    auto& [i, result] = **next;
    // Downloads finish in any order, so the index returned with the result tells which job it
    // belongs to.
    const Job& job = jobs[i];
    if (!result) {
      if (job.snapshot_of == PatchName::Unknown) {
        sync_log()->warn("Failed to download external mutations for patch v{}: {}", job.version,
                         result.error().message());
      } else {
        sync_log()->warn("Failed to download external snapshot for {}: {}", oriel_appstate::debug_name(job.snapshot_of),
                         result.error().message());
      }
      continue;
    }
    if (job.snapshot_of == PatchName::Unknown) {
      sync_log()->debug("Downloaded external mutations for patch v{} ({} bytes)", job.version, result->size());
    } else {
      sync_log()->debug("Downloaded external snapshot ({} bytes)", result->size());
    }
    out[*job.reference.direct_path] = std::move(*result);
  }
  co_return out;
}

}  // namespace oriel::app_state
