#pragma once

// Client: one companion-device client, the composition root. It owns the connection core
// (connect, login, intake, acks, waiters, keepalive, teardown: the ClientContext every
// service runs on) and the subsystems' services built on it: the Signal store, the LID
// mapping, the devices, sessions and pre-keys, the message secrets, the groups, send,
// retries, receipts, linking, own-device work, post-login and the receive side
// (service_names.hpp lists them; each one's header has its contract). It keeps the
// operations the rest of the program and the tests call.
//
// Shared (std::shared_ptr); all members may be used from any task of its runtime.
// Awaitables returned by members keep the client alive while they run. Dropping the last
// reference runs signal_shutdown_sync first, so every waiter wakes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/client/client_context.hpp"
#include "oriel/client/connection_state.hpp"
#include "oriel/client/ports.hpp"
#include "oriel/client/send_context.hpp"
#include "oriel/client/service_names.hpp"
#include "oriel/version/version_lookup.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::message {
class InboundDurabilityHook;
class ReceivePipeline;
}  // namespace oriel::message

namespace oriel::send {
struct SendResult;
class SendError;
}  // namespace oriel::send

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel_core::net {
class TransportFactory;
}  // namespace oriel_core::net

namespace oriel::store {
class PersistenceManager;
struct BoundDevice;
}  // namespace oriel::store

namespace oriel::client {

class ConnectionCore;
class StanzaHandler;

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

// A received node shared with waiters and handlers.
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client from `parts`: reads the device record once, creates the core, the
  // caches and the services and the router with its handlers. No I/O, no task.
  //
  // Build order: the connection core; the ports in dependency order (sessions and pre-keys,
  // peer and group send, devices, sender-key devices and LIDs, the receive side, the
  // connection's handlers, the subsystems still to come), a null port filled with the
  // client's own provider, and every provider of the client's own bound to the client,
  // weakly; then the services in dependency order (the Signal store; the LID mapping over
  // it; the devices; sessions and pre-keys; the message secrets; the groups; the send; the
  // retries; the receipts; linking; the own-device work; the post-login sequence; the
  // receive side), each given the core as its context and the ports it needs; the device lookup's binding; the
  // core attached to the ports and its host; last the router: the parts' handlers, then the
  // client's own for the other tags. Nothing runs during assembly, so a provider may
  // forward to a service built after it.
  //
  // Shutdown order (disconnect): stopping marked and the client-wide shutdown signal fired
  // (no new connection, waiters woken); the receive pipeline's drain batch committed and
  // the held receipts sent, then the flush scope closed and its tracked sends awaited
  // (each bounded by 5 s); the connection's shutdown signal (the message loop and the
  // connection's tasks end); the device record saved; the transport closed; the
  // connection's state cleared (lanes, batcher, receipts, waiters); the queued message
  // secrets written. Ports and services live as long as the client: a detached task holds
  // the client (a service's task through the context's keep_alive) or the port it runs on,
  // a provider holds the client weakly and finds it gone. The core is destroyed after the
  // services. The runtime outlives the client; its owner joins it after the last reference.
  static std::shared_ptr<Client> assemble(ClientParts parts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- The connection ----
  // The connection core: the context of every service (connection_core.hpp in the client's
  // sources has the whole of it).
  ConnectionCore& core() const { return *core_; }
  const std::shared_ptr<ConnectionCore>& shared_core() const { return core_; }
  ClientContext& context() const;
  // Where the connection stands (the core's cells).
  ConnectionState& state() const;
  // The connection loop (ConnectionCore::run), keeping the client alive while it runs.
  boost::asio::awaitable<void> run();
  // The disconnect the caller asks for (ConnectionCore::disconnect); never fails.
  boost::asio::awaitable<void> disconnect();
  // Marks the end expected, stops the client, fires both shutdown signals.
  void signal_shutdown_sync();
  // One pass of the connection loop, the end of the current connection and whether IQ
  // waiters are left (ConnectionCore's), for the harnesses and tests of other packages.
  boost::asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> run_connection_pass();
  void notify_connection_shutdown();
  bool has_pending_iq_waiters_for_testing() const;
  // Publishes the connection as live (a party linked by hand in the tests of other packages).
  void publish_connected();
  const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const;
  const std::shared_ptr<store::PersistenceManager>& persistence_manager() const;
  events::CoreEventBus event_bus() const;
  std::shared_ptr<const store::BoundDevice> device_snapshot() const;
  std::optional<oriel_binary::Jid> pn() const;
  std::optional<oriel_binary::Jid> lid() const;
  // Runs one typed exchange on the connection (see client::execute).
  template <request::IqSpec S>
  boost::asio::awaitable<std::expected<typename S::Response, request::IqError>> execute(S spec) {
    return client::execute(context(), std::move(spec));
  }

  const cache_config::CacheConfig& cache_config() const { return cache_config_; }
  // The ports between the subsystems, each set by assemble.
  const ClientPorts& ports() const { return ports_; }

 private:
  explicit Client(ClientParts parts);

  // Declared first, destroyed last: every service holds it as its context.
  std::shared_ptr<ConnectionCore> core_;
  cache_config::CacheConfig cache_config_;
  ClientPorts ports_;  // set by assemble, read only afterwards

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
  receipt::ReceiptService& receipts() const { return *receipts_; }
  pair::LinkingService& linking_service() const { return *linking_service_; }
  own_device::OwnDeviceService& own_device() const { return *own_device_; }
  post_login::PostLoginService& post_login_service() const { return *post_login_; }
  message::ReceiveService& receive_service() const { return *receive_; }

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
  std::unique_ptr<receipt::ReceiptService> receipts_;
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
  // The post-login service's unified-session announcement (linking makes it too).
  boost::asio::awaitable<void> send_unified_session();

 private:
  // The A/B properties are made before the send service, which reads them; the post-login
  // service fills them.
  void wire_post_login_service(std::shared_ptr<oriel_core::store::AbPropsCache> ab_props);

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
  boost::asio::awaitable<std::expected<void, request::ClientError>> upload_pre_keys_at_login();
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
 private:
  void wire_retry_service();
  // The receipts (receipt_binding.cpp; the service's own files in src/receipt/).
  void wire_receipt_service();
  // ---- own-device protocol messages (own_device_binding.cpp; the service's own files in src/own_device/) ----
 private:
  void wire_own_device_service();
};

}  // namespace oriel::client
