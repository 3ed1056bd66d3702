#include "history_sync/history_sync_service.hpp"

#include <spdlog/spdlog.h>

#include "app_state/sync_task.hpp"
#include "history_sync/seed_collector.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "media/media_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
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
#include "own_device/protocol_receipt.hpp"
#include "tctoken/tctoken.hpp"

namespace oriel::history_sync {

namespace asio = boost::asio;
namespace hs = oriel_core::history_sync;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;

namespace {

auto log() { return oriel_core::log::logger("oriel::history_sync"); }

using own_device::history_type_text;

// After a final download or parse failure: what the account does not get from this blob.
void log_lost(const std::string& id, const oriel_proto::HistorySyncNotification& n, std::uint64_t size) {
  log()->warn("History sync {} lost ({}, {} bytes): push name, salt, tokens, secrets and mappings of this blob not "
              "applied",
              id, history_type_text(n), size);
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

asio::awaitable<bool> HistorySyncService::accept(std::string message_id,
                                                oriel_core::messages::DetachedHistorySync history) {
  const std::uint64_t inline_len = history.payload ? history.payload->size() : 0;
  HistorySyncTask task{std::move(message_id), std::move(history), activity_->begin(inline_len)};
  std::string id = task.message_id;
  if (!needs_.tasks || !co_await needs_.tasks->enqueue_sync_task(app_state::MajorSyncTask(std::move(task)))) {
    log()->warn("Dropping history sync {}: the sync worker is gone", id);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> HistorySyncService::run_task(HistorySyncTask task) {
  co_await process_history_sync_task_tracked(std::move(task.message_id), std::move(task.history), task.tracker);
}

asio::awaitable<void> HistorySyncService::drop_connection_scoped() {
  activity_->reset();
  co_return;
}

asio::awaitable<void> HistorySyncService::process_history_sync_task_tracked(
    std::string id, oriel_core::messages::DetachedHistorySync history, HistorySyncTaskTracker& tracker) {
  auto alive = ctx_.keep_alive();
  const auto& n = history.notification;
  if (going_away()) {
    log()->debug("Aborting history sync {} before processing", id);
    co_return;
  }
  log()->info("Processing history sync for message {} (Size: {}, Type: {})", id, n.file_length.value_or(0),
              history_type_text(n));
  if (!id.empty()) co_await own_device::send_protocol_receipt(ctx_, id, "hist_sync");
  if (going_away()) {
    log()->debug("Aborting history sync {} after receipt during shutdown", id);
    co_return;
  }
  oriel_core::SharedBytes payload;
  if (history.payload) {
    log()->info("Found inline history sync payload ({} bytes). Using directly.", history.payload->size());
    payload = std::move(*history.payload);
  } else {
    log()->info("Downloading external history sync blob...");
    if (going_away() || !ctx_.connection().state().socket_ready.load(std::memory_order_acquire)) {
      log()->debug("Aborting history sync {} before blob download: client disconnected", id);
      co_return;
    }
    const oriel_core::messages::HistorySyncDownloadable reference(n);
    auto bytes = co_await needs_.media->download(reference);
    if (!bytes) {
      if (going_away()) {
        log()->debug("History sync blob download aborted during shutdown: {:#}", bytes.error());
      } else {
        log()->error("Failed to download history sync blob: {:#}", bytes.error());
        log_lost(id, n, n.file_length.value_or(0));
      }
      co_return;
    }
    log()->info("Successfully downloaded history sync blob.");
    payload = oriel_core::SharedBytes::from_vector(std::move(*bytes));
  }
  tracker.set_payload_bytes(payload.size());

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
    co_return;
  }
  if (!outcome) {
    log()->error("History sync blocking task was cancelled");
    co_return;
  }
  if (!outcome->first) {
    log()->error("Failed to process HistorySync data: {}", outcome->first.error().debug());
    log_lost(id, n, payload_len);
    co_return;
  }
  hs::HistorySyncResult& result = *outcome->first;
  log()->info("Successfully processed HistorySync (message {}); {} conversations", id, result.conversation_count);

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
  for (auto& candidate : result.tc_token_candidates) co_await store_tc_token_candidate(std::move(candidate));
  co_await store_history_sync_msg_secret_entries(std::move(outcome->second));
  if (!result.lid_mappings.empty()) {
    log()->info("History sync provided {} PN-LID mappings; learning", result.lid_mappings.size());
    std::vector<lid_pn_cache::LidPnPair> pairs;
    pairs.reserve(result.lid_mappings.size());
    for (auto& m : result.lid_mappings) pairs.push_back(lid_pn_cache::LidPnPair{std::move(m.lid), std::move(m.phone_number)});
    std::optional<lid_pn_cache::LidPnBatchRecord> record;
    {
      auto guard = co_await needs_.lid_pn->lock_mutation();
      record.emplace(co_await needs_.lids.record_batch_in_memory_guarded(std::move(pairs),
                                                                           lid_pn_cache::LearningSource::Other, guard));
    }
    needs_.lids.finish_batch_learning(std::move(*record));
  }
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
}

asio::awaitable<void> HistorySyncService::store_tc_token_candidate(hs::TcTokenCandidate candidate) {
  auto alive = ctx_.keep_alive();
  auto parsed = Jid::from_str(candidate.jid);
  if (!parsed) co_return;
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
    co_return;
  }
  if (candidate.sender_timestamp) {
    auto touched = co_await backend->touch_tc_token_sender_timestamp(
        key, static_cast<std::int64_t>(*candidate.sender_timestamp));
    if (!touched) {
      log->warn("Failed to record history sync sender_timestamp for {}: {}", ObservedJid{jid}.to_string(),
                touched.error().message());
    }
  }
  log->debug("Stored tctoken from history sync for {} (t={})", ObservedJid{jid}.to_string(), candidate.timestamp);
}

asio::awaitable<void> HistorySyncService::store_history_sync_msg_secret_entries(
    std::vector<store::MsgSecretEntry> entries) {
  auto alive = ctx_.keep_alive();
  auto log = oriel_core::log::logger("Client/MsgSecret");
  if (!seed_from_history_) {
    log->debug("Skipping history-sync msg_secret seed (seed_msg_secrets_from_history = false)");
    co_return;
  }
  if (policy_ == cache_config::MsgSecretPolicy::Disabled) {
    log->debug("Skipping history-sync msg_secret seed (policy = {})", "Disabled");
    co_return;
  }
  if (entries.empty()) co_return;
  auto put = co_await ctx_.persistence_manager()->backend()->put_msg_secrets(std::move(entries));
  if (!put) {
    oriel_core::log::logger("oriel::history_sync")
        ->warn("failed to persist history-sync messageSecrets: {}", put.error().message());
  }
}

}  // namespace oriel::history_sync
