#include "cache_store/memory_cache_store.hpp"

#include <stdexcept>

#include "oriel_core/runtime_impl.hpp"

namespace oriel::cache_store {

using oriel_core::time::Instant;

boost::asio::awaitable<std::optional<CacheStoreError>> MemoryCacheStore::begin(Call call) {
  Fault f;
  {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
    f = fault_;
  }
  switch (f) {
    case Fault::None:
      break;
    case Fault::Fail:
      co_return CacheStoreError("store unavailable");
    case Fault::Throw:
      throw std::runtime_error("store crashed");
    case Fault::Stall: {
      oriel_core::runtime_impl::DefaultRuntime rt;
      co_await rt.sleep(Duration::from_secs(365ull * 86'400));
      break;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<Bytes>, CacheStoreError>> MemoryCacheStore::get(std::string ns,
                                                                                                 std::string key) {
  Call call{"get", ns, key, std::nullopt};  // bound first: g++ 12 and aggregates in co_await
  auto err = co_await begin(std::move(call));
  if (err) co_return std::unexpected(std::move(*err));
  co_return raw(ns, key);
}

boost::asio::awaitable<std::expected<void, CacheStoreError>> MemoryCacheStore::set(std::string ns, std::string key,
                                                                                 Bytes value,
                                                                                 std::optional<Duration> ttl) {
  Call call{"set", ns, key, ttl};  // bound first: g++ 12 and aggregates in co_await
  auto err = co_await begin(std::move(call));
  if (err) co_return std::unexpected(std::move(*err));
  std::optional<Instant> expires;
  if (ttl) expires = Instant::now() + *ttl;
  std::lock_guard lk(m_);
  data_[{std::move(ns), std::move(key)}] = Stored{std::move(value), expires};
  co_return std::expected<void, CacheStoreError>();
}

boost::asio::awaitable<std::expected<void, CacheStoreError>> MemoryCacheStore::delete_entry(std::string ns,
                                                                                          std::string key) {
  Call call{"delete", ns, key, std::nullopt};  // bound first: g++ 12 and aggregates in co_await
  auto err = co_await begin(std::move(call));
  if (err) co_return std::unexpected(std::move(*err));
  std::lock_guard lk(m_);
  data_.erase({ns, key});
  co_return std::expected<void, CacheStoreError>();
}

void MemoryCacheStore::set_fault(Fault f) {
  std::lock_guard lk(m_);
  fault_ = f;
}

void MemoryCacheStore::put_raw(const std::string& ns, const std::string& key, Bytes value) {
  std::lock_guard lk(m_);
  data_[{ns, key}] = Stored{std::move(value), std::nullopt};
}

std::optional<Bytes> MemoryCacheStore::raw(const std::string& ns, const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = data_.find({ns, key});
  if (it == data_.end()) return std::nullopt;
  if (it->second.expires_at && Instant::now() >= *it->second.expires_at) return std::nullopt;
  return it->second.value;
}

std::vector<MemoryCacheStore::Call> MemoryCacheStore::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

std::size_t MemoryCacheStore::size() const {
  std::lock_guard lk(m_);
  return data_.size();
}

}  // namespace oriel::cache_store
