#include "lid_pn_cache/lid_mapping_service.hpp"
#include "message/receive_service.hpp"
#include "oriel/client/client_builder.hpp"

#include "client/connection_core.hpp"
#include "pair/passkey/passkey_types.hpp"
#include "pair/linking_service.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "oriel_binary/jid.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using K = ClientBuilderError::Kind;

namespace {
std::atomic<std::uint64_t> g_probe_counter{0};
}  // namespace

std::uint64_t ClientBuilder::next_probe_counter() { return g_probe_counter.load(); }

asio::awaitable<std::expected<void, ClientBuilderError>> probe_durability_backend(std::shared_ptr<store::Backend> backend) {
  const std::string key = fmt::format("__dz_durability_probe_{}_{}__", static_cast<std::uint32_t>(::getpid()),
                                      g_probe_counter.fetch_add(1));
  const std::string chat = oriel_binary::Jid::pn("0").to_string();
  const std::vector<std::uint8_t> payload{'p', 'r', 'o', 'b', 'e'};
  auto stored = co_await backend->store_pending_inbound(chat, chat, key, payload);
  if (!stored) co_return std::unexpected(ClientBuilderError::durability_probe(stored.error().message()));
  auto read = co_await backend->get_pending_inbound(chat, chat, key);
  auto deleted = co_await backend->delete_pending_inbound(chat, chat, key);
  if (!read) co_return std::unexpected(ClientBuilderError::durability_probe(read.error().message()));
  if (!deleted) co_return std::unexpected(ClientBuilderError::durability_probe(deleted.error().message()));
  if (!*read || **read != payload) {
    co_return std::unexpected(ClientBuilderError::durability_probe("pending-inbound buffer did not round-trip"));
  }
  co_return std::expected<void, ClientBuilderError>();
}

asio::awaitable<std::expected<ClientBuild, ClientBuilderError>> ClientBuilder::build(ClientBuilder b) {
  if (!b.runtime) co_return std::unexpected(ClientBuilderError::missing(K::MissingRuntime));
  if (!b.persistence_manager) co_return std::unexpected(ClientBuilderError::missing(K::MissingPersistenceManager));
  if (!b.transport_factory) co_return std::unexpected(ClientBuilderError::missing(K::MissingTransportFactory));
  if (!b.http_client) co_return std::unexpected(ClientBuilderError::missing(K::MissingHttpClient));
  if (b.background_saver_interval && b.background_saver_interval->secs == 0 && b.background_saver_interval->nanos == 0) {
    co_return std::unexpected(ClientBuilderError::missing(K::InvalidSaverInterval));
  }
  if (b.inbound_durability_hook) {
    auto probed = co_await probe_durability_backend(b.persistence_manager->backend());
    if (!probed) co_return std::unexpected(std::move(probed.error()));
  }
  ClientParts parts;
  parts.runtime = b.runtime;
  parts.persistence_manager = b.persistence_manager;
  parts.transport_factory = std::move(b.transport_factory);
  parts.http_client = std::move(b.http_client);
  parts.client_triple = b.client_triple;
  parts.cache_config = std::move(b.cache_config);
  parts.version_settings = std::move(b.version_settings);
  parts.ports = std::move(b.ports);
  parts.raw_node_events = b.raw_node_events;
  auto client = Client::assemble(std::move(parts));
  client->state().ignore_history_sync = b.ignore_history_sync;
  if (b.inbound_durability_hook) {
    client->service<message::ReceiveService>().set_inbound_durability_hook(std::move(b.inbound_durability_hook));
  }
  if (b.wanted_pre_key_count) client->state().wanted_pre_key_count = *b.wanted_pre_key_count;
  // The start-up services: the LID-PN cache warmed from the store in the background.
  client->service<lid_pn_cache::LidMappingService>().spawn_warm_up();
  if (b.passkey_authenticator) {
    co_await client->service<pair::LinkingService>().set_passkey_authenticator(std::move(b.passkey_authenticator));
  }
  if (b.background_saver_interval) {
    auto handle = b.persistence_manager->run_background_saver(b.runtime, *b.background_saver_interval,
                                                              client->context().shutdown_signal());
    client->core().set_saver_handle(std::move(handle));
  }
  co_return ClientBuild{std::move(client)};
}

}  // namespace oriel::client
