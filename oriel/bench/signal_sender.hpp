#pragma once
// A sender for the send benchmarks: an in-memory device store whose Signal sessions with
// the given devices are open (pre-key bundles processed, nothing sent yet).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "send/encrypt.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel/testing/fresh_peer_session.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session.hpp"

namespace bench_support {

namespace asio = boost::asio;
using oriel::send::SendStores;
using oriel_binary::Jid;
using oriel_core::runtime::MultiThreadRuntime;

// A sender whose store holds an opened session with each of `n` devices.
struct Sender {
  static oriel::signal_store::AdapterHandles make_handles() {
    auto backend = std::make_shared<oriel::testing::InMemoryBackend>();
    oriel::store::DeviceRwLockWrapper device(oriel::store::BoundDevice{oriel::store::Device::create(), backend});
    return oriel::signal_store::AdapterHandles{device, oriel::signal_store::SignalStoreCache::with_max_entries(4000),
                                               nullptr};
  }
  // Sessions with device 1 of `n` users.
  Sender(MultiThreadRuntime& rt, std::size_t n) : Sender(rt, numbered_devices(n)) {}
  static std::vector<Jid> numbered_devices(std::size_t n) {
    std::vector<Jid> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Jid::pn(std::to_string(15550000000ULL + i)).with_device(1));
    return out;
  }
  Sender(MultiThreadRuntime& rt, std::vector<Jid> with) : handles(make_handles()) {
    sessions = std::make_unique<oriel::signal_store::SessionAdapter>(handles);
    identities = std::make_unique<oriel::signal_store::IdentityAdapter>(handles);
    for (Jid& device : with) {
      devices.push_back(std::move(device));
      auto open = [](Sender* s, Jid d) -> asio::awaitable<void> {
        const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(d);
        (void)co_await oriel::testing::open_fresh_peer_session(address, *s->sessions, *s->identities);
      };
      rt.block_on(open(this, devices.back()));
    }
  }
  SendStores stores() { return SendStores{*sessions, *identities}; }

  oriel::signal_store::AdapterHandles handles;
  std::unique_ptr<oriel::signal_store::SessionAdapter> sessions;
  std::unique_ptr<oriel::signal_store::IdentityAdapter> identities;
  std::vector<Jid> devices;
};

}  // namespace bench_support
