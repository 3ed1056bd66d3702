// The client's own providers of the receive pipeline's ports: receipts, nacks, retries and
// placeholder requests; message secrets, add-ons and bot replies; a message the phone sent
// again. (The own-device steps' provider is with the own-device service's binding.)

#include <charconv>
#include <optional>
#include <string>

#include "oriel/client/client.hpp"
#include "receipt/receipt_service.hpp"
#include "retry/retry_service.hpp"
#include "message/receive_service.hpp"
#include "message/recovered_message_port.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "retry/client_wiring.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::receipt {

namespace asio = boost::asio;

asio::awaitable<void> ClientReceiveAnswers::ack_received_message(SharedInfo info) {
  if (auto c = client()) c->receipts().ack_received_message(std::move(info));
  co_return;
}

asio::awaitable<bool> ClientReceiveAnswers::dispatch_undecryptable_event(SharedInfo info, std::uint8_t type,
                                                                         bool is_unavailable, bool hide) {
  auto c = client();
  if (!c) co_return false;
  co_return co_await c->retries().dispatch_undecryptable_event(std::move(info), type, is_unavailable, hide);
}

void ClientReceiveAnswers::spawn_nack(SharedInfo info, nack::NackReason reason, std::string failure) {
  auto c = client();
  if (!c) return;
  // A failure text that is a number goes out as the nack's error code.
  std::optional<std::int32_t> code;
  std::int32_t parsed = 0;
  auto [end, ec] = std::from_chars(failure.data(), failure.data() + failure.size(), parsed);
  if (ec == std::errc() && end == failure.data() + failure.size() && !failure.empty()) code = parsed;
  c->receipts().spawn_nack(std::move(info), reason, code);
}

asio::awaitable<void> ClientReceiveAnswers::handle_decrypt_failure(SharedInfo info, retry::RetryReason reason,
                                                                   bool hide) {
  if (auto c = client()) co_await c->retries().handle_decrypt_failure(std::move(info), reason, hide);
}

asio::awaitable<void> ClientReceiveAnswers::request_resend_unacknowledged(SharedInfo info) {
  if (auto c = client()) co_await c->retries().request_resend_unacknowledged(std::move(info));
}

asio::awaitable<bool> ClientReceiveAnswers::run_pdo_request(SharedInfo info) {
  auto c = client();
  if (!c) co_return false;
  co_return co_await c->retries().run_pdo_request(std::move(info));
}

void ClientReceiveAnswers::spawn_stanza_nack(const SharedNode& node, std::string reason) {
  if (auto c = client()) c->receipts().spawn_stanza_nack(node, nack::NackReason::from_name(reason));
}

}  // namespace oriel::receipt

namespace oriel::msg_secret {

namespace asio = boost::asio;

asio::awaitable<void> ClientMessageSecrets::capture_inbound_msg_secret(SharedMessage message, SharedInfo info) {
  if (auto c = client()) co_await c->message_secrets().maybe_capture_inbound_msg_secret(std::move(message), std::move(info));
}

asio::awaitable<std::optional<oriel_proto::Message>> ClientMessageSecrets::decrypt_secret_encrypted_message(
    SharedMessage message, SharedInfo info) {
  auto c = client();
  if (!c) co_return std::nullopt;
  co_return co_await c->message_secrets().maybe_decrypt_secret_encrypted_message(std::move(message), std::move(info));
}

asio::awaitable<void> ClientMessageSecrets::handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload,
                                                                 std::uint8_t) {
  auto c = client();
  if (!c) co_return;
  // The opened reply is dispatched like any received content.
  auto message = co_await c->message_secrets().open_msmsg_payload(info, std::move(payload));
  if (!message) co_return;
  auto pipeline = c->receive_service().pipeline();
  (void)co_await pipeline->dispatch_parsed_message(std::move(*message), std::move(info), false);
}

}  // namespace oriel::msg_secret

namespace oriel::message {

namespace asio = boost::asio;

asio::awaitable<void> ClientRecoveredMessages::dispatch_recovered_message(events::InboundMessage message,
                                                                          std::string request_id) {
  if (auto c = client()) co_await retry::dispatch_recovered_message(std::move(c), std::move(message), std::move(request_id));
}

}  // namespace oriel::message
