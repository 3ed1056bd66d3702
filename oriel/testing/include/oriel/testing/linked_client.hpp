#pragma once

// A client on a linked device record, for tests: an in-memory backend, a persistence
// manager whose record holds the account's phone-number JID and a web client version
// fetched just now (so connecting asks no web host), and the client parts around it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client.hpp"
#include "oriel/testing/in_memory_backend.hpp"

namespace oriel::testing {

struct LinkedRecord {
  std::shared_ptr<InMemoryBackend> backend;
  std::shared_ptr<store::PersistenceManager> persistence;
};

// A fresh record linked to `phone` (user on the phone-number server, device 3). Runs inside
// the test's runtime.
boost::asio::awaitable<LinkedRecord> make_linked_record(std::string phone = "15550001111");

// Parts of a client over `record`, `factory` and a default HTTP client (never asked while
// the stored version is fresh).
client::ClientParts linked_client_parts(const LinkedRecord& record,
                                        std::shared_ptr<oriel_core::net::TransportFactory> factory,
                                        std::shared_ptr<oriel_core::runtime::Runtime> runtime);

}  // namespace oriel::testing
