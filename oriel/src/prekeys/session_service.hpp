#pragma once

// Sessions with peer devices: makes sure a Signal session exists for every device a send or
// a retry needs (pre-key bundles fetched in batches and installed under the per-address
// session locks), keeps the account's one-time and signed pre-keys stocked on the server,
// holds the offline delivery gate sends wait at, and remembers recently sent payloads for
// the retry receipts that ask for them.
//
// Owns:      the pre-key upload state (upload and rotation locks, the IQ channel), the
//            session steps, the offline delivery gate, the recent messages; made on first
//            use, so that settings applied after assembly (the wanted pre-key count) hold.
// Needs:     ClientContext (runtime, store, IQs, keep_alive; the connection's flags, message
//            semaphore and offline resume), the Signal store (cache, session locks,
//            batch-safe flush), the LID mapping (encryption addresses), the device port (lists
//            forgotten after an identity change, the queued lists refreshed once live), the
//            drain and offline receipt ports (the end of the offline drain), the
//            offline-delivery port (the gate's live switch goes through it, so a test may
//            replace it) and the identity-change port.
// Provides:  SessionPort, PreKeyPort and OfflineDeliveryPort to send, retries, the device
//            notifications, the intake and the login.
// Tasks:     the post-login pre-key maintenance (login upload, then the rotation check), which
//            stops between steps once its connection generation is over; the refresh of the
//            device lists queued during offline delivery, two seconds after it ends.
// Threads:   every call may come from any task. The steps hold the client weakly: a call
//            made after the client is gone fails as not connected or does nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/events/event_bus.hpp"
#include "prekeys/prekey_maintenance.hpp"
#include "prekeys/session_establishment.hpp"
#include "oriel/signal_store/maintenance_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel/service/ports.hpp"
#include "prekeys/bundle_fetch.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/offline_sync_gate.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::client {
class InboundDrainPort;
}  // namespace oriel::client

namespace oriel::receipt {
class OfflineReceiptPort;
}  // namespace oriel::receipt

namespace oriel::tctoken {
class IdentityChangePort;
}  // namespace oriel::tctoken

namespace oriel::prekeys {

class RecentMessages;

class SessionService final : public SessionPort, public PreKeyPort, public OfflineDeliveryPort {
 public:
  using Provides = client::Provides<SessionPort, PreKeyPort, OfflineDeliveryPort>;

  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<client::InboundDrainPort> drain;
    client::PortRef<receipt::OfflineReceiptPort> offline_receipts;
    client::PortRef<OfflineDeliveryPort> offline;
    client::PortRef<tctoken::IdentityChangePort> identity;
  };

  SessionService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // ---- SessionPort ----
  boost::asio::awaitable<SessionPort::Result> ensure_sessions(std::vector<oriel_binary::Jid> devices) override;
  boost::asio::awaitable<SessionPort::Result> ensure_sessions_resolved(std::vector<oriel_binary::Jid> devices) override;
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> has_session(oriel_binary::Jid device) override;
  // ---- PreKeyPort ----
  boost::asio::awaitable<void> maintain_at_login() override;
  boost::asio::awaitable<PreKeyPort::Result> upload(bool force, std::optional<std::uint32_t> count) override;
  // The upload lock; the guard keeps the client alive.
  std::shared_ptr<oriel_core::sync::Mutex> upload_lock() override;
  // The digest check under the upload lock (a 404 re-uploads with retry).
  boost::asio::awaitable<PreKeyPort::Result> validate_digest_key() override;
  // ---- OfflineDeliveryPort ----
  boost::asio::awaitable<void> wait_for_end() override;
  // The flag first: the tail commit that completing the sync starts reads it, and would
  // otherwise leave the batcher in its drain mode for the whole connection.
  boost::asio::awaitable<void> complete(std::int32_t count) override;
  // The offline resume's pacing (the connection's).
  void on_stanza_arrived(std::uint64_t remaining) override;
  // Two seconds after offline delivery ended, refreshes the device lists queued meanwhile,
  // unless the connection ends first. Detached.
  void on_live() override;

  // -- Bundles and sessions --
  // One fetch IQ for `devices`, with the stored account identities of companions' primary
  // devices (16 loads at once) for their ADV check. Every failure is the IqError.
  boost::asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
      std::vector<oriel_binary::Jid> devices, std::optional<PreKeyFetchReason> reason) override;
  boost::asio::awaitable<AccountIdentities> collect_account_identities(std::vector<oriel_binary::Jid> devices);
  // A session with every device the server gives a bundle for. Fails only when a batch's
  // pre-key fetch or the flush after it fails; other per-device trouble is logged.
  // ensure_e2e_sessions waits at the offline gate and maps phone numbers to LIDs first
  // (an empty list returns at once); the _resolved form takes session addresses as given.
  boost::asio::awaitable<SessionResult> ensure_e2e_sessions(std::vector<oriel_binary::Jid> devices);
  boost::asio::awaitable<SessionResult> ensure_e2e_sessions_resolved(std::vector<oriel_binary::Jid> devices);
  // Whether the store (not the cache) holds a session for `device`.
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> check_session_exists(oriel_binary::Jid device);
  boost::asio::awaitable<SessionResult> establish_primary_phone_session_immediate();
  // Each distinct user's device list forgotten once (through the device port).
  boost::asio::awaitable<void> invalidate_device_caches_for(std::vector<oriel_binary::Jid> devices);

  // -- The offline delivery gate (60 s, then 60 s more for the drain tail it started) --
  boost::asio::awaitable<void> wait_for_offline_delivery_end();
  boost::asio::awaitable<void> wait_for_offline_delivery_end_with_timeout(oriel_core::Duration timeout);
  // What the end-of-offline marker's handler calls.
  void complete_offline_sync(std::int32_t count);
  void publish_offline_sync_live_state(std::int32_t count, std::optional<bool> tail_durable);

  // -- The account's pre-keys --
  // The upload lock: serialises every upload pass and the whole digest check.
  oriel_core::sync::Mutex& prekey_upload_lock();
  // The login upload (takes the upload lock itself).
  boost::asio::awaitable<UploadResult> upload_pre_keys_at_login();
  // Count check (unless `force`) and upload, retried after 1, 2, 3, 5 ... s (at most 610 s)
  // until it succeeds or the connection is lost. The caller holds prekey_upload_lock().
  boost::asio::awaitable<UploadResult> upload_pre_keys_with_retry_count(bool force, std::optional<std::size_t> count);
  // At most one signed pre-key rotation every 7 days.
  boost::asio::awaitable<std::expected<void, signal_store::SignalMaintenanceError>> maybe_rotate_signed_pre_key();
  boost::asio::awaitable<std::expected<void, signal_store::SignalMaintenanceError>> rotate_signed_pre_key_inner();
  // Spawns the detached post-login pre-key task of login `generation`; it stops between
  // steps once that connection generation is over.
  void spawn_post_login_prekey_maintenance(std::uint64_t generation);
  // The highest login generation whose pre-key task has ended (0 before any), and a listener
  // woken when the next one ends: listen first, then read, then wait.
  std::uint64_t prekey_task_ended_generation() const;
  oriel_core::sync::Notify::Listener listen_prekey_task_end();

  // -- Recently sent payloads for retry receipts (cache config: recent_messages) --
  boost::asio::awaitable<void> add_recent_message(
      oriel_binary::Jid to, std::string id, oriel_proto::Message message,
      std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded = std::nullopt) override;
  boost::asio::awaitable<std::optional<oriel_proto::Message>> peek_by_key(events::ChatMessageId key) override;
  boost::asio::awaitable<std::optional<oriel_proto::Message>> try_take_by_key(events::ChatMessageId key) override;

 private:
  struct State;
  const State& state();

  client::ClientContext& ctx_;
  const cache_config::CacheConfig& config_;  // the client's, outlives the service
  Needs needs_;
  std::mutex state_m_;
  std::shared_ptr<const State> state_;  // under state_m_; made once, then read only
  // Shared with the pre-key tasks, which may end after the service.
  struct TaskEnds {
    std::atomic<std::uint64_t> generation{0};
    oriel_core::sync::Notify ended;
  };
  std::shared_ptr<TaskEnds> task_ends_ = std::make_shared<TaskEnds>();
};

}  // namespace oriel::prekeys
