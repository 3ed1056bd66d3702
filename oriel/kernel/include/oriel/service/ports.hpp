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

namespace oriel::client {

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
// a subsystem's service declares the ports it provides (see service_set.hpp), its peers,
// the core and the tests ask for them by type (`slot<Port>()`), and nothing here names
// them. Slots are made and filled at assembly only; afterwards they are read only, from
// any thread.
class ClientPorts {
 public:
  ClientPorts() = default;
  ClientPorts(const ClientPorts& other) : slots_(copy_of(other)) {}
  ClientPorts(ClientPorts&& other) noexcept : slots_(std::move(other.slots_)) {}
  // Slots keep their place (services hold references to them): assigning copies the
  // other's slots into this one's.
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

  // Mutable: asking for a slot through the const ports a service is built from makes it.
  mutable Slots slots_;
};

}  // namespace oriel::client
