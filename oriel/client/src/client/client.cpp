// The composition root: the core, the services, their join through the ports, the router's
// handlers, and the forwards other packages and the tests call.

#include "oriel/client/client.hpp"

#include "app_state/app_state_service.hpp"
#include "app_state/sync_port.hpp"
#include "blocklist/blocklist_service.hpp"
#include "call/call_service.hpp"
#include "client/connection_core.hpp"
#include "device_registry/device_service.hpp"
#include "groups/group_service.hpp"
#include "handlers/notification/device.hpp"
#include "handlers/server_stanza_service.hpp"
#include "history_sync/history_sync_service.hpp"
#include "history_sync/stored_history_port.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "media/media_service.hpp"
#include "media/media_port.hpp"
#include "message/receive_service.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "notification/notification_service.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "own_device/own_device_service.hpp"
#include "pair/linking_service.hpp"
#include "post_login/post_login_service.hpp"
#include "prekeys/session_service.hpp"
#include "presence/presence_service.hpp"
#include "receipt/receipt_service.hpp"
#include "retry/retry_service.hpp"
#include "send/send_service.hpp"
#include "tctoken/tctoken_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

Client::Client(ClientParts parts)
    : core_(std::make_shared<ConnectionCore>(parts)),
      cache_config_(std::move(parts.cache_config)),
      ports_(std::move(parts.ports)),
      ab_props_(std::make_shared<oriel_core::store::AbPropsCache>()),
      http_client_(std::move(parts.http_client)) {}

std::shared_ptr<Client> Client::assemble(ClientParts parts) {
  auto handlers = std::move(parts.handlers);
  std::shared_ptr<Client> client(new Client(std::move(parts)));
  client->core_->set_owner(client);
  client->build_services();
  client->join_services();
  client->register_handlers(std::move(handlers));
  return client;
}

// Phase one: each service from the context, its settings and its peers' slots (filled in
// phase two, before anything runs).
void Client::build_services() {
  ClientContext& ctx = *core_;
  const ClientPorts& p = ports_;
  // The slots several services share; the rest are asked for where they are used.
  auto& signal = p.slot<signal_store::SignalStorePort>();
  auto& lids = p.slot<lid_pn_cache::LidMappingPort>();
  auto& devices = p.slot<device_registry::DevicePort>();
  auto& sessions = p.slot<prekeys::SessionPort>();
  auto& pre_keys = p.slot<prekeys::PreKeyPort>();
  auto& offline = p.slot<prekeys::OfflineDeliveryPort>();
  auto& drain = p.slot<InboundDrainPort>();
  auto& identity = p.slot<tctoken::IdentityChangePort>();
  auto& tc_tokens = p.slot<tctoken::TcTokenPort>();
  auto& sender_key_devices = p.slot<sender_key_device_cache::SenderKeyDevicePort>();
  auto& retries = p.slot<retry::RetryPort>();
  auto& app_state_sync = p.slot<app_state::SyncPort>();
  auto& presence_port = p.slot<presence::PresencePort>();
  auto& media_port = p.slot<media::MediaPort>();
  auto& history = p.slot<history_sync::HistorySyncPort>();
  services_.add<signal_store::SignalStoreService>(ctx, cache_config_, drain);

  // The topology counts registry writes per user; the LID-PN cache and the registry cache
  // both report to it.
  auto topology = device_topology::DeviceTopology::create();
  auto lid_pn = lid_pn_cache::LidPnCache::with_config(cache_config_.lid_pn_cache, cache_config_.stores.lid_pn,
                                                      cache_config_.stores.call_timeout);
  lid_pn->attach_topology(topology);
  auto registry = device_topology::DeviceRegistryCache::from_config(cache_config_, topology);
  services_.add<lid_pn_cache::LidMappingService>(ctx, signal, lid_pn, registry, ab_props_,
                                                                 p.slot<lid_pn_cache::LidPort>());
  services_.add<device_registry::DeviceService>(
      ctx, std::move(topology), std::move(registry),
      device_registry::DeviceService::Needs{signal, lids, sender_key_devices, devices});
  services_.add<handlers::notification::device::DeviceNotifications>(
      ctx, handlers::notification::device::DeviceNotifications::Needs{signal, lids, devices, pre_keys, offline, sessions,
                                                                       tc_tokens});
  services_.add<prekeys::SessionService>(
      ctx, cache_config_,
      prekeys::SessionService::Needs{signal, lids, devices, drain, p.slot<receipt::OfflineReceiptPort>(),
                                     offline, identity});
  services_.add<msg_secret::MessageSecretService>(
      ctx, cache_config_,
      msg_secret::MessageSecretService::Needs{p.slot<receipt::ReceiveAnswerPort>(),
                                              p.slot<message::MessageDispatchPort>()});
  services_.add<groups::GroupService>(
      ctx, cache_config_,
      groups::GroupService::Needs{signal, lids, devices, sender_key_devices, sessions, p.slot<SendContextResolver>()});
  services_.add<tctoken::TcTokenService>(
      ctx, tctoken::TcTokenService::Needs{lid_pn, ab_props_, signal, devices, tc_tokens, presence_port});
  services_.add<send::SendService>(
      ctx, cache_config_,
      send::SendService::Needs{signal, lids, devices, sessions, p.slot<msg_secret::OutboundSecretPort>(),
                               p.slot<groups::GroupSendPort>(), p.slot<tctoken::TcTokenSendPort>(), identity,
                               core_->iq_waiters().map(), ab_props_});
  services_.add<retry::RetryService>(
      ctx, cache_config_,
      retry::RetryService::Needs{signal, lids, devices, sessions, pre_keys, offline, p.slot<groups::GroupInfoPort>(),
                                 sender_key_devices, p.slot<send::PeerSendPort>(),
                                 p.slot<message::RecoveredMessagePort>(), p.slot<receipt::ReceiptPort>(), identity,
                                 p.slot<SendContextResolver>()});
  services_.add<receipt::ReceiptService>(ctx, receipt::ReceiptService::Needs{retries, drain});
  services_.add<pair::LinkingService>(
      ctx, pair::LinkingService::Needs{p.slot<lid_pn_cache::LidPort>(), p.slot<post_login::UnifiedSessionPort>(),
                                       app_state_sync});
  services_.add<own_device::OwnDeviceService>(
      ctx, own_device::OwnDeviceService::Needs{lids, devices, p.slot<send::KeyShareSendPort>(), retries, drain,
                                               history, app_state_sync});
  auto& app_state_keys = p.slot<own_device::AppStateKeyPort>();
  services_.add<app_state::AppStateService>(
      ctx, app_state::AppStateService::Needs{media_port, app_state_keys, devices, sessions,
                                             p.slot<send::PeerSendPort>(), presence_port, history});
  services_.add<post_login::PostLoginService>(
      ctx, post_login::PostLoginService::Needs{
               ab_props_, core_->unified_session(), app_state_keys, sessions, pre_keys, devices, app_state_sync,
               presence_port, p.slot<blocklist::BlocklistPort>(), p.slot<history_sync::StoredHistoryPort>()});
  services_.add<presence::PresenceService>(
      ctx, presence::PresenceService::Needs{tc_tokens, p.slot<post_login::UnifiedSessionPort>()});
  services_.add<blocklist::BlocklistService>(ctx, blocklist::BlocklistService::Needs{});
  services_.add<message::ReceiveService>(
      ctx, cache_config_,
      message::ReceiveService::Needs{signal, lids, devices, retries, p.slot<own_device::OwnDevicePort>(),
                                     p.slot<receipt::ReceiveAnswerPort>(), p.slot<receipt::OfflineReceiptPort>(),
                                     p.slot<msg_secret::SecretPort>(), tc_tokens, identity, core_->frame_writer()->session_stats()});
  services_.add<notification::NotificationService>(
      ctx, notification::NotificationService::Needs{
               p.slot<pair::LinkingPort>(), p.slot<handlers::notification::device::DeviceNotificationPort>(),
               p.slot<tctoken::PrivacyTokenPort>(), p.slot<groups::GroupMembershipPort>(),
               p.slot<lid_pn_cache::LidPort>(), app_state_sync, presence_port});
  services_.add<media::MediaService>(ctx, http_client_);
  services_.add<call::CallService>(ctx);
  services_.add<handlers::ServerStanzaService>(
      ctx, handlers::ServerStanzaService::Needs{p.slot<client::PostLoginPort>(), p.slot<pair::LinkingPort>(), offline,
                                                app_state_sync});
  services_.add<history_sync::HistorySyncService>(
      ctx, cache_config_,
      history_sync::HistorySyncService::Needs{lid_pn, lids, media_port, p.slot<notification::PushNamePort>(),
                                              p.slot<app_state::SyncTaskPort>()});
}

// Phase two: every empty slot takes its service's own port; then the core takes them.
void Client::join_services() {
  ClientPorts& p = ports_;
  services_.join(p);
  // The teardown drops the queued device syncs, then the pairing state (in order of building).
  core_->attach(p, services_.connection_scoped());
}

void Client::register_handlers(std::vector<std::shared_ptr<StanzaHandler>> handlers) {
  StanzaRouter& router = core_->router();
  for (auto& handler : handlers) router.register_override(std::move(handler));
  // The intake's own "ack"; the server's stanzas are a service's like the rest.
  router.register_handler(make_ack_handler(core_->intake()));
  // Each service's own, in order of building; the notification routes are asked so.
  services_.register_handlers(router);
}

Client::~Client() { signal_shutdown_sync(); }

// ---- The connection's forwards ----

ClientContext& Client::context() const { return *core_; }
ConnectionState& Client::state() const { return core_->state(); }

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

void Client::notify_connection_shutdown() { core_->end_connection(false); }
void Client::publish_connected() { core_->publish_connected(); }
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

asio::awaitable<void> Client::finish_offline_delivery(std::int32_t count) {
  auto self = shared_from_this();
  co_await core_->finish_offline_delivery(count);
}

// ---- The services' forwards ----

bool Client::is_own_jid(const Jid& jid) const { return is_own_user(*core_, jid); }

asio::awaitable<events::ChatMessageId> Client::make_chat_message_id(Jid chat, std::string id) {
  auto self = shared_from_this();
  chat = co_await service<lid_pn_cache::LidMappingService>().resolve_encryption_jid(std::move(chat));
  co_return events::ChatMessageId{std::move(chat), std::move(id)};
}

void Client::log_sync_error(std::string_view what, const oriel_core::Error& error) const {
  client::log_sync_error(*core_, what, error);
}

std::shared_ptr<SendContextResolver> Client::send_context() { return service<send::SendService>().shared_resolver(); }

asio::awaitable<std::expected<send::SendResult, send::SendError>> Client::send_message(Jid to,
                                                                                     oriel_proto::Message message) {
  auto self = shared_from_this();
  co_return co_await service<send::SendService>().send_message(std::move(to), std::move(message));
}

void Client::react_to_local_identity_change(Jid device) {
  ports_.slot<tctoken::IdentityChangePort>()->react_to_local_identity_change(std::move(device));
}

asio::awaitable<void> Client::send_unified_session() {
  auto self = shared_from_this();
  co_await service<post_login::PostLoginService>().send_unified_session();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, oriel_core::Error>> Client::download(
    const oriel_core::download::Downloadable& reference) {
  auto self = shared_from_this();
  co_return co_await ports_.slot<media::MediaPort>()->download(reference);
}

asio::awaitable<void> Client::resubscribe_presence_subscriptions(std::uint64_t generation) {
  auto self = shared_from_this();
  co_await ports_.slot<presence::PresencePort>()->resubscribe_presence_subscriptions(generation);
}

asio::awaitable<void> Client::update_push_name_and_notify(std::string new_name) {
  auto self = shared_from_this();
  auto port = ports_.slot<notification::PushNamePort>().shared();
  co_await port->update_push_name_and_notify(std::move(new_name));
}

asio::awaitable<std::expected<void, request::ClientError>> Client::upload_pre_keys_at_login() {
  auto self = shared_from_this();
  co_return co_await service<prekeys::SessionService>().upload_pre_keys_at_login();
}

void Client::complete_offline_sync(std::int32_t count) {
  service<prekeys::SessionService>().complete_offline_sync(count);
}

void Client::set_inbound_durability_hook(std::shared_ptr<message::InboundDurabilityHook> hook) {
  service<message::ReceiveService>().set_inbound_durability_hook(std::move(hook));
}

std::shared_ptr<message::InboundDurabilityHook> Client::inbound_durability_hook() const {
  return service<message::ReceiveService>().inbound_durability_hook();
}

std::shared_ptr<message::ReceivePipeline> Client::receive_pipeline() {
  return service<message::ReceiveService>().pipeline();
}

}  // namespace oriel::client
