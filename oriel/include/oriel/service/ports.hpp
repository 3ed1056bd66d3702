#pragma once

// The ports a client's subsystems reach each other through: one abstract class per
// provider, declared beside the provider and implemented by the service that provides it.
// Client::assemble fills every empty slot with the service's own port; a port given in
// ClientParts replaces it (tests pass a fake), and one derived from Forwarding<Port> is
// handed the service's own port, so that it can replace some calls and forward the rest.

#include <concepts>
#include <cstddef>
#include <memory>

namespace oriel::prekeys {
class SessionPort;
class PreKeyPort;
class OfflineDeliveryPort;
}  // namespace oriel::prekeys

namespace oriel::send {
class PeerSendPort;
class KeyShareSendPort;
}  // namespace oriel::send

namespace oriel::groups {
class GroupSendPort;
class GroupInfoPort;
class PhashCheckPort;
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

namespace oriel::signal_store {
class SignalStatePort;
}  // namespace oriel::signal_store

namespace oriel::message {
class ReceiveStatePort;
class RecoveredMessagePort;
class MessageDispatchPort;
}  // namespace oriel::message

namespace oriel::receipt {
class OfflineReceiptPort;
class ReceiveAnswerPort;
class ReceiptPort;
}  // namespace oriel::receipt

namespace oriel::retry {
class RetryPort;
}  // namespace oriel::retry

namespace oriel::pair {
class LinkingPort;
}  // namespace oriel::pair

namespace oriel::msg_secret {
class SecretPort;
class OutboundSecretPort;
}  // namespace oriel::msg_secret

namespace oriel::tctoken {
class TcTokenPort;
class TcTokenSendPort;
class IdentityChangePort;
}  // namespace oriel::tctoken

namespace oriel::post_login {
class UnifiedSessionPort;
}  // namespace oriel::post_login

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
class SendContextResolver;

// The base of a port given in ClientParts that replaces some calls of a service's own port
// and forwards the others to it: the assembly hands it the own port before anything runs.
// The own port lives as long as the client.
template <class Port>
class Forwarding : public Port {
 public:
  void forward_to(Port& own) { own_ = &own; }

 protected:
  Port& own() const { return *own_; }

 private:
  Port* own_ = nullptr;
};

// One port of ClientPorts: empty, a replacement given in ClientParts, or (after assembly)
// the providing service's own port. Reads like the shared pointer it holds.
template <class Port>
class PortSlot {
 public:
  PortSlot() = default;
  PortSlot(std::nullptr_t) {}
  template <class P>
    requires std::derived_from<P, Port>
  PortSlot(std::shared_ptr<P> port) : port_(port) {
    if constexpr (std::derived_from<P, Forwarding<Port>>) forward_ = port.get();
  }

  Port* operator->() const { return port_.get(); }
  Port& operator*() const { return *port_; }
  Port* get() const { return port_.get(); }
  explicit operator bool() const { return port_ != nullptr; }
  operator const std::shared_ptr<Port>&() const { return port_; }
  const std::shared_ptr<Port>& shared() const { return port_; }

  // The assembly's step: an empty slot takes `own` (held without owning it: the service
  // lives as long as the client), a replacement that forwards is handed it.
  void resolve(Port& own) {
    if (!port_) {
      port_ = std::shared_ptr<Port>(std::shared_ptr<void>(), &own);
    } else if (forward_ != nullptr) {
      forward_->forward_to(own);
    }
  }

 private:
  std::shared_ptr<Port> port_;
  Forwarding<Port>* forward_ = nullptr;
};

// How a service holds one port of a peer: the slot of the client's ports, filled in the
// assembly's second phase, before anything runs.
template <class Port>
using PortRef = const PortSlot<Port>&;

struct ClientPorts {
  // Sessions with peer devices, pre-key fetches, recent payloads (send, retry, identity
  // change, groups).
  PortSlot<prekeys::SessionPort> sessions;
  // Pre-key uploads and the digest check (login, encrypt notifications, retries).
  PortSlot<prekeys::PreKeyPort> prekeys;
  // The offline delivery gate.
  PortSlot<prekeys::OfflineDeliveryPort> offline;
  // The send pipeline's path to one peer (the phone's placeholder request).
  PortSlot<send::PeerSendPort> peer_sends;
  // The own-device work's key share.
  PortSlot<send::KeyShareSendPort> key_share_sends;
  // The encryption's devices, pre-keys, LIDs, identity changes and session locks.
  PortSlot<SendContextResolver> send_context;
  // The group branch of the send pipeline.
  PortSlot<groups::GroupSendPort> group_sends;
  // A group's metadata (retry handling).
  PortSlot<groups::GroupInfoPort> group_info;
  // The participant-hash check of a server ack.
  PortSlot<groups::PhashCheckPort> phash_checks;
  // Device lists: lookup, invalidation, the own list's sync, the queued refreshes, the
  // device sets of a send.
  PortSlot<device_registry::DevicePort> devices;
  // The sender-key device cache: invalidations, holders recorded, tracking reset.
  PortSlot<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices;
  // The LID mapping's server query and properties, and the own mapping after a link.
  PortSlot<lid_pn_cache::LidPort> lids;
  // The Signal store's last flush at a connection's end.
  PortSlot<signal_store::SignalStatePort> signal_state;
  // The receive pipeline's commit batch, drain mode, teardown and message secrets.
  PortSlot<message::ReceiveStatePort> receive_state;
  // A message the phone sent again, into the receive pipeline.
  PortSlot<message::RecoveredMessagePort> recovered_messages;
  // An opened bot reply, into the receive pipeline.
  PortSlot<message::MessageDispatchPort> message_dispatch;
  // The receipts held back during offline delivery.
  PortSlot<receipt::OfflineReceiptPort> offline_receipts;
  // The receive pipeline's acks, nacks, undecryptable events, retry and resend requests,
  // and the intake's nack of an unhandled stanza.
  PortSlot<receipt::ReceiveAnswerPort> receive_answers;
  // The retries' receipts and acks.
  PortSlot<receipt::ReceiptPort> receipts;
  // Retry receipts, retry requests, placeholder requests and their answers.
  PortSlot<retry::RetryPort> retries;
  // Message secrets, secret-encrypted add-ons and sealed bot replies of received messages.
  PortSlot<msg_secret::SecretPort> message_secrets;
  // The secrets of sent messages.
  PortSlot<msg_secret::OutboundSecretPort> outbound_secrets;
  // The own-device steps of a received protocol message.
  PortSlot<own_device::OwnDevicePort> own_device;
  // The post-login sequence of a login.
  PortSlot<PostLoginPort> post_login;
  // The unified-session announcement linking makes after a link.
  PortSlot<post_login::UnifiedSessionPort> unified_sessions;
  // Pairing stanzas and linking notifications.
  PortSlot<pair::LinkingPort> linking;
  // Our trusted-contact token issued again after a contact's identity changed.
  PortSlot<tctoken::TcTokenPort> tc_tokens;
  // The privacy token of a direct message and our token issued after it.
  PortSlot<tctoken::TcTokenSendPort> tc_token_sends;
  // A contact's identity key changed (the identity-change task).
  PortSlot<tctoken::IdentityChangePort> identity;
  // App-state sync of a login and after a dirty bit.
  PortSlot<app_state::SyncPort> app_state;
  // The login's initial presence and the renewal of subscriptions.
  PortSlot<presence::PresencePort> presence;
  // The login's blocklist fetch.
  PortSlot<blocklist::BlocklistPort> blocklist;
};

}  // namespace oriel::client
