#pragma once

// The device notifications: "devices" (a user's device list changed), the "devices" child
// of "account_sync" (the account's own list) and "encrypt" (a contact's new identity, our
// pre-key stock running low, a key-digest check).
//
// Owns:      nothing beyond the calls: the records it patches are the device registry's.
// Needs:     ClientContext (the device record, the own JIDs, the runtime, keep_alive), the
//            Signal store (sessions and identities of changed devices), the LID mapping
//            (the pairs a notification carries, the registry's collaborators), the device
//            port (the sync host the record patches work on, an unknown device's sync),
//            the pre-key port (uploads, the digest check), the offline-delivery port (its
//            gate), the session port (sessions re-established) and the token port (our
//            token re-issued).
// Provides:  DeviceNotificationPort (the notification service's device branches).
// Tasks:     work that must not hold the stanza up (uploads, the digest check, token
//            re-issue, session re-establishment, device syncs) runs in detached tasks that
//            hold the context's keep_alive.
// Threads:   each handler is awaited by the notification service in the stanza's task,
//            keeps the client alive while it runs, logs every failure and returns
//            normally; the stanza's ack is the client core's (its intake). Record patches
//            run under the registry lock. Log targets: "oriel::handlers::notification::device",
//            "oriel::client::device_registry" for the record patches, "Client/AccountSync"
//            for the account-sync list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/notification/device_notification_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "stanza/devices.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache
namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::prekeys {
class PreKeyPort;
class OfflineDeliveryPort;
class SessionPort;
}  // namespace oriel::prekeys

namespace oriel::tctoken {
class TcTokenPort;
}  // namespace oriel::tctoken

namespace oriel::handlers::notification::device {

using client::SharedNode;

class DeviceNotifications final : public DeviceNotificationPort {
 public:
  using Provides = client::Provides<DeviceNotificationPort>;

  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<prekeys::PreKeyPort> prekeys;
    client::PortRef<prekeys::OfflineDeliveryPort> offline;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<tctoken::TcTokenPort> tc_tokens;
  };

  DeviceNotifications(client::ClientContext& ctx, Needs needs);
  DeviceNotifications(const DeviceNotifications&) = delete;
  DeviceNotifications& operator=(const DeviceNotifications&) = delete;

  // ---- DeviceNotificationPort ----
  boost::asio::awaitable<void> on_devices_notification(SharedNode node) override;
  boost::asio::awaitable<void> on_encrypt_notification(SharedNode node) override;
  boost::asio::awaitable<void> on_account_sync_devices(SharedNode node) override;

  // ---- devices ----
  boost::asio::awaitable<void> handle_devices_notification(SharedNode node);
  // Under the registry lock: the stored record of `user` takes the added device (checked
  // against the stanza's signed key-index list); no record, no change.
  boost::asio::awaitable<void> patch_device_add(std::string user, stanza::devices::DeviceElement element,
                                                std::optional<stanza::devices::KeyIndexInfo> key_index);
  // Under the registry lock: the device leaves the record, its sessions and sender-key rows
  // go; a failed sender-key cleanup leaves the record as it was.
  boost::asio::awaitable<void> patch_device_remove(std::string user, std::uint32_t device_id);
  // An update naming a contact hash the LID mapping knows schedules that LID user's sync.
  boost::asio::awaitable<void> sync_hashed_contact(std::string contact_hash);

  // ---- account_sync ----
  boost::asio::awaitable<void> handle_account_sync_devices(SharedNode notification,
                                                           const oriel_binary::NodeRef* devices);

  // ---- encrypt ----
  boost::asio::awaitable<void> handle_encrypt_notification(SharedNode node);
  boost::asio::awaitable<void> handle_identity_change(SharedNode node);
  // Marks the server as short of pre-keys and starts the upload task.
  boost::asio::awaitable<void> handle_prekey_low();
  // The upload task itself (awaitable for tests): the offline wait, then the forced upload
  // with retries under the pre-key upload lock, skipped when another task already uploaded.
  boost::asio::awaitable<void> run_prekey_low_upload();
  // Starts the digest check in a detached task.
  void handle_digest_key();

 private:
  struct LockedRecord;
  boost::asio::awaitable<LockedRecord> lock_and_load(std::string user);
  static boost::asio::awaitable<void> reissue_task(std::shared_ptr<const void> alive,
                                                   std::shared_ptr<tctoken::TcTokenPort> tokens, oriel_binary::Jid sender);
  static boost::asio::awaitable<void> reestablish_task(std::shared_ptr<const void> alive,
                                                       std::shared_ptr<prekeys::SessionPort> sessions,
                                                       oriel_binary::Jid sender);
  static boost::asio::awaitable<void> digest_task(std::shared_ptr<const void> alive,
                                                  std::shared_ptr<prekeys::PreKeyPort> prekeys);
  static boost::asio::awaitable<void> upload_task(std::shared_ptr<const void> alive, DeviceNotifications& self);

  client::ClientContext& ctx_;
  Needs needs_;  // the ports are filled at assembly
};

}  // namespace oriel::handlers::notification::device
