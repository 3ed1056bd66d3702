#pragma once

// The phone's history: each history-sync notification from the account's own device is
// confirmed with a "hist_sync" receipt, its blob taken inline or downloaded, parsed in one
// streaming pass, and what it yields applied: the own push name, the NCT salt (backfill
// only), trusted-contact tokens, message-secret rows and phone-number/LID pairs; then one
// LazyHistorySync event carries the blob. Failures are logged; nothing reaches the caller.
// Each accepted notification is stored in the session database before `accept` returns (so
// before the message that carried it is acknowledged) and runs from that row: the row
// records that the receipt went out and how many runs counted (runs the hosts or the blob
// ended, not stops or disconnects), and is deleted once the blob's yield is applied or the
// notification is given up (too many counted runs, an external blob past the age bound
// whose run failed, or a blob that cannot be parsed). At every login the stored rows run
// again. A notification whose row cannot be written (a store failure, the row or size
// limits) runs at once inside `accept`, its receipt held until its yield is applied: the
// service takes that receipt as the carrying message's acknowledgement too, so a run that
// ends short (hosts refusing, the client stopping, the connection lost) leaves the message
// unacknowledged to come again. An applied notification leaves a compact record (its message id and the blob's
// SHA-256) for the rows' age bound, purged at every login: the phone sending it again, in
// the same message or the same blob in a new one, gets its receipt again and nothing is
// applied twice; a stored row checks it too before it runs.
//
// Owns:      the activity record (reset at every connection end); the ids queued or running
//            in this process (with whether they have a row) and the last ones applied
//            (bounded), so that none runs twice.
// Needs:     ClientContext (device record, own JIDs, node send, store, event bus, runtime,
//            flags, keep_alive), the client's message-secret settings, the LID-PN cache and
//            the LID mapping (pairs), the media port (downloads), the push-name port, the
//            sync worker's queue (the app-state service's SyncTaskPort), which runs at most
//            two history tasks at once.
// Provides:  HistorySyncPort (the own-device work's hand-over, the worker's run),
//            StoredHistoryPort (the login's rerun of stored notifications); as a
//            ConnectionScopedPort, the activity record reset at every connection's end.
// Tasks:     the rerun's queuing (holding the client); each task runs on the sync worker's
//            detached task holding the client and a permit (a notification without a row
//            runs in its caller's `accept` instead); a blocking-pool job for a large payload,
//            owning its inputs.
// Threads:   accept may come from any task; the record guards itself, the claimed and
//            applied ids are under one mutex held for a lookup only. Log targets
//            "oriel::history_sync", "Client/TcToken", "Client/MsgSecret",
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
  // A stored notification is given up once this many of its runs counted: a run counts when
  // every media host refused the blob, or when the blob was taken to be parsed and applied
  // (counted before it is opened, so a blob that ends the process each time cannot loop
  // forever). A run that ends because the program stopped, was stopped or killed during the
  // download, or lost its connection costs nothing: enough to outlast a few media-host
  // outages, however often the program is stopped.
  static constexpr std::uint32_t kMaxAttempts = 5;
  // The age (wall clock, across processes) past which the phone's upload is likely gone from
  // the media hosts: a row with an external blob this old is given up when its next run
  // fails. An inline blob is in its row, so age never drops it.
  static constexpr std::int64_t kMaxAgeSecs = 7 * 24 * 3600;
  // Rows kept at once. The phone's initial sync sends a few dozen notifications; past this
  // a notification runs without a row, inside `accept`.
  static constexpr std::uint64_t kMaxStoredNotifications = 64;
  // The encoded notification without its blob is a few hundred bytes; a larger one is not
  // stored.
  static constexpr std::size_t kMaxNotificationBytes = 64 * 1024;
  // An inline blob came in one frame of the connection, so it is below the frame limit
  // (16 MiB); anything larger is not stored.
  static constexpr std::size_t kMaxInlinePayloadBytes = 16 * 1024 * 1024;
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
  // shuts down: then its row runs at the next start. A notification already queued or
  // running in this process is not queued again, and one applied before (by this or an
  // earlier process) only gets its receipt again. One whose row cannot be written (logged)
  // runs here to its end, its receipt sent after its yield is applied. False when it is not
  // kept, so that its message must not be acknowledged: not stored and not applied (during
  // the shutdown, or its run failed or was stopped; a blob that does not parse is kept as
  // lost, with its receipt), or handed over again before its first delivery was stored or
  // while that one runs without a row.
  boost::asio::awaitable<bool> accept(std::string message_id, oriel_core::messages::DetachedHistorySync history) override;
  boost::asio::awaitable<void> run_task(HistorySyncTask task) override;
  void resume_stored_history_syncs() override;
  boost::asio::awaitable<void> drop_connection_scoped() override;

  // The outcome of one run of the task.
  enum class RunOutcome : std::uint8_t {
    Applied,   // parsed and applied (and published)
    Aborted,   // stopped because the client went away or lost its connection
    Failed,    // the download (or the blocking parse job) failed; another run may succeed
    Unusable,  // the blob does not parse; no run ever will
  };
  // Where a run's "hist_sync" receipt goes: before the blob is taken (a stored row, as the
  // phone expects), or once its yield is applied (a notification without a row; a blob that
  // does not parse gets it too, and a failed write of the yield fails the run).
  enum class ReceiptAt : std::uint8_t { BeforeBlob, AfterApply };
  // The whole task from memory, without a stored row, its receipt first; the caller ends
  // `tracker` after it returns. A failure is logged as the blob's loss.
  boost::asio::awaitable<void> process_history_sync_task_tracked(std::string message_id,
                                                                 oriel_core::messages::DetachedHistorySync history,
                                                                 HistorySyncTaskTracker& tracker);
  // One run: the receipt unless the row says it went out (the row is marked right after
  // it did), then the blob taken, parsed and applied. `row`: the notification's row state,
  // updated (and stored) as the receipt goes and as the run counts; null for a notification
  // that has no row. `tracker` and `row` must stay alive until the awaitable completes.
  boost::asio::awaitable<RunOutcome> run_history_sync(std::string message_id,
                                                      oriel_core::messages::DetachedHistorySync history,
                                                      HistorySyncTaskTracker& tracker, StoredRunState* row,
                                                      ReceiptAt receipt);
  // Each false when a store write failed (logged).
  boost::asio::awaitable<bool> store_tc_token_candidate(oriel_core::history_sync::TcTokenCandidate candidate);
  boost::asio::awaitable<bool> store_history_sync_msg_secret_entries(std::vector<store::MsgSecretEntry> entries);

  const std::shared_ptr<HistorySyncActivity>& activity() const { return activity_; }

 private:
  bool going_away() const;
  enum class Claim : std::uint8_t {
    Claimed,       // claimed now
    Held,          // queued or running with its row, or applied already
    HeldUnstored,  // claimed, and has no row (yet)
  };
  // Claims `id` in this process; `stored`: it has a row.
  Claim claim(const std::string& id, bool stored);
  // The claim of `id` has its row now.
  void mark_stored(const std::string& id);
  // Ends the claim; `applied` remembers the id among the last ones applied.
  void release(const std::string& id, bool applied);
  // Whether the notification was applied already: in this process, or by the stored record.
  boost::asio::awaitable<bool> applied_before(std::string id, std::vector<std::uint8_t> file_sha256);
  // After the blob's yield was applied: the row (if any) replaced by the applied record.
  boost::asio::awaitable<void> record_applied(std::string id, std::vector<std::uint8_t> file_sha256);
  // Moves `task` to the worker's queue; `task` must stay alive until the awaitable completes.
  boost::asio::awaitable<bool> queue(HistorySyncTask& task);
  // The task of a stored row: bounds checked, a blob applied meanwhile only confirmed, run,
  // the row settled. True when the blob was applied (by this run or before).
  boost::asio::awaitable<bool> run_stored(std::string id, std::optional<oriel_core::messages::DetachedHistorySync> history,
                                          StoredRunState row, HistorySyncTaskTracker& tracker);
  // One more run of the row's count, stored; nothing when `row` is null. `row` must stay
  // alive until the awaitable completes.
  boost::asio::awaitable<void> count_run(std::string id, StoredRunState* row);
  boost::asio::awaitable<RunOutcome> run_unstored(std::string id, oriel_core::messages::DetachedHistorySync history,
                                                  HistorySyncTaskTracker& tracker, ReceiptAt receipt);
  // A notification whose row could not be written, run at once with its receipt after the
  // apply; true when it is kept (applied, or lost for good with its receipt).
  boost::asio::awaitable<bool> run_without_row(std::string id, oriel_core::messages::DetachedHistorySync history);
  enum class Stored : std::uint8_t { New, Existing, No };
  // `stopping`: the client shuts down, so a notification not stored is not run either (its
  // warn line says so). `id` and `history` must stay alive until the awaitable completes.
  boost::asio::awaitable<Stored> store_notification(const std::string& id,
                                                    const oriel_core::messages::DetachedHistorySync& history,
                                                    std::int64_t now, bool stopping);
  boost::asio::awaitable<void> resume_stored(std::shared_ptr<const void> alive);

  client::ClientContext& ctx_;
  cache_config::MsgSecretRetention lifetimes_;
  cache_config::MsgSecretPolicy policy_;
  bool seed_from_history_;
  Needs needs_;
  std::shared_ptr<HistorySyncActivity> activity_ = HistorySyncActivity::create();
  std::mutex ids_mutex_;  // guards the two below, held for a lookup only
  // Queued or running here, with whether it has a row: at most the stored rows, the queue
  // and the runs inside accept.
  std::map<std::string, bool> claimed_;
  std::deque<std::string> applied_;  // the last kRememberedApplied applied here
};

}  // namespace oriel::history_sync
