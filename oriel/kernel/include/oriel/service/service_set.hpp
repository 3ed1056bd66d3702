#pragma once

// The client's services, in the order they were built. A service is made from the context,
// its settings and the slots of its peers' ports (ClientPorts::slot); the set then joins it:
// every slot of its `Provides` list takes it (a replacement given in ClientParts stays), its
// `register_handlers(StanzaRouter&)`, when it has one, registers its stanzas and
// notification routes, and a ConnectionScopedPort joins the teardown's list. So adding a
// subsystem is its folder and one `add` in Client::build_services:
//
//   class CallService final : public CallPort {
//    public:
//     using Provides = client::Provides<CallPort>;
//     void register_handlers(client::StanzaRouter& router);
//   };
//   services_.add<calls::CallService>(ctx, calls::CallService::Needs{p.slot<ReceiptPort>()});
//
// Built, joined and registered at assembly only; destroyed in reverse order of building.

#include <concepts>
#include <memory>
#include <utility>
#include <vector>

#include "oriel/service/connection_scoped_port.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::client {

class StanzaRouter;

class ServiceSet {
 public:
  ServiceSet() = default;
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;
  ~ServiceSet() {
    while (!entries_.empty()) entries_.pop_back();
  }

  // Builds a service of type S (at most one of each) and keeps it.
  template <class S, class... Args>
  S& add(Args&&... args) {
    Entry entry{key<S>(), Owned(new S(std::forward<Args>(args)...), [](void* p) { delete static_cast<S*>(p); })};
    S& service = *static_cast<S*>(entry.service.get());
    if constexpr (requires { typename S::Provides; }) {
      entry.join = [](void* p, ClientPorts& ports) { resolve(*static_cast<S*>(p), ports, typename S::Provides{}); };
    }
    if constexpr (requires(S& s, StanzaRouter& router) { s.register_handlers(router); }) {
      entry.register_handlers = [](void* p, StanzaRouter& router) { static_cast<S*>(p)->register_handlers(router); };
    }
    if constexpr (std::derived_from<S, ConnectionScopedPort>) entry.scoped = &service;
    entries_.push_back(std::move(entry));
    return service;
  }

  // Fills the slots `service` provides at once, for a service the others are built on and
  // hold by reference (a replacement given in ClientParts stays).
  template <class S>
  static void join_now(S& service, ClientPorts& ports) {
    resolve(service, ports, typename S::Provides{});
  }

  // The service of type S, or null.
  template <class S>
  S* find() const {
    for (const auto& entry : entries_) {
      if (entry.key == key<S>()) return static_cast<S*>(entry.service.get());
    }
    return nullptr;
  }

  // Every empty slot a service provides takes it, in order of building.
  void join(ClientPorts& ports) const {
    for (const auto& entry : entries_) {
      if (entry.join != nullptr) entry.join(entry.service.get(), ports);
    }
  }
  // Each service's stanza handlers and notification routes, in order of building (the
  // routes are asked in that order).
  void register_handlers(StanzaRouter& router) const {
    for (const auto& entry : entries_) {
      if (entry.register_handlers != nullptr) entry.register_handlers(entry.service.get(), router);
    }
  }
  // The connection-scoped services, in order of building (the teardown drops them so).
  std::vector<ConnectionScopedPort*> connection_scoped() const {
    std::vector<ConnectionScopedPort*> out;
    for (const auto& entry : entries_) {
      if (entry.scoped != nullptr) out.push_back(entry.scoped);
    }
    return out;
  }

 private:
  using Key = const void*;
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  struct Entry {
    Key key;
    Owned service;
    void (*join)(void*, ClientPorts&) = nullptr;
    void (*register_handlers)(void*, StanzaRouter&) = nullptr;
    ConnectionScopedPort* scoped = nullptr;
  };
  template <class S>
  static Key key() {
    static char tag;
    return &tag;
  }
  template <class S, class... Ports>
  static void resolve(S& service, ClientPorts& ports, Provides<Ports...>) {
    static_assert((std::derived_from<S, Ports> && ...), "a service provides only ports it implements");
    (ports.slot<Ports>().resolve(service), ...);
  }

  std::vector<Entry> entries_;
};

}  // namespace oriel::client
