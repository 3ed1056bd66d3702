#pragma once

// The phone's history: each history-sync notification from the account's own device is
// stored in the session database before `accept` returns (so before the message that
// carried it is acknowledged), queued for the sync worker and run from its row in three
// steps: take the blob (the "hist_sync" receipt first, then the blob inline or downloaded,
// then the run counted), parse it in one streaming pass (no I/O), apply what it yields (the
// own push name, the NCT salt (backfill only), trusted-contact tokens, message-secret rows
// and phone-number/LID pairs, then one LazyHistorySync event carrying the blob). The stop
// checks sit between the steps. At every login the stored rows run again.
//
// The row records whether the receipt went (one that failed to send is sent by a later
// run, even after the blob was applied), how many runs counted and when the last refusal of
// the media hosts counted. A run counts when the blob is taken (before it is opened, so a
// blob that ends the process each time is still given up) and when every host refused it
// (at most once per kRefusalSpacingSecs); a stop, a lost connection or a local failure (a
// store write, a cancelled parse job) costs nothing and keeps the row. The row is deleted
// once the yield is applied (an applied record, the message id and the blob's SHA-256,
// takes its place) or the notification is given up with one warn line naming it: too many
// counted runs, an external blob past the age bound that the hosts refused, or a blob that
// does not parse. A notification whose row cannot be written is not kept: its message is
// left unacknowledged to come again. Copies of one blob (whatever their message ids) run one
// at a time, and a copy of a blob applied before is only confirmed.
//
// Owns:      the activity record (reset at every connection end); the ids queued or running
//            in this process and the last ones applied (bounded); the per-blob run locks.
// Needs:     ClientContext (device record, own JIDs, node send, store, event bus, runtime,
//            flags, keep_alive), the client's message-secret settings, the LID-PN cache and
//            the LID mapping (pairs), the media port (downloads), the push-name port, the
//            sync worker's queue (the app-state service's SyncTaskPort), which runs at most
//            two history tasks at once.
// Provides:  HistorySyncPort (the own-device work's hand-over, the worker's run),
//            StoredHistoryPort (the login's rerun of stored notifications); as a
//            ConnectionScopedPort, the activity record reset at every connection's end.
// Tasks:     the rerun's queuing (holding the client); each task runs on the sync worker's
//            detached task holding the client and a permit; a blocking-pool job for a large
//            payload, owning its inputs.
// Threads:   accept may come from any task; the record guards itself, the claimed and
//            applied ids and the blob locks are under one mutex held for a lookup only. Log
//            targets "oriel::history_sync", "Client/TcToken", "Client/MsgSecret",
//            "oriel::client::messaging".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "history_sync/activity.hpp"
#include "history_sync/history_sync_port.hpp"
#include "history_sync/stored_history_port.hpp"
#include "notification/push_name_port.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "oriel/service/connection_scoped_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/store/records.hpp"
#include "oriel_core/history_sync/history_blob.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::lid_pn_cache {
class LidPnCache;
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::media {
class MediaPort;
}  // namespace oriel::media

namespace oriel::app_state {
class SyncTaskPort;
}  // namespace oriel::app_state

namespace oriel::history_sync {

class HistorySyncService final : public HistorySyncPort,
                                 public StoredHistoryPort,
                                 public client::ConnectionScopedPort {
 public:
  using Provides = client::Provides<HistorySyncPort, StoredHistoryPort>;

  static constexpr std::size_t kInlineParseLimit = 262'144;
  // A stored notification is given up once this many of its runs counted (see above):
  // enough to outlast a few media-host outages, however often the program is stopped.
  static constexpr std::uint32_t kMaxAttempts = 5;
  // A refusal of every media host counts at most once in this span, so a client that
  // reconnects during one outage does not spend all its runs on it.
  static constexpr std::int64_t kRefusalSpacingSecs = 5 * 60;
  // The age (wall clock, across processes) past which the phone's upload is likely gone from
  // the media hosts: a row with an external blob this old is given up when the hosts refuse
  // it. An inline blob is in its row, so age never drops it.
  static constexpr std::int64_t kMaxAgeSecs = 7 * 24 * 3600;
  // Rows kept at once. The phone's initial sync sends a few dozen notifications, and the
  // worker's queue holds the hand-over back before this fills; past it a notification is
  // not kept.
  static constexpr std::uint64_t kMaxStoredNotifications = 64;
  // A notification came in one frame of the connection, so it and its inline blob are below
  // the frame limit (16 MiB); anything larger is not stored.
  static constexpr std::size_t kMaxStoredBytes = 16 * 1024 * 1024;
  // How many ids applied in this process are remembered, so that the same notification
  // handed over again is not applied twice.
  static constexpr std::size_t kRememberedApplied = 256;
  // Applied records kept at once (the newest); each is an id and a hash.
  static constexpr std::uint32_t kMaxAppliedRecords = 1024;

  struct Needs {
    std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<media::MediaPort> media;
    client::PortRef<notification::PushNamePort> push_name;
    client::PortRef<app_state::SyncTaskPort> tasks;
  };

  HistorySyncService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ~HistorySyncService() override;
  HistorySyncService(const HistorySyncService&) = delete;
  HistorySyncService& operator=(const HistorySyncService&) = delete;

  // Stores the notification (durable when this returns), then queues it, unless the client
  // shuts down: then its row runs at the next start. One already queued or running in this
  // process is not queued again, and one applied before (by this or an earlier process)
  // only gets its receipt again. False when it is not kept (its row could not be written,
  // logged; or it is handed over again before its first delivery was stored): its message
  // must then not be acknowledged.
  boost::asio::awaitable<bool> accept(std::string message_id, oriel_core::messages::DetachedHistorySync history) override;
  boost::asio::awaitable<void> run_task(HistorySyncTask task) override;
  void resume_stored_history_syncs() override;
  boost::asio::awaitable<void> drop_connection_scoped() override;

  // Each false when a store write failed (logged).
  boost::asio::awaitable<bool> store_tc_token_candidate(oriel_core::history_sync::TcTokenCandidate candidate);
  boost::asio::awaitable<bool> store_history_sync_msg_secret_entries(std::vector<store::MsgSecretEntry> entries);

  const std::shared_ptr<HistorySyncActivity>& activity() const { return activity_; }

 private:
  struct Run;
  struct Parsed;
  // How a run ended.
  enum class Outcome : std::uint8_t {
    Next,      // the step is done: the next one runs
    Applied,   // the yield is stored and published
    Stopped,   // the client went away or lost its connection; costs nothing
    Local,     // a store write or the parse job failed here; costs nothing
    Refused,   // every media host refused the blob; counts (spaced)
    Unusable,  // the blob does not parse; no run ever will
  };
  enum class Claim : std::uint8_t {
    Claimed,       // claimed now
    Held,          // queued or running with its row, or applied already
    HeldUnstored,  // claimed by an accept whose row is not written yet
  };

  bool going_away() const;
  bool disconnected() const;
  Claim claim(const std::string& id, bool stored);
  void mark_stored(const std::string& id);
  void release(const std::string& id, bool applied);
  // The lock under which copies of the blob named `key` run one at a time (none for an
  // empty key).
  std::shared_ptr<oriel_core::sync::Mutex> blob_lock(const std::vector<std::uint8_t>& key);
  boost::asio::awaitable<bool> applied_before(std::string id, std::vector<std::uint8_t> blob_key);
  boost::asio::awaitable<bool> queue(HistorySyncTask& task);
  // The notification's row written; none when it could not be (logged: not kept).
  boost::asio::awaitable<std::optional<bool>> store_notification(const std::string& id,
                                                                 const oriel_core::messages::DetachedHistorySync& history,
                                                                 std::int64_t now);
  boost::asio::awaitable<void> resume_stored(std::shared_ptr<const void> alive);

  // The run of one stored row; true when its blob is applied (by this run or before). Each
  // step below takes `run` by reference: it must stay alive until the step completes.
  boost::asio::awaitable<bool> run_row(HistorySyncTask& task);
  boost::asio::awaitable<bool> load_row(Run& run, HistorySyncTask& task);
  boost::asio::awaitable<bool> run_locked(Run& run);
  // Step one: the receipt (unless it went), the blob inline or downloaded, the run counted.
  boost::asio::awaitable<Outcome> take_blob(Run& run, oriel_core::SharedBytes& payload);
  // Step two: the parse, on the task or on the blocking pool.
  boost::asio::awaitable<Outcome> parse_blob(Run& run, oriel_core::SharedBytes payload, std::optional<Parsed>& parsed);
  // Step three: every effect stored, then the event.
  boost::asio::awaitable<Outcome> apply_yield(Run& run, Parsed& parsed);
  boost::asio::awaitable<bool> store_pairs(const std::string& id, std::vector<oriel_core::history_sync::HistoryLidMapping> mappings);
  // The row kept or settled after `outcome`; true when applied.
  boost::asio::awaitable<bool> settle(Run& run, Outcome outcome);
  // The receipt, unless the row says it went; the row marked once it did. False when it is
  // still owed.
  boost::asio::awaitable<bool> send_receipt(Run& run);
  // One more run of the row's count (or, `refusal`, a refusal counted once per spacing),
  // stored. False when the count could not be stored.
  boost::asio::awaitable<bool> count_run(Run& run, bool refusal);
  boost::asio::awaitable<void> store_marks(Run& run, std::string_view what);
  // The blob applied: the receipt if owed, then the applied record in place of the row (the
  // row stays while the receipt is owed, so the next run sends it).
  boost::asio::awaitable<void> confirm(Run& run);
  // The row deleted with one warn line naming what is lost and `why`.
  boost::asio::awaitable<void> drop_row(Run& run, std::string_view why);

  client::ClientContext& ctx_;
  cache_config::MsgSecretRetention lifetimes_;
  cache_config::MsgSecretPolicy policy_;
  bool seed_from_history_;
  Needs needs_;
  std::shared_ptr<HistorySyncActivity> activity_ = HistorySyncActivity::create();
  std::mutex ids_mutex_;  // guards the three below, held for a lookup only
  // Queued or running here (with whether its row is written yet): at most the stored rows
  // and the accepts under way.
  std::map<std::string, bool> claimed_;
  std::deque<std::string> applied_;  // the last kRememberedApplied applied here
  // One lock per blob with a run under way (expired entries dropped as new ones come).
  std::map<std::vector<std::uint8_t>, std::weak_ptr<oriel_core::sync::Mutex>> blob_locks_;
};

}  // namespace oriel::history_sync
