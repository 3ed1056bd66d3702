// The send service's side on the client: its host (the encryption's resolver and the
// trusted-contact tokens, which are still the client's) and the public send call.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel_core/log.hpp"
#include "prekeys/session_service.hpp"
#include "send/send_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

class ClientSendHost final : public send::SendHost {
 public:
  explicit ClientSendHost(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  std::shared_ptr<SendContextResolver> send_context() override {
    auto c = client_.lock();
    return c ? c->send_context() : nullptr;
  }

  asio::awaitable<bool> include_tc_token(Jid recipient, std::vector<oriel_binary::Node>* extra_nodes,
                                         std::int64_t now_s) override {
    auto c = client_.lock();
    if (!c) co_return false;
    co_return co_await tctoken_lifecycle::maybe_include_tc_token(std::move(c), std::move(recipient), extra_nodes, now_s);
  }

  void issue_tc_token_after_send(Jid recipient) override {
    auto c = client_.lock();
    if (!c) {
      oriel_core::log::logger("Client/TcToken")->debug("Skipping fire-and-forget issuance: client dropped");
      return;
    }
    auto runtime = c->runtime();
    runtime->spawn_detached(tctoken_lifecycle::issue_tc_token_after_send(std::move(c), std::move(recipient)));
  }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace

void Client::wire_send_service(std::shared_ptr<oriel_core::store::AbPropsCache> ab_props) {
  send::SendService::Needs needs{*signal_store_,
                                 *lid_mapping_,
                                 *devices_,
                                 *sessions_,
                                 *message_secrets_,
                                 ports_.sessions,
                                 ports_.group_sends,
                                 core_->response_waiters(),
                                 std::move(ab_props),
                                 std::make_shared<ClientSendHost>(weak_from_this())};
  send_service_ = std::make_unique<send::SendService>(*core_, cache_config_, std::move(needs));
}

asio::awaitable<std::expected<send::SendResult, send::SendError>> Client::send_message(Jid to,
                                                                                     oriel_proto::Message message) {
  auto self = shared_from_this();
  co_return co_await send_service_->send_message(std::move(to), std::move(message));
}

}  // namespace oriel::client
