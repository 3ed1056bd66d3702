#include "pending_device_sync/pending_device_sync.hpp"

namespace oriel::pending_device_sync {

namespace asio = boost::asio;

asio::awaitable<bool> PendingDeviceSync::add(oriel_binary::Jid jid) {
  auto guard = co_await m_.lock();
  if (jids_.size() >= kCapacity) co_return false;
  co_return jids_.insert(std::move(jid)).second;
}

asio::awaitable<std::vector<oriel_binary::Jid>> PendingDeviceSync::take_all() {
  auto guard = co_await m_.lock();
  std::vector<oriel_binary::Jid> out;
  out.reserve(jids_.size());
  for (auto it = jids_.begin(); it != jids_.end();) {
    auto node = jids_.extract(it++);
    out.push_back(std::move(node.value()));
  }
  co_return out;
}

asio::awaitable<void> PendingDeviceSync::clear() {
  auto guard = co_await m_.lock();
  jids_.clear();
}

asio::awaitable<std::size_t> PendingDeviceSync::size() {
  auto guard = co_await m_.lock();
  co_return jids_.size();
}

}  // namespace oriel::pending_device_sync
