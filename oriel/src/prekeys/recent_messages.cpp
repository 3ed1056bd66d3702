#include "prekeys/recent_messages.hpp"

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/runtime.hpp"
#include "prekeys/prekeys_log.hpp"

namespace oriel::prekeys {

namespace {

using oriel_binary::Jid;
using oriel_binary::ObservedJid;

boost::asio::awaitable<void> store_row(std::shared_ptr<store::Backend> backend, std::string chat, std::string id,
                                       SharedPayload payload) {
  auto stored = co_await backend->store_sent_message(std::move(chat), std::move(id), *payload);
  if (!stored) sender_keys_log()->warn("Failed to store sent message to DB: {:#}", stored.error());
}

boost::asio::awaitable<void> clean_up_row(std::shared_ptr<store::Backend> backend, std::string chat, std::string id,
                                          std::string observed_chat) {
  auto taken = co_await backend->take_sent_message(std::move(chat), id);
  if (!taken) sender_keys_log()->warn("Failed to clean up sent message {}:{}: {:#}", observed_chat, id, taken.error());
}

}  // namespace

std::shared_ptr<RecentMessages> RecentMessages::create(cache_config::CacheEntryConfig config,
                                                       std::shared_ptr<store::Backend> backend,
                                                       std::shared_ptr<oriel_core::runtime::Runtime> rt, Resolve resolve) {
  return std::shared_ptr<RecentMessages>(new RecentMessages(config, std::move(backend), std::move(rt), std::move(resolve)));
}

RecentMessages::RecentMessages(cache_config::CacheEntryConfig config, std::shared_ptr<store::Backend> backend,
                               std::shared_ptr<oriel_core::runtime::Runtime> rt, Resolve resolve)
    : capacity_(config.capacity),
      cache_([&] {
        auto b = portable_cache::PortableCache<events::ChatMessageId, SharedPayload>::builder();
        b.max_capacity(config.capacity);
        if (config.time_limit) b.time_to_live(*config.time_limit);
        return b.build();
      }()),
      backend_(std::move(backend)),
      rt_(std::move(rt)),
      resolve_(std::move(resolve)) {}

boost::asio::awaitable<void> RecentMessages::add_recent_message(Jid to, std::string id, oriel_proto::Message message,
                                                                std::optional<SharedPayload> encoded) {
  SharedPayload payload = encoded ? std::move(*encoded)
                                  : std::make_shared<const std::vector<std::uint8_t>>(oriel_proto::encode(message));
  // Not one conditional expression: g++ 12 miscompiles one of class type that holds a
  // co_await (it destroys the branch not taken too).
  Jid chat = std::move(to);
  if (resolve_) chat = co_await resolve_(std::move(chat));
  std::string chat_text = chat.to_string();
  if (capacity_ == 0) {
    co_await store_row(backend_, std::move(chat_text), std::move(id), std::move(payload));
    co_return;
  }
  events::ChatMessageId key{std::move(chat), id};
  co_await cache_.insert(std::move(key), payload);
  rt_->spawn_detached(store_row(backend_, std::move(chat_text), std::move(id), std::move(payload)));
}

boost::asio::awaitable<std::optional<oriel_proto::Message>> RecentMessages::peek_by_key(events::ChatMessageId key) {
  if (capacity_ == 0) co_return std::nullopt;
  auto hit = co_await cache_.get(key);
  if (!hit) co_return std::nullopt;
  auto message = oriel_proto::decode<oriel_proto::Message>(**hit);
  if (!message) {
    sender_keys_log()->warn("Failed to decode cached message for {}:{}: {}", ObservedJid{key.chat}.to_string(), key.id,
                            message.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*message);
}

boost::asio::awaitable<std::optional<oriel_proto::Message>> RecentMessages::try_take_by_key(events::ChatMessageId key) {
  std::string chat_text = key.chat.to_string();
  if (capacity_ != 0) {
    auto removed = co_await cache_.remove(key);
    if (removed) {
      auto message = oriel_proto::decode<oriel_proto::Message>(**removed);
      if (message) {
        rt_->spawn_detached(clean_up_row(backend_, std::move(chat_text), key.id, ObservedJid{key.chat}.to_string()));
        co_return std::move(*message);
      }
      sender_keys_log()->warn("Failed to decode cached message for {}:{}, trying DB", ObservedJid{key.chat}.to_string(),
                              key.id);
    }
  }
  co_return co_await take_from_store(std::move(chat_text), key.id, key.chat);
}

boost::asio::awaitable<std::optional<oriel_proto::Message>> RecentMessages::take_from_store(std::string chat, std::string id,
                                                                                            const Jid& jid) {
  const std::string observed = ObservedJid{jid}.to_string();
  auto taken = co_await backend_->take_sent_message(std::move(chat), id);
  if (!taken) {
    sender_keys_log()->warn("Failed to read sent message from DB for {}:{}: {:#}", observed, id, taken.error());
    co_return std::nullopt;
  }
  if (!*taken) co_return std::nullopt;
  auto message = oriel_proto::decode<oriel_proto::Message>(**taken);
  if (!message) {
    sender_keys_log()->warn("Failed to decode DB message for {}:{}: {}", observed, id, message.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*message);
}

}  // namespace oriel::prekeys
