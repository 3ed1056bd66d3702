#include "oriel/portable_cache/cache_lock.hpp"

#include <random>
#include <thread>

#include "oriel/portable_cache/cache_key.hpp"

namespace oriel::portable_cache {

std::uint64_t random_seed() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen();
}

std::size_t CacheLock::thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void CacheLock::wait_for_readers() noexcept {
  for (auto& s : slots_) {
    unsigned spins = 0;
    while (s.readers.load(std::memory_order_seq_cst) != 0) {
      // A reader here is mid-lookup on another thread; it leaves within nanoseconds unless
      // its thread was preempted, in which case give the thread up.
      if (++spins > 64) std::this_thread::yield();
    }
  }
}

boost::asio::awaitable<CacheLock::ReadGuard> CacheLock::read_slow() {
  auto g = co_await rw_.read();
  co_return ReadGuard(std::move(g));
}

boost::asio::awaitable<CacheLock::ReadGuard> CacheLock::read() {
  if (auto fast = try_read_fast()) co_return std::move(*fast);
  auto g = co_await rw_.read();
  co_return ReadGuard(std::move(g));
}

boost::asio::awaitable<CacheLock::WriteGuard> CacheLock::write() {
  if (auto free_now = rw_.try_write()) {
    writer_.store(true, std::memory_order_seq_cst);
    wait_for_readers();
    co_return WriteGuard(this, std::move(*free_now));
  }
  auto g = co_await rw_.write();
  writer_.store(true, std::memory_order_seq_cst);
  wait_for_readers();
  co_return WriteGuard(this, std::move(g));
}

}  // namespace oriel::portable_cache
