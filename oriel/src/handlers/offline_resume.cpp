#include "handlers/offline_resume.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> resume_log() { return oriel_core::log::logger("Client/OfflineResume"); }

constexpr oriel_core::Duration kContinuationDelay = oriel_core::Duration::from_millis(100);

// Sends one batch request; a failure is logged, not returned.
asio::awaitable<void> send_batch(client::ClientContext& ctx, std::uint32_t count) {
  auto sent = co_await ctx.send_node(build_offline_batch_request(count));
  if (!sent) resume_log()->warn("Failed to send <ib><offline_batch count={}>: {}", count, debug_client_error(sent.error()));
}

}  // namespace

oriel_binary::Node build_offline_batch_request(std::uint32_t count) {
  oriel_binary::Node batch = oriel_binary::NodeBuilder("offline_batch").attr("count", std::to_string(count)).build();
  return oriel_binary::NodeBuilder("ib").children(std::vector<oriel_binary::Node>{std::move(batch)}).build();
}

asio::awaitable<void> send_first_batch(ServerStanzaService& service, std::shared_ptr<const void> alive,
                                       std::uint64_t total) {
  if (!alive) co_return;
  client::ClientContext& ctx = service.context();
  auto& c = service.offline_batches();
  c.generation.store(ctx.connection().state().connection_generation.load(std::memory_order_acquire),
                     std::memory_order_release);
  c.continuation_allowed.store(true, std::memory_order_release);
  c.armed.store(true, std::memory_order_release);
  resume_log()->info("Resume armed: total={}, requesting first batch of {}", total, kOfflineBatchSize);
  co_await send_batch(ctx, kOfflineBatchSize);
}

void ServerStanzaService::on_offline_stanza_arrived(std::uint64_t remaining) {
  auto& c = batches_;
  const std::uint64_t current = ctx_.connection().state().connection_generation.load(std::memory_order_acquire);
  if (!c.armed.load(std::memory_order_acquire) || remaining == 0) return;
  if (c.generation.load(std::memory_order_acquire) != current) return;
  // A plain read first: while a continuation is pending, every arrival stops here.
  if (!c.continuation_allowed.load(std::memory_order_acquire)) return;
  bool allowed = true;
  if (!c.continuation_allowed.compare_exchange_strong(allowed, false, std::memory_order_acq_rel)) return;
  auto task = schedule_continuation(*this, ctx_.keep_alive(), current);
  ctx_.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> schedule_continuation(ServerStanzaService& service, std::shared_ptr<const void> alive,
                                            std::uint64_t generation) {
  if (!alive) co_return;
  client::ClientContext& ctx = service.context();
  const client::ConnectionState& state = ctx.connection().state();
  co_await ctx.runtime()->sleep(kContinuationDelay);
  auto& c = service.offline_batches();
  auto same_connection = [&] {
    return c.armed.load(std::memory_order_acquire) && c.generation.load(std::memory_order_acquire) == generation;
  };
  if (!same_connection() || state.connection_generation.load(std::memory_order_acquire) != generation ||
      state.offline_sync_completed.load(std::memory_order_acquire)) {
    co_return;
  }
  resume_log()->debug("Continuation batch (count={})", kOfflineBatchSize);
  co_await send_batch(ctx, kOfflineBatchSize);
  if (same_connection()) c.continuation_allowed.store(true, std::memory_order_release);
}

}  // namespace oriel::handlers
