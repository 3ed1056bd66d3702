#pragma once

// The ports a client's subsystems reach each other through: one abstract class per
// provider, declared beside the provider. A null port is filled by Client::assemble with the
// client's own provider; tests pass a fake, or derive from the own provider's class and
// replace one call.

#include <memory>

namespace oriel::prekeys {
class SessionPort;
class PreKeyPort;
class OfflineDeliveryPort;
}  // namespace oriel::prekeys

namespace oriel::send {
class PeerSendPort;
}  // namespace oriel::send

namespace oriel::groups {
class GroupSendPort;
class GroupInfoPort;
}  // namespace oriel::groups

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::sender_key_device_cache {
class SenderKeyDevicePort;
}  // namespace oriel::sender_key_device_cache

namespace oriel::lid_pn_cache {
class LidPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::message {
class ReceiveStatePort;
class RecoveredMessagePort;
}  // namespace oriel::message

namespace oriel::receipt {
class OfflineReceiptPort;
class ReceiveAnswerPort;
}  // namespace oriel::receipt

namespace oriel::pair {
class LinkingPort;
}  // namespace oriel::pair

namespace oriel::msg_secret {
class SecretPort;
}  // namespace oriel::msg_secret

namespace oriel::app_state {
class SyncPort;
}  // namespace oriel::app_state

namespace oriel::presence {
class PresencePort;
}  // namespace oriel::presence

namespace oriel::blocklist {
class BlocklistPort;
}  // namespace oriel::blocklist

namespace oriel::own_device {
class OwnDevicePort;
}  // namespace oriel::own_device

namespace oriel::client {

class PostLoginPort;
class TcTokenPort;

struct ClientPorts {
  // Sessions with peer devices (send, retry, identity change).
  std::shared_ptr<prekeys::SessionPort> sessions;
  // Pre-key uploads and the digest check (login, encrypt notifications).
  std::shared_ptr<prekeys::PreKeyPort> prekeys;
  // The send pipeline's path to one peer (the phone's placeholder request).
  std::shared_ptr<send::PeerSendPort> peer_sends;
  // The group branch of the send pipeline.
  std::shared_ptr<groups::GroupSendPort> group_sends;
  // A group's metadata (retry handling).
  std::shared_ptr<groups::GroupInfoPort> group_info;
  // Device lists: lookup, invalidation, the own list's sync, the queued refreshes.
  std::shared_ptr<device_registry::DevicePort> devices;
  // The sender-key device cache's invalidations.
  std::shared_ptr<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices;
  // The LID mapping's server query and properties, and the own mapping after a link.
  std::shared_ptr<lid_pn_cache::LidPort> lids;
  // The receive pipeline's commit batch, drain mode, teardown and message secrets.
  std::shared_ptr<message::ReceiveStatePort> receive_state;
  // The receipts held back during offline delivery.
  std::shared_ptr<receipt::OfflineReceiptPort> offline_receipts;
  // The receive pipeline's acks, nacks, undecryptable events, retry and resend requests,
  // and the intake's nack of an unhandled stanza.
  std::shared_ptr<receipt::ReceiveAnswerPort> receive_answers;
  // Message secrets, secret-encrypted add-ons and sealed bot replies of received messages.
  std::shared_ptr<msg_secret::SecretPort> message_secrets;
  // The own-device steps of a received protocol message.
  std::shared_ptr<own_device::OwnDevicePort> own_device;
  // A message the phone sent again, into the receive pipeline.
  std::shared_ptr<message::RecoveredMessagePort> recovered_messages;
  // The offline delivery gate.
  std::shared_ptr<prekeys::OfflineDeliveryPort> offline;
  // The post-login sequence of a login.
  std::shared_ptr<PostLoginPort> post_login;
  // Pairing stanzas and linking notifications.
  std::shared_ptr<pair::LinkingPort> linking;
  // Our trusted-contact token issued again after a contact's identity changed.
  std::shared_ptr<TcTokenPort> tc_tokens;
  // App-state sync of a login and after a dirty bit.
  std::shared_ptr<app_state::SyncPort> app_state;
  // The login's initial presence and the renewal of subscriptions.
  std::shared_ptr<presence::PresencePort> presence;
  // The login's blocklist fetch.
  std::shared_ptr<blocklist::BlocklistPort> blocklist;
};

}  // namespace oriel::client
