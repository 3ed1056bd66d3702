// The per-thread pool of freed event blocks: bounded, per thread, used by every build (under
// AddressSanitizer a pooled block is poisoned), and the shared events made through it keep
// their payloads wherever their last reference goes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oriel/events/block_pool.hpp"
#include "oriel/events/event_bus.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace events_block_pool_test {
namespace {

using oriel::events::Event;
using oriel::events::SelfPushNameUpdated;
using oriel::events::detail::BlockPool;
using oriel::events::detail::kBlockPoolSlots;
using oriel::events::detail::make_pooled_shared;

// A size no other user of the pool has, so the test owns its slots on every thread.
using Pool = BlockPool<1016, 8>;

std::shared_ptr<const Event> named_event(std::string name) {
  return make_pooled_shared<const Event>(
      SelfPushNameUpdated{.from_server = true, .old_name = "old", .new_name = std::move(name)});
}

TEST(EventBlockPool, KeepsAtMostItsSlotsPerThreadAndHandsThemBackLastFirst) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlockPoolSlots + 3; ++i) blocks.push_back(Pool::fresh());
  std::vector<void*> refused;
  for (void* b : blocks) {
    if (!Pool::give(b)) refused.push_back(b);
  }
  EXPECT_EQ(Pool::pooled(), kBlockPoolSlots);
  EXPECT_EQ(refused.size(), 3u);
  for (void* b : refused) Pool::release(b);

  // Another thread sees none of this thread's blocks, and keeps what it frees itself.
  std::thread([] {
    EXPECT_EQ(Pool::take(), nullptr);
    void* own = Pool::fresh();
    EXPECT_TRUE(Pool::give(own));
    EXPECT_EQ(Pool::take(), own);
    Pool::release(own);
  }).join();

  for (std::size_t i = kBlockPoolSlots; i-- > 0;) {
    void* b = Pool::take();
    EXPECT_EQ(b, blocks[i]);
    Pool::release(b);
  }
  EXPECT_EQ(Pool::take(), nullptr);
}

// The event path takes its blocks from the pool in this build too: a freed event's block is
// the next event's, and while pooled it cannot be touched unnoticed.
TEST(EventBlockPool, TheNextEventReusesTheFreedBlock) {
  auto first = named_event("first");
  const void* block = first.get();
  first.reset();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(block));
#endif
  auto second = named_event("second");
  EXPECT_EQ(second.get(), block);
  const auto* e = second->get<SelfPushNameUpdated>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->new_name, "second");
  EXPECT_EQ(e->old_name, "old");
}

TEST(EventBlockPool, EventsOutliveTheirThreadAndAreReusedIntact) {
  // Made on one thread, the last reference dropped on another after the first ended.
  std::vector<std::shared_ptr<const Event>> held;
  std::thread([&held] {
    for (std::size_t i = 0; i < kBlockPoolSlots * 2; ++i) held.push_back(named_event(std::to_string(i)));
  }).join();
  std::thread([&held] {
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto* e = held[i]->get<SelfPushNameUpdated>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->new_name, std::to_string(i));
    }
    held.clear();
    // Blocks freed here are taken again by this thread's next events, which read as made.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::shared_ptr<const Event>> batch;
      for (int i = 0; i < 8; ++i) batch.push_back(named_event(std::string(40, static_cast<char>('a' + i))));
      for (int i = 0; i < 8; ++i) {
        const auto* e = batch[static_cast<std::size_t>(i)]->get<SelfPushNameUpdated>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->new_name, std::string(40, static_cast<char>('a' + i)));
      }
    }
  }).join();
}

}  // namespace
}  // namespace events_block_pool_test
