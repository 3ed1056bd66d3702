// The client's own peer path behind the peer-send port, and the dispatch of a message the
// phone sent again into the receive pipeline.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "message/recovered_message_port.hpp"
#include "message/receive_service.hpp"
#include "retry/client_wiring.hpp"
#include "send/peer_send_port.hpp"
#include "send/send_service.hpp"
#include "oriel_core/log.hpp"

namespace oriel::retry {

namespace {

// The client's own peer path behind the peer-send port; holds the client weakly (the
// client owns the port).
class ClientPeerSendPort final : public send::PeerSendPort {
 public:
  explicit ClientPeerSendPort(std::weak_ptr<client::Client> client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result> send_peer(oriel_binary::Jid to, oriel_proto::Message message) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
    co_return co_await send_peer_message(std::move(c), std::move(to), std::move(message));
  }

 private:
  std::weak_ptr<client::Client> client_;
};

}  // namespace

boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_peer_message(std::shared_ptr<client::Client> client,
                                                                                oriel_binary::Jid to,
                                                                                oriel_proto::Message message) {
  // The id outlives the send, which holds only a view of it.
  const std::string id = client->core().generate_message_id();
  send::SendPipelineOptions options;
  options.peer = true;
  options.message_id = std::string_view(id);
  auto boxed = std::make_shared<oriel_proto::Message>(std::move(message));
  co_return co_await client->send_service().send_message_impl(std::move(to), std::move(boxed), std::move(options));
}

boost::asio::awaitable<void> dispatch_recovered_message(std::shared_ptr<client::Client> client,
                                                        events::InboundMessage message, std::string request_id) {
  auto pipeline = client->receive_service().pipeline();
  if (!message.message || !message.info) co_return;
  const std::string id = message.info->id;
  auto outcome = co_await pipeline->dispatch_parsed_message(*message.message, std::move(message.info), false);
  if (outcome.kind == message::InboundCommitOutcome::Kind::Failed) {
    oriel_core::log::logger("oriel::pdo")
        ->warn("PDO-recovered message {} (request_id={}) was not committed", id, request_id);
  }
}

}  // namespace oriel::retry

namespace oriel::client {

void Client::wire_peer_send_port() {
  if (!ports_.peer_sends) ports_.peer_sends = std::make_shared<retry::ClientPeerSendPort>(weak_from_this());
}

}  // namespace oriel::client
