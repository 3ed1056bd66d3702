#include "oriel_core/stats/session_stats.hpp"

#include "oriel_core/time.hpp"

namespace oriel_core::stats {

std::uint64_t SessionStats::now_ms() {
  const std::int64_t ms = time::time_provider().now_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void SessionStats::reset_connection_activity() {
  last_inbound_ms.store(0, std::memory_order_relaxed);
  unanswered_send_ms.store(0, std::memory_order_relaxed);
}

void SessionStats::record_inbound() {
  last_inbound_ms.store(now_ms(), std::memory_order_relaxed);
  unanswered_send_ms.store(0, std::memory_order_relaxed);
}

void SessionStats::record_send() {
  const std::uint64_t last_inbound = last_inbound_ms.load(std::memory_order_relaxed);
  std::uint64_t current = unanswered_send_ms.load(std::memory_order_relaxed);
  if (current > last_inbound) return;
  const std::uint64_t now = now_ms();
  // A failed exchange refreshes `current`; stop once someone recorded a later send.
  while (current <= last_inbound &&
         !unanswered_send_ms.compare_exchange_weak(current, now, std::memory_order_relaxed)) {
  }
}

}  // namespace oriel_core::stats
