// The post-login service's side on the client: its host (the connection's flags and steps,
// which are still the client's, and the end of offline delivery), the post-login port's
// provider, and the unified-session call linking makes. Each holds the client weakly, so
// the service the client owns never keeps it alive.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel/client/post_login_port.hpp"
#include "own_device/own_device_service.hpp"
#include "post_login/post_login_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using Weak = std::weak_ptr<Client>;

namespace {

class ClientLoginHost final : public post_login::LoginHost {
 public:
  explicit ClientLoginHost(Weak client) : client_(std::move(client)) {}

  bool socket_ready() const override {
    auto c = client_.lock();
    return c && c->state().socket_ready.load(std::memory_order_acquire);
  }
  bool expected_disconnect() const override {
    auto c = client_.lock();
    return !c || c->state().expected_disconnect.load();
  }
  bool is_running() const override {
    auto c = client_.lock();
    return c && c->state().is_running.load();
  }
  bool connected() const override {
    auto c = client_.lock();
    return c && c->state().connected.load();
  }
  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override {
    auto c = client_.lock();
    return c ? c->core().connection_shutdown_signal() : oriel_core::runtime::ShutdownSignal();
  }
  void publish_connected() override {
    if (auto c = client_.lock()) c->core().publish_connected();
  }
  asio::awaitable<void> reconnect_immediately() override {
    auto c = client_.lock();
    if (c) co_await c->core().reconnect_immediately();
  }
  void log_sync_error(std::string_view what, const oriel_core::Error& error) const override {
    if (auto c = client_.lock()) c->log_sync_error(what, error);
  }

 private:
  Weak client_;
};

class ClientOfflineWait final : public post_login::OfflineDeliveryWait {
 public:
  explicit ClientOfflineWait(Weak client) : client_(std::move(client)) {}

  bool ended() const override {
    auto c = client_.lock();
    return !c || c->state().offline_sync_ended.load(std::memory_order_acquire);
  }
  oriel_core::sync::Notify::Listener listen() override {
    auto c = client_.lock();
    return c ? c->state().offline_sync_event.listen() : oriel_core::sync::Notify::Listener();
  }
  std::pair<std::uint64_t, std::uint64_t> progress() const override {
    auto c = client_.lock();
    if (!c) return {0, 0};
    return {c->state().offline_sync_metrics.processed.load(), c->state().offline_sync_metrics.expected.load()};
  }
  asio::awaitable<void> finish(std::int32_t count) override {
    auto c = client_.lock();
    if (c) co_await c->finish_offline_delivery(count);
  }

 private:
  Weak client_;
};

}  // namespace

void Client::wire_post_login_service(std::shared_ptr<oriel_core::store::AbPropsCache> ab_props) {
  const Weak weak = weak_from_this();
  post_login::PostLoginService::Needs needs{std::move(ab_props),
                                            core_->shared_unified_session(),
                                            *own_device_,
                                            ports_.sessions,
                                            ports_.prekeys,
                                            ports_.devices,
                                            ports_.app_state,
                                            ports_.presence,
                                            ports_.blocklist,
                                            std::make_shared<ClientLoginHost>(weak),
                                            std::make_shared<ClientOfflineWait>(weak)};
  post_login_ = std::make_unique<post_login::PostLoginService>(*core_, std::move(needs));
}

asio::awaitable<void> Client::send_unified_session() {
  auto self = shared_from_this();
  co_await post_login_->send_unified_session();
}

void ClientPostLogin::start_post_login(std::optional<oriel_binary::Jid> lid, std::uint64_t generation) {
  if (auto c = client()) c->post_login_service().start(std::move(lid), generation);
}

}  // namespace oriel::client
