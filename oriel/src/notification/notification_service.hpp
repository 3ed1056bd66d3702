#pragma once

// Notifications: every "notification" stanza, routed by its type and handled before the
// router's ack: group changes (the cached metadata patched or dropped, the own sender key
// rotated), server sync (app-state syncs in a task), profile, business, contacts (LID/phone
// pairs learned), account sync (the push name, then the own device list), mex, newsletter
// and disappearing mode; the device, privacy-token and linking types go to their owners'
// ports; any other type raises the raw Notification event.
//
// Owns:      the "notification" handler and the push-name update.
// Needs:     ClientContext (device record, store, event bus, runtime, generation,
//            keep_alive), the linking port, the device-notification port, the
//            privacy-token port, the group-membership port, the LID port (pairs a contacts
//            change teaches), the app-state sync port and the presence port.
// Provides:  PushNamePort (account sync, history sync); the router's "notification" entry.
// Tasks:     the server-sync task (detached, holding the client, ended quietly when the
//            connection changed) and the presence announcement after a push-name change
//            (detached, holding the client).
// Threads:   the handler runs in the intake's task; every call may come from any task.
//            Log targets "oriel::handlers::notification", "Client/Contacts",
//            "Client/Business", "Client/AccountSync", "Client/Group", "Client/AppState".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "notification/notification_branches.hpp"
#include "notification/push_name_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::pair {
class LinkingPort;
}  // namespace oriel::pair

namespace oriel::lid_pn_cache {
class LidPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::handlers::notification::device {
class DeviceNotificationPort;
}  // namespace oriel::handlers::notification::device

namespace oriel::groups {
class GroupMembershipPort;
}  // namespace oriel::groups

namespace oriel::tctoken {
class PrivacyTokenPort;
}  // namespace oriel::tctoken

namespace oriel::notification {

using client::SharedNode;

class NotificationService final : public PushNamePort {
 public:
  using Provides = client::Provides<PushNamePort>;

  struct Needs {
    client::PortRef<pair::LinkingPort> linking;
    client::PortRef<handlers::notification::device::DeviceNotificationPort> devices;
    client::PortRef<tctoken::PrivacyTokenPort> privacy_tokens;
    client::PortRef<groups::GroupMembershipPort> groups;
    client::PortRef<lid_pn_cache::LidPort> lids;
    client::PortRef<app_state::SyncPort> app_state;
    client::PortRef<presence::PresencePort> presence;
  };

  NotificationService(client::ClientContext& ctx, Needs needs);
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Registers the "notification" handler.
  void register_handlers(client::StanzaRouter& router);

  // The branch of the notification's type, run to its end (its store writes done).
  // False when the notification's effect could not be stored: it stays unacknowledged.
  boost::asio::awaitable<bool> handle_notification(SharedNode node);
  // The branches that need no wait, run at once: true; false (nothing done) when
  // handle_notification must run.
  bool handle_at_once(const SharedNode& node);

  // ---- PushNamePort ----
  boost::asio::awaitable<void> update_push_name_and_notify(std::string new_name) override;

  // The server-sync task's body for connection `generation` (awaitable for tests).
  boost::asio::awaitable<void> run_server_sync(std::uint64_t generation, std::vector<ServerSyncCollection> collections);

 private:
  boost::asio::awaitable<void> handle_group_notification(SharedNode node);
  boost::asio::awaitable<void> handle_contacts_notification(const SharedNode& node);
  boost::asio::awaitable<void> handle_account_sync(SharedNode node);
  void handle_business_notification(const oriel_binary::NodeRef& node);
  void handle_server_sync_notification(const oriel_binary::NodeRef& node);
  // Contacts children that raise their event at once: true when handled.
  bool handle_contacts_at_once(const oriel_binary::NodeRef& node);

  client::ClientContext& ctx_;
  Needs needs_;  // the ports are filled at assembly
};

}  // namespace oriel::notification
