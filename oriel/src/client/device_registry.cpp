// The identity-change task on the client: a contact's changed identity key reaches the
// registry, the trusted-contact tokens and the event bus.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "client/tctoken_lifecycle.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

asio::awaitable<void> identity_change_task(std::shared_ptr<Client> client, Jid device) {
  co_await tctoken_lifecycle::handle_local_identity_change(std::move(client), std::move(device));
}

}  // namespace

void Client::react_to_local_identity_change(Jid device) {
  auto self = weak_from_this().lock();
  if (!self) return;
  core_->runtime()->spawn_detached(identity_change_task(std::move(self), std::move(device)));
}

}  // namespace oriel::client
