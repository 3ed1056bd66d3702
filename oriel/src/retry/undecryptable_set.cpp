#include "retry/undecryptable_set.hpp"

#include <memory>

namespace oriel::retry {

namespace {
// The initialiser runs only for the caller that inserts the key.
boost::asio::awaitable<bool> mark_inserted(std::shared_ptr<bool> inserted) {
  *inserted = true;
  co_return true;
}
}  // namespace

UndecryptableDispatchSet::UndecryptableDispatchSet(std::uint64_t capacity, oriel_core::Duration ttl)
    : cache_(portable_cache::PortableCache<events::ChatMessageId, bool>::builder()
                 .max_capacity(capacity)
                 .time_to_live(ttl)
                 .build()) {}

boost::asio::awaitable<bool> UndecryptableDispatchSet::first_dispatch(events::ChatMessageId key) {
  auto inserted = std::make_shared<bool>(false);
  auto init = mark_inserted(inserted);
  co_await cache_.get_with(std::move(key), std::move(init));
  co_return *inserted;
}

}  // namespace oriel::retry
