// Sessions and pre-keys on the client: the session steps over the Signal store cache,
// store, fetch and offline gate; the pre-key uploads and rotation; the offline gate; the
// recently sent messages.

#include "prekeys/session_service.hpp"

#include <charconv>

#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/client/client_context.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "prekeys/bundle_install.hpp"
#include "prekeys/recent_messages.hpp"

namespace oriel::prekeys {

namespace asio = boost::asio;
using oriel_binary::Jid;
using signal_store::SignalMaintenanceError;
// The client, held weakly by everything the service's state keeps.
using Alive = std::weak_ptr<const void>;

struct SessionService::State {
  std::shared_ptr<const PreKeyContext> ctx;
  Steps sessions;
  std::shared_ptr<OfflineSyncGate> gate;
  std::shared_ptr<RecentMessages> recent;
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

asio::awaitable<Jid> encryption_jid_of(Alive alive, lid_pn_cache::LidMappingService& lids, Jid jid) {
  auto held = alive.lock();
  if (!held) co_return jid;
  co_return co_await lids.resolve_encryption_jid(std::move(jid));
}

asio::awaitable<std::vector<Jid>> resolve_encryption_jids(Alive alive, lid_pn_cache::LidMappingService& lids,
                                                          std::vector<Jid> devices) {
  auto held = alive.lock();
  if (!held) co_return devices;
  for (Jid& d : devices) d = co_await lids.resolve_encryption_jid(std::move(d));
  co_return devices;
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> load_identity(
    Alive alive, client::ClientContext& ctx, signal_store::SignalStoreService& signal, std::string address) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto held = alive.lock();
  if (!held) co_return Out();
  auto backend = ctx.persistence_manager()->get_device_snapshot()->backend;
  auto got = co_await signal.cache()->get_identity(address_from_text(address), std::move(backend));
  if (!got) co_return std::unexpected(unboxed(got.error()));
  if (!*got) co_return Out();
  co_return Out(**got);
}

IdentityLoader identity_loader(Alive alive, client::ClientContext& ctx, signal_store::SignalStoreService& signal) {
  return [alive, &ctx, &signal](std::string address) { return load_identity(alive, ctx, signal, std::move(address)); };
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
  Installer(InstallHooks h, signal_store::AdapterHandles handles) : hooks(std::move(h)), stores(std::move(handles)) {}
  InstallHooks hooks;
  signal_store::SignalProtocolStoreAdapter stores;
  oriel_signal::crypto::OsRandom rng;
};

asio::awaitable<std::expected<void, oriel_core::Error>> install_with(std::shared_ptr<Installer> in, Jid device,
                                                                     oriel_signal::protocol::state::PreKeyBundle bundle) {
  auto r = co_await install_prekey_bundle_cached(in->hooks, std::move(device), bundle, in->stores.session_store,
                                                 in->stores.identity_store, in->rng);
  if (!r) co_return std::unexpected(oriel_core::Error(r.error().message()));
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> lock_of(Alive alive, signal_store::SignalStoreService& signal,
                                                                  std::string address) {
  auto held = alive.lock();
  if (!held) co_return std::make_shared<oriel_core::sync::Mutex>();
  co_return co_await signal.session_lock_for(std::move(address));
}

asio::awaitable<void> invalidate_users(Alive alive, SessionService& sessions, std::vector<Jid> devices) {
  auto held = alive.lock();
  if (!held) co_return;
  co_await sessions.invalidate_device_caches_for(std::move(devices));
}

// One user's device list forgotten; the task holds the port.
asio::awaitable<void> forget_user(std::shared_ptr<device_registry::DevicePort> devices, std::string user) {
  co_await devices->invalidate_user(std::move(user));
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_for(Alive alive,
                                                                      signal_store::SignalStoreService& signal) {
  auto held = alive.lock();
  if (!held) co_return std::unexpected(SignalMaintenanceError::drain_shutting_down());
  co_return co_await signal.flush_signal_cache_batch_safe();
}

asio::awaitable<void> wait_gate(std::shared_ptr<OfflineSyncGate> gate) { co_await gate->wait_for_offline_delivery_end(); }

asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch_for(Alive alive, SessionService& sessions,
                                                                               std::vector<Jid> devices,
                                                                               PreKeyFetchReason reason) {
  auto held = alive.lock();
  if (!held) co_return std::unexpected(request::IqError::not_connected());
  co_return co_await sessions.fetch_pre_keys(std::move(devices), std::move(reason));
}

// The session steps over the Signal store cache, the store, the fetch and the offline gate.
class ServiceSessionSteps final : public SessionSteps {
 public:
  ServiceSessionSteps(Alive alive, SessionService& sessions, SessionService::Needs& needs,
                      std::shared_ptr<store::PersistenceManager> persistence, std::shared_ptr<OfflineSyncGate> gate)
      : alive_(std::move(alive)),
        sessions_(sessions),
        needs_(needs),
        cache_(needs.signal.cache()),
        persistence_(std::move(persistence)),
        gate_(std::move(gate)) {}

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
  SessionCheck open_checks() override {
    std::shared_ptr<store::SignalStore> backend = persistence_->get_device_snapshot()->backend;
    return [cache = cache_, backend](std::string address) { return check_with(cache, backend, std::move(address)); };
  }
  asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch(std::vector<Jid> devices,
                                                                            PreKeyFetchReason reason) override {
    return fetch_for(alive_, sessions_, std::move(devices), std::move(reason));
  }
  asio::awaitable<void> invalidate_device_caches_for(std::vector<Jid> devices) override {
    return invalidate_users(alive_, sessions_, std::move(devices));
  }
  BundleInstall open_installs() override {
    InstallHooks hooks;
    hooks.session_lock_for = [alive = alive_, &signal = needs_.signal](std::string address) {
      return lock_of(alive, signal, std::move(address));
    };
    hooks.react_to_local_identity_change = [alive = alive_, &react = needs_.on_identity_change](Jid device) {
      if (auto held = alive.lock()) react(std::move(device));
    };
    auto in = std::make_shared<Installer>(std::move(hooks),
                                          signal_store::AdapterHandles{persistence_->device(), cache_, nullptr});
    return [in](Jid device, oriel_signal::protocol::state::PreKeyBundle bundle) {
      return install_with(in, std::move(device), std::move(bundle));
    };
  }
  asio::awaitable<std::expected<void, SignalMaintenanceError>> flush() override {
    return flush_for(alive_, needs_.signal);
  }
  asio::awaitable<void> wait_for_offline_delivery_end() override { return wait_gate(gate_); }
  asio::awaitable<std::vector<Jid>> resolve_encryption_jids(std::vector<Jid> devices) override {
    return prekeys::resolve_encryption_jids(alive_, needs_.lids, std::move(devices));
  }

 private:
  Alive alive_;
  SessionService& sessions_;
  SessionService::Needs& needs_;
  std::shared_ptr<signal_store::SignalStoreCache> cache_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<OfflineSyncGate> gate_;
};

}  // namespace

SessionService::SessionService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), config_(config), needs_(std::move(needs)) {}

SessionService::~SessionService() = default;

const SessionService::State& SessionService::state() {
  std::lock_guard lk(state_m_);
  if (state_) return *state_;
  const Alive alive = ctx_.keep_alive();
  auto s = std::make_shared<State>();

  auto pre = std::make_shared<PreKeyContext>();
  pre->persistence = ctx_.persistence_manager();
  pre->runtime = ctx_.runtime();
  pre->channel = needs_.channel;
  pre->wanted_pre_key_count = needs_.wanted_pre_key_count;
  s->ctx = pre;

  s->gate = std::make_shared<OfflineSyncGate>(needs_.gate);
  s->sessions = std::make_shared<ServiceSessionSteps>(alive, *this, needs_, ctx_.persistence_manager(), s->gate);
  s->recent = RecentMessages::create(config_.recent_messages, ctx_.persistence_manager()->get_device_snapshot()->backend,
                                     ctx_.runtime(), [alive, &lids = needs_.lids](Jid jid) {
                                       return encryption_jid_of(alive, lids, std::move(jid));
                                     });
  state_ = s;
  return *state_;
}

// ---- fetch ----

asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> SessionService::fetch_pre_keys(
    std::vector<Jid> devices, std::optional<PreKeyFetchReason> reason) {
  auto alive = ctx_.keep_alive();
  std::shared_ptr<PreKeyIqChannel> channel = state().ctx->channel;
  IdentityLoader load = identity_loader(alive, ctx_, needs_.signal);
  co_return co_await prekeys::fetch_pre_keys(ctx_.runtime(), std::move(channel), std::move(devices), std::move(reason),
                                             std::move(load));
}

asio::awaitable<AccountIdentities> SessionService::collect_account_identities(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  IdentityLoader load = identity_loader(alive, ctx_, needs_.signal);
  co_return co_await prekeys::collect_account_identities(ctx_.runtime(), std::move(devices), std::move(load));
}

// ---- sessions ----

asio::awaitable<SessionResult> SessionService::ensure_e2e_sessions(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::ensure_e2e_sessions(ctx_.runtime(), state().sessions, std::move(devices));
}

asio::awaitable<SessionResult> SessionService::ensure_e2e_sessions_resolved(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  Steps steps = state().sessions;
  co_await steps->wait_for_offline_delivery_end();
  co_return co_await prekeys::ensure_sessions_inner(ctx_.runtime(), std::move(steps), std::move(devices));
}

asio::awaitable<std::expected<bool, oriel_core::Error>> SessionService::check_session_exists(Jid device) {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::check_session_exists(ctx_.persistence_manager(), std::move(device));
}

asio::awaitable<SessionResult> SessionService::establish_primary_phone_session_immediate() {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::establish_primary_phone_session_immediate(ctx_.persistence_manager());
}

asio::awaitable<void> SessionService::invalidate_device_caches_for(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  auto per_user = [devices = needs_.devices](std::string user) { return forget_user(devices, std::move(user)); };
  co_await prekeys::invalidate_device_caches_for(std::move(devices), per_user);
}

// ---- offline gate ----

asio::awaitable<void> SessionService::wait_for_offline_delivery_end() {
  auto alive = ctx_.keep_alive();
  auto gate = state().gate;
  co_await gate->wait_for_offline_delivery_end();
}

asio::awaitable<void> SessionService::wait_for_offline_delivery_end_with_timeout(oriel_core::Duration timeout) {
  auto alive = ctx_.keep_alive();
  auto gate = state().gate;
  co_await gate->wait_for_offline_delivery_end_with_timeout(timeout);
}

void SessionService::complete_offline_sync(std::int32_t count) { state().gate->complete_offline_sync(count); }

void SessionService::publish_offline_sync_live_state(std::int32_t count, std::optional<bool> tail_durable) {
  state().gate->publish_offline_sync_live_state(count, tail_durable);
}

// ---- upload, digest, rotation ----

oriel_core::sync::Mutex& SessionService::prekey_upload_lock() { return *state().ctx->upload_lock; }

asio::awaitable<UploadResult> SessionService::upload_pre_keys_at_login() {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::upload_pre_keys_at_login(state().ctx);
}

asio::awaitable<UploadResult> SessionService::upload_pre_keys_with_retry_count(bool force,
                                                                              std::optional<std::size_t> count) {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::upload_pre_keys_with_retry_count(state().ctx, force, count);
}

asio::awaitable<UploadResult> SessionService::validate_digest_key() {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::validate_digest_key(state().ctx);
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> SessionService::maybe_rotate_signed_pre_key() {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::maybe_rotate_signed_pre_key(state().ctx);
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> SessionService::rotate_signed_pre_key_inner() {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::rotate_signed_pre_key_inner(state().ctx);
}

void SessionService::spawn_post_login_prekey_maintenance(std::uint64_t generation) {
  const Alive alive = ctx_.keep_alive();
  auto current = [alive, &ctx = ctx_, generation] {
    auto held = alive.lock();
    return held && ctx.current_generation() == generation;
  };
  auto task = [](asio::awaitable<void> maintenance, std::shared_ptr<TaskEnds> ends,
                 std::uint64_t gen) -> asio::awaitable<void> {
    co_await std::move(maintenance);
    std::uint64_t seen = ends->generation.load();
    while (seen < gen && !ends->generation.compare_exchange_weak(seen, gen)) {
    }
    ends->ended.notify_waiters();
  };
  ctx_.runtime()->spawn_detached(
      task(prekeys::run_post_login_prekey_maintenance(state().ctx, std::move(current)), task_ends_, generation));
}

std::uint64_t SessionService::prekey_task_ended_generation() const { return task_ends_->generation.load(); }

oriel_core::sync::Notify::Listener SessionService::listen_prekey_task_end() { return task_ends_->ended.listen(); }

// ---- recent messages ----

asio::awaitable<void> SessionService::add_recent_message(
    Jid to, std::string id, oriel_proto::Message message,
    std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded) {
  auto alive = ctx_.keep_alive();
  auto recent = state().recent;
  co_await recent->add_recent_message(std::move(to), std::move(id), std::move(message), std::move(encoded));
}

asio::awaitable<std::optional<oriel_proto::Message>> SessionService::peek_by_key(events::ChatMessageId key) {
  auto alive = ctx_.keep_alive();
  auto recent = state().recent;
  co_return co_await recent->peek_by_key(std::move(key));
}

asio::awaitable<std::optional<oriel_proto::Message>> SessionService::try_take_by_key(events::ChatMessageId key) {
  auto alive = ctx_.keep_alive();
  auto recent = state().recent;
  co_return co_await recent->try_take_by_key(std::move(key));
}

}  // namespace oriel::prekeys
