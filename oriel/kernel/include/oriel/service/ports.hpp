#pragma once

// The ports a client's subsystems reach each other through: one abstract class per
// provider, declared beside the provider and implemented by the service that provides it.
// Client::assemble fills every empty slot with the service's own port; a port given in
// ClientParts replaces it (tests pass a fake), and one derived from Forwarding<Port> is
// handed the service's own port, so that it can replace some calls and forward the rest.

#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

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

// The ports a service provides, declared in its header as
// `using Provides = client::Provides<PortA, PortB>;`: the assembly fills their slots with it.
template <class... Ports>
struct Provides {};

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

// The ports by type. Every port has one slot, made the first time its type is asked for:
// a subsystem's service declares the ports it provides (see service_set.hpp), its peers
// ask for them by type, and nothing here names them. The named slots below are the same
// slots under the names the tests and the core use. Slots are made and filled at assembly
// only; afterwards they are read only, from any thread.
class ClientPorts {
 public:
  ClientPorts() = default;
  ClientPorts(const ClientPorts& other) : slots_(copy_of(other)) {}
  ClientPorts(ClientPorts&& other) noexcept : slots_(std::move(other.slots_)) {}
  // The named slots keep their place: assigning copies the other's slots into this one's.
  ClientPorts& operator=(const ClientPorts& other) {
    if (this != &other) {
      for (const auto& [key, held] : other.slots_) find_or_add(key, *held).assign(*held);
    }
    return *this;
  }
  ClientPorts& operator=(ClientPorts&& other) noexcept { return *this = std::as_const(other); }
  ~ClientPorts() = default;

  // The slot of `Port` (made empty the first time; stable for the ports' life).
  template <class Port>
  PortSlot<Port>& slot() const {
    return static_cast<Held<Port>&>(find_or_add(key<Port>(), Held<Port>{})).slot;
  }

 private:
  struct AnySlot {
    virtual ~AnySlot() = default;
    virtual std::unique_ptr<AnySlot> clone() const = 0;
    virtual void assign(const AnySlot& other) = 0;
  };
  template <class Port>
  struct Held final : AnySlot {
    PortSlot<Port> slot;
    std::unique_ptr<AnySlot> clone() const override { return std::make_unique<Held>(*this); }
    void assign(const AnySlot& other) override { slot = static_cast<const Held&>(other).slot; }
  };
  using Key = const void*;
  template <class Port>
  static Key key() {
    static char tag;
    return &tag;
  }
  using Slots = std::vector<std::pair<Key, std::unique_ptr<AnySlot>>>;
  static Slots copy_of(const ClientPorts& other) {
    Slots out;
    out.reserve(other.slots_.size());
    for (const auto& [key, held] : other.slots_) out.emplace_back(key, held->clone());
    return out;
  }
  // A few dozen slots, asked for at assembly: a scan is enough.
  AnySlot& find_or_add(Key key, const AnySlot& empty) const {
    for (auto& [k, held] : slots_) {
      if (k == key) return *held;
    }
    return *slots_.emplace_back(key, empty.clone()).second;
  }

  // Declared before the named slots, which are references into it. Mutable: asking for a
  // slot through the const ports a service is built from makes it.
  mutable Slots slots_;

 public:
  // Sessions with peer devices, pre-key fetches, recent payloads (send, retry, identity
  // change, groups).
  PortSlot<prekeys::SessionPort>& sessions = slot<prekeys::SessionPort>();
  // Pre-key uploads and the digest check (login, encrypt notifications, retries).
  PortSlot<prekeys::PreKeyPort>& prekeys = slot<prekeys::PreKeyPort>();
  // The offline delivery gate.
  PortSlot<prekeys::OfflineDeliveryPort>& offline = slot<prekeys::OfflineDeliveryPort>();
  // The send pipeline's path to one peer (the phone's placeholder request).
  PortSlot<send::PeerSendPort>& peer_sends = slot<send::PeerSendPort>();
  // The own-device work's key share.
  PortSlot<send::KeyShareSendPort>& key_share_sends = slot<send::KeyShareSendPort>();
  // The encryption's devices, pre-keys, LIDs, identity changes and session locks.
  PortSlot<SendContextResolver>& send_context = slot<SendContextResolver>();
  // The group branch of the send pipeline.
  PortSlot<groups::GroupSendPort>& group_sends = slot<groups::GroupSendPort>();
  // A group's metadata (retry handling).
  PortSlot<groups::GroupInfoPort>& group_info = slot<groups::GroupInfoPort>();
  // The participant-hash check of a server ack.
  PortSlot<groups::PhashCheckPort>& phash_checks = slot<groups::PhashCheckPort>();
  // Device lists: lookup, invalidation, the own list's sync, the queued refreshes, the
  // device sets of a send.
  PortSlot<device_registry::DevicePort>& devices = slot<device_registry::DevicePort>();
  // The sender-key device cache: invalidations, holders recorded, tracking reset.
  PortSlot<sender_key_device_cache::SenderKeyDevicePort>& sender_key_devices = slot<sender_key_device_cache::SenderKeyDevicePort>();
  // The LID mapping's server query and properties, and the own mapping after a link.
  PortSlot<lid_pn_cache::LidPort>& lids = slot<lid_pn_cache::LidPort>();
  // The Signal store's last flush at a connection's end.
  PortSlot<signal_store::SignalStatePort>& signal_state = slot<signal_store::SignalStatePort>();
  // The receive pipeline's commit batch, drain mode, teardown and message secrets.
  PortSlot<message::ReceiveStatePort>& receive_state = slot<message::ReceiveStatePort>();
  // A message the phone sent again, into the receive pipeline.
  PortSlot<message::RecoveredMessagePort>& recovered_messages = slot<message::RecoveredMessagePort>();
  // An opened bot reply, into the receive pipeline.
  PortSlot<message::MessageDispatchPort>& message_dispatch = slot<message::MessageDispatchPort>();
  // The receipts held back during offline delivery.
  PortSlot<receipt::OfflineReceiptPort>& offline_receipts = slot<receipt::OfflineReceiptPort>();
  // The receive pipeline's acks, nacks, undecryptable events, retry and resend requests,
  // and the intake's nack of an unhandled stanza.
  PortSlot<receipt::ReceiveAnswerPort>& receive_answers = slot<receipt::ReceiveAnswerPort>();
  // The retries' receipts and acks.
  PortSlot<receipt::ReceiptPort>& receipts = slot<receipt::ReceiptPort>();
  // Retry receipts, retry requests, placeholder requests and their answers.
  PortSlot<retry::RetryPort>& retries = slot<retry::RetryPort>();
  // Message secrets, secret-encrypted add-ons and sealed bot replies of received messages.
  PortSlot<msg_secret::SecretPort>& message_secrets = slot<msg_secret::SecretPort>();
  // The secrets of sent messages.
  PortSlot<msg_secret::OutboundSecretPort>& outbound_secrets = slot<msg_secret::OutboundSecretPort>();
  // The own-device steps of a received protocol message.
  PortSlot<own_device::OwnDevicePort>& own_device = slot<own_device::OwnDevicePort>();
  // The post-login sequence of a login.
  PortSlot<PostLoginPort>& post_login = slot<PostLoginPort>();
  // The unified-session announcement linking makes after a link.
  PortSlot<post_login::UnifiedSessionPort>& unified_sessions = slot<post_login::UnifiedSessionPort>();
  // Pairing stanzas and linking notifications.
  PortSlot<pair::LinkingPort>& linking = slot<pair::LinkingPort>();
  // Our trusted-contact token issued again after a contact's identity changed.
  PortSlot<tctoken::TcTokenPort>& tc_tokens = slot<tctoken::TcTokenPort>();
  // The privacy token of a direct message and our token issued after it.
  PortSlot<tctoken::TcTokenSendPort>& tc_token_sends = slot<tctoken::TcTokenSendPort>();
  // A contact's identity key changed (the identity-change task).
  PortSlot<tctoken::IdentityChangePort>& identity = slot<tctoken::IdentityChangePort>();
  // App-state sync of a login and after a dirty bit.
  PortSlot<app_state::SyncPort>& app_state = slot<app_state::SyncPort>();
  // The login's initial presence and the renewal of subscriptions.
  PortSlot<presence::PresencePort>& presence = slot<presence::PresencePort>();
  // The login's blocklist fetch.
  PortSlot<blocklist::BlocklistPort>& blocklist = slot<blocklist::BlocklistPort>();
};

}  // namespace oriel::client
