#include "oriel/service/connection_state.hpp"

namespace oriel::client {

void ConnectionState::OfflineSyncMetrics::reset() {
  active.store(false);
  expected.store(0);
  processed.store(0);
  std::lock_guard lk(m);
  started_at.reset();
}

}  // namespace oriel::client
