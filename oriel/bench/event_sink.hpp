#pragma once

// A bus subscriber that takes every event and counts it, so that raising an event in a
// benchmark builds and delivers it as it would to an application.

#include <atomic>
#include <cstdint>
#include <memory>

#include "oriel/events/event_bus.hpp"

namespace oriel_bench {

struct EventCount final : oriel::events::EventHandler {
  void handle_event(std::shared_ptr<const oriel::events::Event>) override { seen.fetch_add(1, std::memory_order_relaxed); }
  oriel::events::InterestMask interest() const override { return oriel::events::InterestMask::all(); }
  std::atomic<std::uint64_t> seen{0};
};

// Subscribes a counter to `bus` for the life of the returned pair.
struct CountedBus {
  explicit CountedBus(oriel::events::CoreEventBus bus) : sub(bus.subscribe_handler(count)) {}
  std::shared_ptr<EventCount> count = std::make_shared<EventCount>();
  oriel::events::Subscription sub;
};

}  // namespace oriel_bench
