// The client's state for placeholder requests and retries: the retry counter, the undecryptable set,
// both placeholder caches, the recreation cache, the in-progress retry set, the resend
// limiter and the optional admission policy. One per client, made at assembly from its
// cache configuration, shared by the tasks that use it.
//
// Threads: every member may be used from any task and thread; the plain mutexes are held
// only for a few field reads and writes, never across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/service/flush_scope.hpp"
#include "oriel/events/event.hpp"
#include "pdo/pdo.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "retry/resend_rate_limiter.hpp"
#include "retry/retry_counter.hpp"
#include "retry/retry_handling.hpp"
#include "retry/retry_request.hpp"
#include "retry/undecryptable_set.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::retry {

struct ClientRetryState {
  explicit ClientRetryState(const cache_config::CacheConfig& config);

  RetryCounter counter;
  UndecryptableDispatchSet undecryptable;
  portable_cache::PortableCache<events::ChatMessageId, bool> pdo_requested;
  portable_cache::PortableCache<events::ChatMessageId, pdo::PendingPdoRequest> pdo_pending;
  portable_cache::PortableCache<oriel_binary::Jid, oriel_core::time::Instant> recreations;
  std::shared_ptr<RetryInProgressSet> in_progress = std::make_shared<RetryInProgressSet>();
  ResendRateLimiter limiter;

  // Set once; none admits every retry.
  std::mutex admission_m;
  std::shared_ptr<RetryAdmission> admission;
};

}  // namespace oriel::retry
