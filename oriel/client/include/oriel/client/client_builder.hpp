#pragma once

// ClientBuilder: checks the parts of a client, probes the backend when an inbound
// durability hook is given, assembles the Client, hands it the optional settings, starts
// its services and the background saver.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client.hpp"
#include "oriel/service/errors.hpp"
#include "oriel/message/durability.hpp"

namespace oriel::passkey {
class PasskeyAuthenticator;
}  // namespace oriel::passkey

namespace oriel::store {
class Backend;
}  // namespace oriel::store

namespace oriel::testing {
class ClientBuilderPeer;
}  // namespace oriel::testing

namespace oriel::client {

struct ClientBuild {
  std::shared_ptr<Client> client;
};

class ClientBuilder {
 public:
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<store::PersistenceManager> persistence_manager;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory;
  std::shared_ptr<oriel_http_client::HttpClient> http_client;
  cache_config::CacheConfig cache_config;
  // The application's inbound durability hook (set at most once; kept for the client's
  // lifetime). With one, the backend is probed at build and every received message is
  // handed to it before it is acknowledged.
  std::shared_ptr<InboundDurabilityHook> inbound_durability_hook;
  std::optional<std::uint32_t> wanted_pre_key_count;
  std::optional<oriel_core::Duration> background_saver_interval;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple;
  bool ignore_history_sync = false;
  // Raise a RawNode event for every received top-level node; off by default.
  bool raw_node_events = false;
  // Test seams and the ports of later subsystems.
  version::VersionLookupSettings version_settings;
  ClientPorts ports;
  // The embedding application's WebAuthn authenticator for passkey linking; without one a
  // passkey request stops after its PasskeyRequest event. The program itself sets none.
  std::shared_ptr<passkey::PasskeyAuthenticator> passkey_authenticator;

  // Runs the build. The builder is consumed (moved into the awaitable).
  static boost::asio::awaitable<std::expected<ClientBuild, ClientBuilderError>> build(ClientBuilder builder);

 private:
  friend class oriel::testing::ClientBuilderPeer;
  // The counter part of the next probe key (process-wide, starts at 0).
  static std::uint64_t next_probe_counter();
};

// The durability probe: stores, reads back and deletes one pending-inbound row under the key
// "__dz_durability_probe_{pid}_{n}__". The delete runs on every path once the store
// succeeded, so no probe row is left behind.
boost::asio::awaitable<std::expected<void, ClientBuilderError>> probe_durability_backend(
    std::shared_ptr<store::Backend> backend);

}  // namespace oriel::client
