// The task a locally found identity change of a contact starts: the contact's device
// registry entries are dropped so the next send looks its devices up again, our token is
// renewed for it, and the change is announced.

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "client/tctoken_port.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client::tctoken_lifecycle {

namespace asio = boost::asio;
using oriel_binary::Jid;

asio::awaitable<void> handle_local_identity_change(std::shared_ptr<Client> client, Jid contact) {
  // Only the primary device speaks for the contact; the account's own identity is handled
  // where it is found.
  if (contact.device != 0 || client->is_own_jid(contact)) co_return;
  co_await client->devices().clear_registry_after_identity_change(contact);
  if (!contact.is_bot() && !contact.is_status_broadcast()) {
    co_await reissue_tc_token(client->ports().tc_tokens, contact);
  }
  events::IdentityChange event;
  event.jid = std::move(contact);
  event.timestamp = oriel_core::time::now_utc();
  event.implicit = true;  // found locally, not announced by the service
  client->event_bus().dispatch(std::move(event));
}

}  // namespace oriel::client::tctoken_lifecycle

namespace oriel::client {

namespace asio = boost::asio;

asio::awaitable<void> reissue_tc_token(std::shared_ptr<TcTokenPort> port, oriel_binary::Jid contact) {
  co_await port->reissue_tc_token_after_identity_change(std::move(contact));
}

asio::awaitable<void> ClientTcTokens::reissue_tc_token_after_identity_change(oriel_binary::Jid contact) {
  if (auto c = client()) co_await tctoken_lifecycle::reissue_tc_token_after_identity_change(std::move(c), std::move(contact));
}

}  // namespace oriel::client
