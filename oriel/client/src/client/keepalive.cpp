// The keepalive loop of one connection and the retention sweeps.

#include <random>

#include <fmt/format.h>

#include "client/keepalive.hpp"

#include "client/connection_core.hpp"
#include "oriel/request/keepalive_spec.hpp"
#include "oriel/service/race.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/time.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> keepalive_log() { return oriel_core::log::logger("Client/Keepalive"); }

oriel_core::Duration draw_tick() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> ms(15'000, 30'000);
  return oriel_core::Duration::from_millis(ms(rng));
}

std::uint64_t saturating_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

Keepalive::Keepalive(ConnectionCore& core, Settings settings) : core_(core), settings_(settings) {}

asio::awaitable<void> Keepalive::run() {
  // `this` and the core are touched only while `self` is held.
  std::weak_ptr<ConnectionCore> weak = core_.weak_from_this();
  auto log = keepalive_log();
  const auto signal = core_.connection_shutdown_signal();
  const auto rt = core_.runtime();
  std::uint32_t ticks = 0;
  std::uint32_t errors = 0;
  for (;;) {
    auto sleep = rt->sleep(draw_tick());
    auto stop = oriel_core::runtime::wait_for_shutdown(signal);
    auto slept = co_await detail::unless_stopped(detail::as_optional_void(std::move(sleep)), std::move(stop));
    if (!slept) {
      log->debug("Shutdown signaled, exiting keepalive loop.");
      co_return;
    }
    auto self = weak.lock();
    if (!self || !self->state().socket_ready.load(std::memory_order_acquire)) {
      log->debug("Not connected, exiting keepalive loop.");
      co_return;
    }
    if (++ticks > 11) {
      ticks = 0;
      spawn_retention_cleanup();
    }
    self->iq_waiters().advance_phash_epoch();

    const auto stats = self->frame_writer()->session_stats();
    const std::uint64_t rx = stats->last_inbound_ms.load();
    const std::uint64_t now = oriel_core::stats::SessionStats::now_ms();
    if (rx != 0 && saturating_since(now, rx) < 15'000) {
      if (errors != 0) {
        log->debug("Keepalive restored (recent activity).");
        errors = 0;
      }
      continue;
    }
    if (!self->state().socket_ready.load(std::memory_order_acquire)) {
      log->debug("Fatal keepalive failure, exiting loop.");
      co_return;
    }
    bool counted_failure = false;
    if (self->iq_waiters().has_pending()) {
      log->debug("Skipping ping: IQ responses pending");
    } else {
      const PingOutcome outcome = co_await ping_once(self);
      if (outcome == PingOutcome::Fatal) {
        log->debug("Fatal keepalive failure, exiting loop.");
        co_return;
      }
      if (outcome == PingOutcome::Failed) {
        ++errors;
        log->warn("Keepalive timeout, error count: {}", errors);
        counted_failure = true;
      }
    }
    if (!counted_failure && errors != 0) {
      log->debug("Keepalive restored after {} failure(s).", errors);
      errors = 0;
    }
    const std::uint64_t rx_now = stats->last_inbound_ms.load();
    const std::uint64_t tx = stats->unanswered_send_ms.load();
    const std::uint64_t at = oriel_core::stats::SessionStats::now_ms();
    if (tx != 0 && rx_now < tx && saturating_since(at, tx) > 20'000) {
      log->warn("No data received for {:.1f}s after send (dead socket), forcing reconnect.",
                static_cast<double>(saturating_since(at, tx)) / 1000.0);
      co_await self->reconnect_immediately();
      co_return;
    }
  }
}

namespace {

asio::awaitable<void> sweep_sent(std::shared_ptr<store::Backend> backend, std::int64_t cutoff) {
  auto r = co_await backend->delete_expired_sent_messages(cutoff);
  if (!r) keepalive_log()->debug("Sent message cleanup error: {}", r.error().message());
}

asio::awaitable<void> sweep_pending(std::shared_ptr<store::Backend> backend, std::int64_t cutoff) {
  auto r = co_await backend->delete_expired_pending_inbound(cutoff);
  if (!r) keepalive_log()->debug("Pending inbound cleanup error: {}", r.error().message());
}

asio::awaitable<void> sweep_secrets(std::shared_ptr<store::Backend> backend, std::int64_t now) {
  auto r = co_await backend->delete_expired_msg_secrets(now);
  if (!r) {
    keepalive_log()->debug("msg_secrets cleanup error: {}", r.error().message());
  } else if (*r != 0) {
    keepalive_log()->debug("Pruned {} expired msg_secrets", *r);
  }
}

std::int64_t saturating_minus(std::int64_t now, std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto s = static_cast<std::int64_t>(std::min(secs, kMax));
  if (now < 0 && s > now - std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return now - s;
}

}  // namespace

void Keepalive::spawn_retention_cleanup() const {
  const std::uint64_t sent_message_retention_secs = settings_.sent_message_retention_secs;
  const auto& rt = core_.runtime();
  const std::int64_t now = oriel_core::time::now_secs();
  const auto& backend = core_.persistence_manager()->backend();
  if (sent_message_retention_secs != 0) {
    auto t = sweep_sent(backend, saturating_minus(now, sent_message_retention_secs));
    rt->spawn_detached(std::move(t));
  }
  auto pending = sweep_pending(backend, saturating_minus(now, 604'800));
  rt->spawn_detached(std::move(pending));
  if (settings_.msg_secret_policy != cache_config::MsgSecretPolicy::Full) {
    auto secrets = sweep_secrets(backend, now);
    rt->spawn_detached(std::move(secrets));
  }
}

}  // namespace oriel::client

namespace oriel::client {

asio::awaitable<Keepalive::PingOutcome> Keepalive::ping_once(std::shared_ptr<ConnectionCore> core) {
  auto log = keepalive_log();
  log->debug("Sending keepalive ping");
  const std::uint64_t sent_at = request::now_ms();
  const oriel_core::time::Instant started = oriel_core::time::Instant::now();
  request::KeepaliveSpec spec{oriel_core::Duration::from_secs(20)};
  auto answer = co_await core->send_iq(spec.build_iq());
  if (answer) {
    const auto rtt = oriel_core::time::Instant::now().saturating_duration_since(started);
    log->debug("Received keepalive pong (RTT: {})", oriel_core::text::debug_duration(rtt, 2));
    const std::uint64_t wall_rtt = request::ms_since(sent_at).value_or(0);
    core->unified_session()->update_server_time_offset_with_rtt((*answer)->root(), static_cast<std::int64_t>(sent_at),
                                                         static_cast<std::int64_t>(wall_rtt));
    co_return PingOutcome::Answered;
  }
  using K = request::IqError::Kind;
  const K kind = answer.error().kind();
  if (kind == K::NotConnected || kind == K::Disconnected || kind == K::InternalChannelClosed) {
    log->debug("Keepalive skipped, connection already closing: {}", answer.error().debug());
  } else {
    log->warn("Keepalive ping failed: {}", answer.error().debug());
  }
  switch (kind) {
    case K::Timeout:
    case K::ServerError:
    case K::UnexpectedResponseType:
    case K::ParseError:
      co_return PingOutcome::Failed;
    default:
      co_return PingOutcome::Fatal;
  }
}

}  // namespace oriel::client
