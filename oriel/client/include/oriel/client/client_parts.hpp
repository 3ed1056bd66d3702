#pragma once

// What a client is assembled from (checked by ClientBuilder): the platform parts, the
// cache configuration, the test seams. Kept apart from client.hpp so that code which only
// fills the parts (the harnesses' customizations) needs no more.

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/version/version_lookup.hpp"

namespace oriel_core::net {
class TransportFactory;
}  // namespace oriel_core::net

namespace oriel_core::runtime {
class Runtime;
}  // namespace oriel_core::runtime

namespace oriel_http_client {
class HttpClient;
}  // namespace oriel_http_client

namespace oriel::store {
class PersistenceManager;
}  // namespace oriel::store

namespace oriel::client {

class StanzaHandler;

struct ClientParts {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<store::PersistenceManager> persistence_manager;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory;
  std::shared_ptr<oriel_http_client::HttpClient> http_client;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple;
  cache_config::CacheConfig cache_config;
  // Where the version lookup asks; a test seam, never set from outside input.
  version::VersionLookupSettings version_settings;
  // Stanza handlers in place of the services' own for their tags (tests).
  std::vector<std::shared_ptr<StanzaHandler>> handlers;
  // Ports in place of the services' own (tests); an empty slot is the service's own.
  ClientPorts ports;
  // Raise a RawNode event for every received top-level node (for diagnostics).
  bool raw_node_events = false;
};

}  // namespace oriel::client
