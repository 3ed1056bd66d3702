#pragma once

// Client: one companion-device client. It holds the injected platform parts, the device
// record's persistence manager, the connection-state cells and slots, the waiters and the
// stanza router, and runs one connection at a time: connect (transport and version lookup,
// then the Noise handshake), the message loop that routes every received node, and the
// teardown of the connection's state. It is the ClientContext its services run on: the
// Signal store, the LID mapping, the devices, sessions and pre-keys, the message secrets,
// the groups, the receive side and linking each own their state and take the context and
// the services or ports they need (service_names.hpp lists them; each one's header has
// its contract).
//
// Shared (std::shared_ptr) by every subsystem; all members may be used from any task of
// its runtime. Awaitables returned by members keep the client alive while they run.
// Dropping the last reference runs signal_shutdown_sync first, so every waiter wakes.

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
#include "oriel/client/client_context.hpp"
#include "oriel/client/errors.hpp"
#include "oriel/client/flush_scope.hpp"
#include "oriel/client/ports.hpp"
#include "oriel/client/node_waiters.hpp"
#include "oriel/client/send_context.hpp"
#include "oriel/client/service_names.hpp"
#include "oriel/client/stanza_router.hpp"
#include "oriel/device_registry/device_resolution.hpp"
#include "oriel/pending_device_sync/pending_device_sync.hpp"
#include "oriel/usync/device_sync_host.hpp"
#include "oriel/usync/device_list.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/handlers/offline_resume.hpp"
#include "oriel/pair/linking_state.hpp"
#include "oriel/prekeys/prekey_maintenance.hpp"
#include "oriel/prekeys/session_establishment.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/signal_store/maintenance_error.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "oriel/stanza/unified_session.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/version/version_lookup.hpp"
#include "oriel/version/version_record.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/iq/dirty.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/stats/session_stats.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/sync/semaphore.hpp"
#include "oriel_http_client/http_client.hpp"
#include "oriel/device_registry/device_list_response.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/device_registry/user_lookup_keys.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/send/types.hpp"

namespace oriel::message {
class InboundDurabilityHook;
class ReceivePipeline;
}  // namespace oriel::message
#include "oriel/message/commit_batch.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "oriel/retry/retry_handling.hpp"
#include "oriel/retry/retry_receipt.hpp"
#include "oriel/retry/retry_request.hpp"
#include <span>

// The schema's messages and the subsystems' state appear here by name only.
namespace oriel_proto {
struct Message;
struct PeerDataOperationRequestResponseMessage;
struct PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace oriel_proto

namespace oriel::msg_secret {
enum class MsgSecretClass : std::uint8_t;
}  // namespace oriel::msg_secret

namespace oriel::retry {
struct ClientRetryState;
}  // namespace oriel::retry

namespace oriel::client {

// What a client is assembled from (checked by ClientBuilder).
struct ClientParts {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<store::PersistenceManager> persistence_manager;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory;
  std::shared_ptr<oriel_http_client::HttpClient> http_client;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple;
  cache_config::CacheConfig cache_config;
  // Where the version lookup asks; a test seam, never set from outside input.
  version::VersionLookupSettings version_settings;
  // Stanza handlers in place of the client's own for their tags (tests).
  std::vector<std::shared_ptr<StanzaHandler>> handlers;
  // Ports in place of the client's own providers (tests); a null one is the client's own.
  ClientPorts ports;
  // Raise a RawNode event for every received top-level node (for diagnostics).
  bool raw_node_events = false;
};

// How one connection's message loop ended.
struct MessageLoopEnd {
  enum class Kind : std::uint8_t { Graceful, ServerClose, Failed };
  Kind kind = Kind::Graceful;
  std::optional<oriel_core::net::DisconnectReason> reason;  // ServerClose
  std::optional<ReadLoopError> error;                        // Failed
};

// A received node shared with waiters and handlers.
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;
// A node the client sent, as sent-node waiters receive it.
using SharedSentNode = std::shared_ptr<const oriel_binary::Node>;

class Client final : public socket::ClientFields,
                     public version::VersionRecord,
                     public ClientContext,
                     public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::uint64_t kNoLogin = ~std::uint64_t{0};
  static constexpr std::uint32_t kWantedPreKeyCount = 812;
  static constexpr oriel_core::Duration kStageLimit = oriel_core::Duration::from_secs(20);
  static constexpr std::size_t kLivePermits = 64;
  static constexpr std::size_t kAckQueueCapacity = 1024;
  // Received nodes handled in tasks of their own at once, at most.
  static constexpr std::size_t kMaxDetachedNodes = 512;

  // Builds the client from `parts`: reads the device record once, creates the caches,
  // cells and the router with its handlers. No I/O, no task. The one composition root.
  //
  // Build order: the ports in dependency order (sessions and pre-keys, peer and group send,
  // devices, sender-key devices and LIDs, the receive side, the connection's handlers, the
  // subsystems still to come), a null port filled with the client's own provider, and
  // every provider of the client's own bound to the client, weakly; then the services in
  // dependency order (the Signal store; the LID mapping over it; the devices; sessions and
  // pre-keys; the message secrets; the groups; the send; the retries; linking; the own-device
  // work; the post-login sequence; the receive side), each given the ports it needs; the
  // device lookup's binding; last the router: the parts' handlers, then the client's own for
  // the other tags.
  // Nothing runs during assembly, so a provider may forward to a service built after it.
  //
  // Shutdown order (disconnect): stopping marked and the client-wide shutdown signal fired
  // (no new connection, waiters woken); the receive pipeline's drain batch committed and
  // the held receipts sent, then the flush scope closed and its tracked sends awaited
  // (each bounded by 5 s); the connection's shutdown signal (the message loop and the
  // connection's tasks end); the device record saved; the transport closed; the
  // connection's state cleared (lanes, batcher, receipts, waiters); the queued message
  // secrets written. Ports and services live as long as the client: a detached task holds
  // the client (a service's task through the context's keep_alive) or the port it runs on,
  // a provider holds the client weakly and finds it gone. The runtime outlives the client; its owner joins it after the last reference.
  static std::shared_ptr<Client> assemble(ClientParts parts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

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

  // ---- Sending ----
  boost::asio::awaitable<std::expected<void, ClientError>> send_node(oriel_binary::Node node) override;
  boost::asio::awaitable<std::expected<void, ClientError>> send_raw_bytes(std::vector<std::uint8_t> payload);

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

  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const;
  void reset_connection_shutdown();
  void notify_connection_shutdown();
  bool is_terminal() const;
  // Marks the end expected, stops the client, fires both shutdown signals.
  void signal_shutdown_sync();
  // Stores connected, dispatches the connected event and wakes the waiters of connected_event.
  void publish_connected();
  // The client-wide shutdown signal.
  oriel_core::runtime::ShutdownSignal shutdown_signal() const override { return shutdown_.signal(); }

  // ---- Intake ----
  // Whether the message loop handles `node` in place (strict arrival order).
  bool processes_inline(const oriel_binary::NodeRef& node) const;
  // The whole handling of one received node; never fails.
  boost::asio::awaitable<void> process_decrypted_node(std::shared_ptr<oriel_binary::OwnedNodeRef> node);
  boost::asio::awaitable<void> process_node(SharedNode node);

  std::pair<std::uint64_t, std::shared_ptr<oriel_core::sync::Semaphore>> read_message_semaphore() const;
  void swap_message_semaphore(std::size_t permits);
  // A permit of the semaphore in force when it was granted (a permit of a replaced one is
  // returned and taken again from the new one).
  boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit();

  // ---- Acks ----
  // Queues the transport ack of `node` unless the flush scope is closed.
  void send_transport_ack(SharedNode node);
  // Logs nacks and delivers an incoming ack to the waiter under its id; true if one existed.
  bool handle_ack_response(SharedNode ack);

  // ---- Waiters ----
  oriel_core::sync::oneshot::Receiver<SharedNode> add_node_waiter(NodeFilter filter);
  oriel_core::sync::oneshot::Receiver<SharedSentNode> add_sent_node_waiter(NodeFilter filter);
  void clear_sent_node_waiters() { sent_node_waiters_.clear(); }
  std::uint64_t node_waiter_count() const { return node_waiters_.count(); }

  // ---- IQ ----
  using IqResult = ClientContext::IqResult;
  // The send step of an IQ: runs once, after the waiter is registered.
  using IqSendStep = boost::asio::awaitable<std::expected<void, ClientError>>;

  request::RequestUtils get_request_utils() const { return request::RequestUtils(unique_id_, request_counter_); }
  std::string generate_request_id() const override { return get_request_utils().generate_request_id(); }
  std::string generate_message_id() const;
  std::string generate_message_id_at(std::uint64_t timestamp_secs) const;

  // Registers a waiter under `id`, runs `send`, calls `then` after a successful send, and
  // waits up to `timeout` (counted from the end of the send) for the answer, racing the
  // connection's shutdown signal. The waiter is gone on every way out, also when the caller
  // stops waiting.
  boost::asio::awaitable<IqResult> send_and_wait_iq(std::string id, oriel_core::Duration timeout, IqSendStep send,
                                                    std::move_only_function<void()> then = {});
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
  const request::SharedResponseWaiterMap& response_waiters() const { return response_waiters_; }
  bool has_pending_iq_waiters_for_testing() const { return has_pending_iq_waiters(); }

  // ---- Keepalive and services ----
  boost::asio::awaitable<void> keepalive_loop();
  // Expected disconnect, drain flush (2 s), flush scope (2 s), connection signal, transport
  // disconnect.
  boost::asio::awaitable<void> reconnect_immediately();
  void spawn_retention_cleanup(std::uint64_t sent_message_retention_secs);

  // ---- Login ----
  boost::asio::awaitable<void> handle_success(SharedNode node);

  // ---- Accessors ----
  const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const override { return runtime_; }
  const std::shared_ptr<store::PersistenceManager>& persistence_manager() const override { return persistence_; }
  const cache_config::CacheConfig& cache_config() const { return cache_config_; }
  const StanzaRouter& router() const { return router_; }
  // The ports between the subsystems, each set by assemble.
  const ClientPorts& ports() const { return ports_; }
  // Copies share the handlers (subscribe on a copy).
  events::CoreEventBus event_bus() const override { return event_bus_; }
  std::shared_ptr<const void> keep_alive() const override { return shared_from_this(); }
  stanza::UnifiedSessionManager& unified_session() { return *unified_session_; }
  const std::string& unique_id() const { return unique_id_; }
  std::shared_ptr<const store::BoundDevice> device_snapshot() const { return persistence_->get_device_snapshot(); }
  std::optional<oriel_binary::Jid> pn() const override;
  std::optional<oriel_binary::Jid> lid() const override;
  const std::shared_ptr<FlushScope>& flush_scope() const override { return flush_scope_; }
  void spawn_tracked(oriel_core::runtime::Task task) override { flush_scope_->spawn(*runtime_, std::move(task)); }
  std::uint64_t current_generation() const override { return connection_generation.load(); }

  // Keeps the background saver's handle (the first one set wins; a later one aborts its
  // saver as it is dropped).
  void set_saver_handle(oriel_core::runtime::AbortHandle handle);

  // ---- Connection-state cells ----
  std::atomic<bool> is_running{false};
  std::atomic<bool> is_connecting{false};
  std::atomic<bool> socket_ready{false};
  std::atomic<bool> logged_in{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> expected_disconnect{false};
  std::atomic<bool> auto_reconnect{true};
  std::atomic<bool> rate_limited_backoff{false};
  std::atomic<bool> offline_sync_ended{false};
  std::atomic<bool> offline_sync_completed{false};
  std::atomic<std::uint32_t> reconnect_attempt{0};
  std::atomic<std::uint32_t> force_xx{0};
  std::atomic<std::uint64_t> connection_generation{0};
  std::atomic<std::uint64_t> login_generation{kNoLogin};
  std::atomic<std::uint64_t> last_login_ms{0};
  oriel_core::sync::Notify socket_ready_event;
  oriel_core::sync::Notify connected_event;
  oriel_core::sync::Notify connection_state_event;
  std::uint32_t wanted_pre_key_count = kWantedPreKeyCount;
  bool ignore_history_sync = false;

  // Offline-sync progress of the current connection.
  struct OfflineSyncMetrics {
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> expected{0};
    std::atomic<std::uint64_t> processed{0};
    std::mutex m;
    std::optional<oriel_core::time::Instant> started_at;
    void reset();
  };
  OfflineSyncMetrics offline_sync_metrics;

 private:
  explicit Client(ClientParts parts);
  static boost::asio::awaitable<void> ack_worker(std::weak_ptr<Client> weak,
                                                 oriel_core::sync::mpsc::Receiver<std::pair<SharedNode, FlushGuard>> rx);
  void drop_response_waiters();
  void dispatch_disconnected(const oriel_core::net::DisconnectReason& reason);
  void dispatch_server_ack(const oriel_binary::NodeRef& ack);
  void update_server_time_offset(const oriel_binary::NodeRef& node);
  enum class PingOutcome : std::uint8_t { Answered, Failed, Fatal };
  boost::asio::awaitable<PingOutcome> ping_once();
  void advance_phash_epoch();
  bool has_pending_iq_waiters() const;
  void log_received(const oriel_binary::NodeRef& node) const;
  void track_offline_progress(const oriel_binary::NodeRef& node);
  bool deliver_iq_answer(const SharedNode& node);

  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory_;
  std::shared_ptr<oriel_http_client::HttpClient> http_client_;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple_;
  cache_config::CacheConfig cache_config_;
  version::VersionLookupSettings version_settings_;
  ClientPorts ports_;  // set by assemble, read only afterwards
  bool raw_node_events_ = false;
  std::string unique_id_;
  events::CoreEventBus event_bus_;
  std::shared_ptr<stanza::UnifiedSessionManager> unified_session_ = std::make_shared<stanza::UnifiedSessionManager>();
  request::RequestCounter request_counter_ = request::RequestUtils::new_counter();
  request::SharedResponseWaiterMap response_waiters_ = std::make_shared<request::GuardedResponseWaiterMap>();
  std::shared_ptr<oriel_core::stats::SessionStats> stats_ = std::make_shared<oriel_core::stats::SessionStats>();

  oriel_core::runtime::ShutdownNotifier shutdown_;
  mutable std::mutex connection_shutdown_m_;
  oriel_core::runtime::ShutdownNotifier connection_shutdown_;

  // The connection slots; each is taken under its own mutex, never two at once.
  mutable std::mutex slots_m_;
  std::shared_ptr<oriel_core::net::Transport> transport_;
  std::optional<oriel_core::net::TransportEventReceiver> transport_events_;
  std::shared_ptr<socket::NoiseSocket> socket_;

  mutable std::mutex semaphore_m_;
  std::shared_ptr<oriel_core::sync::Semaphore> message_semaphore_ = std::make_shared<oriel_core::sync::Semaphore>(1);
  std::atomic<std::uint64_t> message_semaphore_generation_{0};

  std::shared_ptr<FlushScope> flush_scope_ = FlushScope::create();
  std::shared_ptr<std::atomic<std::size_t>> detached_nodes_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex ack_sender_m_;
  std::optional<oriel_core::sync::mpsc::Sender<std::pair<SharedNode, FlushGuard>>> ack_sender_;
  // Acks dropped on a full queue since the last one queued (one warning per burst).
  std::atomic<std::uint64_t> acks_dropped_{0};

  NodeWaiterList<SharedNode> node_waiters_;
  NodeWaiterList<SharedSentNode> sent_node_waiters_;

  StanzaRouter router_;
  std::mutex saver_m_;
  std::optional<oriel_core::runtime::AbortHandle> saver_handle_;
  std::mutex connection_texts_m_;
  std::vector<std::string> connection_texts_;
  // The connect-failure lines of the connection loop: a failure that repeats is logged once,
  // then with its count when the cause changes, a connection is made or the loop ends.
  oriel_core::log::RepeatedLine connect_failure_log_{"oriel::client::lifecycle"};
  // ---- The subsystems' services (made by assemble, living as long as the client) ----
 public:
  signal_store::SignalStoreService& signal_store() const { return *signal_store_; }
  lid_pn_cache::LidMappingService& lid_mapping() const { return *lid_mapping_; }
  device_registry::DeviceService& devices() const { return *devices_; }
  msg_secret::MessageSecretService& message_secrets() const { return *message_secrets_; }
  groups::GroupService& group_service() const { return *group_service_; }
  prekeys::SessionService& sessions() const { return *sessions_; }
  send::SendService& send_service() const { return *send_service_; }
  retry::RetryService& retries() const { return *retries_; }
  pair::LinkingService& linking_service() const { return *linking_service_; }
  own_device::OwnDeviceService& own_device() const { return *own_device_; }
  post_login::PostLoginService& post_login_service() const { return *post_login_; }
  message::ReceiveService& receive_service() const { return *receive_; }

  // The current connection's socket (a new reference) or NotConnected. Reads only the slot.
  boost::asio::awaitable<std::expected<std::shared_ptr<socket::NoiseSocket>, ClientError>> get_noise_socket();

 private:
  void wire_services();
  void wire_session_port();
  void wire_peer_send_port();
  void wire_group_send_port();
  // The ports of subsystems not built yet (app state, presence, blocklist): logging providers.
  void wire_later_subsystem_ports();
  // The device registry's, the sender-key device cache's and the LID mapping's ports.
  void wire_device_ports();
  // The receive side's ports: its state, the offline receipts and gate, the answers to a
  // received message, message secrets, own-device steps, recovered messages, group metadata.
  void wire_receive_ports();
  // The ports the connection's handlers reach: post-login, linking, trusted-contact tokens.
  void wire_connection_ports();
  // Gives every port that is a provider of the client's own (ClientBound) this client.
  void bind_ports();
  std::unique_ptr<signal_store::SignalStoreService> signal_store_;
  std::unique_ptr<lid_pn_cache::LidMappingService> lid_mapping_;
  std::unique_ptr<device_registry::DeviceService> devices_;
  std::unique_ptr<msg_secret::MessageSecretService> message_secrets_;
  std::unique_ptr<groups::GroupService> group_service_;
  std::unique_ptr<prekeys::SessionService> sessions_;
  std::unique_ptr<send::SendService> send_service_;
  std::unique_ptr<retry::RetryService> retries_;
  std::unique_ptr<pair::LinkingService> linking_service_;
  std::unique_ptr<own_device::OwnDeviceService> own_device_;
  std::unique_ptr<post_login::PostLoginService> post_login_;
  std::unique_ptr<message::ReceiveService> receive_;

  // ---- Own identity, keys and the send context (accessors.cpp) ----
 public:
  // Whether `jid`'s user is the account's phone-number user, or else its LID user (server,
  // device and agent ignored; unset JIDs never match).
  bool is_own_jid(const oriel_binary::Jid& jid) const;
  // The cache key of a message: the chat resolved to its encryption JID, and the id.
  boost::asio::awaitable<events::ChatMessageId> make_chat_message_id(oriel_binary::Jid chat, std::string id);
  // A failed background step: "Skipping {what} during shutdown: {error}" at debug level
  // while the client stops or when the cause is NotConnected or InternalChannelClosed,
  // else "Failed {what}: {error}" at warning level.
  void log_sync_error(std::string_view what, const oriel_core::Error& error) const;

  // The bodies of the resolver operations served outside the client core; set them before
  // the client connects.
  SendContextSlots& send_context_slots() { return send_context_slots_; }
  // The client as SendContextResolver; the resolver keeps the client alive.
  std::shared_ptr<SendContextResolver> send_context();

 private:
  SendContextSlots send_context_slots_;
  // ---- end Signal store ----

  // ---- post-login sequence (post_login_binding.cpp; the service's own files in src/post_login/) ----
 public:
  // Woken after each completion of offline delivery (finish_offline_delivery, the drain's
  // tail commit): the login's offline wait and the key-share answers listen to it.
  oriel_core::sync::Notify offline_sync_event;
  // The post-login service's unified-session announcement (linking makes it too).
  boost::asio::awaitable<void> send_unified_session();

 private:
  // The A/B properties are made before the send service, which reads them; the post-login
  // service fills them.
  void wire_post_login_service(std::shared_ptr<oriel_core::store::AbPropsCache> ab_props);

  // ---- run loop, disconnect, server-driven stanzas (run_loop.cpp, disconnect.cpp, handlers/) ----
 public:
  // The connection loop: connects, reads until the connection ends, tears down, then
  // reconnects at once after an expected disconnect, else after fibonacci_backoff, or stops
  // (auto_reconnect cleared, is_running cleared, client-wide shutdown). A second call while
  // one runs returns at once; a call after the shutdown never connects. Keeps the client
  // alive while it runs.
  boost::asio::awaitable<void> run();
  // Ends the connection at the caller's request and stops the client: drain commit, flush
  // scope and device save each bounded by 5 s, the transport closed, the connection state
  // cleaned up, the queued message secrets written. Never fails.
  boost::asio::awaitable<void> disconnect();
  // The delay before reconnect attempt `attempt` (0-based): the Fibonacci term in seconds
  // (1, 1, 2, 3, 5 ...; capped at 900 s) within +-10 % jitter.
  static oriel_core::Duration fibonacci_backoff(std::uint32_t attempt);
  // Reconnect passes since the client was made (the first pass does not count).
  std::atomic<std::uint64_t> reconnects{0};
  // The current connection's transport (a new reference), or null.
  std::shared_ptr<oriel_core::net::Transport> current_transport() const;
  // A server-initiated iq: a ping is answered with a pong; a pairing request ("pair-device",
  // "pair-success") from the bare user server goes to the linking port. True when one of
  // them took the stanza.
  boost::asio::awaitable<bool> handle_iq(SharedNode node);
  // Clears one dirty bit with the clean IQ.
  boost::asio::awaitable<std::expected<void, request::IqError>> clean_dirty_bits(oriel_core::iq::DirtyBit bit);
  // Offline resume's state (one per client).
  handlers::OfflineBatchCoordinator& offline_batches() { return offline_batches_; }

 private:
  // Commits the inbound drain within `bound`; after a successful commit sends the offline
  // receipts; then closes the flush scope and waits up to `bound` for its tasks.
  boost::asio::awaitable<void> settle_before_close(oriel_core::Duration bound);
  handlers::OfflineBatchCoordinator offline_batches_;

  // ---- identity changes (device_registry.cpp) ----
 public:
  // A contact's identity key changed: starts the identity-change task (the registry's
  // clean-up, the trusted-contact token re-issued, the event); returns at once.
  void react_to_local_identity_change(oriel_binary::Jid device);

  // ---- sessions and pre-keys (prekeys_binding.cpp: the connection's side of the service) ----
 public:
  // The session port every sender goes through: the parts' port, else the client's own
  // (the session service). Lives as long as the client.
  prekeys::SessionPort& session_port() { return *ports_.sessions; }
  // The login upload and the end of offline delivery (the end marker's completion), for
  // the tests of the command line that link a party by hand.
  boost::asio::awaitable<prekeys::UploadResult> upload_pre_keys_at_login();
  void complete_offline_sync(std::int32_t count);
  // Offline delivery ended after `count` items (the server's marker, or the login's
  // timeout): the offline port's completion, then the login's offline wait woken.
  boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count);

 private:
  void wire_session_service();
  // ---- device linking (src/pair/linking_service.hpp; linking_binding.cpp: the connection's side of the service) ----
 private:
  void wire_linking_service();
  // ---- sending (send_binding.cpp; the send service's own files in src/send/) ----
 public:
  // Sends `message` to `to` with default options (the send service's public call).
  boost::asio::awaitable<std::expected<send::SendResult, send::SendError>> send_message(oriel_binary::Jid to,
                                                                                     oriel_proto::Message message);
  // The port the placeholder request sends through: the parts' port, else the client's own
  // (retry::send_peer_message). Lives as long as the client.
  send::PeerSendPort& peer_send_port() { return *ports_.peer_sends; }
  // The port the send pipeline's group branch goes through: the parts' port, else the
  // client's own (groups::send_group_branch). Lives as long as the client.
  groups::GroupSendPort& group_send_port() { return *ports_.group_sends; }

 private:
  void wire_send_service(std::shared_ptr<oriel_core::store::AbPropsCache> ab_props);
  // ---- receive side (receive_binding.cpp; the service's own files in src/message/) ----
 public:
  // The receive service's durability hook, pipeline and crash point, for the kill harness,
  // the channels' tests and the benchmarks. The hook is set once before the client
  // connects (ClientBuilder); a later set is ignored.
  void set_inbound_durability_hook(std::shared_ptr<message::InboundDurabilityHook> hook);
  std::shared_ptr<message::InboundDurabilityHook> inbound_durability_hook() const;
  std::shared_ptr<message::ReceivePipeline> receive_pipeline();
  void set_receive_crash_point_for_testing(std::string point, std::uint32_t hit);

 private:
  void wire_receive_service();
  // ---- receipts and nacks (receipt_client.cpp; the retries are the retry service's, built
  // in retry_binding.cpp) ----
  // Log targets "oriel::receipt", "Client/Receipt". Spawned work holds the client; queued
  // receipts are tracked by the flush scope, nacks are not.
 public:
  using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
  // -- Receipts --
  // A received receipt stanza, on the reading task: raises its Receipt events, or spawns
  // the handling of a retry receipt. Never waits.
  void handle_receipt_inline(const SharedNode& node);
  // A message the pipeline is done with gets one delivery receipt (queued, or buffered
  // while the offline backlog drains), or its bare transport ack, or nothing. Never waits.
  void ack_received_message(SharedInfo info);
  // The encoded single delivery receipt of `info`, or none.
  std::optional<std::vector<std::uint8_t>> prepare_delivery_receipt(const oriel_core::types::MessageInfo& info);
  // Sends the buffered offline receipts as aggregates on a flush-scope task; drops them
  // when the client is shutting down.
  void flush_offline_receipts();
  // The bare transport ack of a message stanza, from its info (flush-scope tracked).
  void send_message_transport_ack(const oriel_core::types::MessageInfo& info);
  // Drops the buffered offline receipts unsent.
  void clear_offline_receipt_buffer();
  std::size_t offline_receipt_count();
  // Whether the account's presence is "available" (plain receipts rather than "inactive");
  // set by the presence code.
  std::atomic<bool> presence_available{false};
  // -- Nacks --
  void spawn_nack(SharedInfo info, nack::NackReason reason, std::optional<std::int32_t> failure_reason = std::nullopt);
  // Built at once from the borrowed node; only the send is spawned.
  void spawn_stanza_nack(const SharedNode& node, nack::NackReason reason,
                         std::optional<std::int32_t> failure_reason = std::nullopt);
  // The retries' side of the receipts: the delivery receipt of a message written at once.
  boost::asio::awaitable<void> send_delivery_receipt_now(SharedInfo info);

 private:
  static boost::asio::awaitable<void> delivery_receipt_worker(
      std::weak_ptr<Client> weak, oriel_core::sync::mpsc::Receiver<std::pair<SharedInfo, FlushGuard>> rx);
  void wire_retry_service();
  // ---- own-device protocol messages (own_device_binding.cpp; the service's own files in src/own_device/) ----
 private:
  void wire_own_device_service();
};

}  // namespace oriel::client
