#include "oriel/device_topology/device_topology.hpp"

namespace oriel::device_topology {

TopologyLog::TopologyLog() : slots_(std::make_unique<Entry[]>(kCapacity)) {}

void TopologyLog::append(std::uint64_t generation, std::string_view key) {
  if (size_ == kCapacity) {
    floor_ = slots_[head_].generation;
    head_ = (head_ + 1) % kCapacity;
    --size_;
  }
  Entry& slot = slots_[(head_ + size_) % kCapacity];
  slot.generation = generation;
  slot.key.assign(key);
  ++size_;
}

std::shared_ptr<DeviceTopology> DeviceTopology::create() { return std::shared_ptr<DeviceTopology>(new DeviceTopology()); }

boost::asio::awaitable<RegistryGuard> DeviceTopology::lock_registry() {
  auto g = co_await registry_lock_.lock();
  co_return RegistryGuard(std::move(g));
}

void DeviceTopology::record_change(std::span<const std::string_view> keys) {
  std::lock_guard lock(log_mutex_);
  const std::uint64_t next = generation_.load(std::memory_order_relaxed) + 1;
  for (auto k : keys) log_.append(next, k);
  generation_.store(next, std::memory_order_release);
}

std::uint64_t DeviceTopology::floor() const {
  std::lock_guard lock(log_mutex_);
  return log_.floor();
}

std::vector<TopologyLog::Entry> DeviceTopology::log_snapshot() const {
  std::lock_guard lock(log_mutex_);
  std::vector<TopologyLog::Entry> out;
  out.reserve(log_.size());
  for (std::size_t i = 0; i < log_.size(); ++i) out.push_back(log_.at(i));
  return out;
}

}  // namespace oriel::device_topology
