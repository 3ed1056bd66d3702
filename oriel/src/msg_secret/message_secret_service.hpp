#pragma once

// Message secrets: the secret a message carries (sent or received) is kept so that its
// add-ons (edits, reactions, comments, poll and event updates) and bot replies, sealed with
// it, can be opened later. One write buffer over the store holds the rows made under the
// configured policy and retention; lookups go buffer, store, alternate address, then the
// application's resolver. Every failure leaves the message as it arrived.
//
// Owns:      the write buffer (its worker starts on the runtime with the first queued
//            secret), the application's resolver.
// Needs:     ClientContext (store, runtime, own JIDs, keep_alive), the cache config (policy,
//            retention, resolver and its time budget), the receive-answer port (a bot reply
//            that cannot be opened is nacked) and the message-dispatch port (an opened bot
//            reply goes to the receive pipeline).
// Provides:  SecretPort (capture, add-on decryption and bot-reply opening to receive; the
//            disconnect's last write), OutboundSecretPort (the secrets of sent messages).
// Tasks:     the buffer's writer; disconnect switches it to direct writes and waits up to 5 s.
// Threads:   every call may come from any task; the buffer guards itself.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "msg_secret/msg_secret.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "oriel/message/shared_message.hpp"
#include "oriel/store/records.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "msg_secret/outbound_secret_port.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::message {
class MessageDispatchPort;
}  // namespace oriel::message

namespace oriel::msg_secret_buffer {
class MsgSecretWriteBuffer;
}  // namespace oriel::msg_secret_buffer

namespace oriel::receipt {
class ReceiveAnswerPort;
}  // namespace oriel::receipt

namespace oriel::msg_secret {

class OriginalMessageResolver;

class MessageSecretService final : public SecretPort, public OutboundSecretPort {
 public:
  using Provides = client::Provides<SecretPort, OutboundSecretPort>;

  using SharedInfo = message::SharedInfo;
  using SharedMessage = message::SharedMessage;

  struct Needs {
    client::PortRef<receipt::ReceiveAnswerPort> answers;
    client::PortRef<message::MessageDispatchPort> dispatch;
  };

  MessageSecretService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);

  // ---- SecretPort ----
  boost::asio::awaitable<void> capture_inbound_msg_secret(SharedMessage message, SharedInfo info) override;
  boost::asio::awaitable<std::optional<oriel_proto::Message>> decrypt_secret_encrypted_message(
      SharedMessage message, SharedInfo info) override;
  // The opened reply is dispatched like any received content.
  boost::asio::awaitable<void> handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload,
                                                    std::uint8_t version) override;
  ~MessageSecretService();
  MessageSecretService(const MessageSecretService&) = delete;
  MessageSecretService& operator=(const MessageSecretService&) = delete;

  msg_secret_buffer::MsgSecretWriteBuffer& msg_secret_buffer() { return *buffer_; }
  // One store row under the configured policy and retention, or nothing.
  std::optional<store::MsgSecretEntry> build_msg_secret_entry(const oriel_binary::Jid& chat,
                                                              const oriel_binary::Jid& sender, std::string msg_id,
                                                              std::span<const std::uint8_t> secret, MsgSecretClass cls,
                                                              std::optional<std::int64_t> message_time) const;
  // Queues the entries on the write buffer (nothing for an empty list).
  boost::asio::awaitable<void> persist_msg_secret_entries(std::vector<store::MsgSecretEntry> entries);
  // Keeps the secret a received message carries (a second row under the own JID in bot chats).
  boost::asio::awaitable<void> maybe_capture_inbound_msg_secret(std::shared_ptr<const oriel_proto::Message> message,
                                                                SharedInfo info);
  // The phone-number JID of a LID or the LID of a phone-number JID, from the stored mappings.
  store::StoreTask<std::optional<oriel_binary::Jid>> alternate_msg_secret_jid(oriel_binary::Jid jid);
  // The secret (and parent time) of an add-on's target: buffer, store, alternate, resolver.
  boost::asio::awaitable<std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>>> lookup_addon_target_secret(
      std::string log_id, std::string chat, oriel_binary::Jid sender, std::string msg_id,
      std::optional<oriel_binary::Jid> alternate);
  // The secret of a bot reply's target, in the bot-reply order.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> lookup_bot_target_secret(std::string log_id,
                                                                                           std::string chat,
                                                                                           oriel_binary::Jid sender,
                                                                                           std::string msg_id);
  // The application's resolver under its time budget; nothing when none is installed.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> resolve_msg_secret_via_app(
      std::string log_id, std::string chat, std::string sender, std::string msg_id,
      std::optional<std::string> alternate);
  // The content a received secret-encrypted add-on stands for, or nothing.
  boost::asio::awaitable<std::optional<oriel_proto::Message>> maybe_decrypt_secret_encrypted_message(
      std::shared_ptr<const oriel_proto::Message> message, SharedInfo info);
  // One msmsg payload (a bot reply) opened: the content it carries, or nothing after a nack.
  boost::asio::awaitable<std::optional<oriel_proto::Message>> open_msmsg_payload(SharedInfo info,
                                                                                 oriel_core::SharedBytes payload);
  // Disconnect: direct mode from now on and one write of what is pending, bounded by 5 s.
  boost::asio::awaitable<void> flush_message_secrets() override;
  // A sent message's secret through the write buffer with its retention class.
  boost::asio::awaitable<void> queue_outbound_msg_secret(oriel_binary::Jid chat, std::optional<oriel_binary::Jid> sender,
                                                         std::string message_id, std::array<std::uint8_t, 32> secret,
                                                         SendInstant send_time, MsgSecretClass cls) override;

 private:
  client::ClientContext& ctx_;
  const cache_config::CacheConfig& config_;                       // the client's, outlives the service
  Needs needs_;                                                   // the ports are filled at assembly
  std::shared_ptr<msg_secret_buffer::MsgSecretWriteBuffer> buffer_;  // set before start
  std::shared_ptr<OriginalMessageResolver> resolver_;             // set before start; may be null
};

}  // namespace oriel::msg_secret
