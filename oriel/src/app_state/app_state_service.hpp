#pragma once

// The app-state subsystem of the client: the per-client processor that turns a
// collection's patch list into decoded mutations and stored collection state, and the
// batched sync runs that keep the account's collections current: one request per iteration
// for every collection still paging, blobs fetched four at a time, lists processed,
// dispatched and stored, at most one sync per collection at a time, each run tied to its
// connection and deadline. Log target "Client/AppState".
//
// Owns:      the AppStateProcessor (made on first use, over the session store and the
//            runtime) and with it the expanded-key cache; the mutation dispatcher (the
//            actions); SyncInFlight; the bootstrap gate word; the app-state key requests;
//            the sync worker's queue and its two history permits; which collections synced
//            in this process.
// Needs:     ClientContext (the session store's backend, the runtime, IQs, the connection's
//            state and generation, the event bus, the device record), the media port
//            (external blobs), the own-device key port (a key share wakes a key wait), the
//            presence port (the first synced push name announces it), the history port (the
//            history tasks the worker runs), and for key requests the device lookup, the
//            sessions and the peer sends.
// Provides:  SyncPort (the login's and the dirty bits' sync runs, the bootstrap gate);
//            SyncTaskPort (tasks queued for the sync worker); ConnectionScopedPort (the
//            registry cleared and the key cache forgotten at every connection's end).
//            The processor is the service's own (private: its syncs use it; tests reach
//            it through AppStateServicePeer).
// Tasks:     the sync worker (started by the first queued task, holding the client weakly,
//            ending when the queue closes or the client is gone); each history task runs
//            detached beside it with a permit, two at once; a run lives in its caller's
//            task, its blob downloads and key sends in join sets it owns; a batched retry
//            and a task retry are detached and hold the keep_alive, ending by themselves once
//            the client is finished; the stored bootstrap duty is cleared detached; the
//            record's refused collections are updated inside the run that refused or
//            synced them.
// Threads:   every call may come from any task; the processor is made once under a lock,
//            the worker started once under another; the gate word is atomic; SyncInFlight's
//            lock is held for one map operation only.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state/actions/mutation_dispatcher.hpp"
#include "app_state/key_requests.hpp"
#include "app_state/sync_in_flight.hpp"
#include "app_state/sync_port.hpp"
#include "app_state/sync_task.hpp"
#include "oriel/service/connection_scoped_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/patch_decode.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/semaphore.hpp"

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::send {
class PeerSendPort;
}  // namespace oriel::send

namespace oriel::prekeys {
class SessionPort;
}  // namespace oriel::prekeys

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::media {
class MediaPort;
}  // namespace oriel::media

namespace oriel::own_device {
class AppStateKeyPort;
}  // namespace oriel::own_device

namespace oriel::history_sync {
class HistorySyncPort;
}  // namespace oriel::history_sync

namespace oriel_appstate {
class AppStateProcessor;
}  // namespace oriel_appstate

namespace oriel::testing {
class AppStateServicePeer;
}  // namespace oriel::testing

namespace oriel::app_state {

// How a collection sync that did not fail ended: synced, or stopped early with the
// collection still to sync.
enum class SyncOutcome : std::uint8_t { Completed, Deferred };
std::string_view debug_text(SyncOutcome outcome);

// Direct path of an external blob to its downloaded bytes, for one batch.
using DownloadedBlobs = std::unordered_map<std::string, std::vector<std::uint8_t>>;

class AppStateService final : public SyncPort, public SyncTaskPort, public client::ConnectionScopedPort {
 public:
  struct Needs {
    client::PortRef<media::MediaPort> media;
    client::PortRef<own_device::AppStateKeyPort> keys;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<send::PeerSendPort> peer_sends;
    // The presence the first synced push name announces.
    client::PortRef<presence::PresencePort> presence;
    // The history tasks the worker runs.
    client::PortRef<history_sync::HistorySyncPort> history;
  };

  using Provides = client::Provides<SyncPort, SyncTaskPort>;

  AppStateService(client::ClientContext& ctx, Needs needs);
  AppStateService(const AppStateService&) = delete;
  AppStateService& operator=(const AppStateService&) = delete;
  ~AppStateService() override;

  // ---- SyncPort ----
  // Reserves the collections (repeats removed), runs the iterations, checks the scope once
  // more; an error ends the run and drops the partial outcome.
  boost::asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                           SyncScope scope) override;
  bool awaits_key() const override { return true; }
  void settle_bootstrap(SyncScope scope, bool incomplete) override;
  bool bootstrap_armed() const override { return (bootstrap_gate_word() & 1u) != 0; }
  // Arms the gate for the connection after the current one.
  void arm_bootstrap() override;
  void key_share_stored(std::span<const std::vector<std::uint8_t>> key_ids) override { key_requests_.forget(key_ids); }
  void dispatch_sync_failed(const BatchedSyncOutcome& outcome, bool after_connected) override;
  void report_background_sync_stranded(std::string_view label, SyncScope scope,
                                       const std::vector<std::string>& collections, bool incomplete,
                                       const Outcome& result) override;
  boost::asio::awaitable<void> resync(std::vector<std::string> collections, std::uint64_t generation) override;

  // ---- The sync worker ----
  // Queues a task for the worker (32 at most; a full queue makes the caller wait), starting
  // the worker on the first call. False once the worker is gone.
  boost::asio::awaitable<bool> enqueue_sync_task(MajorSyncTask task) override;
  // The two history tasks that may run at once (the worker's loop takes their permits).
  const std::shared_ptr<oriel_core::sync::Semaphore>& history_permits() const { return history_permits_; }
  // Runs one task to its end: the collection reserved, synced, retried later when that
  // failed, was deferred or could not reserve it.
  boost::asio::awaitable<void> process_sync_task(MajorSyncTask task);

  // ---- ConnectionScopedPort ----
  // Clears the registry and the processor's key cache; makes no processor when none exists.
  boost::asio::awaitable<void> drop_connection_scoped() override;

 private:
  // Tests reach the steps below through it.
  friend class oriel::testing::AppStateServicePeer;

  // The service's processor, made on the first call; lives as long as the service.
  oriel_appstate::AppStateProcessor& processor();
  SyncInFlight& in_flight() { return *in_flight_; }

  // One collection brought up to date, the caller holding it in the registry.
  boost::asio::awaitable<std::expected<SyncOutcome, oriel_core::Error>> process_app_state_sync_task(
      oriel_appstate::PatchName name, bool full_sync);
  // Reruns a collection's sync detached with the batched retry's backoff.
  void schedule_app_state_task_retry(oriel_appstate::PatchName name, bool full_sync);

  // ---- The steps ----
  // The iterations over collections the caller has reserved; what was written into
  // `outcome` before an error stays there.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_collections_batched_inner(
      std::vector<oriel_appstate::PatchName> batch, SyncScope scope, BatchedSyncOutcome& outcome);
  // The collection's guard; else whether the wait for its holder gave up (true) or an
  // equivalent sync holds it and no wait was asked for (false).
  boost::asio::awaitable<std::expected<SyncInFlight::Guard, bool>> reserve_for_sync(oriel_appstate::PatchName name,
                                                                                  SyncScope scope, bool wait);
  // One download per direct path of the lists' snapshot references and external mutations,
  // four at a time; a failed download is logged and left out.
  boost::asio::awaitable<DownloadedBlobs> pre_download_external_blobs(std::span<const oriel_appstate::PatchList> lists);
  // Hands one mutation to the actions; they log and absorb a refusal, so every mutation
  // counts as dispatched (true).
  boost::asio::awaitable<bool> dispatch_mutation(const oriel_appstate::Mutation& mutation, bool full_sync);
  // Dispatches the collection's records left pending by an earlier run, in order, and
  // acknowledges them when every one was dispatched; whether none is left pending.
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> dispatch_pending(oriel_appstate::PatchName name);
  AppStateKeyRequests& key_requests() { return key_requests_; }
  // Reruns the batched sync of `names` detached, backing off 1 s to 128 s, at most 8
  // attempts in 32 cycles; settles the bootstrap gate at the end when asked to and the
  // connection stayed the same. An empty list starts nothing.
  void schedule_app_state_retry(std::vector<std::string> names, SyncScope scope, bool settles_bootstrap,
                                bool incomplete);
  // True once the connection is usable, false when the client will not get one.
  boost::asio::awaitable<bool> await_connection();
  // A usable connection: not terminal, the socket ready, logged in on this connection,
  // running, no disconnect expected.
  bool has_usable_connection() const;
  // Whether Connected has been published on this connection.
  bool connected_published() const;
  // The bootstrap gate word: bits 63..1 a connection generation, bit 0 armed.
  std::uint64_t bootstrap_gate_word() const { return gate_.load(std::memory_order_acquire); }

  struct Applied;
  // Clears the stored duty after a completed initial run and saves the record, detached.
  void forget_owed_bootstrap();
  // Notes the collections a run synced (in this process) and keeps the record's refused
  // ones in step: the refused added, the synced taken out, the record saved when it changed.
  boost::asio::awaitable<void> note_synced_and_refused(std::vector<std::string> synced,
                                                       std::vector<std::string> refused);
  // Whether every collection synced in this process or stands refused in the record.
  bool every_collection_synced_or_refused() const;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> apply_result(Applied applied,
                                                                             BatchedSyncOutcome& outcome,
                                                                             std::vector<oriel_appstate::PatchName>& next,
                                                                             bool& clean);
  boost::asio::awaitable<void> retry_task(std::shared_ptr<const void> alive, oriel_appstate::PatchName name,
                                          bool full_sync);
  boost::asio::awaitable<void> retry_batched(std::shared_ptr<const void> alive, std::vector<std::string> names,
                                             SyncScope scope, bool settles_bootstrap, bool incomplete);
  // Sleeps `d`, ending early when the client shuts down for good.
  boost::asio::awaitable<void> backoff(oriel_core::Duration d);
  // Dispatches the mutations in order; while `clean` (nothing of the collection left
  // undispatched so far) and every one was dispatched, acknowledges the collection's
  // records up to its stored version. A mutation not dispatched clears `clean`.
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> dispatch_all(
      oriel_appstate::PatchName name, const std::vector<oriel_appstate::Mutation>& mutations, bool full_sync,
      bool& clean);
  // Acknowledges the collection's dispatched records up to `up_to_version`, once the device
  // record the actions changed is stored.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> acknowledge_dispatched(oriel_appstate::PatchName name,
                                                                                       std::uint64_t up_to_version);

  client::ClientContext& ctx_;
  Needs needs_;
  // What each verified mutation means (salt, push name, chat and label actions).
  actions::MutationDispatcher dispatcher_;
  std::mutex processor_mutex_;  // guards the making of processor_ only
  std::unique_ptr<oriel_appstate::AppStateProcessor> processor_;
  std::shared_ptr<SyncInFlight> in_flight_ = SyncInFlight::create();
  std::atomic<std::uint64_t> gate_{0};
  // The collections synced in this process since the last arming, one bit per PatchName.
  std::atomic<std::uint8_t> synced_{0};
  AppStateKeyRequests key_requests_;
  std::mutex worker_mutex_;  // guards the worker's start only
  std::optional<oriel_core::sync::mpsc::Sender<MajorSyncTask>> tasks_;
  std::shared_ptr<oriel_core::sync::Semaphore> history_permits_ = std::make_shared<oriel_core::sync::Semaphore>(2);
};

// The blob lookup over one batch's downloads: a reference without direct path or one not
// downloaded fails with its text.
std::expected<std::vector<std::uint8_t>, oriel_core::Error> fetch_downloaded_blob(
    const DownloadedBlobs& blobs, const oriel_proto::ExternalBlobReference& reference);

}  // namespace oriel::app_state
