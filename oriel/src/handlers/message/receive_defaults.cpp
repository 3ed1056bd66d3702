// The receive pipeline's calls into receipts, nacks, retries and placeholder requests, and
// the defaults of its later stages: own-device protocol messages (logged only), message
// secrets, add-ons and bot replies (the client's own).

#include <charconv>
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

}  // namespace

void fill_receive_hook_defaults(ClientHooks& h) {
  // Receipts, nacks, retry requests and placeholder requests are the client's own.
  h.ack_received_message = [](std::shared_ptr<Client> client, SharedInfo info) -> asio::awaitable<void> {
    client->ack_received_message(std::move(info));
    co_return;
  };
  h.dispatch_undecryptable_event = [](std::shared_ptr<Client> client, SharedInfo info, std::uint8_t type,
                                      bool is_unavailable, bool hide) -> asio::awaitable<bool> {
    co_return co_await client->dispatch_undecryptable_event(std::move(info), type, is_unavailable, hide);
  };
  h.spawn_nack = [](const std::shared_ptr<Client>& client, SharedInfo info, nack::NackReason reason,
                    std::string failure) {
    std::optional<std::int32_t> code;
    std::int32_t parsed = 0;
    auto [end, ec] = std::from_chars(failure.data(), failure.data() + failure.size(), parsed);
    if (ec == std::errc() && end == failure.data() + failure.size() && !failure.empty()) code = parsed;
    client->spawn_nack(std::move(info), reason, code);
  };
  h.handle_decrypt_failure = [](std::shared_ptr<Client> client, SharedInfo info, retry::RetryReason reason,
                                bool hide) -> asio::awaitable<void> {
    co_await client->handle_decrypt_failure(std::move(info), reason, hide);
  };
  h.request_resend_unacknowledged = [](std::shared_ptr<Client> client, SharedInfo info) -> asio::awaitable<void> {
    co_await client->request_resend_unacknowledged(std::move(info));
  };
  h.run_pdo_request = [](std::shared_ptr<Client> client, SharedInfo info) -> asio::awaitable<bool> {
    co_return co_await client->run_pdo_request(std::move(info));
  };
  h.handle_own_device_protocol_message = [](std::shared_ptr<Client> client, ClientHooks::SharedMessage message,
                                            SharedInfo info) -> asio::awaitable<void> {
    co_await client->handle_own_device_protocol_message(std::move(message), std::move(info));
    co_return;
  };
  // Message secrets, sealed add-ons and bot replies are the client's own.
  h.capture_inbound_msg_secret = [](std::shared_ptr<Client> client, ClientHooks::SharedMessage message,
                                    SharedInfo info) -> asio::awaitable<void> {
    co_await client->maybe_capture_inbound_msg_secret(std::move(message), std::move(info));
  };
  h.decrypt_secret_encrypted_message = [](std::shared_ptr<Client> client, ClientHooks::SharedMessage message,
                                          SharedInfo info) -> asio::awaitable<std::optional<oriel_proto::Message>> {
    co_return co_await client->maybe_decrypt_secret_encrypted_message(std::move(message), std::move(info));
  };
  h.handle_msmsg_payload = [](std::shared_ptr<Client> client, SharedInfo info, oriel_core::SharedBytes payload,
                              std::uint8_t) -> asio::awaitable<void> {
    co_await client->handle_msmsg_payload(std::move(info), std::move(payload));
  };
}

}  // namespace oriel::message
