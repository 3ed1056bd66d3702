#pragma once

// The payloads of recently sent messages, kept for retry receipts: an optional in-memory
// cache (off with a capacity of 0, the default) in front of the store's sent-message rows.
// Shared by the client's tasks; every operation logs its failures and reports none.
// Log target "oriel::client::sender_keys".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/events/event.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::prekeys {

using SharedPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

class RecentMessages : public std::enable_shared_from_this<RecentMessages> {
 public:
  // The address a message to `to` is kept under (a phone number's known LID).
  using Resolve = std::function<boost::asio::awaitable<oriel_binary::Jid>(oriel_binary::Jid)>;

  // `config` is the recent-messages entry of the cache configuration (capacity, time to
  // live). Background writes and clean-ups run detached on `rt`.
  static std::shared_ptr<RecentMessages> create(cache_config::CacheEntryConfig config,
                                                std::shared_ptr<store::Backend> backend,
                                                std::shared_ptr<oriel_core::runtime::Runtime> rt, Resolve resolve);

  // Keeps `encoded` (else the encoding of `message`) under the resolved chat and `id`. With
  // the cache off it waits for the store write; with it on it caches the payload and
  // writes the row in a detached task.
  boost::asio::awaitable<void> add_recent_message(oriel_binary::Jid to, std::string id, oriel_proto::Message message,
                                                  std::optional<SharedPayload> encoded);
  // The cached message, left in place; none with the cache off.
  boost::asio::awaitable<std::optional<oriel_proto::Message>> peek_by_key(events::ChatMessageId key);
  // The message, taken out of the cache (then its row is removed in the background) or
  // else out of the store.
  boost::asio::awaitable<std::optional<oriel_proto::Message>> try_take_by_key(events::ChatMessageId key);

  bool cache_enabled() const noexcept { return capacity_ != 0; }

 private:
  RecentMessages(cache_config::CacheEntryConfig config, std::shared_ptr<store::Backend> backend,
                 std::shared_ptr<oriel_core::runtime::Runtime> rt, Resolve resolve);
  boost::asio::awaitable<std::optional<oriel_proto::Message>> take_from_store(std::string chat, std::string id,
                                                                              const oriel_binary::Jid& jid);

  std::uint64_t capacity_;
  portable_cache::PortableCache<events::ChatMessageId, SharedPayload> cache_;
  std::shared_ptr<store::Backend> backend_;
  std::shared_ptr<oriel_core::runtime::Runtime> rt_;
  Resolve resolve_;
};

}  // namespace oriel::prekeys
