#include "history_sync/history_sync_service.hpp"

#include <algorithm>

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

// After a final download or parse failure: what the account does not get from this blob.
void log_lost(const std::string& id, const std::string& type, std::uint64_t size) {
  log()->warn("History sync {} lost ({}, {} bytes): push name, salt, tokens, secrets and mappings of this blob not "
              "applied",
              id, type, size);
}

using ParseOutcome = std::pair<std::expected<hs::HistorySyncResult, hs::HistorySyncError>,
                               std::vector<store::MsgSecretEntry>>;

ParseOutcome parse(oriel_core::SharedBytes payload, const std::optional<std::string>& own_user,
                   HistorySecretSeedCollector collector) {
  std::optional<std::string_view> user;
  if (own_user) user = *own_user;
  auto result = hs::process_history_sync_bytes_with_record_sink(std::move(payload), user, true, collector);
  return ParseOutcome(std::move(result), std::move(collector).into_entries());
}

}  // namespace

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

HistorySyncService::Claim HistorySyncService::claim(const std::string& id, bool stored) {
  std::lock_guard lk(ids_mutex_);
  if (std::find(applied_.begin(), applied_.end(), id) != applied_.end()) return Claim::Held;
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

asio::awaitable<bool> HistorySyncService::applied_before(std::string id, std::vector<std::uint8_t> file_sha256) {
  {
    std::lock_guard lk(ids_mutex_);
    if (std::find(applied_.begin(), applied_.end(), id) != applied_.end()) co_return true;
  }
  auto found = co_await ctx_.persistence_manager()->backend()->history_sync_applied(id, std::move(file_sha256));
  if (!found) {
    log()->warn("History sync {}: the applied records not read ({}); taken as new", id, found.error().message());
    co_return false;
  }
  co_return *found;
}

asio::awaitable<void> HistorySyncService::record_applied(std::string id, std::vector<std::uint8_t> file_sha256) {
  if (id.empty()) co_return;
  const auto backend = ctx_.persistence_manager()->backend();
  store::AppliedHistorySync record{id, std::move(file_sha256), oriel_core::time::now_secs()};
  auto marked = co_await backend->mark_history_sync_applied(std::move(record), kMaxAppliedRecords);
  if (marked) {
    client::crash_point("history_recorded");
    co_return;
  }
  // Without the record a resend would be applied again, but the row must not run again.
  log()->warn("History sync {} applied but not recorded as applied ({})", id, marked.error().message());
  auto done = co_await backend->delete_pending_history_sync(id);
  if (!done) log()->warn("History sync {} row not deleted ({}); it runs again at the next login", id,
                         done.error().message());
}

asio::awaitable<bool> HistorySyncService::queue(HistorySyncTask& task) {
  if (!needs_.tasks) co_return false;
  // Built outside the co_await expression: g++ 12 mishandles temporaries there.
  app_state::MajorSyncTask major(std::move(task));
  const bool queued = co_await needs_.tasks->enqueue_sync_task(std::move(major));
  co_return queued;
}

asio::awaitable<HistorySyncService::Stored> HistorySyncService::store_notification(
    const std::string& id, const oriel_core::messages::DetachedHistorySync& history, std::int64_t now, bool stopping) {
  // What becomes of a notification that is not stored.
  const char* unstored = stopping ? "its message is left unacknowledged to come again"
                                  : "it runs at once, its receipt held until it is applied";
  // Without an id there is nothing to confirm or to key the row by.
  if (id.empty()) co_return Stored::No;
  store::PendingHistorySync row;
  row.id = id;
  row.accepted_at = now;
  {
    oriel_proto::HistorySyncNotification n = history.notification;
    n.inline_payload.reset();  // the blob is kept in its own column
    row.notification = oriel_proto::encode(n);
  }
  const std::size_t inline_len = history.payload ? history.payload->size() : 0;
  if (row.notification.size() > kMaxNotificationBytes || inline_len > kMaxInlinePayloadBytes) {
    log()->warn("History sync {} not stored: notification of {} bytes, blob of {} bytes (limits {} and {}); {}", id,
                row.notification.size(), inline_len, kMaxNotificationBytes, kMaxInlinePayloadBytes, unstored);
    co_return Stored::No;
  }
  const auto& backend = ctx_.persistence_manager()->backend();
  auto count = co_await backend->count_pending_history_syncs();
  if (count && *count >= kMaxStoredNotifications) {
    log()->warn("History sync {} not stored: {} notifications are stored already; {}", id, *count, unstored);
    co_return Stored::No;
  }
  if (history.payload) row.payload.emplace(history.payload->data(), history.payload->data() + inline_len);
  auto put = co_await backend->put_pending_history_sync(std::move(row));
  if (!put) {
    log()->warn("History sync {} not stored ({}); {}", id, put.error().message(), unstored);
    co_return Stored::No;
  }
  co_return *put ? Stored::New : Stored::Existing;
}

asio::awaitable<bool> HistorySyncService::accept(std::string message_id,
                                                oriel_core::messages::DetachedHistorySync history) {
  auto alive = ctx_.keep_alive();
  if (!message_id.empty() &&
      co_await applied_before(message_id, history.notification.file_sha256.value_or(std::vector<std::uint8_t>{}))) {
    // The phone sends a notification again while it lacks the receipt: confirm it again,
    // apply nothing.
    log()->info("History sync {} sent again: applied before; confirming it again", message_id);
    (void)co_await send_protocol_receipt(ctx_, message_id, "hist_sync");
    co_return true;
  }
  // Claimed before the row is written, so that a rerun of the stored rows running at the
  // same time does not queue it as well. Until the row is written the claim has none: the
  // same notification handed over again meanwhile, or while it runs without a row, is not
  // kept, since the first one's message may still be left to come again.
  if (!message_id.empty()) {
    const Claim claimed = claim(message_id, false);
    if (claimed == Claim::HeldUnstored) {
      log()->info("History sync {} handed over again while it runs without a row; this message is left "
                  "unacknowledged",
                  message_id);
      co_return false;
    }
    if (claimed == Claim::Held) {
      log()->debug("History sync {} handed over again: it is queued or applied already", message_id);
      co_return true;
    }
  }
  const std::int64_t now = oriel_core::time::now_secs();
  // The client shutting down (a reconnect is not: a task queued across a keepalive
  // reconnect still runs): the notification is only stored, and its row runs at the next
  // start; one that cannot be stored is not kept, so its message is not acknowledged.
  const bool stopping = going_away();
  const Stored stored = co_await store_notification(message_id, history, now, stopping);
  if (stopping) {
    if (!message_id.empty()) release(message_id, false);
    if (stored == Stored::No) co_return false;
    log()->debug("History sync {} stored during shutdown; the next start runs it", message_id);
    co_return true;
  }
  if (stored == Stored::No) {
    const bool kept = co_await run_without_row(message_id, std::move(history));
    co_return kept;
  }
  if (!message_id.empty()) mark_stored(message_id);
  const std::uint64_t inline_len = history.payload ? history.payload->size() : 0;
  HistorySyncTask task;
  task.message_id = message_id;
  task.stored = true;
  if (stored == Stored::Existing) {
    // Stored by an earlier run of the program: its row holds the runs and the receipt.
    task.tracker = activity_->begin(0);
  } else {
    task.history.emplace(std::move(history));
    task.tracker = activity_->begin(inline_len);
    task.row = StoredRunState{0, false, now};
  }
  if (!co_await queue(task)) {
    if (!message_id.empty()) release(message_id, false);
    log()->warn("History sync {} not queued: the sync worker is gone; it runs at the next login", message_id);
  }
  co_return true;
}

asio::awaitable<bool> HistorySyncService::run_without_row(std::string id,
                                                         oriel_core::messages::DetachedHistorySync history) {
  // Run here, in the receive path, rather than on the worker: the carrying message is
  // acknowledged only once accept returns, and the service takes the "hist_sync" receipt as
  // its acknowledgement too, so the receipt waits for the applied yield and a run that ends
  // short leaves the message to come again. This holds the own-device chat's lane (and the
  // offline drain's permit) during the download: acceptable for a fallback that runs only
  // when the store cannot keep the row.
  auto tracker = activity_->begin(history.payload ? history.payload->size() : 0);
  const RunOutcome outcome = co_await run_unstored(id, std::move(history), tracker, ReceiptAt::AfterApply);
  if (!id.empty()) release(id, outcome == RunOutcome::Applied);
  // An unusable blob is never applicable: its loss is logged and its receipt sent.
  co_return outcome == RunOutcome::Applied || outcome == RunOutcome::Unusable;
}

asio::awaitable<void> HistorySyncService::run_task(HistorySyncTask task) {
  auto alive = ctx_.keep_alive();
  const std::string id = task.message_id;
  bool applied = false;
  if (task.stored) {
    applied = co_await run_stored(id, std::move(task.history), task.row, task.tracker);
  } else if (task.history) {
    applied = co_await run_unstored(id, std::move(*task.history), task.tracker, ReceiptAt::BeforeBlob) ==
              RunOutcome::Applied;
  }
  if (!id.empty()) release(id, applied);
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
    task.stored = true;
    if (!co_await queue(task)) {
      release(id, false);
      break;
    }
    ++queued;
  }
  if (queued > 0) log()->info("Running {} stored history sync(s) from the phone again", queued);
}

asio::awaitable<HistorySyncService::RunOutcome> HistorySyncService::run_unstored(
    std::string id, oriel_core::messages::DetachedHistorySync history, HistorySyncTaskTracker& tracker,
    ReceiptAt receipt) {
  const std::string type = history_type_text(history.notification);
  const std::uint64_t declared = history.notification.file_length.value_or(0);
  auto sha = history.notification.file_sha256.value_or(std::vector<std::uint8_t>{});
  const RunOutcome outcome = co_await run_history_sync(id, std::move(history), tracker, nullptr, receipt);
  switch (outcome) {
    case RunOutcome::Applied:
      co_await record_applied(id, std::move(sha));
      break;
    case RunOutcome::Unusable:
      log_lost(id, type, tracker.payload_bytes());
      break;
    case RunOutcome::Failed:
    case RunOutcome::Aborted:
      if (receipt == ReceiptAt::AfterApply) {
        log()->warn("History sync {} not stored and not applied ({}); its message is left unacknowledged to come "
                    "again",
                    id, outcome == RunOutcome::Failed ? "its run failed" : "the client stopped or lost its connection");
      } else if (outcome == RunOutcome::Failed) {
        log_lost(id, type, declared);
      }
      break;
  }
  co_return outcome;
}

asio::awaitable<bool> HistorySyncService::run_stored(std::string id,
                                                    std::optional<oriel_core::messages::DetachedHistorySync> history,
                                                    StoredRunState row, HistorySyncTaskTracker& tracker) {
  if (going_away()) {
    log()->debug("Aborting history sync {} before processing", id);
    co_return false;
  }
  const auto backend = ctx_.persistence_manager()->backend();
  if (!history) {
    auto read = co_await backend->get_pending_history_sync(id);
    if (!read) {
      log()->warn("History sync {} not read from the store ({}); it runs at the next login", id,
                  read.error().message());
      co_return false;
    }
    if (!*read) co_return false;  // applied or given up meanwhile
    store::PendingHistorySync& stored = **read;
    row = StoredRunState{stored.attempts, stored.receipt_sent, stored.accepted_at};
    auto notification = oriel_proto::decode<oriel_proto::HistorySyncNotification>(stored.notification);
    if (!notification) {
      (void)co_await backend->delete_pending_history_sync(id);
      log()->warn("History sync {} given up: its stored notification does not decode ({})", id,
                  notification.error().message());
      co_return false;
    }
    history.emplace();
    history->notification = std::move(*notification);
    if (stored.payload) history->payload = oriel_core::SharedBytes::from_vector(std::move(*stored.payload));
  }
  const std::string type = history_type_text(history->notification);
  const std::int64_t age = oriel_core::time::now_secs() - row.accepted_at;
  const auto drop = [&](std::string_view why) -> asio::awaitable<void> {
    auto dropped = co_await backend->delete_pending_history_sync(id);
    if (!dropped) log()->debug("History sync {} row not deleted: {}", id, dropped.error().message());
    log()->warn("History sync {} given up ({}, {} runs, accepted {}s ago{}): push name, salt, tokens, secrets and "
                "mappings of this blob not applied",
                id, type, row.attempts, age, why);
  };
  if (row.attempts >= kMaxAttempts) {
    co_await drop("");
    co_return false;
  }
  auto sha = history->notification.file_sha256.value_or(std::vector<std::uint8_t>{});
  // A copy of a blob applied meanwhile (by a copy of this notification in another message,
  // or an earlier run whose row was not deleted): only confirmed, nothing applied twice.
  if (co_await applied_before(id, sha)) {
    if (!row.receipt_sent) (void)co_await send_protocol_receipt(ctx_, id, "hist_sync");
    auto done = co_await backend->delete_pending_history_sync(id);
    if (!done) log()->warn("History sync {} row not deleted ({}); it runs again at the next login", id,
                           done.error().message());
    log()->info("History sync {}: its blob was applied before; confirmed, not applied again", id);
    co_return true;
  }
  // Past the age bound a blob on the media hosts is likely gone: it gets this run, and is
  // given up when it fails. An inline blob is in the row and needs no host.
  const bool last_try = age >= kMaxAgeSecs && !history->payload;
  const RunOutcome outcome = co_await run_history_sync(id, std::move(*history), tracker, &row, ReceiptAt::BeforeBlob);
  switch (outcome) {
    case RunOutcome::Applied:
      co_await record_applied(id, std::move(sha));
      co_return true;
    case RunOutcome::Unusable: {
      auto done = co_await backend->delete_pending_history_sync(id);
      if (!done) log()->warn("History sync {} row not deleted ({}); it runs again at the next login", id,
                             done.error().message());
      log_lost(id, type, tracker.payload_bytes());
      co_return false;
    }
    case RunOutcome::Failed:
      if (last_try) {
        co_await drop(", past the age bound");
        co_return false;
      }
      log()->warn("History sync {} kept for a later run ({} of {} runs used)", id, row.attempts, kMaxAttempts);
      co_return false;
    case RunOutcome::Aborted:
      log()->debug("History sync {} kept for a later run ({} of {} runs used)", id, row.attempts, kMaxAttempts);
      co_return false;
  }
  co_return false;
}

asio::awaitable<void> HistorySyncService::count_run(std::string id, StoredRunState* row) {
  if (!row) co_return;
  ++row->attempts;
  auto counted = co_await ctx_.persistence_manager()->backend()->update_pending_history_sync(id, row->attempts,
                                                                                           row->receipt_sent);
  if (!counted) log()->warn("History sync {}: run {} not recorded: {}", id, row->attempts, counted.error().message());
}

asio::awaitable<void> HistorySyncService::drop_connection_scoped() {
  activity_->reset();
  co_return;
}

asio::awaitable<void> HistorySyncService::process_history_sync_task_tracked(
    std::string id, oriel_core::messages::DetachedHistorySync history, HistorySyncTaskTracker& tracker) {
  auto alive = ctx_.keep_alive();
  (void)co_await run_unstored(std::move(id), std::move(history), tracker, ReceiptAt::BeforeBlob);
}

asio::awaitable<HistorySyncService::RunOutcome> HistorySyncService::run_history_sync(
    std::string id, oriel_core::messages::DetachedHistorySync history, HistorySyncTaskTracker& tracker,
    StoredRunState* row, ReceiptAt receipt) {
  auto alive = ctx_.keep_alive();
  const auto& n = history.notification;
  if (going_away()) {
    log()->debug("Aborting history sync {} before processing", id);
    co_return RunOutcome::Aborted;
  }
  log()->info("Processing history sync for message {} (Size: {}, Type: {})", id, n.file_length.value_or(0),
              history_type_text(n));
  // The phone sends a blob once it has its receipt: sent once per notification, and the
  // row marked right after, so that a later run does not send it again. Without a row it
  // waits until the yield is applied (see run_without_row).
  if (!id.empty() && receipt == ReceiptAt::BeforeBlob && !(row && row->receipt_sent)) {
    const bool sent = co_await send_protocol_receipt(ctx_, id, "hist_sync");
    // Killed here, the row does not say the receipt went: the next run sends it once more.
    if (sent) client::crash_point("history_receipt_sent");
    if (sent && row) {
      row->receipt_sent = true;
      auto marked =
          co_await ctx_.persistence_manager()->backend()->update_pending_history_sync(id, row->attempts, true);
      if (!marked) log()->warn("History sync {}: the sent receipt not recorded: {}", id, marked.error().message());
      client::crash_point("history_receipt_recorded");
    }
  }
  if (going_away()) {
    log()->debug("Aborting history sync {} after receipt during shutdown", id);
    co_return RunOutcome::Aborted;
  }
  oriel_core::SharedBytes payload;
  if (history.payload) {
    log()->info("Found inline history sync payload ({} bytes). Using directly.", history.payload->size());
    payload = std::move(*history.payload);
  } else {
    log()->info("Downloading external history sync blob...");
    if (going_away() || !ctx_.connection().state().socket_ready.load(std::memory_order_acquire)) {
      log()->debug("Aborting history sync {} before blob download: client disconnected", id);
      co_return RunOutcome::Aborted;
    }
    const oriel_core::messages::HistorySyncDownloadable reference(n);
    client::crash_point("history_downloading");
    auto bytes = co_await needs_.media->download(reference);
    if (!bytes) {
      if (going_away() || !ctx_.connection().state().socket_ready.load(std::memory_order_acquire)) {
        log()->debug("History sync blob download aborted during shutdown or disconnect: {:#}", bytes.error());
        co_return RunOutcome::Aborted;
      }
      log()->error("Failed to download history sync blob: {:#}", bytes.error());
      // Every host refused it: this run counts.
      co_await count_run(id, row);
      co_return RunOutcome::Failed;
    }
    log()->info("Successfully downloaded history sync blob.");
    payload = oriel_core::SharedBytes::from_vector(std::move(*bytes));
  }
  tracker.set_payload_bytes(payload.size());
  client::crash_point("history_downloaded");
  // Counted before the blob is opened: a blob the process does not survive counts too.
  co_await count_run(id, row);

  const auto own_pn = ctx_.pn();
  const auto own_lid = ctx_.lid();
  std::optional<std::string> own_user;
  if (own_pn) own_user = std::string(own_pn->user_view());
  HistorySecretSeedCollector::Settings settings{
      oriel_core::time::now_secs(), lifetimes_, policy_, seed_from_history_,
      own_pn ? std::optional<Jid>(own_pn->with_device(0)) : std::nullopt,
      own_lid ? std::optional<Jid>(own_lid->with_device(0)) : std::nullopt};
  HistorySecretSeedCollector collector(std::move(settings));
  const std::size_t payload_len = payload.size();

  std::optional<ParseOutcome> outcome;
  if (payload_len < kInlineParseLimit) {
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
    log()->debug("Aborting history sync {} after parse during shutdown", id);
    co_return RunOutcome::Aborted;
  }
  if (!outcome) {
    log()->error("History sync blocking task was cancelled");
    co_return RunOutcome::Failed;
  }
  if (!outcome->first) {
    log()->error("Failed to process HistorySync data: {}", outcome->first.error().debug());
    // No run will ever apply it: the phone may stop sending it.
    if (receipt == ReceiptAt::AfterApply && !id.empty()) (void)co_await send_protocol_receipt(ctx_, id, "hist_sync");
    co_return RunOutcome::Unusable;
  }
  hs::HistorySyncResult& result = *outcome->first;
  log()->info("Successfully processed HistorySync (message {}); {} conversations", id, result.conversation_count);

  // Every effect is stored before the run counts as applied: the applied record ends the
  // row, and nothing would run the blob again. A stored run whose write failed keeps its
  // row for a later run (each effect is idempotent), and one whose receipt waits leaves its
  // message to come again; a run whose receipt went first goes on.
  const bool run_again = row || receipt == ReceiptAt::AfterApply;
  bool stored_all = true;
  const auto failed_write = [&](std::string_view what) {
    stored_all = false;
    if (run_again) log()->warn("History sync {}: {} not stored; the blob runs again later", id, what);
  };
  const bool device_changed = result.own_push_name.has_value() || result.nct_salt.has_value();
  if (result.own_push_name) {
    log()->info("Updating own push name from history sync to '{}'", *result.own_push_name);
    if (needs_.push_name) {
      co_await needs_.push_name->update_push_name_and_notify(*result.own_push_name);
    }
  }
  if (result.nct_salt) {
    log()->info("History sync provided NCT salt ({} bytes); applying as backfill only", result.nct_salt->size());
    // Built outside the co_await expression: g++ 12 mishandles temporaries there.
    store::DeviceCommand backfill = store::DeviceCommand::BackfillNctSalt{std::move(*result.nct_salt)};
    co_await ctx_.persistence_manager()->process_command(std::move(backfill));
  }
  if (device_changed) {
    // The device record is otherwise saved in the background, possibly after the record.
    auto saved = co_await ctx_.persistence_manager()->flush();
    if (!saved) {
      log()->warn("History sync {}: the device record not saved: {}", id, saved.error().message());
      failed_write("the push name or salt");
      if (run_again) co_return RunOutcome::Failed;
    }
  }
  // The push name stored, the tokens, secrets and mappings not yet.
  client::crash_point("history_applying");
  for (auto& candidate : result.tc_token_candidates) {
    if (!co_await store_tc_token_candidate(std::move(candidate))) failed_write("a trusted-contact token");
  }
  if (!co_await store_history_sync_msg_secret_entries(std::move(outcome->second))) failed_write("message secrets");
  if (!result.lid_mappings.empty()) {
    log()->info("History sync provided {} PN-LID mappings; learning", result.lid_mappings.size());
    std::vector<lid_pn_cache::LidPnPair> pairs;
    pairs.reserve(result.lid_mappings.size());
    for (auto& m : result.lid_mappings) pairs.push_back(lid_pn_cache::LidPnPair{std::move(m.lid), std::move(m.phone_number)});
    std::optional<lid_pn_cache::LidPnBatchRecord> record;
    {
      auto guard = co_await needs_.lid_pn->lock_mutation();
      record.emplace(co_await needs_.lids->record_batch_in_memory_guarded(std::move(pairs),
                                                                          lid_pn_cache::LearningSource::Other, guard));
    }
    auto persisted = co_await needs_.lids->finish_batch_learning_durably(std::move(*record));
    if (!persisted) {
      log()->warn("History sync {}: PN-LID mappings not stored: {}", id, persisted.error());
      failed_write("PN-LID mappings");
    }
  }
  if (run_again && !stored_all) co_return RunOutcome::Failed;
  if (result.compressed_payload) {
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
  if (receipt == ReceiptAt::AfterApply && !id.empty()) (void)co_await send_protocol_receipt(ctx_, id, "hist_sync");
  co_return RunOutcome::Applied;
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
