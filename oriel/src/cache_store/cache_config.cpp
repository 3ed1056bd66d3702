#include "oriel/cache_store/cache_config.hpp"

#include "oriel_core/log.hpp"

namespace oriel::cache_config {

boost::asio::awaitable<std::shared_ptr<GroupCache>> GroupCacheHolder::get(const CacheConfig& config) {
  auto g = co_await mutex_.lock();
  if (!cache_) {
    static const auto log = oriel_core::log::logger("oriel::client::accessors");
    log->debug("Initializing Group Cache for the first time.");
    cache_ = std::make_shared<GroupCache>(
        build_typed_cache<oriel_binary::Jid, std::shared_ptr<const oriel::cache_store::GroupInfo>>(
            config.group_cache, TimeLimitUse::TimeToLive, config.stores.group, kGroupNamespace,
            config.stores.call_timeout));
  }
  co_return cache_;
}

}  // namespace oriel::cache_config
