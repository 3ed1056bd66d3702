#include "oriel/testing/linked_client.hpp"

#include <stdexcept>

#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::testing {

boost::asio::awaitable<LinkedRecord> make_linked_record(std::string phone) {
  LinkedRecord out;
  out.backend = std::make_shared<InMemoryBackend>();
  auto pm = co_await store::PersistenceManager::create(out.backend);
  if (!pm) throw std::runtime_error(pm.error().message());
  out.persistence = std::move(*pm);
  oriel_binary::Jid pn = oriel_binary::Jid::pn(phone).with_device(3);
  co_await out.persistence->process_command(store::DeviceCommand(store::DeviceCommand::SetPnJid{std::move(pn)}));
  co_await out.persistence->process_command(
      store::DeviceCommand(store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001}));
  co_return out;
}

client::ClientParts linked_client_parts(const LinkedRecord& record,
                                        std::shared_ptr<oriel_core::net::TransportFactory> factory,
                                        std::shared_ptr<oriel_core::runtime::Runtime> runtime) {
  client::ClientParts parts;
  parts.runtime = std::move(runtime);
  parts.persistence_manager = record.persistence;
  parts.transport_factory = std::move(factory);
  parts.http_client = oriel_http_client::BlockingHttpClient::create();
  return parts;
}

}  // namespace oriel::testing
