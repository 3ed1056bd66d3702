// The task a locally found identity change of a contact starts: the contact's device
// registry entries are dropped so the next send looks its devices up again, our token is
// renewed for it, and the change is announced.

#include "oriel/client/client.hpp"
#include "oriel/client/tctoken_lifecycle.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client::tctoken_lifecycle {

namespace asio = boost::asio;
using oriel_binary::Jid;

asio::awaitable<void> handle_local_identity_change(std::shared_ptr<Client> client, Jid contact) {
  // Only the primary device speaks for the contact; the account's own identity is handled
  // where it is found.
  if (contact.device != 0 || client->is_own_jid(contact)) co_return;
  co_await client->clear_registry_after_identity_change(contact);
  if (!contact.is_bot() && !contact.is_status_broadcast()) {
    auto reissue = client->hooks().reissue_tc_token_after_identity_change;
    co_await reissue(client, contact);
  }
  events::IdentityChange event;
  event.jid = std::move(contact);
  event.timestamp = oriel_core::time::now_utc();
  event.implicit = true;  // found locally, not announced by the service
  client->event_bus().dispatch(std::move(event));
}

}  // namespace oriel::client::tctoken_lifecycle
