#include "oriel/testing/peer_send.hpp"

#include "prekeys/session_service.hpp"
#include "send/send_service.hpp"

namespace oriel::testing {

boost::asio::awaitable<std::string> send_peer_message(client::Client& from, oriel_binary::Jid to,
                                                      std::shared_ptr<oriel_proto::Message> message, std::string id) {
  // Built outside the co_await expressions and returned as named values: g++ 12 mishandles
  // temporaries there.
  std::string failed;
  std::vector<oriel_binary::Jid> devices{to};
  auto sessions = co_await from.service<prekeys::SessionService>().ensure_e2e_sessions(std::move(devices));
  if (!sessions) {
    failed = "no session with " + to.to_string();
    co_return failed;
  }
  send::SendPipelineOptions options;
  options.message_id = id;
  options.peer = true;
  auto sent = co_await from.service<send::SendService>().send_message_impl(to, std::move(message), std::move(options));
  if (!sent) failed = sent.error().message();
  co_return failed;
}

std::shared_ptr<oriel_proto::Message> history_sync_message(oriel_proto::HistorySyncNotification n) {
  auto m = std::make_shared<oriel_proto::Message>();
  auto& pm = m->protocol_message.emplace();
  pm.type = oriel_proto::ProtocolMessage::Type::VALUE_5;
  pm.history_sync_notification = std::move(n);
  return m;
}

}  // namespace oriel::testing
