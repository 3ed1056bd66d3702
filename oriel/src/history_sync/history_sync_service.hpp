#pragma once

// The phone's history: each history-sync notification from the account's own device is
// confirmed with a "hist_sync" receipt, its blob taken inline or downloaded, parsed in one
// streaming pass, and what it yields applied: the own push name, the NCT salt (backfill
// only), trusted-contact tokens, message-secret rows and phone-number/LID pairs; then one
// LazyHistorySync event carries the blob. Failures are logged; nothing reaches the caller.
//
// Owns:      the activity record (reset at every connection end).
// Needs:     ClientContext (device record, own JIDs, node send, store, event bus, runtime,
//            flags, keep_alive), the client's message-secret settings, the LID-PN cache and
//            the LID mapping (pairs), the media port (downloads), the push-name port, the
//            sync worker's queue (the app-state service's SyncTaskPort), which runs at most
//            two history tasks at once.
// Provides:  HistorySyncPort (the own-device work's hand-over, the worker's run).
// Tasks:     none of its own: each task runs on the sync worker's detached task holding the
//            client and a permit; a blocking-pool job for a large payload, owning its inputs.
// Threads:   accept may come from any task; the record guards itself. Log targets "oriel::history_sync", "Client/TcToken",
//            "Client/MsgSecret", "oriel::client::messaging".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "history_sync/activity.hpp"
#include "history_sync/history_sync_port.hpp"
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

class HistorySyncService final : public HistorySyncPort, public client::ConnectionScopedPort {
 public:
  using Provides = client::Provides<HistorySyncPort>;

  static constexpr std::size_t kInlineParseLimit = 262'144;

  struct Needs {
    std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn;
    lid_pn_cache::LidMappingPort& lids;
    client::PortRef<media::MediaPort> media;
    client::PortRef<notification::PushNamePort> push_name;
    client::PortRef<app_state::SyncTaskPort> tasks;
  };

  HistorySyncService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ~HistorySyncService() override;
  HistorySyncService(const HistorySyncService&) = delete;
  HistorySyncService& operator=(const HistorySyncService&) = delete;

  boost::asio::awaitable<bool> accept(std::string message_id, oriel_core::messages::DetachedHistorySync history) override;
  boost::asio::awaitable<void> run_task(HistorySyncTask task) override;
  boost::asio::awaitable<void> drop_connection_scoped() override;

  // The whole task; the caller ends `tracker` after it returns.
  boost::asio::awaitable<void> process_history_sync_task_tracked(std::string message_id,
                                                                 oriel_core::messages::DetachedHistorySync history,
                                                                 HistorySyncTaskTracker& tracker);
  boost::asio::awaitable<void> store_tc_token_candidate(oriel_core::history_sync::TcTokenCandidate candidate);
  boost::asio::awaitable<void> store_history_sync_msg_secret_entries(std::vector<store::MsgSecretEntry> entries);

  const std::shared_ptr<HistorySyncActivity>& activity() const { return activity_; }

 private:
  bool going_away() const;

  client::ClientContext& ctx_;
  cache_config::MsgSecretRetention lifetimes_;
  cache_config::MsgSecretPolicy policy_;
  bool seed_from_history_;
  Needs needs_;
  std::shared_ptr<HistorySyncActivity> activity_ = HistorySyncActivity::create();
};

}  // namespace oriel::history_sync
