// The client's message secrets: one write buffer over the client's store, the rows made
// under the configured policy and retention, the capture of received secrets, the target
// lookups (buffer, store, alternate address, application resolver) and the bounded write
// at disconnect.

#include <utility>

#include "oriel/client/client.hpp"
#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "msg_secret/lookup.hpp"
#include "msg_secret/msg_secret.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

// The configured resolver (fixed-size answers) seen through the lookup's interface.
class ResolverAdapter final : public msg_secret::OriginalMessageResolver {
 public:
  explicit ResolverAdapter(std::shared_ptr<cache_config::OriginalMessageResolver> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<msg_secret::SecretBytes>> resolve(std::string chat, std::string sender,
                                                                  std::string message_id) override {
    auto inner = inner_;
    auto got = co_await inner->resolve(std::move(chat), std::move(sender), std::move(message_id));
    if (!got) co_return std::nullopt;
    co_return msg_secret::SecretBytes(got->begin(), got->end());
  }

 private:
  std::shared_ptr<cache_config::OriginalMessageResolver> inner_;
};

msg_secret::MsgSecretPolicy policy_of(const cache_config::CacheConfig& c) {
  return static_cast<msg_secret::MsgSecretPolicy>(static_cast<std::uint8_t>(c.msg_secret_policy));
}

msg_secret::MsgSecretRetention retention_of(const cache_config::CacheConfig& c) {
  msg_secret::MsgSecretRetention r;
  r.text = c.msg_secret_retention.text;
  r.poll_or_event = c.msg_secret_retention.poll_and_event;
  r.bot = c.msg_secret_retention.bot;
  return r;
}

}  // namespace

// Built with the client; lives as long as it. The buffer's worker holds the buffer only
// weakly, and the backend and runtime are shared with it.
struct Client::MsgSecretState {
  std::shared_ptr<msg_secret_buffer::MsgSecretWriteBuffer> buffer;
  std::shared_ptr<msg_secret::OriginalMessageResolver> resolver;
};

std::shared_ptr<Client::MsgSecretState> Client::make_msg_secret_state(Client& client) {
  auto state = std::make_shared<MsgSecretState>();
  state->buffer = msg_secret_buffer::MsgSecretWriteBuffer::create(client.persistence_->backend(), client.runtime_);
  if (client.cache_config_.original_message_resolver) {
    state->resolver = std::make_shared<ResolverAdapter>(client.cache_config_.original_message_resolver);
  }
  return state;
}

msg_secret_buffer::MsgSecretWriteBuffer& Client::msg_secret_buffer() { return *msg_secret_state_->buffer; }

std::optional<store::MsgSecretEntry> Client::build_msg_secret_entry(const Jid& chat, const Jid& sender,
                                                                    std::string msg_id,
                                                                    std::span<const std::uint8_t> secret,
                                                                    msg_secret::MsgSecretClass cls,
                                                                    std::optional<std::int64_t> message_time) const {
  return msg_secret::build_msg_secret_entry(policy_of(cache_config_), retention_of(cache_config_),
                                            oriel_core::time::now_secs(), chat, sender, std::move(msg_id), secret, cls,
                                            message_time);
}

asio::awaitable<void> Client::persist_msg_secret_entries(std::vector<store::MsgSecretEntry> entries) {
  auto state = msg_secret_state_;
  if (entries.empty()) co_return;
  co_await state->buffer->queue(std::move(entries));
}

asio::awaitable<void> Client::maybe_capture_inbound_msg_secret(std::shared_ptr<const oriel_proto::Message> message,
                                                               SharedInfo info) {
  auto self = shared_from_this();
  const auto& context = message->message_context_info;
  if (!context || !context->message_secret) co_return;
  if (oriel_core::proto_helpers::MessageExt::is_forwarded(*message)) co_return;
  if (policy_of(cache_config_) == msg_secret::MsgSecretPolicy::Disabled) co_return;
  const Jid& chat = info->source.chat;
  const bool bot_chat = chat.is_bot();
  const auto cls = msg_secret::classify(*message, bot_chat);
  const std::int64_t time = std::chrono::duration_cast<std::chrono::seconds>(info->timestamp.time_since_epoch()).count();
  const auto& secret = *context->message_secret;
  std::vector<store::MsgSecretEntry> entries;
  if (auto e = build_msg_secret_entry(chat, info->source.sender, info->id, secret, cls, time)) {
    entries.push_back(std::move(*e));
  }
  if (bot_chat) {
    // The reply of a bot is sealed under the account's own address as the target sender.
    std::optional<Jid> own = chat.server == Server::Bot ? lid() : pn();
    if (own && own->to_non_ad_string() != info->source.sender.to_non_ad_string()) {
      if (auto e = build_msg_secret_entry(chat, *own, info->id, secret, cls, time)) entries.push_back(std::move(*e));
    }
  }
  co_await persist_msg_secret_entries(std::move(entries));
}

store::StoreTask<std::optional<Jid>> Client::alternate_msg_secret_jid(Jid jid) {
  auto self = shared_from_this();
  auto backend = persistence_->backend();
  co_return co_await msg_secret::alternate_msg_secret_jid(*backend, std::move(jid));
}

namespace {

msg_secret::SecretSources sources_of(Client& c, const std::shared_ptr<Client::MsgSecretState>& state,
                                     const std::shared_ptr<store::Backend>& backend) {
  msg_secret::SecretSources s;
  s.buffer = state->buffer.get();
  s.backend = backend.get();
  s.runtime = c.runtime();
  s.resolver = state->resolver;
  s.resolver_timeout = c.cache_config().original_message_resolver_timeout;
  return s;
}

}  // namespace

asio::awaitable<std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>>> Client::lookup_addon_target_secret(
    std::string log_id, std::string chat, Jid sender, std::string msg_id, std::optional<Jid> alternate) {
  auto self = shared_from_this();
  auto state = msg_secret_state_;
  auto backend = persistence_->backend();
  co_return co_await msg_secret::lookup_addon_target_secret(sources_of(*this, state, backend), std::move(log_id),
                                                            std::move(chat), std::move(sender), std::move(msg_id),
                                                            std::move(alternate));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Client::lookup_bot_target_secret(std::string log_id,
                                                                                          std::string chat, Jid sender,
                                                                                          std::string msg_id) {
  auto self = shared_from_this();
  auto state = msg_secret_state_;
  auto backend = persistence_->backend();
  co_return co_await msg_secret::lookup_bot_target_secret(sources_of(*this, state, backend), std::move(log_id),
                                                          std::move(chat), std::move(sender), std::move(msg_id));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Client::resolve_msg_secret_via_app(
    std::string log_id, std::string chat, std::string sender, std::string msg_id, std::optional<std::string> alternate) {
  auto self = shared_from_this();
  auto state = msg_secret_state_;
  auto backend = persistence_->backend();
  co_return co_await msg_secret::resolve_msg_secret_via_app(sources_of(*this, state, backend), std::move(log_id),
                                                            std::move(chat), std::move(sender), std::move(msg_id),
                                                            std::move(alternate));
}

asio::awaitable<void> Client::flush_message_secrets() {
  auto state = msg_secret_state_;
  co_await state->buffer->close_and_flush(oriel_core::Duration::from_secs(5));
}

asio::awaitable<void> Client::queue_outbound_msg_secret(Jid chat, std::optional<Jid> sender, std::string message_id,
                                                        std::array<std::uint8_t, 32> secret,
                                                        send::SendInstant send_time, msg_secret::MsgSecretClass cls) {
  auto self = shared_from_this();
  if (!sender) co_return;
  auto entry = build_msg_secret_entry(chat, *sender, std::move(message_id), secret, cls, send_time.secs);
  if (!entry) co_return;
  std::vector<store::MsgSecretEntry> entries;
  entries.push_back(std::move(*entry));
  co_await persist_msg_secret_entries(std::move(entries));
}

}  // namespace oriel::client
