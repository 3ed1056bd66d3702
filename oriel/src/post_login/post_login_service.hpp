#pragma once

// The post-login sequence of a login the server accepted: the account's LID and login
// counter, the unified session, the primary phone's session check, the login's pre-key
// task, the active IQ, the wait for the end of offline delivery, the background queries
// (A/B properties, blocklist, privacy settings, digest, own devices, the expired
// trusted-contact tokens pruned), the initial app-state sync under its watchdog, presence
// and the Connected event, then the other app-state collections. Every step belongs to one
// connection generation: it checks it first and the sequence ends quietly once it moved.
//
// Owns:      the login host and the offline-delivery wait (the connection's flags and steps,
//            each holding the client weakly); it fills the A/B properties cache, which the
//            assembly makes and shares.
// Needs:     ClientContext (IQs, a node send, the device record, the generation, the
//            runtime, keep_alive; the connection's flags, the Connected event, the reconnect,
//            the end of offline delivery), the A/B properties cache, the ports of the
//            subsystems it drives (sessions, pre-keys, devices, app state, presence,
//            blocklist, the stored history notifications run again once the offline backlog
//            is in), the unified-session record and the own-device work's app-state key port.
// Provides:  PostLoginPort (start), UnifiedSessionPort (linking's announcement), the props
//            and privacy fetches; it fills the A/B properties the assembly hands to the send,
//            the LID mapping and the trusted-contact tokens.
// Tasks:     per login, the detached sequence and its background queries (each holds the
//            client through keep_alive), the critical sync's watchdog (holds it weakly) and
//            the non-critical sync; none outlives the client's runtime.
// Threads:   every call may come from any task; the cache and the gate guard themselves.
//            Log targets "oriel::client::login", "Client/OfflineSync", "Client/AppState",
//            "Client/UnifiedSession", "oriel::client::iq_ops".

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/post_login/post_login_port.hpp"
#include "oriel/service/ports.hpp"
#include "post_login/props.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "post_login/login_host.hpp"
#include "post_login/unified_session_port.hpp"

namespace oriel::blocklist {
class BlocklistPort;
}  // namespace oriel::blocklist

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::prekeys {
class SessionPort;
class PreKeyPort;
}  // namespace oriel::prekeys

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel::stanza {
class UnifiedSessionManager;
}  // namespace oriel::stanza

namespace oriel::own_device {
class AppStateKeyPort;
}  // namespace oriel::own_device

namespace oriel::history_sync {
class StoredHistoryPort;
}  // namespace oriel::history_sync

namespace oriel::post_login {

class PostLoginService final : public client::PostLoginPort, public UnifiedSessionPort {
 public:
  using Provides = client::Provides<client::PostLoginPort, UnifiedSessionPort>;

  struct Needs {
    std::shared_ptr<oriel_core::store::AbPropsCache> ab_props;
    std::shared_ptr<stanza::UnifiedSessionManager> unified_session;
    client::PortRef<own_device::AppStateKeyPort> app_state_key;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<prekeys::PreKeyPort> prekeys;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<app_state::SyncPort> app_state;
    client::PortRef<presence::PresencePort> presence;
    client::PortRef<blocklist::BlocklistPort> blocklist;
    // The stored history blobs, run again once the offline backlog is in.
    client::PortRef<history_sync::StoredHistoryPort> stored_history;
  };

  PostLoginService(client::ClientContext& ctx, Needs needs);
  PostLoginService(const PostLoginService&) = delete;
  PostLoginService& operator=(const PostLoginService&) = delete;

  // Starts the post-login sequence of the login of generation `gen` as a detached task;
  // `lid` is the account's LID from the success stanza.
  void start(std::optional<oriel_binary::Jid> lid, std::uint64_t gen);
  void start_post_login(std::optional<oriel_binary::Jid> lid, std::uint64_t generation) override {
    start(std::move(lid), generation);
  }

  // Sends the unified-session ib stanza unless the same id was sent last; failures are
  // logged (and forget the id, so the next call sends it again).
  boost::asio::awaitable<void> send_unified_session() override;
  // The A/B properties: full on a fresh cache, else the delta since the stored hash; the
  // answer is applied to ab_props(), the LID-migration flag and the hash are recorded.
  boost::asio::awaitable<std::expected<void, request::IqError>> fetch_props();
  boost::asio::awaitable<std::expected<client::PrivacySettingsResponse, request::IqError>> fetch_privacy_settings();

  // The server's A/B properties; one per client, filled by fetch_props.
  const std::shared_ptr<oriel_core::store::AbPropsCache>& ab_props() const { return needs_.ab_props; }

 private:
  // One login's state; owned by its task, which it keeps the client alive for.
  struct Login {
    std::shared_ptr<const void> alive;
    std::optional<oriel_binary::Jid> lid;
    std::uint64_t gen = 0;
  };
  boost::asio::awaitable<void> run(Login s);
  // False (and logged) once the connection generation has moved.
  bool gate(const Login& s) const;
  // Publishes Connected unless the login's connection has retired.
  void publish_connected(const Login& s) const;
  // Announces the account available when its record holds a push name; a failure is logged.
  boost::asio::awaitable<void> announce_available();
  boost::asio::awaitable<void> primary_phone_session_check();
  boost::asio::awaitable<void> background_init(std::shared_ptr<const void> alive, std::uint64_t gen);
  boost::asio::awaitable<void> prune_tc_tokens();
  boost::asio::awaitable<void> initial_app_state_sync(const Login& s, bool armed, bool needs_push_name);
  boost::asio::awaitable<void> non_critical_sync(std::shared_ptr<const void> alive, std::uint64_t gen,
                                                 std::vector<std::string> retry_list, bool retry);
  // Asks once more for the collections the service refused before, on connection `gen`,
  // in the background; settles nothing.
  boost::asio::awaitable<void> refused_sync(std::shared_ptr<const void> alive, std::uint64_t gen,
                                            std::vector<std::string> collections);
  boost::asio::awaitable<void> wait_for_offline_delivery_end(std::uint64_t gen);
  // Waits for `listener` at most `d`, or until the connection ends; true when woken.
  boost::asio::awaitable<bool> wait_notified(oriel_core::sync::Notify::Listener& listener, oriel_core::Duration d);
  // Whether the client is stopping (failures are not worth a warning then).
  bool quiet() const;

  client::ClientContext& ctx_;
  Needs needs_;  // set at construction, read only afterwards; the ports are filled at assembly
  // The connection's flags and steps and its end of offline delivery, each holding the
  // client weakly; made with the service.
  std::shared_ptr<LoginHost> host_;
  std::shared_ptr<OfflineDeliveryWait> offline_;
};

}  // namespace oriel::post_login
