// The pre-key components bound to the client: its IQ channel, the session steps over the
// Signal store cache and adapters, the offline gate over the client's flags, the recently
// sent messages and the own sender-key state. Everything here holds the client weakly, so
// the binding the client owns never keeps it alive; each Client member below holds the
// client while it runs.

#include <charconv>

#include "oriel/client/client.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "message/receive_state_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "prekeys/bundle_fetch.hpp"
#include "prekeys/bundle_install.hpp"
#include "prekeys/offline_sync_gate.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_signal/core/address.hpp"
#include "prekeys/recent_messages.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using signal_store::SignalMaintenanceError;
using Weak = std::weak_ptr<Client>;

struct Client::PreKeyBinding {
  std::shared_ptr<const prekeys::PreKeyContext> ctx;
  prekeys::Steps sessions;
  std::shared_ptr<prekeys::OfflineSyncGate> gate;
  std::shared_ptr<prekeys::RecentMessages> recent;
};

namespace {

// A Signal address text ("name.device") as an address; a text without a readable device
// suffix is the whole name under device 0.
oriel_signal::ProtocolAddress address_from_text(std::string_view text) {
  const auto dot = text.rfind('.');
  std::uint32_t device = 0;
  if (dot != std::string_view::npos) {
    const auto digits = text.substr(dot + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), device);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return oriel_signal::ProtocolAddress(text.substr(0, dot), oriel_signal::DeviceId{device});
    }
  }
  return oriel_signal::ProtocolAddress(text, oriel_signal::DeviceId{});
}

oriel_core::Error unboxed(const signal_store::BoxedError& e) {
  return e ? oriel_core::Error(e->message()) : oriel_core::Error("Signal store failure");
}

// The client's IQs for the pre-key routines.
class ClientPreKeyChannel final : public prekeys::PreKeyIqChannel {
 public:
  explicit ClientPreKeyChannel(Weak client) : client_(std::move(client)) {}

  std::string next_request_id() override {
    auto c = client_.lock();
    return c ? c->generate_request_id() : std::string();
  }

  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send(request::PreparedIq iq) override {
    const request::InfoQuery* q = iq.as_query();
    if (!q) co_return std::unexpected(request::IqError::encode_error(oriel_core::Error("direct request without its id")));
    std::string id = q->id.value_or(std::string());
    co_return co_await send_under(std::move(id), std::move(iq));
  }

  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send_under(std::string id,
                                                                                 request::PreparedIq iq) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(request::IqError::not_connected());
    co_return co_await c->execute_prepared(std::move(id), std::move(iq));
  }

  bool is_connected() const override {
    auto c = client_.lock();
    return c && c->socket_ready.load(std::memory_order_acquire);
  }

  bool reports_failures() const override {
    auto c = client_.lock();
    return c && c->logged_in.load() && c->is_running.load() && !c->expected_disconnect.load();
  }

 private:
  Weak client_;
};

asio::awaitable<Jid> encryption_jid_of(Weak weak, Jid jid) {
  auto c = weak.lock();
  if (!c) co_return jid;
  co_return co_await c->lid_mapping().resolve_encryption_jid(std::move(jid));
}

asio::awaitable<std::vector<Jid>> resolve_encryption_jids(Weak weak, std::vector<Jid> devices) {
  auto c = weak.lock();
  if (!c) co_return devices;
  for (Jid& d : devices) d = co_await c->lid_mapping().resolve_encryption_jid(std::move(d));
  co_return devices;
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> load_identity(
    Weak weak, std::string address) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto c = weak.lock();
  if (!c) co_return Out();
  auto backend = c->device_snapshot()->backend;
  auto got = co_await c->signal_store().cache()->get_identity(address_from_text(address), std::move(backend));
  if (!got) co_return std::unexpected(unboxed(got.error()));
  if (!*got) co_return Out();
  co_return Out(**got);
}

prekeys::IdentityLoader identity_loader(Weak weak) {
  return [weak](std::string address) { return load_identity(weak, std::move(address)); };
}

asio::awaitable<std::expected<bool, oriel_core::Error>> check_with(std::shared_ptr<signal_store::SignalStoreCache> cache,
                                                                   std::shared_ptr<store::SignalStore> backend,
                                                                   std::string address) {
  auto got = co_await cache->has_session(address_from_text(address), std::move(backend));
  if (!got) co_return std::unexpected(unboxed(got.error()));
  co_return *got;
}

// One establishment call's installer: one adapter set and one random source.
struct Installer {
  Installer(prekeys::InstallHooks h, signal_store::AdapterHandles handles) : hooks(std::move(h)), stores(std::move(handles)) {}
  prekeys::InstallHooks hooks;
  signal_store::SignalProtocolStoreAdapter stores;
  oriel_signal::crypto::OsRandom rng;
};

asio::awaitable<std::expected<void, oriel_core::Error>> install_with(std::shared_ptr<Installer> in, Jid device,
                                                                     oriel_signal::protocol::state::PreKeyBundle bundle) {
  auto r = co_await prekeys::install_prekey_bundle_cached(in->hooks, std::move(device), bundle, in->stores.session_store,
                                                          in->stores.identity_store, in->rng);
  if (!r) co_return std::unexpected(oriel_core::Error(r.error().message()));
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> lock_of(Weak weak, std::string address) {
  auto c = weak.lock();
  if (!c) co_return std::make_shared<oriel_core::sync::Mutex>();
  co_return co_await c->signal_store().session_lock_for(std::move(address));
}

asio::awaitable<void> invalidate_users(Weak weak, std::vector<Jid> devices) {
  auto c = weak.lock();
  if (!c) co_return;
  co_await c->invalidate_device_caches_for(std::move(devices));
}

// One user's device list forgotten; the task holds the port.
asio::awaitable<void> forget_user(std::shared_ptr<device_registry::DevicePort> devices, std::string user) {
  co_await devices->invalidate_user(std::move(user));
}

asio::awaitable<bool> flush_inbound(Weak weak) {
  auto c = weak.lock();
  if (!c) co_return false;
  co_return co_await c->ports().receive_state->flush_inbound_commits();
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_for(Weak weak) {
  auto c = weak.lock();
  if (!c) co_return std::unexpected(SignalMaintenanceError::drain_shutting_down());
  co_return co_await c->signal_store().flush_signal_cache_batch_safe();
}

asio::awaitable<void> wait_gate(std::shared_ptr<prekeys::OfflineSyncGate> gate) { co_await gate->wait_for_offline_delivery_end(); }

asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> fetch_for(Weak weak, std::vector<Jid> devices,
                                                                                        prekeys::PreKeyFetchReason reason) {
  auto c = weak.lock();
  if (!c) co_return std::unexpected(request::IqError::not_connected());
  co_return co_await c->fetch_pre_keys(std::move(devices), std::move(reason));
}

// The session steps over the client's Signal store cache, store, fetch and offline gate.
class ClientSessionSteps final : public prekeys::SessionSteps {
 public:
  ClientSessionSteps(Weak client, std::shared_ptr<signal_store::SignalStoreCache> cache,
                     std::shared_ptr<store::PersistenceManager> persistence,
                     std::shared_ptr<prekeys::OfflineSyncGate> gate)
      : client_(std::move(client)), cache_(std::move(cache)), persistence_(std::move(persistence)), gate_(std::move(gate)) {}

  std::optional<bool> try_has_session(const oriel_signal::ProtocolAddress& address) override {
    switch (cache_->try_has_session(address)) {
      case signal_store::TryAnswer::Yes:
        return true;
      case signal_store::TryAnswer::No:
        return false;
      case signal_store::TryAnswer::WouldBlock:
        break;
    }
    return std::nullopt;
  }
  prekeys::SessionCheck open_checks() override {
    std::shared_ptr<store::SignalStore> backend = persistence_->get_device_snapshot()->backend;
    return [cache = cache_, backend](std::string address) { return check_with(cache, backend, std::move(address)); };
  }
  asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> fetch(
      std::vector<Jid> devices, prekeys::PreKeyFetchReason reason) override {
    return fetch_for(client_, std::move(devices), std::move(reason));
  }
  asio::awaitable<void> invalidate_device_caches_for(std::vector<Jid> devices) override {
    return invalidate_users(client_, std::move(devices));
  }
  prekeys::BundleInstall open_installs() override {
    const Weak weak = client_;
    prekeys::InstallHooks hooks;
    hooks.session_lock_for = [weak](std::string address) { return lock_of(weak, std::move(address)); };
    hooks.react_to_local_identity_change = [weak](Jid device) {
      if (auto c = weak.lock()) c->react_to_local_identity_change(std::move(device));
    };
    auto in = std::make_shared<Installer>(std::move(hooks),
                                          signal_store::AdapterHandles{persistence_->device(), cache_, nullptr});
    return [in](Jid device, oriel_signal::protocol::state::PreKeyBundle bundle) {
      return install_with(in, std::move(device), std::move(bundle));
    };
  }
  asio::awaitable<std::expected<void, SignalMaintenanceError>> flush() override { return flush_for(client_); }
  asio::awaitable<void> wait_for_offline_delivery_end() override { return wait_gate(gate_); }
  asio::awaitable<std::vector<Jid>> resolve_encryption_jids(std::vector<Jid> devices) override {
    return client::resolve_encryption_jids(client_, std::move(devices));
  }

 private:
  Weak client_;
  std::shared_ptr<signal_store::SignalStoreCache> cache_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<prekeys::OfflineSyncGate> gate_;
};

// The offline gate's host: the client's metrics, pipeline, permits, receipts and bus.
class ClientGateHost final : public prekeys::OfflineGateHost {
 public:
  explicit ClientGateHost(Weak client) : client_(std::move(client)) {}

  std::pair<std::uint64_t, std::uint64_t> offline_progress() override {
    auto c = client_.lock();
    if (!c) return {0, 0};
    return {c->offline_sync_metrics.processed.load(), c->offline_sync_metrics.expected.load()};
  }
  void deactivate_offline_metrics() override {
    auto c = client_.lock();
    if (!c) return;
    // Offline delivery has ended, also when the gate ended it by its timeout: the tail
    // commit reads this flag to leave the drain's batched mode.
    c->offline_sync_ended.store(true, std::memory_order_release);
    c->offline_sync_metrics.active.store(false, std::memory_order_release);
    std::lock_guard mlk(c->offline_sync_metrics.m);
    c->offline_sync_metrics.started_at.reset();
  }
  std::shared_ptr<void> upgrade_client() override { return client_.lock(); }
  asio::awaitable<bool> flush_inbound_commits_under_permit(std::uint64_t) override { return flush_inbound(client_); }
  void force_live_dropping_entries() override {
    if (auto c = client_.lock()) c->ports().receive_state->force_live_dropping_entries();
  }
  void swap_message_semaphore(std::uint32_t permits) override {
    if (auto c = client_.lock()) c->swap_message_semaphore(permits);
  }
  void flush_offline_receipts() override {
    auto c = client_.lock();
    if (!c) return;
    auto rt = c->runtime();
    rt->spawn_detached(receipt::flush_offline_receipts(c->ports().offline_receipts));
  }
  void clear_offline_receipt_buffer() override {
    if (auto c = client_.lock()) c->ports().offline_receipts->clear();
  }
  void on_live() override {
    if (auto c = client_.lock()) c->ports().offline->on_live();
  }
  void dispatch_offline_sync_completed(std::int32_t count) override {
    if (auto c = client_.lock()) c->event_bus().dispatch(events::OfflineSyncCompleted{count});
  }

 private:
  Weak client_;
};

// Non-owning handle on a member of the client, for components the client owns.
template <class T>
std::shared_ptr<T> member(T& m) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &m);
}

}  // namespace

const Client::PreKeyBinding& Client::prekey_binding() {
  std::lock_guard lk(prekey_binding_m_);
  if (prekey_binding_) return *prekey_binding_;
  const Weak weak = weak_from_this();
  auto b = std::make_shared<PreKeyBinding>();

  auto ctx = std::make_shared<prekeys::PreKeyContext>();
  ctx->persistence = persistence_;
  ctx->runtime = runtime_;
  ctx->channel = std::make_shared<ClientPreKeyChannel>(weak);
  ctx->wanted_pre_key_count = wanted_pre_key_count;
  b->ctx = ctx;

  std::shared_ptr<signal_store::SignalStoreCache> cache = signal_store_->cache();

  prekeys::OfflineGateParts g;
  g.runtime = runtime_;
  g.connection_generation = member(connection_generation);
  g.expected_disconnect = member(expected_disconnect);
  g.completed = member(offline_sync_completed);
  g.host = std::make_shared<ClientGateHost>(weak);
  b->gate = std::make_shared<prekeys::OfflineSyncGate>(std::move(g));
  b->sessions = std::make_shared<ClientSessionSteps>(weak, cache, persistence_, b->gate);

  b->recent = prekeys::RecentMessages::create(cache_config_.recent_messages, persistence_->get_device_snapshot()->backend,
                                              runtime_, [weak](Jid jid) { return encryption_jid_of(weak, std::move(jid)); });


  prekey_binding_ = b;
  return *prekey_binding_;
}

// ---- fetch ----

asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> Client::fetch_pre_keys(
    std::vector<Jid> devices, std::optional<prekeys::PreKeyFetchReason> reason) {
  auto self = shared_from_this();
  std::shared_ptr<prekeys::PreKeyIqChannel> channel = prekey_binding().ctx->channel;
  prekeys::IdentityLoader load = identity_loader(weak_from_this());
  co_return co_await prekeys::fetch_pre_keys(runtime_, std::move(channel), std::move(devices), std::move(reason),
                                             std::move(load));
}

asio::awaitable<prekeys::AccountIdentities> Client::collect_account_identities(std::vector<Jid> devices) {
  auto self = shared_from_this();
  prekeys::IdentityLoader load = identity_loader(weak_from_this());
  co_return co_await prekeys::collect_account_identities(runtime_, std::move(devices), std::move(load));
}

// ---- sessions ----

}  // namespace oriel::client

namespace oriel::prekeys {

namespace asio = boost::asio;
using oriel_binary::Jid;

asio::awaitable<SessionPort::Result> ClientSessions::ensure_sessions(std::vector<Jid> devices) {
  auto c = client();
  if (!c) co_return std::unexpected(request::ClientError::not_connected());
  co_return co_await c->ensure_e2e_sessions(std::move(devices));
}

asio::awaitable<std::expected<bool, oriel_core::Error>> ClientSessions::has_session(Jid device) {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
  auto sessions = c->signal_store().stores().session_store.clone_box();
  auto answer = co_await sessions->has_session(address);
  if (!answer) co_return std::unexpected(oriel_core::Error(answer.error().message()));
  co_return *answer;
}

// The pre-key upload state is the client's; the lock's guard keeps the client alive.
asio::awaitable<void> ClientPreKeys::maintain_at_login() {
  auto c = client();
  if (!c) co_return;
  c->spawn_post_login_prekey_maintenance(c->login_generation.load(std::memory_order_acquire));
}

asio::awaitable<PreKeyPort::Result> ClientPreKeys::upload(bool force, std::optional<std::uint32_t> count) {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  std::optional<std::size_t> wanted;
  if (count) wanted = *count;
  auto done = co_await c->upload_pre_keys_with_retry_count(force, wanted);
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return Result();
}

std::shared_ptr<oriel_core::sync::Mutex> ClientPreKeys::upload_lock() {
  auto c = client();
  if (!c) return std::make_shared<oriel_core::sync::Mutex>();
  return std::shared_ptr<oriel_core::sync::Mutex>(c, &c->prekey_upload_lock());
}

asio::awaitable<PreKeyPort::Result> ClientPreKeys::validate_digest_key() {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("client is gone"));
  auto done = co_await c->validate_digest_key();
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return Result();
}

}  // namespace oriel::prekeys

namespace oriel::client {

void Client::wire_session_port() {
  if (!ports_.sessions) ports_.sessions = std::make_shared<prekeys::ClientSessions>();
  if (!ports_.prekeys) ports_.prekeys = std::make_shared<prekeys::ClientPreKeys>();
}

asio::awaitable<prekeys::SessionResult> Client::ensure_e2e_sessions(std::vector<Jid> devices) {
  auto self = shared_from_this();
  co_return co_await prekeys::ensure_e2e_sessions(runtime_, prekey_binding().sessions, std::move(devices));
}

asio::awaitable<prekeys::SessionResult> Client::ensure_e2e_sessions_resolved(std::vector<Jid> devices) {
  auto self = shared_from_this();
  prekeys::Steps steps = prekey_binding().sessions;
  co_await steps->wait_for_offline_delivery_end();
  co_return co_await prekeys::ensure_sessions_inner(runtime_, std::move(steps), std::move(devices));
}

asio::awaitable<std::expected<bool, oriel_core::Error>> Client::check_session_exists(Jid device) {
  auto self = shared_from_this();
  co_return co_await prekeys::check_session_exists(persistence_, std::move(device));
}

asio::awaitable<prekeys::SessionResult> Client::establish_primary_phone_session_immediate() {
  auto self = shared_from_this();
  co_return co_await prekeys::establish_primary_phone_session_immediate(persistence_);
}

asio::awaitable<void> Client::invalidate_device_caches_for(std::vector<Jid> devices) {
  auto self = shared_from_this();
  auto per_user = [devices = ports_.devices](std::string user) { return forget_user(devices, std::move(user)); };
  co_await prekeys::invalidate_device_caches_for(std::move(devices), per_user);
}

// ---- offline gate ----

asio::awaitable<void> Client::wait_for_offline_delivery_end() {
  auto self = shared_from_this();
  auto gate = prekey_binding().gate;
  co_await gate->wait_for_offline_delivery_end();
}

asio::awaitable<void> Client::wait_for_offline_delivery_end_with_timeout(oriel_core::Duration timeout) {
  auto self = shared_from_this();
  auto gate = prekey_binding().gate;
  co_await gate->wait_for_offline_delivery_end_with_timeout(timeout);
}

void Client::complete_offline_sync(std::int32_t count) { prekey_binding().gate->complete_offline_sync(count); }

void Client::publish_offline_sync_live_state(std::int32_t count, std::optional<bool> tail_durable) {
  prekey_binding().gate->publish_offline_sync_live_state(count, tail_durable);
}

// ---- upload, digest, rotation ----

oriel_core::sync::Mutex& Client::prekey_upload_lock() { return *prekey_binding().ctx->upload_lock; }

asio::awaitable<prekeys::UploadResult> Client::upload_pre_keys_at_login() {
  auto self = shared_from_this();
  co_return co_await prekeys::upload_pre_keys_at_login(prekey_binding().ctx);
}

asio::awaitable<prekeys::UploadResult> Client::upload_pre_keys_with_retry_count(bool force,
                                                                               std::optional<std::size_t> count) {
  auto self = shared_from_this();
  co_return co_await prekeys::upload_pre_keys_with_retry_count(prekey_binding().ctx, force, count);
}

asio::awaitable<prekeys::UploadResult> Client::validate_digest_key() {
  auto self = shared_from_this();
  co_return co_await prekeys::validate_digest_key(prekey_binding().ctx);
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> Client::maybe_rotate_signed_pre_key() {
  auto self = shared_from_this();
  co_return co_await prekeys::maybe_rotate_signed_pre_key(prekey_binding().ctx);
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> Client::rotate_signed_pre_key_inner() {
  auto self = shared_from_this();
  co_return co_await prekeys::rotate_signed_pre_key_inner(prekey_binding().ctx);
}

void Client::spawn_post_login_prekey_maintenance(std::uint64_t generation) {
  const Weak weak = weak_from_this();
  auto current = [weak, generation] {
    auto c = weak.lock();
    return c && c->connection_generation.load(std::memory_order_acquire) == generation;
  };
  runtime_->spawn_detached(prekeys::run_post_login_prekey_maintenance(prekey_binding().ctx, std::move(current)));
}

// ---- recent messages ----

asio::awaitable<void> Client::add_recent_message(Jid to, std::string id, oriel_proto::Message message,
                                                 std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded) {
  auto self = shared_from_this();
  auto recent = prekey_binding().recent;
  co_await recent->add_recent_message(std::move(to), std::move(id), std::move(message), std::move(encoded));
}

asio::awaitable<std::optional<oriel_proto::Message>> Client::peek_by_key(events::ChatMessageId key) {
  auto self = shared_from_this();
  auto recent = prekey_binding().recent;
  co_return co_await recent->peek_by_key(std::move(key));
}

asio::awaitable<std::optional<oriel_proto::Message>> Client::try_take_by_key(events::ChatMessageId key) {
  auto self = shared_from_this();
  auto recent = prekey_binding().recent;
  co_return co_await recent->try_take_by_key(std::move(key));
}

// ---- own sender keys ----

}  // namespace oriel::client
