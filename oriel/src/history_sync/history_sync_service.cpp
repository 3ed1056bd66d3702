#include "history_sync/history_sync_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "app_state/sync_task.hpp"
#include "history_sync/seed_collector.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "media/media_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/service/crash_point.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/history_sync_downloadable.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/sync/semaphore.hpp"
#include "oriel_core/time.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "history_sync/protocol_receipt.hpp"
#include "tctoken/tctoken.hpp"

namespace oriel::history_sync {

namespace asio = boost::asio;
namespace hs = oriel_core::history_sync;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;

namespace {

auto log() { return oriel_core::log::logger("oriel::history_sync"); }

using ParseOutcome = std::pair<std::expected<hs::HistorySyncResult, hs::HistorySyncError>,
                               std::vector<store::MsgSecretEntry>>;

ParseOutcome parse(oriel_core::SharedBytes payload, const std::optional<std::string>& own_user,
                   HistorySecretSeedCollector collector) {
  std::optional<std::string_view> user;
  if (own_user) user = *own_user;
  auto result = hs::process_history_sync_bytes_with_record_sink(std::move(payload), user, true, collector);
  return ParseOutcome(std::move(result), std::move(collector).into_entries());
}

// What names the blob across copies of the notification: the SHA-256 the notification gives,
// else that of its inline blob; empty for an external blob without one.
std::vector<std::uint8_t> blob_key(const oriel_core::messages::DetachedHistorySync& history) {
  const auto& named = history.notification.file_sha256;
  if (named && !named->empty()) return *named;
  if (!history.payload) return {};
  const auto digest = oriel_signal::crypto::sha256(history.payload->span());
  return {digest.begin(), digest.end()};
}

// The notification as its row keeps it: the blob has its own column.
std::vector<std::uint8_t> encode_without_blob(oriel_proto::HistorySyncNotification n) {
  n.inline_payload.reset();
  return oriel_proto::encode(n);
}

}  // namespace


// One run of a stored row: the notification, the row's state as the run changes it, and
// whether the run's count before the parse is stored (taken back when the run ends short).
struct HistorySyncService::Run {
  std::string id;
  oriel_core::messages::DetachedHistorySync history;
  StoredRunState row;
  std::vector<std::uint8_t> blob_key;
  std::string type;
  bool inline_blob = false;
  bool counted = false;
  HistorySyncTaskTracker* tracker = nullptr;
};

struct HistorySyncService::Parsed {
  hs::HistorySyncResult result;
  std::vector<store::MsgSecretEntry> secrets;
};

HistorySyncService::HistorySyncService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                                       Needs needs)
    : ctx_(ctx),
      lifetimes_(config.msg_secret_retention),
      policy_(config.msg_secret_policy),
      seed_from_history_(config.seed_msg_secrets_from_history),
      needs_(std::move(needs)) {}

HistorySyncService::~HistorySyncService() = default;

bool HistorySyncService::going_away() const {
  return ctx_.shutdown_signal().is_fired() || !ctx_.connection().state().is_running.load(std::memory_order_acquire);
}

bool HistorySyncService::disconnected() const {
  return !ctx_.connection().state().socket_ready.load(std::memory_order_acquire);
}

HistorySyncService::Claim HistorySyncService::claim(const std::string& id, bool stored) {
  std::lock_guard lk(ids_mutex_);
  auto [it, inserted] = claimed_.try_emplace(id, stored);
  if (inserted) return Claim::Claimed;
  return it->second ? Claim::Held : Claim::HeldUnstored;
}

void HistorySyncService::mark_stored(const std::string& id) {
  std::lock_guard lk(ids_mutex_);
  auto it = claimed_.find(id);
  if (it != claimed_.end()) it->second = true;
}

void HistorySyncService::release(const std::string& id, bool applied) {
  std::lock_guard lk(ids_mutex_);
  claimed_.erase(id);
  if (!applied) return;
  applied_.push_back(id);
  if (applied_.size() > kRememberedApplied) applied_.pop_front();
}

std::shared_ptr<oriel_core::sync::Mutex> HistorySyncService::blob_lock(const std::vector<std::uint8_t>& key) {
  if (key.empty()) return nullptr;
  std::lock_guard lk(ids_mutex_);
  if (auto it = blob_locks_.find(key); it != blob_locks_.end()) {
    if (auto held = it->second.lock()) return held;
  }
  std::erase_if(blob_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<oriel_core::sync::Mutex>();
  blob_locks_[key] = made;
  return made;
}

asio::awaitable<bool> HistorySyncService::applied_before(std::string id, std::vector<std::uint8_t> blob_key) {
  {
    std::lock_guard lk(ids_mutex_);
    if (std::find(applied_.begin(), applied_.end(), id) != applied_.end()) co_return true;
  }
  auto found = co_await ctx_.persistence_manager()->backend()->history_sync_applied(id, std::move(blob_key));
  if (!found) {
    log()->warn("History sync {}: the applied records not read ({}); taken as new", id, found.error().message());
    co_return false;
  }
  co_return *found;
}

asio::awaitable<bool> HistorySyncService::queue(HistorySyncTask& task) {
  if (!needs_.tasks) co_return false;
  // Built outside the co_await expression: g++ 12 mishandles temporaries there.
  app_state::MajorSyncTask major(std::move(task));
  const bool queued = co_await needs_.tasks->enqueue_sync_task(std::move(major));
  co_return queued;
}

asio::awaitable<std::optional<bool>> HistorySyncService::store_notification(
    const std::string& id, const oriel_core::messages::DetachedHistorySync& history, std::int64_t now) {
  static constexpr std::string_view kLeft = "its message is left unacknowledged to come again";
  store::PendingHistorySync row;
  row.id = id;
  row.accepted_at = now;
  row.notification = encode_without_blob(history.notification);
  const std::size_t inline_len = history.payload ? history.payload->size() : 0;
  if (row.notification.size() + inline_len > kMaxStoredBytes) {
    log()->warn("History sync {} not stored: {} bytes with its blob (limit {}); {}", id,
                row.notification.size() + inline_len, kMaxStoredBytes, kLeft);
    co_return std::nullopt;
  }
  const auto& backend = ctx_.persistence_manager()->backend();
  auto count = co_await backend->count_pending_history_syncs();
  if (count && *count >= kMaxStoredNotifications) {
    log()->warn("History sync {} not stored: {} notifications are stored already; {}", id, *count, kLeft);
    co_return std::nullopt;
  }
  if (history.payload) row.payload.emplace(history.payload->data(), history.payload->data() + inline_len);
  auto put = co_await backend->put_pending_history_sync(std::move(row));
  if (!put) {
    log()->warn("History sync {} not stored ({}); {}", id, put.error().message(), kLeft);
    co_return std::nullopt;
  }
  co_return *put;
}

asio::awaitable<bool> HistorySyncService::accept(std::string message_id,
                                                oriel_core::messages::DetachedHistorySync history) {
  auto alive = ctx_.keep_alive();
  if (message_id.empty()) {
    log()->warn("History sync without a message id ignored ({}): there is nothing to confirm or to store it under",
                history_type_text(history.notification));
    co_return true;
  }
  std::vector<std::uint8_t> key = blob_key(history);
  if (co_await applied_before(message_id, key)) {
    // The phone sends a notification again while it lacks the receipt: confirm it again,
    // apply nothing.
    log()->info("History sync {} sent again: applied before; confirming it again", message_id);
    (void)co_await send_protocol_receipt(ctx_, message_id, "hist_sync");
    co_return true;
  }
  // Claimed before the row is written, so that a rerun of the stored rows at the same time
  // does not queue it as well; until then the same notification handed over again is not
  // kept, since this delivery may still fail to store it.
  const Claim claimed = claim(message_id, false);
  if (claimed == Claim::HeldUnstored) {
    log()->info("History sync {} handed over again before its row is written; this message is left unacknowledged",
                message_id);
    co_return false;
  }
  if (claimed == Claim::Held) {
    log()->debug("History sync {} handed over again: it is queued or running already", message_id);
    co_return true;
  }
  const std::int64_t now = oriel_core::time::now_secs();
  // The client shutting down (a reconnect is not): the notification is only stored, and its
  // row runs at the next start.
  const bool stopping = going_away();
  const auto stored = co_await store_notification(message_id, history, now);
  if (!stored || stopping) {
    release(message_id, false);
    if (stored) log()->debug("History sync {} stored during shutdown; the next start runs it", message_id);
    co_return stored.has_value();
  }
  mark_stored(message_id);
  HistorySyncTask task;
  task.message_id = message_id;
  if (*stored) {
    task.tracker = activity_->begin(history.payload ? history.payload->size() : 0);
    task.row = StoredRunState{0, false, now, 0};
    task.history.emplace(std::move(history));
    task.blob_key = std::move(key);
  } else {
    // Stored by an earlier run of the program: its row holds the runs and the receipt.
    task.tracker = activity_->begin(0);
  }
  if (!co_await queue(task)) {
    release(message_id, false);
    log()->warn("History sync {} not queued: the sync worker is gone; it runs at the next login", message_id);
  }
  co_return true;
}

asio::awaitable<void> HistorySyncService::run_task(HistorySyncTask task) {
  auto alive = ctx_.keep_alive();
  const std::string id = task.message_id;
  const bool applied = co_await run_row(task);
  release(id, applied);
}

void HistorySyncService::resume_stored_history_syncs() {
  ctx_.runtime()->spawn_detached(resume_stored(ctx_.keep_alive()));
}

asio::awaitable<void> HistorySyncService::resume_stored(std::shared_ptr<const void> alive) {
  if (!alive || going_away()) co_return;
  const auto backend = ctx_.persistence_manager()->backend();
  // Applied records as old as the rows' age bound or older: the phone no longer sends those.
  auto purged =
      co_await backend->delete_applied_history_syncs_before(oriel_core::time::now_secs() - kMaxAgeSecs + 1);
  if (!purged) {
    log()->debug("Old applied history sync records not purged: {}", purged.error().message());
  } else if (*purged > 0) {
    log()->debug("Purged {} applied history sync record(s) older than {}s", *purged, kMaxAgeSecs);
  }
  auto ids = co_await backend->pending_history_sync_ids();
  if (!ids) {
    log()->warn("Stored history syncs not read ({}); they run at the next login", ids.error().message());
    co_return;
  }
  std::size_t queued = 0;
  for (auto& id : *ids) {
    if (going_away()) break;
    if (claim(id, true) != Claim::Claimed) continue;
    HistorySyncTask task;
    task.message_id = id;
    task.tracker = activity_->begin(0);
    if (!co_await queue(task)) {
      release(id, false);
      break;
    }
    ++queued;
  }
  if (queued > 0) log()->info("Running {} stored history sync(s) from the phone again", queued);
}

asio::awaitable<void> HistorySyncService::drop_connection_scoped() {
  activity_->reset();
  co_return;
}

// ---- the run of a stored row ----

asio::awaitable<bool> HistorySyncService::run_row(HistorySyncTask& task) {
  if (going_away()) {
    log()->debug("Aborting history sync {} before processing", task.message_id);
    co_return false;
  }
  Run run;
  run.id = task.message_id;
  run.tracker = &task.tracker;
  if (!co_await load_row(run, task)) co_return false;
  if (run.row.attempts >= kMaxAttempts) {
    co_await drop_row(run, "");
    co_return false;
  }
  // Copies of one blob run one after the other: the later one finds the blob applied.
  auto lock = blob_lock(run.blob_key);
  std::optional<oriel_core::sync::Mutex::Guard> held;
  if (lock) held.emplace(co_await lock->lock());
  const bool applied = co_await run_locked(run);
  co_return applied;
}

asio::awaitable<bool> HistorySyncService::load_row(Run& run, HistorySyncTask& task) {
  if (task.history) {
    run.history = std::move(*task.history);
    run.row = task.row;
    run.blob_key = std::move(task.blob_key);
  } else {
    auto read = co_await ctx_.persistence_manager()->backend()->get_pending_history_sync(run.id);
    if (!read) {
      log()->warn("History sync {} not read from the store ({}); it runs at the next login", run.id,
                  read.error().message());
      co_return false;
    }
    if (!*read) co_return false;  // applied or given up meanwhile
    store::PendingHistorySync& stored = **read;
    run.row = StoredRunState{stored.attempts, stored.receipt_sent, stored.accepted_at, stored.refused_at};
    auto notification = oriel_proto::decode<oriel_proto::HistorySyncNotification>(stored.notification);
    if (!notification) {
      run.type = "None";
      const std::string why = fmt::format(", its stored notification does not decode: {}", notification.error().message());
      co_await drop_row(run, why);
      co_return false;
    }
    run.history.notification = std::move(*notification);
    if (stored.payload) run.history.payload = oriel_core::SharedBytes::from_vector(std::move(*stored.payload));
    run.blob_key = blob_key(run.history);
  }
  run.type = history_type_text(run.history.notification);
  run.inline_blob = run.history.payload.has_value();
  co_return true;
}

asio::awaitable<bool> HistorySyncService::run_locked(Run& run) {
  // A copy of a blob applied meanwhile (the notification in another message, or an earlier
  // run whose row stayed while its receipt was owed): only confirmed.
  if (co_await applied_before(run.id, run.blob_key)) {
    log()->info("History sync {}: its blob was applied before; confirmed, not applied again", run.id);
    co_await confirm(run);
    co_return true;
  }
  const auto& n = run.history.notification;
  log()->info("Processing history sync for message {} (Size: {}, Type: {})", run.id, n.file_length.value_or(0),
              run.type);
  oriel_core::SharedBytes payload;
  Outcome outcome = co_await take_blob(run, payload);
  std::optional<Parsed> parsed;
  if (outcome == Outcome::Next) outcome = co_await parse_blob(run, std::move(payload), parsed);
  if (outcome == Outcome::Next) outcome = co_await apply_yield(run, *parsed);
  const bool applied = co_await settle(run, outcome);
  co_return applied;
}

asio::awaitable<HistorySyncService::Outcome> HistorySyncService::take_blob(Run& run, oriel_core::SharedBytes& payload) {
  // The phone sends the blob once it has its receipt: it goes before the blob is taken,
  // whatever becomes of the blob; one that failed to send is sent by a later run.
  (void)co_await send_receipt(run);
  if (going_away()) {
    log()->debug("Aborting history sync {} after receipt during shutdown", run.id);
    co_return Outcome::Stopped;
  }
  if (run.history.payload) {
    log()->info("Found inline history sync payload ({} bytes). Using directly.", run.history.payload->size());
    payload = std::move(*run.history.payload);
  } else {
    log()->info("Downloading external history sync blob...");
    if (going_away() || disconnected()) {
      log()->debug("Aborting history sync {} before blob download: client disconnected", run.id);
      co_return Outcome::Stopped;
    }
    const oriel_core::messages::HistorySyncDownloadable reference(run.history.notification);
    client::crash_point("history_downloading");
    auto bytes = co_await needs_.media->download(reference);
    if (!bytes) {
      if (going_away() || disconnected()) {
        log()->debug("History sync blob download aborted during shutdown or disconnect: {:#}", bytes.error());
        co_return Outcome::Stopped;
      }
      log()->error("Failed to download history sync blob: {:#}", bytes.error());
      co_return Outcome::Refused;
    }
    log()->info("Successfully downloaded history sync blob.");
    payload = oriel_core::SharedBytes::from_vector(std::move(*bytes));
  }
  run.tracker->set_payload_bytes(payload.size());
  client::crash_point("history_downloaded");
  // Counted before the blob is opened, so that a blob the process does not survive counts
  // too; one whose count cannot be stored is not opened.
  if (!co_await count_run(run, false)) co_return Outcome::Local;
  co_return Outcome::Next;
}

asio::awaitable<HistorySyncService::Outcome> HistorySyncService::parse_blob(Run& run, oriel_core::SharedBytes payload,
                                                                           std::optional<Parsed>& parsed) {
  const auto own_pn = ctx_.pn();
  const auto own_lid = ctx_.lid();
  std::optional<std::string> own_user;
  if (own_pn) own_user = std::string(own_pn->user_view());
  HistorySecretSeedCollector::Settings settings{
      oriel_core::time::now_secs(), lifetimes_, policy_, seed_from_history_,
      own_pn ? std::optional<Jid>(own_pn->with_device(0)) : std::nullopt,
      own_lid ? std::optional<Jid>(own_lid->with_device(0)) : std::nullopt};
  HistorySecretSeedCollector collector(std::move(settings));
  std::optional<ParseOutcome> outcome;
  if (payload.size() < kInlineParseLimit) {
    outcome.emplace(parse(std::move(payload), own_user, std::move(collector)));
  } else {
    auto channel = oriel_core::sync::oneshot::channel<ParseOutcome>();
    oriel_core::runtime::BlockingClosure job = [tx = std::move(channel.first), payload = std::move(payload),
                                                own_user, collector = std::move(collector)]() mutable {
      (void)tx.send(parse(std::move(payload), own_user, std::move(collector)));
    };
    auto& rt = *ctx_.runtime();
    rt.spawn_detached(rt.spawn_blocking(std::move(job)));
    auto got = co_await channel.second.recv();
    if (got) outcome.emplace(std::move(*got));
  }
  if (going_away()) {
    log()->debug("Aborting history sync {} after parse during shutdown", run.id);
    co_return Outcome::Stopped;
  }
  if (!outcome) {
    log()->error("History sync blocking task was cancelled");
    co_return Outcome::Local;
  }
  if (!outcome->first) {
    log()->error("Failed to process HistorySync data: {}", outcome->first.error().debug());
    co_return Outcome::Unusable;
  }
  log()->info("Successfully processed HistorySync (message {}); {} conversations", run.id,
              outcome->first->conversation_count);
  parsed.emplace(Parsed{std::move(*outcome->first), std::move(outcome->second)});
  co_return Outcome::Next;
}

asio::awaitable<HistorySyncService::Outcome> HistorySyncService::apply_yield(Run& run, Parsed& parsed) {
  hs::HistorySyncResult& result = parsed.result;
  // Every effect is stored before the blob counts as applied (the applied record ends the
  // row); each is idempotent, so a run whose write failed keeps its row and runs again.
  if (result.own_push_name) {
    log()->info("Updating own push name from history sync to '{}'", *result.own_push_name);
    if (needs_.push_name) co_await needs_.push_name->update_push_name_and_notify(*result.own_push_name);
  }
  if (result.nct_salt) {
    log()->info("History sync provided NCT salt ({} bytes); applying as backfill only", result.nct_salt->size());
    // Built outside the co_await expression: g++ 12 mishandles temporaries there.
    store::DeviceCommand backfill = store::DeviceCommand::BackfillNctSalt{std::move(*result.nct_salt)};
    co_await ctx_.persistence_manager()->process_command(std::move(backfill));
  }
  if (result.own_push_name || result.nct_salt) {
    // The device record is otherwise saved in the background, possibly after the record.
    auto saved = co_await ctx_.persistence_manager()->flush();
    if (!saved) {
      log()->warn("History sync {}: the push name or salt not stored ({}); the blob runs again later", run.id,
                  saved.error().message());
      co_return Outcome::Local;
    }
  }
  client::crash_point("history_applying");
  bool stored_all = true;
  for (auto& candidate : result.tc_token_candidates) {
    if (!co_await store_tc_token_candidate(std::move(candidate))) stored_all = false;
  }
  if (!co_await store_history_sync_msg_secret_entries(std::move(parsed.secrets))) stored_all = false;
  const bool paired = co_await store_pairs(run.id, std::move(result.lid_mappings));
  if (!paired) stored_all = false;
  if (!stored_all) {
    log()->warn("History sync {}: tokens, message secrets or PN-LID mappings not all stored; the blob runs again later",
                run.id);
    co_return Outcome::Local;
  }
  if (result.compressed_payload) {
    const auto& n = run.history.notification;
    events::LazyHistorySync event;
    event.payload = std::move(*result.compressed_payload);
    event.decompressed_size = result.decompressed_size;
    event.field_7 = n.field_7;
    event.field_9 = n.field_9;
    event.sync_type = n.sync_type ? static_cast<std::int32_t>(*n.sync_type) : 0;
    if (n.peer_data_request_session_id) {
      event = std::move(event).with_peer_data_request_session_id(*n.peer_data_request_session_id);
    }
    ctx_.event_bus().dispatch(std::move(event));
  }
  co_return Outcome::Applied;
}

asio::awaitable<bool> HistorySyncService::store_pairs(const std::string& id,
                                                     std::vector<hs::HistoryLidMapping> mappings) {
  if (mappings.empty()) co_return true;
  log()->info("History sync provided {} PN-LID mappings; learning", mappings.size());
  std::vector<lid_pn_cache::LidPnPair> pairs;
  pairs.reserve(mappings.size());
  for (auto& m : mappings) pairs.push_back(lid_pn_cache::LidPnPair{std::move(m.lid), std::move(m.phone_number)});
  std::optional<lid_pn_cache::LidPnBatchRecord> record;
  {
    auto guard = co_await needs_.lid_pn->lock_mutation();
    record.emplace(co_await needs_.lids->record_batch_in_memory_guarded(std::move(pairs),
                                                                        lid_pn_cache::LearningSource::Other, guard));
  }
  auto persisted = co_await needs_.lids->finish_batch_learning_durably(std::move(*record));
  if (!persisted) {
    log()->warn("History sync {}: PN-LID mappings not stored: {}", id, persisted.error());
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> HistorySyncService::settle(Run& run, Outcome outcome) {
  switch (outcome) {
    case Outcome::Applied:
      co_await confirm(run);
      co_return true;
    case Outcome::Unusable: {
      const std::string why = fmt::format(", its blob of {} bytes does not parse", run.tracker->payload_bytes());
      co_await drop_row(run, why);
      co_return false;
    }
    case Outcome::Refused: {
      (void)co_await count_run(run, true);
      // Past the age bound the phone's upload is likely gone: an external blob is given up.
      if (!run.inline_blob && oriel_core::time::now_secs() - run.row.accepted_at >= kMaxAgeSecs) {
        co_await drop_row(run, ", past the age bound");
        co_return false;
      }
      log()->warn("History sync {} kept for a later run ({} of {} runs used)", run.id, run.row.attempts, kMaxAttempts);
      co_return false;
    }
    case Outcome::Next:  // not an end: a step always ends the run with one of the others
    case Outcome::Local:
    case Outcome::Stopped:
      // Neither the hosts nor the blob ended it: the run's count is taken back.
      if (run.counted) {
        --run.row.attempts;
        co_await store_marks(run, "the count of a run that ended short");
      }
      if (outcome == Outcome::Local) {
        log()->warn("History sync {} kept for a later run after a local failure ({} of {} runs used)", run.id,
                    run.row.attempts, kMaxAttempts);
      } else {
        log()->debug("History sync {} kept for a later run ({} of {} runs used)", run.id, run.row.attempts,
                     kMaxAttempts);
      }
      co_return false;
  }
  co_return false;
}

asio::awaitable<bool> HistorySyncService::send_receipt(Run& run) {
  if (run.row.receipt_sent) co_return true;
  // Assigned, not tested inside the condition: g++ 12 mishandles temporaries there.
  const bool sent = co_await send_protocol_receipt(ctx_, run.id, "hist_sync");
  if (!sent) co_return false;
  // Killed here, the row does not say the receipt went: the next run sends it once more.
  client::crash_point("history_receipt_sent");
  run.row.receipt_sent = true;
  co_await store_marks(run, "the sent receipt");
  client::crash_point("history_receipt_recorded");
  co_return true;
}

asio::awaitable<bool> HistorySyncService::count_run(Run& run, bool refusal) {
  const std::int64_t now = oriel_core::time::now_secs();
  if (refusal && run.row.refused_at != 0 && now - run.row.refused_at < kRefusalSpacingSecs) {
    log()->warn("History sync {}: every media host refused its blob again {}s after the last counted refusal; not "
                "counted ({} of {} runs used)",
                run.id, now - run.row.refused_at, run.row.attempts, kMaxAttempts);
    co_return true;
  }
  const StoredRunState before = run.row;
  ++run.row.attempts;
  if (refusal) run.row.refused_at = now;
  auto counted = co_await ctx_.persistence_manager()->backend()->update_pending_history_sync(
      run.id, run.row.attempts, run.row.receipt_sent, run.row.refused_at);
  if (!counted) {
    run.row = before;
    log()->warn("History sync {}: run {} not recorded ({}); {}", run.id, before.attempts + 1,
                counted.error().message(), refusal ? "the refusal is not counted" : "its blob is not opened");
    co_return false;
  }
  if (!refusal) run.counted = true;
  co_return true;
}

asio::awaitable<void> HistorySyncService::store_marks(Run& run, std::string_view what) {
  auto stored = co_await ctx_.persistence_manager()->backend()->update_pending_history_sync(
      run.id, run.row.attempts, run.row.receipt_sent, run.row.refused_at);
  if (!stored) log()->warn("History sync {}: {} not recorded: {}", run.id, what, stored.error().message());
}

asio::awaitable<void> HistorySyncService::confirm(Run& run) {
  const bool receipt_gone = co_await send_receipt(run);
  const auto backend = ctx_.persistence_manager()->backend();
  store::AppliedHistorySync record{run.id, run.blob_key, oriel_core::time::now_secs()};
  auto marked = co_await backend->mark_history_sync_applied(std::move(record), kMaxAppliedRecords);
  if (!marked) {
    // Without the record a resend would be applied again, but the row must not run again.
    log()->warn("History sync {} applied but not recorded as applied ({}){}", run.id, marked.error().message(),
                receipt_gone ? "" : "; its receipt did not go either, so the phone may send it again");
    auto done = co_await backend->delete_pending_history_sync(run.id);
    if (!done) log()->warn("History sync {} row not deleted ({}); it runs again at the next login", run.id,
                           done.error().message());
    co_return;
  }
  client::crash_point("history_recorded");
  if (receipt_gone) co_return;
  // The receipt is owed: a row without its blob stays, whose next run finds the record and
  // only confirms.
  store::PendingHistorySync owed{run.id, encode_without_blob(run.history.notification), std::nullopt,
                                 run.row.accepted_at, run.row.attempts, false, run.row.refused_at};
  auto kept = co_await backend->put_pending_history_sync(std::move(owed));
  if (!kept) {
    log()->warn("History sync {} applied; its receipt did not go and is not kept for a later run ({}), so the phone "
                "may send it again",
                run.id, kept.error().message());
  } else {
    log()->warn("History sync {} applied; its receipt did not go and is sent by the next run", run.id);
  }
}

asio::awaitable<void> HistorySyncService::drop_row(Run& run, std::string_view why) {
  // No run will apply it: the phone may stop sending it.
  (void)co_await send_receipt(run);
  auto dropped = co_await ctx_.persistence_manager()->backend()->delete_pending_history_sync(run.id);
  if (!dropped) {
    log()->warn("History sync {} row not deleted ({}); it runs again at the next login", run.id,
                dropped.error().message());
  }
  log()->warn("History sync {} given up ({}, {} runs, accepted {}s ago{}): push name, salt, tokens, secrets and "
              "mappings of this blob not applied",
              run.id, run.type, run.row.attempts, oriel_core::time::now_secs() - run.row.accepted_at, why);
}

asio::awaitable<bool> HistorySyncService::store_tc_token_candidate(hs::TcTokenCandidate candidate) {
  auto alive = ctx_.keep_alive();
  auto parsed = Jid::from_str(candidate.jid);
  if (!parsed) co_return true;
  const Jid jid = std::move(*parsed);
  std::optional<std::string> lid_user;
  if (jid.server != Server::Lid) lid_user = co_await needs_.lid_pn->get_current_lid(std::string(jid.user_view()));
  const std::string key = tctoken::tc_token_key(jid, lid_user);
  auto log = oriel_core::log::logger("Client/TcToken");
  const auto& backend = ctx_.persistence_manager()->backend();
  auto stored = co_await backend->store_received_tc_token(key, std::move(candidate.token),
                                                          static_cast<std::int64_t>(candidate.timestamp));
  if (!stored) {
    log->warn("Failed to store history sync tctoken for {}: {}", ObservedJid{jid}.to_string(), stored.error().message());
    co_return false;
  }
  if (candidate.sender_timestamp) {
    auto touched = co_await backend->touch_tc_token_sender_timestamp(
        key, static_cast<std::int64_t>(*candidate.sender_timestamp));
    if (!touched) {
      log->warn("Failed to record history sync sender_timestamp for {}: {}", ObservedJid{jid}.to_string(),
                touched.error().message());
      co_return false;
    }
  }
  log->debug("Stored tctoken from history sync for {} (t={})", ObservedJid{jid}.to_string(), candidate.timestamp);
  co_return true;
}

asio::awaitable<bool> HistorySyncService::store_history_sync_msg_secret_entries(
    std::vector<store::MsgSecretEntry> entries) {
  auto alive = ctx_.keep_alive();
  auto log = oriel_core::log::logger("Client/MsgSecret");
  if (!seed_from_history_) {
    log->debug("Skipping history-sync msg_secret seed (seed_msg_secrets_from_history = false)");
    co_return true;
  }
  if (policy_ == cache_config::MsgSecretPolicy::Disabled) {
    log->debug("Skipping history-sync msg_secret seed (policy = {})", "Disabled");
    co_return true;
  }
  if (entries.empty()) co_return true;
  auto put = co_await ctx_.persistence_manager()->backend()->put_msg_secrets(std::move(entries));
  if (!put) {
    oriel_core::log::logger("oriel::history_sync")
        ->warn("failed to persist history-sync messageSecrets: {}", put.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace oriel::history_sync
