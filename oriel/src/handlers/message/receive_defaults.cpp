// Interim defaults of the receive pipeline's calls into receipts, nacks and retries: the
// message is acknowledged with its transport ack (through the flush scope), the
// undecryptable-message event is raised once per id, and the rest only logs, leaving the
// message unacknowledged for the server's redelivery.

#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "handlers/message/message_handler.hpp"
#include "oriel/client/client.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::message {

namespace asio = boost::asio;
using client::Client;
using client::ClientHooks;
using SharedInfo = ClientHooks::SharedInfo;

namespace {

auto hooks_log() { return oriel_core::log::logger("oriel::client::hooks"); }

// The ids that already raised an undecryptable event, the oldest forgotten past the cap.
class RaisedIds {
 public:
  static constexpr std::size_t kCap = 4096;
  bool insert(const std::string& id) {
    std::lock_guard lk(m_);
    if (!set_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kCap) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex m_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

asio::awaitable<void> send_message_ack(std::shared_ptr<Client> client, oriel_binary::Node node, std::string id) {
  auto sent = co_await client->send_node(std::move(node));
  if (!sent) hooks_log()->warn("[msg:{}] message ack not sent: {}", id, sent.error().message());
}

}  // namespace

void fill_receive_hook_defaults(ClientHooks& h) {
  h.ack_received_message = [](std::shared_ptr<Client> client, SharedInfo info) -> asio::awaitable<void> {
    auto node = build_message_ack_node(*info, client->pn());
    if (!node) co_return;
    auto task = send_message_ack(client, std::move(*node), info->id);
    client->flush_scope()->spawn(*client->runtime(), std::move(task));
    co_return;
  };
  auto raised = std::make_shared<RaisedIds>();
  h.dispatch_undecryptable_event = [raised](std::shared_ptr<Client> client, SharedInfo info, std::uint8_t type,
                                            bool is_unavailable, bool hide) -> asio::awaitable<bool> {
    if (!raised->insert(info->id)) co_return false;
    client->event_bus().dispatch(events::UndecryptableMessage{info, type, is_unavailable, hide});
    co_return true;
  };
  h.spawn_nack = [](const std::shared_ptr<Client>&, SharedInfo info, nack::NackReason reason, std::string failure) {
    hooks_log()->debug("[msg:{}] nack {} ({}) not sent; left unacknowledged", info->id, reason.debug(), failure);
  };
  h.handle_decrypt_failure = [raised](std::shared_ptr<Client> client, SharedInfo info, retry::RetryReason reason,
                                      bool hide) -> asio::awaitable<void> {
    if (raised->insert(info->id)) client->event_bus().dispatch(events::UndecryptableMessage{info, 0, false, hide});
    hooks_log()->debug("[msg:{}] retry receipt ({}) not sent; left unacknowledged", info->id, retry::debug_name(reason));
    co_return;
  };
  h.run_pdo_request = [](std::shared_ptr<Client>, SharedInfo info) -> asio::awaitable<bool> {
    hooks_log()->debug("[msg:{}] placeholder resend not requested", info->id);
    co_return false;
  };
  h.handle_own_device_protocol_message = [](std::shared_ptr<Client>, ClientHooks::SharedMessage,
                                            SharedInfo info) -> asio::awaitable<void> {
    hooks_log()->debug("[msg:{}] own-device protocol message not handled", info->id);
    co_return;
  };
  h.capture_inbound_msg_secret = [](std::shared_ptr<Client>, ClientHooks::SharedMessage,
                                    SharedInfo) -> asio::awaitable<void> { co_return; };
  h.decrypt_secret_encrypted_message = [](std::shared_ptr<Client>, ClientHooks::SharedMessage,
                                          SharedInfo) -> asio::awaitable<std::optional<oriel_proto::Message>> {
    co_return std::nullopt;
  };
  h.handle_msmsg_payload = [](std::shared_ptr<Client>, SharedInfo info, oriel_core::SharedBytes,
                              std::uint8_t) -> asio::awaitable<void> {
    hooks_log()->debug("[msg:{}] bot reply payload not handled", info->id);
    co_return;
  };
}

}  // namespace oriel::message
