// Where the client hands stanzas to the linking flows, and the connection-scoped reset.

#include "pair/linking_port.hpp"
#include "pair/pair_flow.hpp"
#include "pair_code/pair_code_flow.hpp"
#include "passkey/passkey_flow.hpp"
#include "oriel_core/log.hpp"
#include "pair_internal.hpp"

namespace oriel::pair {

bool from_user_server(const oriel_binary::NodeRef& node) {
  const auto* from = node.get_attr("from");
  if (from == nullptr) return false;
  auto jid = from->to_jid();
  return jid && *jid == oriel_binary::Jid("", oriel_binary::Server::Pn);
}

std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr || v->str() == nullptr) return std::nullopt;
  return v->to_string();
}

boost::asio::awaitable<void> disconnect_after_qr_expiry(std::shared_ptr<client::Client> client) {
  co_await client->disconnect();
}

namespace asio = boost::asio;

asio::awaitable<void> ClientLinking::handle_pairing_iq(SharedNode node) {
  auto client = this->client();
  if (!client) co_return;
  if (const auto* children = node->root().children()) {
    for (const auto& child : *children) {
      if (child.tag.view() == "pair-device") {
        co_await pair::handle_iq(std::move(client), std::move(node));
        co_return;
      }
      if (child.tag.view() == "pair-success") {
        co_await pair::handle_pair_success(std::move(client), std::move(node));
        co_return;
      }
    }
  }
  oriel_core::log::logger("oriel::pair")->debug("pairing iq without pair-device or pair-success left unanswered");
}

asio::awaitable<bool> ClientLinking::handle_linking_notification(SharedNode node) {
  auto client = this->client();
  if (!client) co_return false;
  const auto type = pair::text_attr(node->root(), "type");
  if (!type) co_return false;
  if (*type == "link_code_companion_reg" || *type == "companion_reg_refresh") {
    // These change the ADV secret or start stage two: only the server may send them.
    const bool refresh = *type == "companion_reg_refresh";
    if (!pair::from_user_server(node->root())) {
      oriel_core::log::logger(refresh ? "Client/PairRefresh" : "Client/PairCode")
          ->warn("ignoring {} notification from a non-server JID", *type);
      co_return true;
    }
    if (refresh) {
      co_await pair_code::handle_companion_reg_refresh(std::move(client), std::move(node));
    } else {
      co_await pair_code::handle_pair_code_notification(std::move(client), std::move(node));
    }
    co_return true;
  }
  if (*type == "passkey_prologue_request") {
    co_await passkey::handle_passkey_notification(std::move(client), std::move(node));
    co_return true;
  }
  if (*type == "crsc_continuation") {
    co_await passkey::handle_passkey_continuation(std::move(client), std::move(node));
    co_return true;
  }
  co_return false;
}

}  // namespace oriel::pair

namespace oriel::client {

namespace asio = boost::asio;

asio::awaitable<void> Client::reset_pairing_state() {
  auto self = shared_from_this();
  co_await clear_connection_scoped_pair_code();
  auto guard = co_await linking_->passkey_m.lock();
  linking_->passkey.session.reset();
  linking_->passkey.handoff_key.reset();
}

}  // namespace oriel::client
