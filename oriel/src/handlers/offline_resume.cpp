#include "handlers/offline_resume.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers.hpp"
#include "client/connection_core.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;
using client::ConnectionCore;

namespace {

std::shared_ptr<spdlog::logger> resume_log() { return oriel_core::log::logger("Client/OfflineResume"); }

constexpr oriel_core::Duration kContinuationDelay = oriel_core::Duration::from_millis(100);

}  // namespace

oriel_binary::Node build_offline_batch_request(std::uint32_t count) {
  oriel_binary::Node batch = oriel_binary::NodeBuilder("offline_batch").attr("count", std::to_string(count)).build();
  return oriel_binary::NodeBuilder("ib").children(std::vector<oriel_binary::Node>{std::move(batch)}).build();
}

asio::awaitable<void> send_batch(std::shared_ptr<ConnectionCore> core, std::uint32_t count) {
  auto sent = co_await core->send_node(build_offline_batch_request(count));
  if (!sent) resume_log()->warn("Failed to send <ib><offline_batch count={}>: {}", count, debug_client_error(sent.error()));
}

asio::awaitable<void> send_first_batch(std::shared_ptr<ConnectionCore> core, std::uint64_t total) {
  auto& c = core->offline_batches();
  c.generation.store(core->connection_generation.load(std::memory_order_acquire), std::memory_order_release);
  c.continuation_allowed.store(true, std::memory_order_release);
  c.armed.store(true, std::memory_order_release);
  resume_log()->info("Resume armed: total={}, requesting first batch of {}", total, kOfflineBatchSize);
  co_await send_batch(std::move(core), kOfflineBatchSize);
}

void on_offline_stanza_arrived(const std::shared_ptr<ConnectionCore>& core, std::uint64_t remaining) {
  auto& c = core->offline_batches();
  const std::uint64_t current = core->connection_generation.load(std::memory_order_acquire);
  if (!c.armed.load(std::memory_order_acquire) || remaining == 0) return;
  if (c.generation.load(std::memory_order_acquire) != current) return;
  // A plain read first: while a continuation is pending, every arrival stops here.
  if (!c.continuation_allowed.load(std::memory_order_acquire)) return;
  bool allowed = true;
  if (!c.continuation_allowed.compare_exchange_strong(allowed, false, std::memory_order_acq_rel)) return;
  auto task = schedule_continuation(core, current);
  core->runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> schedule_continuation(std::shared_ptr<ConnectionCore> core, std::uint64_t generation) {
  co_await core->runtime()->sleep(kContinuationDelay);
  auto& c = core->offline_batches();
  auto same_connection = [&] {
    return c.armed.load(std::memory_order_acquire) && c.generation.load(std::memory_order_acquire) == generation;
  };
  if (!same_connection() || core->connection_generation.load(std::memory_order_acquire) != generation ||
      core->offline_sync_completed.load(std::memory_order_acquire)) {
    co_return;
  }
  resume_log()->debug("Continuation batch (count={})", kOfflineBatchSize);
  co_await send_batch(core, kOfflineBatchSize);
  if (same_connection()) c.continuation_allowed.store(true, std::memory_order_release);
}

}  // namespace oriel::handlers
