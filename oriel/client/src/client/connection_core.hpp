#pragma once

// ConnectionCore: one connection at a time and what lives with it. It connects (transport
// and version lookup, then the Noise handshake), runs the message loop that hands every
// received node to its intake, and tears the connection's state down; the connection loop
// and the disconnect the caller asks for are its too. It is the ClientContext every service
// runs on; the server's own stanzas (the login, its refusal, stream errors, "ib") are a
// service of their own that reaches it through its ConnectionPort.
//
// Owns:      the connection's state cells (ConnectionState), the message-processing
//            semaphore, the flush scope, both shutdown signals, the router; and, as types
//            of their own that reach it through its public calls, the connection's slots
//            with the handshake's and the version lookup's fields (SocketFields), the
//            stanza intake (StanzaIntake), the transport-ack queue and its burst writer
//            (AckQueue), the IQ waiters (IqWaiters) and the keepalive (Keepalive).
// Needs:     the ports the intake and the teardown reach (receive state, offline delivery,
//            offline receipts, the offline resume, the answers to a received stanza, the
//            Signal store's last flush, the participant-hash check), and the
//            connection-scoped services it resets.
// Provides:  ClientContext and ConnectionPort (to every service); the intake's "ack" entry
//            of the router (make_ack_handler).
// Tasks:     the message loop, the keepalive, the ack worker, received nodes handled on
//            tasks of their own; each ends with the connection's shutdown signal.
// Threads:   every call may come from any task of the runtime; each field below says what
//            guards it. Made by Client::assemble, which owns it; tasks hold it shared, and
//            keep_alive() hands out the owning client. Tests reach its internals through
//            testing::ConnectionCorePeer.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/service/errors.hpp"
#include "oriel/service/flush_scope.hpp"
#include "client/ack_queue.hpp"
#include "client/iq_waiters.hpp"
#include "client/keepalive.hpp"
#include "client/socket_fields.hpp"
#include "client/stanza_intake.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "stanza/unified_session.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/version/version_lookup.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/stats/session_stats.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/semaphore.hpp"
#include "oriel_http_client/http_client.hpp"

namespace oriel::handlers {
class OfflineResumePort;
}  // namespace oriel::handlers

namespace oriel::testing {
class ConnectionCorePeer;
}  // namespace oriel::testing

namespace oriel::client {

struct ClientParts;

class ConnectionCore final : public ClientContext,
                             public ConnectionPort,
                             public std::enable_shared_from_this<ConnectionCore> {
 public:
  static constexpr oriel_core::Duration kStageLimit = oriel_core::Duration::from_secs(20);
  static constexpr std::size_t kLivePermits = ConnectionPort::kLivePermits;
  using IqResult = ClientContext::IqResult;
  static constexpr std::size_t kAckQueueCapacity = 1024;
  // Received nodes handled in tasks of their own at once, at most.
  static constexpr std::size_t kMaxDetachedNodes = 512;

  // Takes the platform parts from `parts` (the runtime, the persistence manager, the
  // transport factory, the HTTP client, the version settings). No I/O, no task.
  explicit ConnectionCore(ClientParts& parts);
  ~ConnectionCore() override;
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Assembly, before anything runs. First the owner keep_alive() hands out (before the
  // services are made); then the ports (copied, once every slot is filled) and the
  // connection-scoped services its teardown resets, in that order.
  void set_owner(std::weak_ptr<const void> owner);
  void attach(const ClientPorts& ports, std::vector<ConnectionScopedPort*> scoped);
  // Filled at assembly, read only afterwards.
  StanzaRouter& router() { return router_; }

  // ---- The parts it hands out ----
  // Every received stanza's handling (tests and benchmarks feed it nodes).
  StanzaIntake& intake() { return intake_; }
  // The pending IQ answers (the send service registers its participant-hash waiters there).
  IqWaiters& iq_waiters() { return iq_waiters_; }
  // The server clock and the unified-session announcement's state (one per client).
  const std::shared_ptr<stanza::UnifiedSessionManager>& unified_session() const { return unified_session_; }

  // ---- ConnectionPort ----
  ConnectionState& state() override { return state_; }
  const ConnectionState& state() const override { return state_; }
  std::shared_ptr<ConnectionState> shared_state() override { return {shared_from_this(), &state_}; }
  // The socket fields held with the core.
  std::shared_ptr<socket::ClientFields> frame_writer() override { return {shared_from_this(), &fields_}; }
  boost::asio::awaitable<IqResult> send_iq_then(request::InfoQuery query, std::move_only_function<void()> then) override;
  boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count) override;
  void on_offline_stanza_arrived(std::uint64_t remaining) override;
  void update_server_time_offset(const oriel_binary::NodeRef& node) override;
  void end_connection(bool close_transport) override;
  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override;
  bool is_terminal() const override;
  // Stores connected, dispatches the connected event and wakes the waiters of connected_event.
  void publish_connected() override;
  void swap_message_semaphore(std::size_t permits) override;
  // A permit of the semaphore in force when it was granted (a permit of a replaced one is
  // returned and taken again from the new one).
  boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit() override;
  boost::asio::awaitable<std::expected<void, ClientError>> send_raw_bytes(std::vector<std::uint8_t> payload) override;
  // Expected disconnect, drain flush (2 s), flush scope (2 s), connection signal, transport
  // disconnect.
  boost::asio::awaitable<void> reconnect_immediately() override;
  // Ends the connection at the caller's request and stops: drain commit, flush scope and
  // device save each bounded by 5 s, the transport closed, the connection state cleaned
  // up, the queued message secrets written. Never fails.
  boost::asio::awaitable<void> disconnect() override;

  // ---- ClientContext ----
  const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const override { return runtime_; }
  const std::shared_ptr<store::PersistenceManager>& persistence_manager() const override { return persistence_; }
  // Copies share the handlers (subscribe on a copy).
  events::CoreEventBus event_bus() const override { return event_bus_; }
  // The owning client (null once it is gone).
  std::shared_ptr<const void> keep_alive() const override { return owner_.lock(); }
  std::optional<oriel_binary::Jid> pn() const override;
  std::optional<oriel_binary::Jid> lid() const override;
  ConnectionPort& connection() override { return *this; }
  std::uint64_t current_generation() const override { return state_.connection_generation.load(); }
  // The client-wide shutdown signal.
  oriel_core::runtime::ShutdownSignal shutdown_signal() const override { return shutdown_.signal(); }
  const std::shared_ptr<FlushScope>& flush_scope() const override { return flush_scope_; }
  void spawn_tracked(oriel_core::runtime::Task task) override { flush_scope_->spawn(*runtime_, std::move(task)); }
  boost::asio::awaitable<std::expected<void, ClientError>> send_node(oriel_binary::Node node) override;
  // The query as an iq node under its own id or a new one; its timeout or 75 s.
  boost::asio::awaitable<IqResult> send_iq(request::InfoQuery query) override;
  std::string generate_request_id() const override {
    return request::RequestUtils(unique_id_, request_counter_).generate_request_id();
  }
  // A prepared request: a query (its own id wins over `id`) or encoded bytes (75 s).
  boost::asio::awaitable<IqResult> execute_prepared(std::string id, request::PreparedIq prepared) override;

  // ---- The connection loop ----
  // Connects, reads until the connection ends, tears down, then reconnects at once after
  // an expected disconnect, else after fibonacci_backoff, or stops (auto_reconnect
  // cleared, is_running cleared, client-wide shutdown). A second call while one runs
  // returns at once; a call after the shutdown never connects.
  boost::asio::awaitable<void> run();
  // One pass of the connection loop: connect; on success the message loop, then the
  // teardown. Returns the connect error or how the loop ended.
  boost::asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> run_connection_pass();
  // One connect attempt: resets, transport and version lookup in parallel (20 s each), the
  // handshake, the slots filled before socket_ready, the keepalive spawned.
  boost::asio::awaitable<std::expected<void, ConnectError>> connect_graph();
  // Reads and routes the current connection's frames until it ends.
  boost::asio::awaitable<MessageLoopEnd> message_loop();
  // Tears down the current connection's state (signal, waiters, slots, flags).
  boost::asio::awaitable<void> cleanup_connection_state();
  // Marks the end expected, stops the client, fires both shutdown signals.
  void signal_shutdown_sync();
  // Keeps the background saver's handle (the first one set wins; a later one aborts its
  // saver as it is dropped).
  void set_saver_handle(oriel_core::runtime::AbortHandle handle);

 private:
  friend class testing::ConnectionCorePeer;

  // Set at construction, read only afterwards.
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory_;
  std::shared_ptr<oriel_http_client::HttpClient> http_client_;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple_;
  version::VersionLookupSettings version_settings_;
  std::string unique_id_;
  events::CoreEventBus event_bus_;                       // its handlers guard themselves
  std::shared_ptr<stanza::UnifiedSessionManager> unified_session_ = std::make_shared<stanza::UnifiedSessionManager>();
  request::RequestCounter request_counter_ = request::RequestUtils::new_counter();  // atomic
  IqWaiters iq_waiters_{*this};  // guards itself

  // Atomics and notifies; each cell says who writes it.
  ConnectionState state_;
  // The connection's slots, the sent-node waiters and the session stats; guards itself.
  SocketFields fields_;

  // Set by set_owner and attach at assembly, read only afterwards.
  std::weak_ptr<const void> owner_;
  ClientPorts ports_;
  std::shared_ptr<handlers::OfflineResumePort> offline_resume_;  // its slot in ports_
  std::vector<ConnectionScopedPort*> scoped_;  // reset at every teardown, in order
  StanzaRouter router_;  // filled at assembly, read only afterwards

  oriel_core::runtime::ShutdownNotifier shutdown_;  // notified by a stop; guards itself
  mutable std::mutex connection_shutdown_m_;
  oriel_core::runtime::ShutdownNotifier connection_shutdown_;  // replaced and notified under connection_shutdown_m_

  // Under semaphore_m_: replaced by swap_message_semaphore (the offline drain, the
  // teardown); the generation counts the replacements.
  mutable std::mutex semaphore_m_;
  std::shared_ptr<oriel_core::sync::Semaphore> message_semaphore_ = std::make_shared<oriel_core::sync::Semaphore>(1);
  std::atomic<std::uint64_t> message_semaphore_generation_{0};

  std::shared_ptr<FlushScope> flush_scope_ = FlushScope::create();  // guards itself
  // The transport acks on their way to the ack worker, which the first queued ack starts;
  // the queue holds the flush guard that covers them.
  AckQueue acks_{*this, kAckQueueCapacity};  // guards itself

  std::mutex saver_m_;
  std::optional<oriel_core::runtime::AbortHandle> saver_handle_;  // under saver_m_
  std::mutex connection_texts_m_;
  std::vector<std::string> connection_texts_;  // under connection_texts_m_
  // The connect-failure lines of the connection loop: a failure that repeats is logged once,
  // then with its count when the cause changes, a connection is made or the loop ends.
  // Written only by the connection loop.
  oriel_core::log::RepeatedLine connect_failure_log_{"oriel::client::lifecycle"};
  // Over the router, the ports, the event bus, the IQ waiters and the ack queue above; set
  // at construction, its own fields guard themselves.
  StanzaIntake intake_;
  // The pings of the current connection; its settings are read only.
  Keepalive keepalive_;
};

// The delay before reconnect attempt `attempt` (0-based): the Fibonacci term in seconds
// (1, 1, 2, 3, 5 ...; capped at 900 s) within +-10 % jitter.
oriel_core::Duration fibonacci_backoff(std::uint32_t attempt);

// An iq node the caller built, sent on `core` and waited for: its non-empty id is kept,
// else a new one is written in; `then` runs once the node is on the wire. A node that is no
// iq fails at once. `core` is held until the awaitable completes.
boost::asio::awaitable<ConnectionCore::IqResult> send_iq_node_then(std::shared_ptr<ConnectionCore> core,
                                                                   oriel_binary::Node node,
                                                                   std::optional<oriel_core::Duration> timeout,
                                                                   std::move_only_function<void()> then);

}  // namespace oriel::client
