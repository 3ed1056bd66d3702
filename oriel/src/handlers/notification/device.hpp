#pragma once

// The device notifications: "devices" (a user's device list changed), the "devices" child
// of "account_sync" (the account's own list) and "encrypt" (a contact's new identity, our
// pre-key stock running low, a key-digest check). Each handler is awaited by the
// notification service (through the device port) in the stanza's task, logs every
// failure and returns normally; the stanza's ack is the client core's (its intake). Work
// that must not hold the stanza up (uploads, the digest check, token re-issue, session
// re-establishment, device syncs) runs in detached tasks that hold the context's
// keep_alive.
//
// Log targets: "oriel::handlers::notification::device", "oriel::client::device_registry"
// for the record patches, "Client/AccountSync" for the account-sync list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
class DeviceService;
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

// The device handlers, owned by the device service and run on its context. Every call
// keeps the client alive while it runs; the detached tasks hold its keep_alive.
class DeviceNotifications {
 public:
  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<prekeys::PreKeyPort> prekeys;
    client::PortRef<prekeys::OfflineDeliveryPort> offline;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<tctoken::TcTokenPort> tc_tokens;
  };

  DeviceNotifications(client::ClientContext& ctx, device_registry::DeviceService& devices, Needs needs);
  DeviceNotifications(const DeviceNotifications&) = delete;
  DeviceNotifications& operator=(const DeviceNotifications&) = delete;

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
  device_registry::DeviceService& devices_;
  Needs needs_;  // the ports are filled at assembly
};

}  // namespace oriel::handlers::notification::device
