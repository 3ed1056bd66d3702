#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "send/send_service.hpp"
#include "retry/retry_service.hpp"
#include "receipt/receipt_service.hpp"
#include "msg_secret/msg_secret.hpp"

#include "device_sync_binding.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "node_log.hpp"
#include "app_state/sync_port.hpp"
#include "own_device/own_device_port.hpp"
#include "own_device/own_device_service.hpp"
#include "post_login/post_login_service.hpp"
#include "oriel/client/post_login_port.hpp"
#include "client/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "groups/group_info_port.hpp"
#include "groups/group_send_port.hpp"
#include "device_registry/device_service.hpp"
#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "prekeys/session_service.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "message/receive_service.hpp"
#include "message/receive_state_port.hpp"
#include "message/recovered_message_port.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "retry/client_state.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "pair/linking_port.hpp"
#include "pair/linking_service.hpp"
#include "pending_device_sync/pending_device_sync.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "send/peer_send_port.hpp"
#include "blocklist/blocklist_port.hpp"
#include "presence/presence_port.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;

std::shared_ptr<StanzaHandler> make_default_handler(std::string_view tag, const std::shared_ptr<Client>& client);

namespace {

// The services' steps at the connection's edges; holds the client weakly.
class ClientConnectionHost final : public ConnectionHost {
 public:
  explicit ClientConnectionHost(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  asio::awaitable<void> drop_connection_scoped() override {
    auto c = client_.lock();
    if (!c) co_return;
    co_await c->devices().pending_device_sync()->clear();
    co_await c->linking_service().reset_pairing_state();
  }

  asio::awaitable<void> end_signal_state(bool drop_signal_state) override {
    auto c = client_.lock();
    if (!c) co_return;
    if (drop_signal_state) {
      co_await c->signal_store().cache()->clear();
    } else {
      // The connection's last Signal flush; the cache is cleared only once it is stored.
      co_await c->signal_store().flush_and_clear();
    }
  }

  void check_phash_against_ack(const oriel_binary::NodeRef& ack, request::PhashWaiter phash) override {
    if (auto c = client_.lock()) c->group_service().check_phash_against_ack(ack, std::move(phash));
  }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace

Client::Client(ClientParts parts)
    : core_(std::make_shared<ConnectionCore>(parts)),
      cache_config_(std::move(parts.cache_config)),
      ports_(std::move(parts.ports)) {}

std::shared_ptr<Client> Client::assemble(ClientParts parts) {
  auto handlers = std::move(parts.handlers);
  std::shared_ptr<Client> client(new Client(std::move(parts)));
  client->wire_session_port();
  client->wire_peer_send_port();
  client->wire_group_send_port();
  client->wire_device_ports();
  client->wire_receive_ports();
  client->wire_connection_ports();
  client->wire_later_subsystem_ports();
  client->bind_ports();
  client->wire_services();
  client->devices().set_device_sync_host(make_device_sync_host(client));
  client->core_->attach(client, client->ports_, std::make_shared<ClientConnectionHost>(client));
  StanzaRouter& router = client->core_->router();
  for (auto& handler : handlers) router.register_handler(std::move(handler));
  for (std::string_view tag : {"message", "receipt", "iq", "success", "failure", "stream:error", "ib", "notification",
                               "ack", "chatstate", "call", "presence"}) {
    if (!router.find(tag)) router.register_handler(make_default_handler(tag, client));
  }
  return client;
}

void Client::wire_later_subsystem_ports() {
  if (!ports_.app_state) ports_.app_state = std::make_shared<app_state::NoAppStateSync>();
  if (!ports_.presence) ports_.presence = std::make_shared<presence::NoPresence>();
  if (!ports_.blocklist) ports_.blocklist = std::make_shared<blocklist::NoBlocklist>();
}

void Client::wire_receive_ports() {
  if (!ports_.receive_state) ports_.receive_state = std::make_shared<message::ClientReceiveState>();
  if (!ports_.offline_receipts) ports_.offline_receipts = std::make_shared<receipt::ClientOfflineReceipts>();
  if (!ports_.offline) ports_.offline = std::make_shared<prekeys::ClientOfflineDelivery>();
  if (!ports_.receive_answers) ports_.receive_answers = std::make_shared<receipt::ClientReceiveAnswers>();
  if (!ports_.message_secrets) ports_.message_secrets = std::make_shared<msg_secret::ClientMessageSecrets>();
  if (!ports_.own_device) ports_.own_device = std::make_shared<own_device::ClientOwnDevice>();
  if (!ports_.recovered_messages) ports_.recovered_messages = std::make_shared<message::ClientRecoveredMessages>();
  if (!ports_.group_info) ports_.group_info = std::make_shared<groups::ClientGroupInfo>();
}

void Client::wire_connection_ports() {
  if (!ports_.post_login) ports_.post_login = std::make_shared<ClientPostLogin>();
  if (!ports_.linking) ports_.linking = std::make_shared<pair::ClientLinking>();
  if (!ports_.tc_tokens) ports_.tc_tokens = std::make_shared<ClientTcTokens>();
}

asio::awaitable<void> Client::finish_offline_delivery(std::int32_t count) {
  auto self = shared_from_this();
  co_await ports_.offline->complete(count);
  // Whatever ends offline delivery, the login's offline wait is woken after it.
  core_->offline_sync_event.notify_waiters();
}

void Client::bind_ports() {
  auto bind = [this](const auto& port) {
    if (auto* own = dynamic_cast<ClientBound*>(port.get())) own->bind_client(weak_from_this());
  };
  bind(ports_.sessions);
  bind(ports_.prekeys);
  bind(ports_.peer_sends);
  bind(ports_.group_sends);
  bind(ports_.devices);
  bind(ports_.sender_key_devices);
  bind(ports_.lids);
  bind(ports_.receive_state);
  bind(ports_.offline_receipts);
  bind(ports_.offline);
  bind(ports_.receive_answers);
  bind(ports_.message_secrets);
  bind(ports_.own_device);
  bind(ports_.recovered_messages);
  bind(ports_.group_info);
  bind(ports_.post_login);
  bind(ports_.linking);
  bind(ports_.tc_tokens);
  bind(ports_.app_state);
  bind(ports_.presence);
  bind(ports_.blocklist);
}

Client::~Client() { signal_shutdown_sync(); }

// ---- The connection's forwards ----

ClientContext& Client::context() const { return *core_; }
ConnectionState& Client::state() const { return *core_; }

asio::awaitable<void> Client::run() {
  auto self = shared_from_this();
  co_await core_->run();
}

asio::awaitable<void> Client::disconnect() {
  auto self = shared_from_this();
  co_await core_->disconnect();
}

void Client::signal_shutdown_sync() { core_->signal_shutdown_sync(); }

asio::awaitable<std::expected<MessageLoopEnd, ConnectError>> Client::run_connection_pass() {
  auto self = shared_from_this();
  co_return co_await core_->run_connection_pass();
}

void Client::notify_connection_shutdown() { core_->notify_connection_shutdown(); }
void Client::publish_connected() { core_->publish_connected(); }
bool Client::has_pending_iq_waiters_for_testing() const { return core_->has_pending_iq_waiters(); }
const std::shared_ptr<oriel_core::runtime::Runtime>& Client::runtime() const { return core_->runtime(); }
const std::shared_ptr<store::PersistenceManager>& Client::persistence_manager() const {
  return core_->persistence_manager();
}
events::CoreEventBus Client::event_bus() const { return core_->event_bus(); }
std::shared_ptr<const store::BoundDevice> Client::device_snapshot() const {
  return core_->persistence_manager()->get_device_snapshot();
}
std::optional<Jid> Client::pn() const { return core_->pn(); }
std::optional<Jid> Client::lid() const { return core_->lid(); }

}  // namespace oriel::client
