// Sessions and pre-keys on the client: the session steps over the Signal store cache,
// store, fetch and offline gate; the pre-key uploads and rotation; the offline gate; the
// recently sent messages.

#include "prekeys/session_service.hpp"

#include <charconv>

#include "oriel/service/race.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/inbound_drain_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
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

asio::awaitable<Jid> encryption_jid_of(Alive alive, lid_pn_cache::LidMappingPort& lids, Jid jid) {
  auto held = alive.lock();
  if (!held) co_return jid;
  co_return co_await lids.resolve_encryption_jid(std::move(jid));
}

asio::awaitable<std::vector<Jid>> resolve_encryption_jids(Alive alive, lid_pn_cache::LidMappingPort& lids,
                                                          std::vector<Jid> devices) {
  auto held = alive.lock();
  if (!held) co_return devices;
  for (Jid& d : devices) d = co_await lids.resolve_encryption_jid(std::move(d));
  co_return devices;
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> load_identity(
    Alive alive, client::ClientContext& ctx, signal_store::SignalStorePort& signal, std::string address) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto held = alive.lock();
  if (!held) co_return Out();
  auto backend = ctx.persistence_manager()->get_device_snapshot()->backend;
  auto got = co_await signal.cache()->get_identity(address_from_text(address), std::move(backend));
  if (!got) co_return std::unexpected(unboxed(got.error()));
  if (!*got) co_return Out();
  co_return Out(**got);
}

IdentityLoader identity_loader(Alive alive, client::ClientContext& ctx, signal_store::SignalStorePort& signal) {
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

asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> lock_of(Alive alive, signal_store::SignalStorePort& signal,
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
                                                                      signal_store::SignalStorePort& signal) {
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
        cache_(needs.signal->cache()),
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
    hooks.session_lock_for = [alive = alive_, &signal = *needs_.signal](std::string address) {
      return lock_of(alive, signal, std::move(address));
    };
    hooks.react_to_local_identity_change = [alive = alive_, identity = needs_.identity.get()](Jid device) {
      if (auto held = alive.lock()) identity->react_to_local_identity_change(std::move(device));
    };
    auto in = std::make_shared<Installer>(std::move(hooks),
                                          signal_store::AdapterHandles{persistence_->device(), cache_, nullptr});
    return [in](Jid device, oriel_signal::protocol::state::PreKeyBundle bundle) {
      return install_with(in, std::move(device), std::move(bundle));
    };
  }
  asio::awaitable<std::expected<void, SignalMaintenanceError>> flush() override {
    return flush_for(alive_, *needs_.signal);
  }
  asio::awaitable<void> wait_for_offline_delivery_end() override { return wait_gate(gate_); }
  asio::awaitable<std::vector<Jid>> resolve_encryption_jids(std::vector<Jid> devices) override {
    return prekeys::resolve_encryption_jids(alive_, *needs_.lids, std::move(devices));
  }

 private:
  Alive alive_;
  SessionService& sessions_;
  SessionService::Needs& needs_;
  std::shared_ptr<signal_store::SignalStoreCache> cache_;
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::shared_ptr<OfflineSyncGate> gate_;
};

// The pre-key IQs over the context; each call finds the client gone once it is.
class ContextPreKeyChannel final : public PreKeyIqChannel {
 public:
  ContextPreKeyChannel(Alive alive, client::ClientContext& ctx) : alive_(std::move(alive)), ctx_(ctx) {}

  std::string next_request_id() override {
    auto held = alive_.lock();
    return held ? ctx_.generate_request_id() : std::string();
  }
  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send(request::PreparedIq iq) override {
    const request::InfoQuery* q = iq.as_query();
    if (!q) co_return std::unexpected(request::IqError::encode_error(oriel_core::Error("direct request without its id")));
    std::string id = q->id.value_or(std::string());
    co_return co_await send_under(std::move(id), std::move(iq));
  }
  asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send_under(std::string id,
                                                                                 request::PreparedIq iq) override {
    auto held = alive_.lock();
    if (!held) co_return std::unexpected(request::IqError::not_connected());
    co_return co_await ctx_.execute_prepared(std::move(id), std::move(iq));
  }
  bool is_connected() const override {
    auto held = alive_.lock();
    return held && ctx_.connection().state().socket_ready.load(std::memory_order_acquire);
  }
  bool reports_failures() const override {
    auto held = alive_.lock();
    if (!held) return false;
    const client::ConnectionState& s = ctx_.connection().state();
    return s.logged_in.load() && s.is_running.load() && !s.expected_disconnect.load();
  }

 private:
  Alive alive_;
  client::ClientContext& ctx_;
};

// The offline gate's host: the connection's metrics and permits, the receive side's drain,
// the held-back receipts and the event bus.
class ContextGateHost final : public OfflineGateHost {
 public:
  ContextGateHost(Alive alive, client::ClientContext& ctx, SessionService::Needs& needs)
      : alive_(std::move(alive)), ctx_(ctx), needs_(needs) {}

  std::pair<std::uint64_t, std::uint64_t> offline_progress() override {
    auto held = alive_.lock();
    if (!held) return {0, 0};
    const client::ConnectionState& s = ctx_.connection().state();
    return {s.offline_sync_metrics.processed.load(), s.offline_sync_metrics.expected.load()};
  }
  void deactivate_offline_metrics() override {
    auto held = alive_.lock();
    if (!held) return;
    client::ConnectionState& s = ctx_.connection().state();
    // Offline delivery has ended, also when the gate ended it by its timeout: the tail
    // commit reads this flag to leave the drain's batched mode.
    s.offline_sync_ended.store(true, std::memory_order_release);
    s.offline_sync_metrics.active.store(false, std::memory_order_release);
    std::lock_guard mlk(s.offline_sync_metrics.m);
    s.offline_sync_metrics.started_at.reset();
  }
  std::shared_ptr<void> upgrade_client() override { return std::const_pointer_cast<void>(alive_.lock()); }
  asio::awaitable<bool> flush_inbound_commits_under_permit(std::uint64_t) override {
    auto held = alive_.lock();
    if (!held) co_return false;
    co_return co_await needs_.drain->flush_inbound_commits();
  }
  void force_live_dropping_entries() override {
    if (auto held = alive_.lock()) needs_.drain->force_live_dropping_entries();
  }
  void swap_message_semaphore(std::uint32_t permits) override {
    if (auto held = alive_.lock()) ctx_.connection().swap_message_semaphore(permits);
  }
  void flush_offline_receipts() override {
    auto held = alive_.lock();
    if (!held) return;
    ctx_.runtime()->spawn_detached(receipt::flush_offline_receipts(std::move(held), needs_.offline_receipts));
  }
  void clear_offline_receipt_buffer() override {
    if (auto held = alive_.lock()) needs_.offline_receipts->clear();
  }
  void on_live() override {
    if (auto held = alive_.lock()) needs_.offline->on_live();
  }
  void dispatch_offline_sync_completed(std::int32_t count) override {
    if (auto held = alive_.lock()) ctx_.event_bus().dispatch(events::OfflineSyncCompleted{count});
  }

 private:
  Alive alive_;
  client::ClientContext& ctx_;
  SessionService::Needs& needs_;
};

asio::awaitable<bool> sleep_done(std::shared_ptr<oriel_core::runtime::Runtime> rt, oriel_core::Duration d) {
  co_await rt->sleep(d);
  co_return true;
}

// Two seconds after the end of offline delivery, the device lists queued meanwhile are
// refreshed, unless the connection ended first.
asio::awaitable<void> after_offline_task([[maybe_unused]] std::shared_ptr<const void> alive, client::ClientContext& ctx,
                                         device_registry::DevicePort& devices,
                                         oriel_core::runtime::ShutdownSignal signal) {
  auto sleep = sleep_done(ctx.runtime(), oriel_core::Duration::from_secs(2));
  auto stop = oriel_core::runtime::wait_for_shutdown(signal);
  auto slept = co_await client::detail::unless_stopped(std::move(sleep), std::move(stop));
  if (!slept) co_return;
  co_await devices.flush_pending_device_sync();
}

}  // namespace

SessionService::SessionService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), config_(config), needs_(std::move(needs)) {}

// ---- the ports ----

asio::awaitable<SessionPort::Result> SessionService::ensure_sessions(std::vector<Jid> devices) {
  co_return co_await ensure_e2e_sessions(std::move(devices));
}

asio::awaitable<SessionPort::Result> SessionService::ensure_sessions_resolved(std::vector<Jid> devices) {
  co_return co_await ensure_e2e_sessions_resolved(std::move(devices));
}

asio::awaitable<std::expected<bool, oriel_core::Error>> SessionService::has_session(Jid device) {
  auto alive = ctx_.keep_alive();
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
  auto sessions = needs_.signal->stores().session_store.clone_box();
  auto answer = co_await sessions->has_session(address);
  if (!answer) co_return std::unexpected(oriel_core::Error(answer.error().message()));
  co_return *answer;
}

asio::awaitable<void> SessionService::maintain_at_login() {
  spawn_post_login_prekey_maintenance(ctx_.connection().state().login_generation.load(std::memory_order_acquire));
  co_return;
}

asio::awaitable<PreKeyPort::Result> SessionService::upload(bool force, std::optional<std::uint32_t> count) {
  std::optional<std::size_t> wanted;
  if (count) wanted = *count;
  auto done = co_await upload_pre_keys_with_retry_count(force, wanted);
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return PreKeyPort::Result();
}

std::shared_ptr<oriel_core::sync::Mutex> SessionService::upload_lock() {
  auto alive = ctx_.keep_alive();
  if (!alive) return std::make_shared<oriel_core::sync::Mutex>();
  return std::shared_ptr<oriel_core::sync::Mutex>(std::const_pointer_cast<void>(std::move(alive)), &prekey_upload_lock());
}

asio::awaitable<PreKeyPort::Result> SessionService::validate_digest_key() {
  auto alive = ctx_.keep_alive();
  auto done = co_await prekeys::validate_digest_key(state().ctx);
  if (!done) co_return std::unexpected(static_cast<const oriel_core::Error&>(done.error()));
  co_return PreKeyPort::Result();
}

asio::awaitable<void> SessionService::wait_for_end() { co_await wait_for_offline_delivery_end(); }

asio::awaitable<void> SessionService::complete(std::int32_t count) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return;
  ctx_.connection().state().offline_sync_ended.store(true, std::memory_order_release);
  complete_offline_sync(count);
}

void SessionService::on_stanza_arrived(std::uint64_t remaining) { ctx_.connection().on_offline_stanza_arrived(remaining); }

void SessionService::on_live() {
  auto alive = ctx_.keep_alive();
  if (!alive) return;
  auto task = after_offline_task(alive, ctx_, *needs_.devices, ctx_.connection().connection_shutdown_signal());
  ctx_.runtime()->spawn_detached(std::move(task));
}

SessionService::~SessionService() = default;

const SessionService::State& SessionService::state() {
  std::lock_guard lk(state_m_);
  if (state_) return *state_;
  const Alive alive = ctx_.keep_alive();
  auto s = std::make_shared<State>();

  auto pre = std::make_shared<PreKeyContext>();
  pre->persistence = ctx_.persistence_manager();
  pre->runtime = ctx_.runtime();
  pre->channel = std::make_shared<ContextPreKeyChannel>(alive, ctx_);
  pre->wanted_pre_key_count = ctx_.connection().state().wanted_pre_key_count;
  s->ctx = pre;

  // The cells are held with the connection core, which keeps them.
  std::shared_ptr<client::ConnectionState> cells = ctx_.connection().shared_state();
  OfflineGateParts gate;
  gate.runtime = ctx_.runtime();
  gate.connection_generation = std::shared_ptr<std::atomic<std::uint64_t>>(cells, &cells->connection_generation);
  gate.expected_disconnect = std::shared_ptr<std::atomic<bool>>(cells, &cells->expected_disconnect);
  gate.completed = std::shared_ptr<std::atomic<bool>>(cells, &cells->offline_sync_completed);
  gate.host = std::make_shared<ContextGateHost>(alive, ctx_, needs_);
  s->gate = std::make_shared<OfflineSyncGate>(std::move(gate));
  s->sessions = std::make_shared<ServiceSessionSteps>(alive, *this, needs_, ctx_.persistence_manager(), s->gate);
  s->recent = RecentMessages::create(
      config_.recent_messages, ctx_.persistence_manager()->get_device_snapshot()->backend, ctx_.runtime(),
      [alive, &lids = *needs_.lids](Jid jid) { return encryption_jid_of(alive, lids, std::move(jid)); });
  state_ = s;
  return *state_;
}

// ---- fetch ----

asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> SessionService::fetch_pre_keys(
    std::vector<Jid> devices, std::optional<PreKeyFetchReason> reason) {
  auto alive = ctx_.keep_alive();
  std::shared_ptr<PreKeyIqChannel> channel = state().ctx->channel;
  IdentityLoader load = identity_loader(alive, ctx_, *needs_.signal);
  co_return co_await prekeys::fetch_pre_keys(ctx_.runtime(), std::move(channel), std::move(devices), std::move(reason),
                                             std::move(load));
}

asio::awaitable<AccountIdentities> SessionService::collect_account_identities(std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  IdentityLoader load = identity_loader(alive, ctx_, *needs_.signal);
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
  auto per_user = [devices = needs_.devices.shared()](std::string user) { return forget_user(devices, std::move(user)); };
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
