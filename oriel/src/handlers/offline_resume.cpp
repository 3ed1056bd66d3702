#include "handlers/offline_resume.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;
using client::Client;

namespace {

std::shared_ptr<spdlog::logger> resume_log() { return oriel_core::log::logger("Client/OfflineResume"); }

constexpr oriel_core::Duration kContinuationDelay = oriel_core::Duration::from_millis(100);

}  // namespace

oriel_binary::Node build_offline_batch_request(std::uint32_t count) {
  oriel_binary::Node batch = oriel_binary::NodeBuilder("offline_batch").attr("count", std::to_string(count)).build();
  return oriel_binary::NodeBuilder("ib").children(std::vector<oriel_binary::Node>{std::move(batch)}).build();
}

asio::awaitable<void> send_batch(std::shared_ptr<Client> client, std::uint32_t count) {
  auto sent = co_await client->core().send_node(build_offline_batch_request(count));
  if (!sent) resume_log()->warn("Failed to send <ib><offline_batch count={}>: {}", count, debug_client_error(sent.error()));
}

asio::awaitable<void> send_first_batch(std::shared_ptr<Client> client, std::uint64_t total) {
  auto& c = client->core().offline_batches();
  c.generation.store(client->state().connection_generation.load(std::memory_order_acquire), std::memory_order_release);
  c.continuation_allowed.store(true, std::memory_order_release);
  c.armed.store(true, std::memory_order_release);
  resume_log()->info("Resume armed: total={}, requesting first batch of {}", total, kOfflineBatchSize);
  co_await send_batch(std::move(client), kOfflineBatchSize);
}

void on_offline_stanza_arrived(const std::shared_ptr<Client>& client, std::uint64_t remaining) {
  auto& c = client->core().offline_batches();
  const std::uint64_t current = client->state().connection_generation.load(std::memory_order_acquire);
  if (!c.armed.load(std::memory_order_acquire) || remaining == 0) return;
  if (c.generation.load(std::memory_order_acquire) != current) return;
  // A plain read first: while a continuation is pending, every arrival stops here.
  if (!c.continuation_allowed.load(std::memory_order_acquire)) return;
  bool allowed = true;
  if (!c.continuation_allowed.compare_exchange_strong(allowed, false, std::memory_order_acq_rel)) return;
  auto task = schedule_continuation(client, current);
  client->runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> schedule_continuation(std::shared_ptr<Client> client, std::uint64_t generation) {
  co_await client->runtime()->sleep(kContinuationDelay);
  auto& c = client->core().offline_batches();
  auto same_connection = [&] {
    return c.armed.load(std::memory_order_acquire) && c.generation.load(std::memory_order_acquire) == generation;
  };
  if (!same_connection() || client->state().connection_generation.load(std::memory_order_acquire) != generation ||
      client->state().offline_sync_completed.load(std::memory_order_acquire)) {
    co_return;
  }
  resume_log()->debug("Continuation batch (count={})", kOfflineBatchSize);
  co_await send_batch(client, kOfflineBatchSize);
  if (same_connection()) c.continuation_allowed.store(true, std::memory_order_release);
}

}  // namespace oriel::handlers
