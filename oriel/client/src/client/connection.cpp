// One connection of the client: the connect attempt, the message loop and the teardown.

#include <fmt/format.h>
#include "oriel/signal_store/signal_state_port.hpp"
#include <spdlog/spdlog.h>

#include "client/connection_core.hpp"
#include "message/receive_state_port.hpp"
#include "oriel/socket/frame_io.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel_core/log.hpp"
#include "oriel/service/race.hpp"
#include "client/shared_node.hpp"
#include "client/lifecycle_log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_core::net::DisconnectReason;
using oriel_core::net::TransportEvent;

namespace {

std::shared_ptr<spdlog::logger> node_io_log() { return oriel_core::log::logger("oriel::client::node_io"); }

// The longest a caller's disconnect takes to commit and let its acks out (two 5 s steps).
constexpr oriel_core::Duration kCallerCloseWait = oriel_core::Duration::from_secs(11);

using TransportOpen = std::expected<oriel_core::net::TransportConnection, oriel_core::Error>;
using VersionOutcome = std::expected<void, version::VersionError>;

// Stores false into `flag` when it goes out of scope.
struct ClearOnExit {
  std::atomic<bool>* flag;
  ~ClearOnExit() { flag->store(false); }
};

asio::awaitable<std::expected<VersionOutcome, oriel_core::runtime::Elapsed>> bounded_version(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<version::VersionRecord> record,
    std::shared_ptr<oriel_http_client::HttpClient> http, version::VersionLookupSettings settings) {
  auto lookup = version::resolve_and_update_version(record, http, std::nullopt, settings);
  co_return co_await oriel_core::runtime::timeout(*rt, ConnectionCore::kStageLimit, std::move(lookup));
}

asio::awaitable<std::expected<TransportOpen, oriel_core::runtime::Elapsed>> bounded_transport(
    std::shared_ptr<oriel_core::runtime::Runtime> rt, std::shared_ptr<oriel_core::net::TransportFactory> factory) {
  auto open = factory->create_transport();
  co_return co_await oriel_core::runtime::timeout(*rt, ConnectionCore::kStageLimit, std::move(open));
}

// Closes a transport opened by a connect attempt that ends before handing it over (a
// failure or a stop while connecting), so no half-open connection stays behind.
asio::awaitable<void> close_transport(std::shared_ptr<oriel_core::net::Transport> transport) {
  co_await transport->disconnect();
}
struct CloseUnlessKept {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<oriel_core::net::Transport> transport;
  ~CloseUnlessKept() {
    if (transport) runtime->spawn_detached(close_transport(std::move(transport)));
  }
};

// The connect attempt's result, or none once the client was told to stop first; the
// attempt is then cancelled. A result ready at the same time wins.
asio::awaitable<std::optional<std::expected<void, ConnectError>>> unless_shut_down(
    asio::awaitable<std::expected<void, ConnectError>> connect, oriel_core::runtime::ShutdownSignal signal) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = oriel_core::runtime::wait_for_shutdown(signal);
  auto res = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, detail::as_optional(std::move(connect)), asio::deferred),
                 asio::co_spawn(ex, std::move(stop), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::exception_ptr failed = std::get<1>(res);
  if (std::get<2>(res)) co_return std::move(std::get<2>(res));
  if (failed && !oriel_core::runtime::detail::is_aborted(failed)) std::rethrow_exception(failed);
  co_return std::nullopt;
}

bool is_normal_close(const DisconnectReason& reason) {
  if (std::holds_alternative<DisconnectReason::StreamEnded>(reason.value)) return true;
  if (const auto* close = std::get_if<DisconnectReason::ServerClose>(&reason.value)) {
    return !close->code || *close->code == 1000 || *close->code == 1001 || *close->code == 1005;
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<void, ConnectError>> ConnectionCore::connect_graph() {
  auto self = shared_from_this();
  if (state_.is_connecting.exchange(true)) co_return std::unexpected(ConnectError::already_connected());
  ClearOnExit connecting{&state_.is_connecting};
  if (state_.socket_ready.load(std::memory_order_acquire)) co_return std::unexpected(ConnectError::already_connected());

  state_.logged_in.store(false);
  state_.connected.store(false);
  state_.socket_ready.store(false, std::memory_order_release);
  state_.offline_sync_ended.store(false);
  state_.offline_sync_completed.store(false);
  state_.offline_sync_metrics.reset();
  offline_resume_->disarm_offline_resume();
  flush_scope_->reopen();

  lifecycle_log()->debug("Connecting WebSocket and fetching latest client version in parallel...");
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<version::VersionRecord> record(self, &fields_);
  auto res = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, bounded_version(runtime_, record, http_client_, version_settings_), asio::deferred),
                 asio::co_spawn(ex, bounded_transport(runtime_, transport_factory_), asio::deferred))
                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (std::get<1>(res)) std::rethrow_exception(std::get<1>(res));
  if (std::get<3>(res)) std::rethrow_exception(std::get<3>(res));
  auto& version = std::get<2>(res);
  auto& opened = std::get<4>(res);
  if (!version) co_return std::unexpected(ConnectError::stage_timeout(ConnectStage::VersionFetch, kStageLimit));
  if (!*version) co_return std::unexpected(ConnectError::app_version(version->error()));
  if (!opened) co_return std::unexpected(ConnectError::stage_timeout(ConnectStage::TransportConnect, kStageLimit));
  if (!*opened) co_return std::unexpected(ConnectError::transport_open(opened->error()));
  lifecycle_log()->debug("Version fetch and transport connection established.");

  oriel_core::net::TransportConnection conn = std::move(**opened);
  // Closed if the handshake is cancelled (it closes the transport itself when it fails).
  CloseUnlessKept unkept{runtime_, conn.transport};
  std::shared_ptr<socket::ClientFields> fields = frame_writer();
  // The handshake exchange keeps or clears the cached chain and the force-XX counter, and
  // disconnects the transport on failure.
  auto shaken = co_await handshake::do_handshake(runtime_, fields, conn.transport, conn.events);
  unkept.transport.reset();
  if (!shaken) co_return std::unexpected(ConnectError::handshake(std::move(shaken.error())));

  {
    oriel_core::runtime::ShutdownNotifier fresh;
    std::lock_guard lk(connection_shutdown_m_);
    connection_shutdown_ = std::move(fresh);
  }
  state_.login_generation.store(ConnectionState::kNoLogin);
  fields_.fill(conn.transport, std::move(conn.events), std::move(*shaken));
  state_.socket_ready.store(true, std::memory_order_release);
  state_.socket_ready_event.notify_waiters();
  state_.connection_state_event.notify_waiters();

  auto keepalive = keepalive_.run();
  runtime_->spawn_detached(std::move(keepalive));
  co_return std::expected<void, ConnectError>();
}

asio::awaitable<MessageLoopEnd> ConnectionCore::message_loop() {
  auto self = shared_from_this();
  auto log = node_io_log();
  log->debug("Starting message processing loop...");
  auto taken = fields_.take_events();
  std::optional<oriel_core::net::TransportEventReceiver> events = std::move(taken.first);
  std::shared_ptr<socket::NoiseSocket> socket = std::move(taken.second);
  auto fail = [](ReadLoopError e) {
    MessageLoopEnd end;
    end.kind = MessageLoopEnd::Kind::Failed;
    end.error = std::move(e);
    return end;
  };
  if (!events) co_return fail(ReadLoopError::cannot_start("not connected"));
  if (!socket) co_return fail(ReadLoopError::cannot_start("no noise socket"));

  oriel_noise::framing::FrameDecoder decoder;
  auto signal = connection_shutdown_signal();
  const std::uint32_t yield_every = runtime_->yield_frequency();
  const auto stats = fields_.session_stats();
  std::uint64_t frames_seen = 0;

  for (;;) {
    auto next = events->recv();
    auto stop = oriel_core::runtime::wait_for_shutdown(signal);
    auto got = co_await detail::unless_stopped(std::move(next), std::move(stop));
    if (!got) {
      log->debug("Shutdown signaled in message loop. Exiting message loop.");
      co_return MessageLoopEnd{};
    }
    if (!*got) {
      if (state_.expected_disconnect.load()) co_return MessageLoopEnd{};
      log->warn("Transport event channel closed; reconnecting.");
      co_return fail(ReadLoopError::event_channel_closed());
    }
    TransportEvent& event = **got;
    if (std::holds_alternative<TransportEvent::Connected>(event.value)) {
      log->debug("Transport connected event received");
      continue;
    }
    if (auto* gone = std::get_if<TransportEvent::Disconnected>(&event.value)) {
      if (state_.expected_disconnect.load()) {
        log->debug("Transport disconnected as expected: {}", gone->reason.to_string());
        co_return MessageLoopEnd{};
      }
      if (is_normal_close(gone->reason)) {
        log->info("Connection closed by server ({}); reconnecting.", gone->reason.to_string());
        MessageLoopEnd end;
        end.kind = MessageLoopEnd::Kind::ServerClose;
        end.reason = gone->reason;
        co_return end;
      }
      log->warn("Transport disconnected: {}; reconnecting.", gone->reason.to_string());
      co_return fail(ReadLoopError::disconnected(gone->reason));
    }
    auto& data = std::get<TransportEvent::DataReceived>(event.value);
    stats->record_inbound();
    decoder.feed(data.bytes.span());
    std::size_t in_chunk = 0;
    // The client, held while nodes are handled in place one after another: looked up once
    // for such a run, let go before anything is awaited.
    std::shared_ptr<const void> owner;
    while (auto frame = decoder.decode_frame()) {
      ++in_chunk;
      auto shared = share_decoded([&] { return socket::decrypt_frame(*socket, std::move(*frame)); });
      if (shared) {
        // Nodes handled off the loop are bounded: past the limit the loop handles them
        // itself, which slows reading instead of piling up tasks.
        if (intake_.stays_in_loop(shared->root(), kMaxDetachedNodes)) {
          // Most nodes are done with before this returns; only a handler that waits is awaited.
          if (!owner) owner = keep_alive();
          if (auto rest = intake_.process_at_once(std::move(shared), owner)) {
            owner.reset();
            co_await std::move(*rest);
          }
        } else {
          intake_.spawn_detached(self, std::move(shared));
        }
      }
      if (state_.expected_disconnect.load()) {
        log->debug("Expected disconnect signaled during frame processing. Exiting message loop.");
        co_return MessageLoopEnd{};
      }
      ++frames_seen;
      if (yield_every != 0 && frames_seen % yield_every == 0) {
        if (auto y = runtime_->yield_now()) {
          owner.reset();
          co_await std::move(*y);
        }
      }
    }
    owner.reset();
    if (in_chunk >= 2) stats->record_inbound();
  }
}

asio::awaitable<void> ConnectionCore::cleanup_connection_state() {
  auto self = shared_from_this();
  state_.connection_generation.fetch_add(1);
  end_connection(false);
  fields_.sent_node_waiters().clear();
  state_.logged_in.store(false);
  state_.connected.store(false);
  state_.socket_ready.store(false, std::memory_order_release);
  // The next login announces presence again; until then receipts say "inactive".
  bool presence_up = true;
  state_.presence_available.compare_exchange_strong(presence_up, false);

  std::shared_ptr<oriel_core::net::Transport> transport = fields_.take_transport();
  if (transport) co_await transport->disconnect();
  fields_.drop_events();
  fields_.take_socket().reset();
  {
    std::lock_guard lk(connection_texts_m_);
    connection_texts_.clear();
  }

  // Messages whose commit does not settle in time are dropped with their Signal state, so
  // that no ratchet advance is stored without its message; the server delivers them again.
  bool drop_signal_state = false;
  // The services' steps run while the client holds them; once it is gone they are skipped.
  const auto owner = keep_alive();
  auto settle = message::settle_at_teardown(owner, ports_.slot<message::ReceiveStatePort>());
  auto settled = co_await oriel_core::runtime::timeout(*runtime_, oriel_core::Duration::from_secs(5), std::move(settle));
  if (!settled) {
    oriel_core::log::logger("oriel::message::commit_batch")
        ->warn(
            "Timed out settling the inbound drain during teardown; dropping the dirty Signal cache so no rowless "
            "ratchet advance can persist");
    drop_signal_state = true;
  }

  swap_message_semaphore(1);
  fields_.session_stats()->reset_connection_activity();
  state_.offline_sync_completed.store(false);
  state_.offline_sync_ended.store(false);
  if (owner && ports_.slot<message::ReceiveStatePort>()->reset_connection_scoped()) {
    lifecycle_log()->warn(
        "cleanup_connection_state: dropping unflushed Signal state along with late uncommitted drain entries");
    drop_signal_state = true;
  }
  if (owner) {
    for (ConnectionScopedPort* scoped : scoped_) co_await scoped->drop_connection_scoped();
  }
  state_.offline_sync_metrics.reset();
  iq_waiters_.drop_all();
  if (owner) co_await ports_.slot<signal_store::SignalStatePort>()->end_connection_state(drop_signal_state);
  state_.connection_state_event.notify_waiters();
}

asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> ConnectionCore::run_connection_pass() {
  auto self = shared_from_this();
  state_.expected_disconnect.store(false);
  // A stop asked for before or while connecting ends the attempt at once: the connect is
  // raced against the client's shutdown, and a connection made as the stop came is torn
  // down before it reads anything.
  const auto stopping = [this] { return shutdown_.signal().is_fired(); };
  const auto stopped = [this]() -> std::expected<MessageLoopEnd, ConnectError> {
    lifecycle_log()->debug("Stopped while connecting.");
    flush_scope_->close();  // the attempt may have reopened it after the stop closed it
    return MessageLoopEnd{};
  };
  if (stopping()) co_return stopped();
  auto connecting = connect_graph();
  auto raced = co_await unless_shut_down(std::move(connecting), shutdown_.signal());
  if (!raced) co_return stopped();
  auto& connected_now = *raced;
  if (connected_now && stopping()) {
    co_await cleanup_connection_state();
    co_return stopped();
  }
  if (!connected_now) {
    const ConnectError& e = connected_now.error();
    if (e.is_transient()) {
      connect_failure_log_.log(spdlog::level::debug, fmt::format("Transient connect failure, will retry: {:#}", e));
    } else {
      connect_failure_log_.log(spdlog::level::err, fmt::format("Failed to connect: {:#}. Will retry...", e));
    }
    // The client's users learn of it (a verb waiting for a connection can stop waiting).
    event_bus_.dispatch(events::ConnectAttemptFailed{fmt::format("{:#}", e), e.is_transient()});
    co_return std::unexpected(std::move(connected_now.error()));
  }
  connect_failure_log_.flush();
  MessageLoopEnd end = co_await message_loop();
  const bool expected = state_.expected_disconnect.load();
  std::optional<DisconnectReason> reason;
  switch (end.kind) {
    case MessageLoopEnd::Kind::Graceful:
      lifecycle_log()->debug("Message loop exited gracefully (expected disconnect).");
      break;
    case MessageLoopEnd::Kind::ServerClose:
      if (expected) {
        lifecycle_log()->debug("Message loop exited during expected disconnect.");
      } else {
        reason = end.reason;
      }
      break;
    case MessageLoopEnd::Kind::Failed:
      if (expected) {
        lifecycle_log()->debug("Message loop exited during expected disconnect.");
      } else {
        lifecycle_log()->debug("Message loop exited, will reconnect if enabled: {:#}", *end.error);
        reason = end.error->reason() ? *end.error->reason() : DisconnectReason{};
      }
      break;
  }
  if (expected && !state_.is_running.load()) {
    // A caller's disconnect commits what was received and lets the queued acks out before
    // it closes: the connection stays up until it has (each of its steps is bounded).
    auto closing = oriel_core::runtime::wait_for_shutdown(connection_shutdown_signal());
    (void)co_await oriel_core::runtime::timeout(*runtime_, kCallerCloseWait, std::move(closing));
  }
  co_await cleanup_connection_state();
  if (reason) event_bus_.dispatch(events::Disconnected{*reason});
  co_return end;
}

}  // namespace oriel::client
