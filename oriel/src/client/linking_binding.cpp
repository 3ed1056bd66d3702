// The connection's side of the linking service: the linking connection over the client's
// flags, clock, iqs and disconnect, and the linking port's provider. Each holds the client
// weakly, so the service the client owns never keeps it alive.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "pair/linking_connection.hpp"
#include "pair/linking_port.hpp"
#include "pair/linking_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using Weak = std::weak_ptr<Client>;

namespace {

class ClientLinkingConnection final : public pair::LinkingConnection {
 public:
  explicit ClientLinkingConnection(Weak client) : client_(std::move(client)) {}

  bool logged_in() const override {
    auto c = client_.lock();
    return c && c->state().logged_in.load();
  }

  void update_server_time_offset(const oriel_binary::NodeRef& node) override {
    if (auto c = client_.lock()) c->core().unified_session().update_server_time_offset(node);
  }

  asio::awaitable<IqResult> send_iq_then(request::InfoQuery query, std::move_only_function<void()> then) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(request::IqError::not_connected());
    std::string id = query.id ? *query.id : c->context().generate_request_id();
    const oriel_core::Duration timeout = query.effective_timeout();
    oriel_binary::Node node = c->core().get_request_utils().build_iq_node(std::move(query), std::move(id));
    co_return co_await c->core().send_iq_node_then(std::move(node), timeout, std::move(then));
  }

  void link_completed() override {
    auto c = client_.lock();
    if (!c) return;
    c->runtime()->spawn_detached(send_unified_session(c));
    c->state().expected_disconnect.store(true);
  }

  asio::awaitable<void> disconnect() override {
    auto c = client_.lock();
    if (!c) co_return;
    co_await c->disconnect();
  }

 private:
  static asio::awaitable<void> send_unified_session(std::shared_ptr<Client> client) {
    co_await client->send_unified_session();
  }

  Weak client_;
};

}  // namespace

void Client::wire_linking_service() {
  linking_service_ = std::make_unique<pair::LinkingService>(
      *core_, std::make_shared<ClientLinkingConnection>(weak_from_this()), ports_.lids);
}

}  // namespace oriel::client

namespace oriel::pair {

namespace asio = boost::asio;

asio::awaitable<void> ClientLinking::handle_pairing_iq(SharedNode node) {
  auto c = client();
  if (!c) co_return;
  co_await c->linking_service().handle_pairing_iq(std::move(node));
}

asio::awaitable<bool> ClientLinking::handle_linking_notification(SharedNode node) {
  auto c = client();
  if (!c) co_return false;
  co_return co_await c->linking_service().handle_linking_notification(std::move(node));
}

}  // namespace oriel::pair
