#pragma once

// ConnectionCore: one connection at a time and what lives with it. It connects (transport
// and version lookup, then the Noise handshake), logs in, runs the message loop that hands
// every received node to its intake, pings, and tears the connection's state down; the
// connection loop and the disconnect the caller asks for are its too. It is the
// ClientContext every service runs on, the handshake's ClientFields and the version
// lookup's VersionRecord.
//
// Owns:      the connection's state cells (ConnectionState), its slots (transport, its
//            events, the Noise socket), the node waiters, the message-processing
//            semaphore, the flush scope, both shutdown signals, the router; and, as types
//            of their own that reach it through its public calls, the stanza intake
//            (StanzaIntake), the transport-ack queue and its burst writer (AckQueue) and
//            the IQ waiters (IqWaiters).
// Needs:     the ports the intake, its own stanzas and the teardown reach (receive state,
//            offline delivery, offline receipts, the answers to a received stanza,
//            post-login, linking, devices, app state, the Signal store's last flush, the
//            participant-hash check), and the connection-scoped services it resets.
// Provides:  ClientContext and ConnectionPort (to every service), ClientFields,
//            VersionRecord; the router's "success", "failure", "stream:error", "ack", "iq"
//            and "ib" entries ("notification" is the notification service's).
// Tasks:     the message loop, the keepalive, the ack worker, received nodes handled on
//            tasks of their own; each ends with the connection's shutdown signal.
// Threads:   every call may come from any task of the runtime; each field below says what
//            guards it. Made by Client::assemble, which owns it; tasks hold it shared, and
//            keep_alive() hands out the owning client.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/service/errors.hpp"
#include "oriel/service/flush_scope.hpp"
#include "client/ack_queue.hpp"
#include "oriel/service/burst_queue.hpp"
#include "client/iq_waiters.hpp"
#include "client/node_waiters.hpp"
#include "client/stanza_intake.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/events/event_bus.hpp"
#include "handlers/offline_resume.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "stanza/unified_session.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/version/version_lookup.hpp"
#include "oriel/version/version_record.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/iq/dirty.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/stats/session_stats.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/semaphore.hpp"
#include "oriel_http_client/http_client.hpp"

namespace oriel::client {

struct ClientParts;

// A node the client sent, as sent-node waiters receive it.
using SharedSentNode = std::shared_ptr<const oriel_binary::Node>;

class ConnectionCore final : public ConnectionState,
                             public socket::ClientFields,
                             public version::VersionRecord,
                             public ClientContext,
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
  // The core's own handlers ("success", "failure", "stream:error", "ack", "iq", "ib").
  void register_handlers();
  StanzaRouter& router() { return router_; }
  const StanzaRouter& router() const { return router_; }
  // The ports its own stanzas reach (set by attach).
  const ClientPorts& ports() const { return ports_; }
  // The client's HTTP client (the version lookup's; the assembly hands it to media download).
  const std::shared_ptr<oriel_http_client::HttpClient>& http_client() const { return http_client_; }

  // ---- ConnectionPort ----
  ConnectionState& state() override { return *this; }
  const ConnectionState& state() const override { return *this; }
  std::shared_ptr<ConnectionState> shared_state() override { return shared_from_this(); }
  std::shared_ptr<socket::ClientFields> frame_writer() override { return shared_from_this(); }
  boost::asio::awaitable<IqResult> send_iq_then(request::InfoQuery query, std::move_only_function<void()> then) override;
  boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count) override;
  void on_offline_stanza_arrived(std::uint64_t remaining) override;
  void update_server_time_offset(const oriel_binary::NodeRef& node) override;

  // ---- ClientFields (the handshake exchange and the frame send) ----
  boost::asio::awaitable<socket::HandshakeDevice> handshake_device() override;
  boost::asio::awaitable<void> set_server_cert_chain(oriel_noise::VerifiedCertChain chain) override;
  boost::asio::awaitable<void> clear_server_cert_chain() override;
  std::atomic<std::uint32_t>& force_xx_count() override { return force_xx; }
  std::shared_ptr<oriel_core::stats::SessionStats> session_stats() override { return stats_; }
  boost::asio::awaitable<std::shared_ptr<socket::NoiseSocket>> noise_socket() override;
  // Logs the node (target "Client/Send"), offers it to the sent-node waiters, then encodes it.
  oriel_binary::BinaryResult<std::vector<std::uint8_t>> marshal_node_for_send(const oriel_binary::Node& node) override;

  // ---- VersionRecord (the version lookup) ----
  version::StoredVersion stored_version() const override;
  boost::asio::awaitable<void> set_app_version(oriel_core::version::WebClientVersion version) override;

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
  std::uint64_t current_generation() const override { return connection_generation.load(); }
  // The client-wide shutdown signal.
  oriel_core::runtime::ShutdownSignal shutdown_signal() const override { return shutdown_.signal(); }
  const std::shared_ptr<FlushScope>& flush_scope() const override { return flush_scope_; }
  void spawn_tracked(oriel_core::runtime::Task task) override { flush_scope_->spawn(*runtime_, std::move(task)); }

  // ---- Sending ----
  boost::asio::awaitable<std::expected<void, ClientError>> send_node(oriel_binary::Node node) override;
  boost::asio::awaitable<std::expected<void, ClientError>> send_raw_bytes(std::vector<std::uint8_t> payload) override;
  // The current connection's socket (a new reference) or NotConnected. Reads only the slot.
  boost::asio::awaitable<std::expected<std::shared_ptr<socket::NoiseSocket>, ClientError>> get_noise_socket();
  // The current connection's transport (a new reference), or null.
  std::shared_ptr<oriel_core::net::Transport> current_transport() const;

  // ---- The connection loop ----
  // Connects, reads until the connection ends, tears down, then reconnects at once after
  // an expected disconnect, else after fibonacci_backoff, or stops (auto_reconnect
  // cleared, is_running cleared, client-wide shutdown). A second call while one runs
  // returns at once; a call after the shutdown never connects.
  boost::asio::awaitable<void> run();
  // Ends the connection at the caller's request and stops: drain commit, flush scope and
  // device save each bounded by 5 s, the transport closed, the connection state cleaned
  // up, the queued message secrets written. Never fails.
  boost::asio::awaitable<void> disconnect() override;
  // The delay before reconnect attempt `attempt` (0-based): the Fibonacci term in seconds
  // (1, 1, 2, 3, 5 ...; capped at 900 s) within +-10 % jitter.
  static oriel_core::Duration fibonacci_backoff(std::uint32_t attempt);

  // ---- One connection ----
  // One connect attempt: resets, transport and version lookup in parallel (20 s each), the
  // handshake, the slots filled before socket_ready, the keepalive spawned.
  boost::asio::awaitable<std::expected<void, ConnectError>> connect_graph();
  // Reads and routes the current connection's frames until it ends.
  boost::asio::awaitable<MessageLoopEnd> message_loop();
  // Tears down the current connection's state (signal, waiters, slots, flags).
  boost::asio::awaitable<void> cleanup_connection_state();
  // One pass of the connection loop: connect; on success the message loop, then the
  // teardown. Returns the connect error or how the loop ended.
  boost::asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> run_connection_pass();

  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override;
  void reset_connection_shutdown();
  void notify_connection_shutdown();
  bool is_terminal() const override;
  // Marks the end expected, stops the client, fires both shutdown signals.
  void signal_shutdown_sync();
  // Stores connected, dispatches the connected event and wakes the waiters of connected_event.
  void publish_connected() override;
  // Keeps the background saver's handle (the first one set wins; a later one aborts its
  // saver as it is dropped).
  void set_saver_handle(oriel_core::runtime::AbortHandle handle);

  // ---- Login and the server's own stanzas ----
  // "success": the login generation, the login time, the server clock, then post-login.
  boost::asio::awaitable<void> handle_success(SharedNode node);
  // A server-initiated iq: a ping is answered with a pong; a pairing request ("pair-device",
  // "pair-success") from the bare user server goes to the linking port. True when one of
  // them took the stanza.
  boost::asio::awaitable<bool> handle_iq(SharedNode node);
  // Clears one dirty bit with the clean IQ.
  boost::asio::awaitable<std::expected<void, request::IqError>> clean_dirty_bits(oriel_core::iq::DirtyBit bit);
  // Offline resume's state (one per client).
  handlers::OfflineBatchCoordinator& offline_batches() { return offline_batches_; }
  stanza::UnifiedSessionManager& unified_session() { return *unified_session_; }
  const std::shared_ptr<stanza::UnifiedSessionManager>& shared_unified_session() const { return unified_session_; }

  // ---- Intake (StanzaIntake) ----
  // Whether the message loop handles `node` in place (strict arrival order).
  bool processes_inline(const oriel_binary::NodeRef& node) const { return intake_.processes_inline(node); }
  // The whole handling of one received node; never fails.
  boost::asio::awaitable<void> process_decrypted_node(std::shared_ptr<oriel_binary::OwnedNodeRef> node) {
    return intake_.process_decrypted_node(std::move(node));
  }
  // The same, done before it returns when the node's handler needs no wait (most nodes):
  // then none. Otherwise the rest of its handling, for the caller to await.
  std::optional<boost::asio::awaitable<void>> process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node) {
    return intake_.process_at_once(std::move(node));
  }
  // As process_at_once, with the owning client held by the caller (`owner`, null once it is
  // gone) while this runs: a caller that hands over a run of nodes looks it up once for them,
  // and lets it go before it waits for anything.
  std::optional<boost::asio::awaitable<void>> process_at_once(std::shared_ptr<oriel_binary::OwnedNodeRef> node,
                                                              const std::shared_ptr<const void>& owner) {
    return intake_.process_at_once(std::move(node), owner);
  }
  boost::asio::awaitable<void> process_node(SharedNode node) { return intake_.process_node(std::move(node)); }

  std::pair<std::uint64_t, std::shared_ptr<oriel_core::sync::Semaphore>> read_message_semaphore() const;
  void swap_message_semaphore(std::size_t permits) override;
  // A permit of the semaphore in force when it was granted (a permit of a replaced one is
  // returned and taken again from the new one).
  boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit() override;

  // ---- Acks (AckQueue) ----
  // Queues the transport ack of `node` unless the flush scope is closed.
  void send_transport_ack(SharedNode node) { acks_.push(std::move(node)); }
  // Logs nacks and delivers an incoming ack to the waiter under its id; true if one existed.
  bool handle_ack_response(SharedNode ack);

  // ---- Waiters ----
  oriel_core::sync::oneshot::Receiver<SharedNode> add_node_waiter(NodeFilter filter);
  oriel_core::sync::oneshot::Receiver<SharedSentNode> add_sent_node_waiter(NodeFilter filter);
  void clear_sent_node_waiters() { sent_node_waiters_.clear(); }
  std::uint64_t node_waiter_count() const { return node_waiters_.count(); }

  // ---- IQ (the waiting in IqWaiters) ----
  // The send step of an IQ: runs once, after the waiter is registered.
  using IqSendStep = boost::asio::awaitable<std::expected<void, ClientError>>;

  request::RequestUtils get_request_utils() const { return request::RequestUtils(unique_id_, request_counter_); }
  std::string generate_request_id() const override { return get_request_utils().generate_request_id(); }
  std::string generate_message_id() const;
  std::string generate_message_id_at(std::uint64_t timestamp_secs) const;
  const std::string& unique_id() const { return unique_id_; }

  // Registers a waiter under `id`, runs `send`, calls `then` after a successful send, and
  // waits up to `timeout` (counted from the end of the send) for the answer, racing the
  // connection's shutdown signal. The waiter is gone on every way out, also when the caller
  // stops waiting.
  boost::asio::awaitable<IqResult> send_and_wait_iq(std::string id, oriel_core::Duration timeout, IqSendStep send,
                                                    std::move_only_function<void()> then = {}) {
    return iq_waiters_.send_and_wait(std::move(id), timeout, std::move(send), std::move(then));
  }
  // The query as an iq node under its own id or a new one; its timeout or 75 s.
  boost::asio::awaitable<IqResult> send_iq(request::InfoQuery query) override;
  // A prepared request: a query (its own id wins over `id`) or encoded bytes (75 s).
  boost::asio::awaitable<IqResult> execute_prepared(std::string id, request::PreparedIq prepared) override;
  // An iq node the caller built; its non-empty id is kept, else a new one is written in.
  // `then` runs once the node is on the wire.
  boost::asio::awaitable<IqResult> send_iq_node_then(oriel_binary::Node node, std::optional<oriel_core::Duration> timeout,
                                                     std::move_only_function<void()> then);
  // Runs one typed exchange: a new request id, its request (direct bytes or a query), the
  // wait, then its reading of the answer.
  template <request::IqSpec S>
  boost::asio::awaitable<std::expected<typename S::Response, request::IqError>> execute(S spec) {
    return client::execute(*this, std::move(spec));
  }
  const request::SharedResponseWaiterMap& response_waiters() const { return iq_waiters_.map(); }
  bool has_pending_iq_waiters() const { return iq_waiters_.has_pending(); }

  // ---- Keepalive ----
  boost::asio::awaitable<void> keepalive_loop();
  // Expected disconnect, drain flush (2 s), flush scope (2 s), connection signal, transport
  // disconnect.
  boost::asio::awaitable<void> reconnect_immediately() override;
  void spawn_retention_cleanup(std::uint64_t sent_message_retention_secs);

 private:
  void drop_response_waiters() { iq_waiters_.drop_all(); }
  void dispatch_disconnected(const oriel_core::net::DisconnectReason& reason);
  void dispatch_server_ack(const oriel_binary::NodeRef& ack);
  enum class PingOutcome : std::uint8_t { Answered, Failed, Fatal };
  boost::asio::awaitable<PingOutcome> ping_once();
  void advance_phash_epoch() { iq_waiters_.advance_phash_epoch(); }
  // Commits the inbound drain within `bound`; after a successful commit sends the offline
  // receipts; then closes the flush scope and waits up to `bound` for its tasks.
  boost::asio::awaitable<void> settle_before_close(oriel_core::Duration bound);

  // Set at construction, read only afterwards.
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory_;
  std::shared_ptr<oriel_http_client::HttpClient> http_client_;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple_;
  version::VersionLookupSettings version_settings_;
  // The store's retention rules the keepalive's clean-up applies.
  std::uint64_t sent_message_retention_secs_ = 0;
  cache_config::MsgSecretPolicy msg_secret_policy_{};
  std::string unique_id_;
  events::CoreEventBus event_bus_;                       // its handlers guard themselves
  std::shared_ptr<stanza::UnifiedSessionManager> unified_session_ = std::make_shared<stanza::UnifiedSessionManager>();
  request::RequestCounter request_counter_ = request::RequestUtils::new_counter();  // atomic
  IqWaiters iq_waiters_{*this};  // guards itself
  std::shared_ptr<oriel_core::stats::SessionStats> stats_ = std::make_shared<oriel_core::stats::SessionStats>();  // atomics

  // Set by set_owner and attach at assembly, read only afterwards.
  std::weak_ptr<const void> owner_;
  ClientPorts ports_;
  std::vector<ConnectionScopedPort*> scoped_;  // reset at every teardown, in order
  StanzaRouter router_;  // filled at assembly, read only afterwards

  oriel_core::runtime::ShutdownNotifier shutdown_;  // notified by a stop; guards itself
  mutable std::mutex connection_shutdown_m_;
  oriel_core::runtime::ShutdownNotifier connection_shutdown_;  // replaced and notified under connection_shutdown_m_

  // The connection slots, under slots_m_: filled by connect_graph before socket_ready,
  // emptied by the teardown. Taken one at a time, never with another lock held.
  mutable std::mutex slots_m_;
  std::shared_ptr<oriel_core::net::Transport> transport_;
  std::optional<oriel_core::net::TransportEventReceiver> transport_events_;
  std::shared_ptr<socket::NoiseSocket> socket_;

  // Under semaphore_m_: replaced by swap_message_semaphore (the offline drain, the
  // teardown); the generation counts the replacements.
  mutable std::mutex semaphore_m_;
  std::shared_ptr<oriel_core::sync::Semaphore> message_semaphore_ = std::make_shared<oriel_core::sync::Semaphore>(1);
  std::atomic<std::uint64_t> message_semaphore_generation_{0};

  std::shared_ptr<FlushScope> flush_scope_ = FlushScope::create();  // guards itself
  // The transport acks on their way to the ack worker, which the first queued ack starts;
  // the queue holds the flush guard that covers them.
  AckQueue acks_{*this, kAckQueueCapacity};  // guards itself

  NodeWaiterList<SharedNode> node_waiters_;          // guards itself
  NodeWaiterList<SharedSentNode> sent_node_waiters_;  // guards itself

  std::mutex saver_m_;
  std::optional<oriel_core::runtime::AbortHandle> saver_handle_;  // under saver_m_
  std::mutex connection_texts_m_;
  std::vector<std::string> connection_texts_;  // under connection_texts_m_
  // The connect-failure lines of the connection loop: a failure that repeats is logged once,
  // then with its count when the cause changes, a connection is made or the loop ends.
  // Written only by the connection loop.
  oriel_core::log::RepeatedLine connect_failure_log_{"oriel::client::lifecycle"};
  handlers::OfflineBatchCoordinator offline_batches_;  // guards itself
  // Over the router, the ports, the event bus, the node and IQ waiters and the ack queue
  // above; set at construction, its own fields guard themselves.
  StanzaIntake intake_;
};

}  // namespace oriel::client
