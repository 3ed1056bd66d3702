#pragma once

// Client: one companion-device client, the composition root. It owns the connection core
// (connect, login, intake, acks, waiters, keepalive, teardown: the context every service
// runs on) and the subsystems' services built on it (each one's header has its contract),
// joins them through their ports, and keeps the few operations the rest of the program
// and the tests call.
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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_parts.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/service/service_set.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel_http_client {
class HttpClient;
}  // namespace oriel_http_client

namespace oriel_core::download {
class Downloadable;
}  // namespace oriel_core::download

namespace oriel::message {
class InboundDurabilityHook;
class ReceivePipeline;
}  // namespace oriel::message

namespace oriel::send {
struct SendResult;
class SendError;
}  // namespace oriel::send

namespace oriel::store {
struct BoundDevice;
}  // namespace oriel::store

namespace oriel::client {

class ConnectionCore;
class SendContextResolver;

// A received node shared with waiters and handlers.
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client from `parts`: reads the device record once, creates the core and the
  // services, joins them and registers the router's handlers. No I/O, no task.
  //
  // Two phases. First the core (its owner set, so keep_alive() works from the start), then
  // every service from the context, its own settings and the slots of its peers' ports
  // (never a peer service), in dependency order: the Signal store; the LID mapping over
  // it; the devices; sessions and pre-keys; the message secrets; the groups; the
  // trusted-contact tokens; the send; the retries; the receipts; linking; the own-device
  // work; the post-login sequence; the receive side. Then the join: each empty slot takes
  // its service's own port (a port given in ClientParts stays, and one that forwards is
  // handed the own port), the core takes the ports and the connection-scoped services,
  // and the router takes the parts' handlers, then the core's and each service's own.
  // Nothing runs during assembly, so a cycle between two services is two slots.
  //
  // Shutdown order (disconnect): stopping marked and the client-wide shutdown signal fired
  // (no new connection, waiters woken); the receive pipeline's drain batch committed and
  // the held receipts sent, then the flush scope closed and its tracked sends awaited
  // (each bounded by 5 s); the connection's shutdown signal (the message loop and the
  // connection's tasks end); the device record saved; the transport closed; the
  // connection's state cleared (lanes, batcher, receipts, waiters, the connection-scoped
  // services); the queued message secrets written. The services live as long as the
  // client and hold each other through their slots, without owning; a detached task
  // holds the client through the context's keep_alive. The services are destroyed before
  // the core, which outlives them; the runtime outlives the client, and its owner joins
  // it after the last reference.
  static std::shared_ptr<Client> assemble(ClientParts parts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- The connection ----
  // The connection core (connection_core.hpp in the client's sources has the whole of it).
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
  // One pass of the connection loop, the end of the current connection (its shutdown
  // signal, no transport close) and whether IQ waiters are left (ConnectionCore's), for the
  // harnesses and tests of other packages.
  boost::asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> run_connection_pass();
  void notify_connection_shutdown();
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
  // Offline delivery ended after `count` items (ConnectionCore::finish_offline_delivery).
  boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count);

  const cache_config::CacheConfig& cache_config() const { return cache_config_; }
  // The ports between the subsystems, each filled by assemble.
  const ClientPorts& ports() const { return ports_; }

  // ---- The subsystems' services (made by assemble, living as long as the client) ----
  // The service of type S, which assemble built (the one way to reach a service; each
  // service's header has its contract).
  template <class S>
  S& service() const {
    return *services_.find<S>();
  }

  // ---- The forwards other packages and the tests call ----
  // Whether `jid`'s user is the account's phone-number user, or else its LID user.
  bool is_own_jid(const oriel_binary::Jid& jid) const;
  // The cache key of a message: the chat resolved to its encryption JID, and the id.
  boost::asio::awaitable<events::ChatMessageId> make_chat_message_id(oriel_binary::Jid chat, std::string id);
  // client::log_sync_error on this client's context.
  void log_sync_error(std::string_view what, const oriel_core::Error& error) const;
  // The send service as the encryption's resolver (it keeps the client alive).
  std::shared_ptr<SendContextResolver> send_context();
  // Sends `message` to `to` with default options (the send service's public call).
  boost::asio::awaitable<std::expected<send::SendResult, send::SendError>> send_message(oriel_binary::Jid to,
                                                                                     oriel_proto::Message message);
  // The identity-change task of `device` (through the identity-change port); returns at once.
  void react_to_local_identity_change(oriel_binary::Jid device);
  // The post-login service's unified-session announcement (linking makes it too).
  boost::asio::awaitable<void> send_unified_session();
  // The verified plaintext of a stored file (through the media port); `reference` must stay
  // alive until the awaitable completes.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, oriel_core::Error>> download(
      const oriel_core::download::Downloadable& reference);
  // The presence subscriptions renewed for the connection of `generation` (through the
  // presence port).
  boost::asio::awaitable<void> resubscribe_presence_subscriptions(std::uint64_t generation);
  // The push name learned from the account stored, announced on the bus and in presence
  // (through the push-name port).
  boost::asio::awaitable<void> update_push_name_and_notify(std::string new_name);
  // The login upload and the end of offline delivery (the end marker's completion), for
  // the tests of the command line that link a party by hand.
  boost::asio::awaitable<std::expected<void, request::ClientError>> upload_pre_keys_at_login();
  void complete_offline_sync(std::int32_t count);
  // The receive service's durability hook and pipeline, for the kill harness,
  // the channels' tests and the benchmarks. The hook is set once before the client
  // connects (ClientBuilder); a later set is ignored.
  void set_inbound_durability_hook(std::shared_ptr<message::InboundDurabilityHook> hook);
  std::shared_ptr<message::InboundDurabilityHook> inbound_durability_hook() const;
  std::shared_ptr<message::ReceivePipeline> receive_pipeline();

 private:
  explicit Client(ClientParts parts);
  // The assembly's two phases and its last step.
  void build_services();
  void join_services();
  void register_handlers(std::vector<std::shared_ptr<StanzaHandler>> handlers);

  // Declared first, destroyed last: every service holds it as its context.
  std::shared_ptr<ConnectionCore> core_;
  cache_config::CacheConfig cache_config_;
  // The parts' replacements, then (after the join) every service's own; read only
  // afterwards. The services hold their peers' slots by reference.
  ClientPorts ports_;
  // Filled by the post-login sequence; the send, the LID mapping and the tokens read it.
  std::shared_ptr<oriel_core::store::AbPropsCache> ab_props_;
  // The parts' HTTP client (the core's version lookup has it too); media download uses it.
  std::shared_ptr<oriel_http_client::HttpClient> http_client_;

  // Every service, in order of building; destroyed in reverse order, before the core.
  ServiceSet services_;
};

}  // namespace oriel::client
