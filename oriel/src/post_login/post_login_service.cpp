// The post-login sequence of one accepted <success>, the unified-session announcement and
// the props and privacy fetches.

#include "post_login/post_login_service.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app_state/sync_port.hpp"
#include "blocklist/blocklist_port.hpp"
#include "oriel/service/race.hpp"
#include "history_sync/stored_history_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/crash_point.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "stanza/unified_session.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "own_device/app_state_key_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "presence/presence_port.hpp"
#include "tctoken/tctoken.hpp"

namespace oriel::post_login {

namespace asio = boost::asio;
using app_state::BatchedSyncOutcome;
using app_state::BootstrapTicket;
using client::PrivacySettingsResponse;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_core::Duration;

namespace {

constexpr Duration kOfflineWait = Duration::from_secs(60);
constexpr Duration kDrainRecheck = Duration::from_secs(1);
constexpr Duration kAppStateKeyWait = Duration::from_secs(10);
constexpr std::uint64_t kCriticalSyncSecs = 180;

// The app-state collections of the login: the critical pair, then the other three.
constexpr const char* kCriticalCollections[] = {"critical_block", "critical_unblock_low"};
constexpr const char* kNonCriticalCollections[] = {"regular_low", "regular_high", "regular"};

const auto& login_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::login");
  return logger;
}
const auto& offline_log() {
  static const auto logger = oriel_core::log::logger("Client/OfflineSync");
  return logger;
}
const auto& app_state_log() {
  static const auto logger = oriel_core::log::logger("Client/AppState");
  return logger;
}
const auto& iq_ops_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::iq_ops");
  return logger;
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += oriel_core::text::debug_str(items[i]);
  }
  return out + "]";
}

// Sleeps out the critical sync's time; reconnects when it has not completed by then. Holds
// the client only weakly while it sleeps, and ends with its connection (the client's
// shutdown ends that too): a watchdog of a retired connection has nothing left to do.
asio::awaitable<void> critical_sync_watchdog(std::weak_ptr<const void> weak, client::ClientContext* ctx,
                                             std::shared_ptr<LoginHost> host, std::uint64_t gen,
                                             std::shared_ptr<std::atomic<bool>> done,
                                             std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                             oriel_core::runtime::ShutdownSignal connection_end) {
  auto ended = co_await oriel_core::runtime::timeout(*rt, Duration::from_secs(kCriticalSyncSecs),
                                                     oriel_core::runtime::wait_for_shutdown(connection_end));
  if (ended) co_return;
  auto alive = weak.lock();
  if (!alive || ctx->current_generation() != gen) co_return;
  if (done->load(std::memory_order_acquire)) {
    app_state_log()->debug("Critical sync timeout fired but critical sync already completed");
    co_return;
  }
  app_state_log()->warn("Critical app state sync did not complete within {}s. Reconnecting to retry.",
                        kCriticalSyncSecs);
  co_await host->reconnect_immediately();
}

// Whether the store holds an app-state sync key; a failed read counts as none.
asio::awaitable<bool> has_stored_sync_key(const client::ClientContext& ctx) {
  auto latest = co_await ctx.persistence_manager()->get_device_snapshot()->backend->get_latest_sync_key_id();
  co_return latest && latest->has_value();
}

// The connection's flags and steps; finds the client gone once it is.
class ConnectionLoginHost final : public LoginHost {
 public:
  explicit ConnectionLoginHost(client::ClientContext& ctx) : alive_(ctx.keep_alive()), ctx_(ctx) {}

  bool socket_ready() const override {
    auto held = alive_.lock();
    return held && ctx_.connection().state().socket_ready.load(std::memory_order_acquire);
  }
  bool expected_disconnect() const override {
    auto held = alive_.lock();
    return !held || ctx_.connection().state().expected_disconnect.load();
  }
  bool is_running() const override {
    auto held = alive_.lock();
    return held && ctx_.connection().state().is_running.load();
  }
  bool connected() const override {
    auto held = alive_.lock();
    return held && ctx_.connection().state().connected.load();
  }
  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override {
    auto held = alive_.lock();
    return held ? ctx_.connection().connection_shutdown_signal() : oriel_core::runtime::ShutdownSignal();
  }
  void publish_connected() override {
    if (auto held = alive_.lock()) ctx_.connection().publish_connected();
  }
  asio::awaitable<void> reconnect_immediately() override {
    auto held = alive_.lock();
    if (held) co_await ctx_.connection().reconnect_immediately();
  }
  void log_sync_error(std::string_view what, const oriel_core::Error& error) const override {
    if (auto held = alive_.lock()) client::log_sync_error(ctx_, what, error);
  }

 private:
  std::weak_ptr<const void> alive_;
  client::ClientContext& ctx_;
};

// The end of offline delivery as the connection's cells and its completion show it.
class ConnectionOfflineWait final : public OfflineDeliveryWait {
 public:
  explicit ConnectionOfflineWait(client::ClientContext& ctx) : alive_(ctx.keep_alive()), ctx_(ctx) {}

  bool ended() const override {
    auto held = alive_.lock();
    return !held || ctx_.connection().state().offline_sync_ended.load(std::memory_order_acquire);
  }
  oriel_core::sync::Notify::Listener listen() override {
    auto held = alive_.lock();
    return held ? ctx_.connection().state().offline_sync_event.listen() : oriel_core::sync::Notify::Listener();
  }
  std::pair<std::uint64_t, std::uint64_t> progress() const override {
    auto held = alive_.lock();
    if (!held) return {0, 0};
    const auto& metrics = ctx_.connection().state().offline_sync_metrics;
    return {metrics.processed.load(), metrics.expected.load()};
  }
  asio::awaitable<void> finish(std::int32_t count) override {
    auto held = alive_.lock();
    if (held) co_await ctx_.connection().finish_offline_delivery(count);
  }

 private:
  std::weak_ptr<const void> alive_;
  client::ClientContext& ctx_;
};

}  // namespace

PostLoginService::PostLoginService(client::ClientContext& ctx, Needs needs)
    : ctx_(ctx),
      needs_(std::move(needs)),
      host_(std::make_shared<ConnectionLoginHost>(ctx)),
      offline_(std::make_shared<ConnectionOfflineWait>(ctx)) {}

bool PostLoginService::gate(const Login& s) const {
  if (ctx_.current_generation() == s.gen) return true;
  login_log()->debug("Post-login task cancelled: connection generation changed");
  return false;
}

bool PostLoginService::quiet() const { return host_->expected_disconnect() || !host_->is_running(); }

void PostLoginService::publish_connected(const Login& s) const {
  if (ctx_.current_generation() == s.gen && !host_->expected_disconnect()) {
    host_->publish_connected();
  } else {
    login_log()->debug("Skipping Connected dispatch after its connection retired");
  }
}

asio::awaitable<bool> PostLoginService::wait_notified(oriel_core::sync::Notify::Listener& listener, Duration d) {
  auto stop = oriel_core::runtime::wait_for_shutdown(host_->connection_shutdown_signal());
  auto woke = co_await oriel_core::runtime::timeout(
      *ctx_.runtime(), d,
      client::detail::unless_stopped(client::detail::as_optional_void(listener.wait()), std::move(stop)));
  co_return woke && woke->has_value();
}

asio::awaitable<void> PostLoginService::primary_phone_session_check() {
  auto log = oriel_core::log::logger("Client/PDO");
  auto device = ctx_.persistence_manager()->get_device_snapshot();
  if (!device->device.pn) {
    log->warn("Failed to establish session with primary phone on login: {:?}",
              client::ClientError::not_logged_in().message());
    co_return;
  }
  if (!device->device.lid) {
    log->debug("No own LID yet, skipping primary phone session check");
    co_return;
  }
  Jid lid0 = device->device.lid->with_device(0);
  Jid pn0 = device->device.pn->with_device(0);
  auto lid_answer = co_await needs_.sessions->has_session(lid0);
  auto pn_answer = co_await needs_.sessions->has_session(pn0);
  if (lid_answer && *lid_answer) {
    log->debug("LID session with {} exists", ObservedJid{lid0}.to_string());
  } else if (pn_answer && *pn_answer) {
    log->debug("PN-only session for own device 0 — will migrate on first message");
  } else {
    log->debug("No session with own device 0 — will establish on first message");
  }
}

asio::awaitable<void> PostLoginService::prune_tc_tokens() {
  auto& props = *needs_.ab_props;
  tctoken::TcTokenConfig config;
  config.duration = co_await props.get_int(oriel_core::store::ab_props::kTctokenDuration);
  config.num_buckets = co_await props.get_int(oriel_core::store::ab_props::kTctokenNumBuckets);
  config.duration_sender = co_await props.get_int(oriel_core::store::ab_props::kTctokenDurationSender);
  config.num_buckets_sender = co_await props.get_int(oriel_core::store::ab_props::kTctokenNumBucketsSender);
  const std::int64_t cutoff = tctoken::tc_token_expiration_cutoff_with(config);
  const std::int64_t sender_cutoff = tctoken::sender_tc_token_expiration_cutoff_with(config);
  auto backend = ctx_.persistence_manager()->backend();
  auto deleted = co_await backend->delete_expired_tc_tokens(cutoff, sender_cutoff);
  if (deleted) {
    if (*deleted > 0) oriel_core::log::logger("Client/TcToken")->info("Pruned {} expired tc_tokens", *deleted);
  } else if (!quiet()) {
    login_log()->warn("Background init: Failed to prune expired tc_tokens: {:?}", deleted.error().message());
  }
}

// The background queries of one login, run together; their failures are logged.
asio::awaitable<void> PostLoginService::background_init([[maybe_unused]] std::shared_ptr<const void> alive, std::uint64_t gen) {
  auto log = login_log();
  if (ctx_.current_generation() != gen) {
    log->debug("Skipping background init queries: connection generation changed");
    co_return;
  }
  if (!host_->socket_ready()) {
    log->debug("Skipping background init queries: connection closed");
    co_return;
  }
  log->debug("Sending background initialization queries (Props, Blocklist, Privacy, Digest, Devices)...");

  struct Results {
    std::optional<std::expected<void, request::IqError>> props;
    std::optional<std::expected<void, oriel_core::Error>> blocklist;
    std::optional<std::expected<PrivacySettingsResponse, request::IqError>> privacy;
    std::optional<std::expected<void, oriel_core::Error>> digest;
    std::optional<std::expected<void, oriel_core::Error>> devices;
  };
  auto r = std::make_shared<Results>();
  auto props = [](PostLoginService* s, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->props = co_await s->fetch_props();
  };
  auto blocklist = [](std::shared_ptr<blocklist::BlocklistPort> p, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->blocklist = co_await p->fetch();
  };
  auto privacy = [](PostLoginService* s, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->privacy = co_await s->fetch_privacy_settings();
  };
  auto digest = [](std::shared_ptr<prekeys::PreKeyPort> p, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->digest = co_await p->validate_digest_key();
  };
  auto devices = [](std::shared_ptr<device_registry::DevicePort> p,
                    std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->devices = co_await p->sync_own_device_list();
  };
  {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, props(this, r), asio::deferred),
        asio::co_spawn(ex, blocklist(needs_.blocklist, r), asio::deferred),
        asio::co_spawn(ex, privacy(this, r), asio::deferred),
        asio::co_spawn(ex, digest(needs_.prekeys, r), asio::deferred),
        asio::co_spawn(ex, devices(needs_.devices, r), asio::deferred));
    (void)co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  if (!quiet()) {
    if (r->props && !*r->props) log->warn("Background init: Failed to fetch props: {:?}", r->props->error().debug());
    if (r->blocklist && !*r->blocklist) {
      log->warn("Background init: Failed to fetch blocklist: {:?}", r->blocklist->error().message());
    }
    if (r->privacy && !*r->privacy) {
      log->warn("Background init: Failed to fetch privacy settings: {:?}", r->privacy->error().debug());
    } else if (r->privacy) {
      const bool off = (*r->privacy)->get_value("readreceipts") == std::optional<std::string_view>("none");
      const auto& pm = ctx_.persistence_manager();
      if (ctx_.current_generation() == gen && off != pm->get_device_snapshot()->device.read_receipts_disabled) {
        store::DeviceCommand command(store::DeviceCommand::SetReadReceiptsDisabled{off});
        co_await pm->process_command(std::move(command));
        auto flushed = co_await pm->flush();
        if (!flushed) {
          log->warn("Background init: Failed to persist readreceipts privacy: {:?}", flushed.error().message());
        }
      }
    }
    if (r->digest && !*r->digest) {
      log->warn("Background init: Failed to validate digest key: {:?}", r->digest->error().message());
    }
    if (r->devices && !*r->devices) host_->log_sync_error("sync own device list", r->devices->error());
  }
  co_await prune_tc_tokens();
}

asio::awaitable<void> PostLoginService::non_critical_sync([[maybe_unused]] std::shared_ptr<const void> alive, std::uint64_t gen,
                                                          std::vector<std::string> retry_list, bool retry) {
  if (ctx_.current_generation() != gen) {
    app_state_log()->debug("App state sync cancelled: connection generation changed");
    co_return;
  }
  std::vector<std::string> collections = std::move(retry_list);
  for (const char* c : kNonCriticalCollections) collections.emplace_back(c);
  BootstrapTicket ticket{ctx_.current_generation(), std::nullopt};
  auto& app_state = *needs_.app_state;
  auto result = co_await app_state.sync_collections_batched(collections, ticket);
  const bool armed = retry || !result || !result->fatal.empty() || !result->retryable.empty() ||
                     !result->skipped.empty();
  app_state.settle_bootstrap(ticket, armed);
  app_state.report_background_sync_stranded("non-critical app state sync", ticket, collections, retry, result);
}

asio::awaitable<void> PostLoginService::refused_sync([[maybe_unused]] std::shared_ptr<const void> alive,
                                                    std::uint64_t gen, std::vector<std::string> collections) {
  if (ctx_.current_generation() != gen) co_return;
  app_state_log()->debug("Asking again for the collections the service refused: {}", list_debug(collections));
  BootstrapTicket ticket{gen, std::nullopt};
  auto& app_state = *needs_.app_state;
  auto result = co_await app_state.sync_collections_batched(collections, ticket);
  app_state.report_background_sync_stranded("app state sync of refused collections", ticket, collections, false,
                                            result);
}

asio::awaitable<void> PostLoginService::initial_app_state_sync(const Login& s, bool armed, bool needs_push_name) {
  auto log = app_state_log();
  auto& app_state = *needs_.app_state;
  log->debug("Starting Initial App State Sync (flag_set={}, needs_pushname={})", armed, needs_push_name);
  const auto deadline = oriel_core::time::Instant::now() + Duration::from_secs(kCriticalSyncSecs);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Dropping the handle aborts the watchdog; it is detached where it must go on.
  oriel_core::runtime::AbortHandle watchdog = ctx_.runtime()->spawn(
      critical_sync_watchdog(s.alive, &ctx_, host_, s.gen, done, ctx_.runtime(), host_->connection_shutdown_signal()));

  // The phone shares the key once, after linking: a key stored by an earlier run counts.
  // A sync that needs no key (the default, which syncs nothing) is not kept waiting.
  auto& key = *needs_.app_state_key;
  if (app_state.awaits_key() && !key.app_state_key_shared()) {
    auto listener = key.listen_app_state_key();
    if (!key.app_state_key_shared() && !co_await has_stored_sync_key(ctx_)) {
      log->debug("Waiting up to {}s for the auto-shared app state key...", kAppStateKeyWait.secs);
      (void)co_await wait_notified(listener, kAppStateKeyWait);
    }
  }
  if (!gate(s) || !gate(s)) co_return;

  std::vector<std::string> critical;
  for (const char* c : kCriticalCollections) critical.emplace_back(c);
  BootstrapTicket ticket{s.gen, deadline};
  auto result = co_await app_state.sync_collections_batched(critical, ticket);
  if (!result) {
    host_->log_sync_error("critical app state sync", result.error());
    app_state.settle_bootstrap(ticket, true);
    std::move(watchdog).detach();
    co_return;
  }
  const BatchedSyncOutcome& outcome = *result;
  if (!outcome.fatal.empty()) {
    watchdog.abort();
    app_state.settle_bootstrap(ticket, true);
    std::vector<std::string> retry_list = outcome.retryable;
    retry_list.insert(retry_list.end(), outcome.skipped.begin(), outcome.skipped.end());
    log->warn("Critical app state sync refused for {}; connecting without it (retrying {})", list_debug(outcome.fatal),
              list_debug(retry_list));
    if (!gate(s)) co_return;
    if (!needs_push_name) co_await announce_available();
    co_await needs_.presence->resubscribe_presence_subscriptions(s.gen);
    if (!gate(s)) co_return;
    publish_connected(s);
    if (ctx_.current_generation() == s.gen) {
      app_state.dispatch_sync_failed(outcome, host_->connected());
      ctx_.runtime()->spawn_detached(non_critical_sync(s.alive, s.gen, std::move(retry_list), true));
    } else {
      login_log()->debug("Post-login task cancelled: connection generation changed");
    }
    co_return;
  }
  if (!outcome.retryable.empty() || !outcome.skipped.empty()) {
    log->warn("Critical app state sync incomplete (retryable={} skipped={}); will retry", list_debug(outcome.retryable),
              list_debug(outcome.skipped));
    if (ctx_.current_generation() == s.gen) {
      app_state.settle_bootstrap(ticket, true);
      app_state.dispatch_sync_failed(outcome, false);
      std::move(watchdog).detach();
    } else {
      login_log()->debug("Post-login task cancelled: connection generation changed");
    }
    co_return;
  }
  client::crash_point("app_state_critical_synced");
  done->store(true, std::memory_order_release);
  watchdog.abort();
  if (!gate(s)) co_return;
  // A push name the account had before this sync announces the account here: the sync's
  // own announcement is only for the first name it brings.
  if (!needs_push_name) co_await announce_available();
  co_await needs_.presence->resubscribe_presence_subscriptions(s.gen);
  if (!gate(s)) co_return;
  publish_connected(s);
  ctx_.runtime()->spawn_detached(non_critical_sync(s.alive, s.gen, {}, false));
}

// The login's offline wait: up to 60 s for the end of offline delivery; then the client
// ends it itself with the processed count and gives the drain up to another 60 s.
asio::awaitable<void> PostLoginService::wait_for_offline_delivery_end(std::uint64_t gen) {
  auto log = offline_log();
  auto& offline = *offline_;
  {
    auto listener = offline.listen();
    if (offline.ended()) co_return;
    const bool woke = co_await wait_notified(listener, kOfflineWait);
    if (woke) co_return;
  }
  if (offline.ended()) co_return;
  if (ctx_.current_generation() != gen || host_->expected_disconnect()) {
    log->debug("Offline sync timeout ignored: connection generation changed or disconnected");
    co_return;
  }
  const auto progress = offline.progress();
  const std::uint64_t processed = progress.first;
  const std::uint64_t expected = progress.second;
  log->warn("Offline sync timed out after {} (processed {} of {} items); marking sync complete",
            oriel_core::text::debug_duration(kOfflineWait), processed, expected);
  const auto count = static_cast<std::int32_t>(
      std::min<std::uint64_t>(processed, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  co_await offline.finish(count);
  const auto deadline = oriel_core::time::Instant::now() + kOfflineWait;
  for (;;) {
    auto listener = offline.listen();
    if (offline.ended() || ctx_.current_generation() != gen || host_->expected_disconnect()) break;
    if (!(oriel_core::time::Instant::now() < deadline)) {
      log->warn("Drain finisher still running {} after the offline sync timeout; proceeding without it",
                oriel_core::text::debug_duration(kOfflineWait));
      break;
    }
    (void)co_await wait_notified(listener, kDrainRecheck);
  }
}

asio::awaitable<void> PostLoginService::run(Login s) {
  auto log = login_log();
  const std::uint64_t gen = s.gen;
  auto pm = ctx_.persistence_manager();
  auto& host = *host_;

  if (s.lid && pm->get_device_snapshot()->device.lid != s.lid) {
    log->debug("Updating LID from server to '{}'", ObservedJid{*s.lid}.to_string());
    store::DeviceCommand command(store::DeviceCommand::SetLidJid{*s.lid});
    co_await pm->process_command(std::move(command));
  }
  if (pm->get_device_snapshot()->device.pn) {
    store::DeviceCommand command(store::DeviceCommand::IncrementLoginCounter{});
    co_await pm->process_command(std::move(command));
  }
  log->debug("Starting post-login initialization sequence (gen={})...", gen);
  const bool needs_push_name = pm->get_device_snapshot()->device.push_name.empty();
  if (needs_push_name) log->debug("Push name is empty - will be set from app state sync (setting_pushName)");
  if (!host.socket_ready()) {
    log->debug("Skipping post-login init: connection closed (likely pairing phase reconnect)");
    co_return;
  }
  if (!gate(s)) co_return;
  co_await send_unified_session();
  if (!gate(s)) co_return;
  // The check only reports on the session with the primary phone: it runs beside the
  // sequence, so its store reads do not hold back the active IQ, and with it the end of
  // offline delivery that a send's session step waits for.
  auto check = [](PostLoginService* self, [[maybe_unused]] std::shared_ptr<const void> alive) -> asio::awaitable<void> {
    co_await self->primary_phone_session_check();
  };
  ctx_.runtime()->spawn_detached(check(this, s.alive));

  if (!gate(s)) co_return;
  if (!host.socket_ready()) {
    log->debug("Skipping passive tasks: connection closed");
    co_return;
  }
  if (!gate(s)) co_return;
  // The task holds the port: a fake's may outlive the client.
  auto maintain = [](std::shared_ptr<prekeys::PreKeyPort> port) -> asio::awaitable<void> {
    co_await port->maintain_at_login();
  };
  ctx_.runtime()->spawn_detached(maintain(needs_.prekeys));

  if (!gate(s)) co_return;
  if (!host.socket_ready()) {
    log->debug("Skipping active IQ: connection closed");
    co_return;
  }
  {
    client::PassiveModeSpec active{false};
    auto answer = co_await client::execute(ctx_, active);
    if (!answer && !quiet()) log->warn("Failed to send post-connect active IQ: {:?}", answer.error().debug());
  }

  co_await wait_for_offline_delivery_end(gen);
  // History blobs accepted earlier and not applied yet go back to the sync worker.
  if (gate(s) && needs_.stored_history) needs_.stored_history->resume_stored_history_syncs();

  if (!gate(s) || !gate(s)) co_return;
  if (!host.socket_ready()) {
    log->debug("Skipping presence: connection closed");
    co_return;
  }
  ctx_.runtime()->spawn_detached(background_init(s.alive, gen));

  if (!gate(s)) co_return;
  // The gate covers this process; the device record carries the duty from `pair` and
  // from runs stopped or killed before the initial sync completed.
  const bool armed =
      needs_.app_state->bootstrap_armed() || pm->get_device_snapshot()->device.app_state_bootstrap_owed;
  if (armed || needs_push_name) {
    co_await initial_app_state_sync(s, armed, needs_push_name);
    co_return;
  }
  co_await announce_available();
  co_await needs_.presence->resubscribe_presence_subscriptions(s.gen);
  if (!gate(s)) co_return;
  publish_connected(s);
  // The initial sync is done but for what the service refused: those alone are asked for
  // again, after Connected, as the rest of a sync is.
  if (auto refused = pm->get_device_snapshot()->device.app_state_refused; !refused.empty()) {
    ctx_.runtime()->spawn_detached(refused_sync(s.alive, s.gen, std::move(refused)));
  }
}

asio::awaitable<void> PostLoginService::announce_available() {
  if (ctx_.persistence_manager()->get_device_snapshot()->device.push_name.empty()) co_return;
  auto sent = co_await needs_.presence->set_available();
  if (!sent) {
    login_log()->warn("Failed to send initial presence: {:?}", sent.error().message());
  } else {
    login_log()->debug("Initial presence sent successfully.");
  }
}

void PostLoginService::start(std::optional<Jid> lid, std::uint64_t gen) {
  Login login{ctx_.keep_alive(), std::move(lid), gen};
  ctx_.runtime()->spawn_detached(run(std::move(login)));
}

asio::awaitable<void> PostLoginService::send_unified_session() {
  auto alive = ctx_.keep_alive();
  auto log = oriel_core::log::logger("Client/UnifiedSession");
  if (!host_->socket_ready()) {
    log->debug("Skipping: not connected");
    co_return;
  }
  auto& session = *needs_.unified_session;
  std::string id = stanza::UnifiedSession::calculate_id(session.server_time_offset_ms());
  std::uint64_t seq = 0;
  {
    auto guard = co_await session.last_id_mutex().lock();
    if (session.last_id() == id) {
      log->debug("Skipping duplicate id={}", id);
      co_return;
    }
    session.sequence().store(0);
    session.last_id() = id;
  }
  seq = session.sequence().fetch_add(1) + 1;
  oriel_binary::Node node = stanza::IbStanza{id}.into_node();
  log->debug("Sending id={}, seq={}", id, seq);
  auto sent = co_await ctx_.send_node(std::move(node));
  if (!sent) {
    log->debug("Send failed: {}", sent.error().message());
    auto guard = co_await session.last_id_mutex().lock();
    session.last_id().reset();
  }
}

asio::awaitable<std::expected<void, request::IqError>> PostLoginService::fetch_props() {
  auto alive = ctx_.keep_alive();
  const auto& pm = ctx_.persistence_manager();
  auto& cache = *needs_.ab_props;
  client::PropsSpec spec;
  auto stored_hash = pm->get_device_snapshot()->device.props_hash;
  if (stored_hash && cache.is_seeded()) {
    iq_ops_log()->debug("Fetching props with hash for delta update...");
    spec.hash = std::move(stored_hash);
  } else {
    iq_ops_log()->debug("Fetching props (full)...");
  }
  auto answer = co_await client::execute(ctx_, std::move(spec));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  client::PropsResponse response = std::move(*answer);
  if (response.delta_update) {
    iq_ops_log()->debug("Props delta update received ({} changed props)", response.props.size());
  } else {
    iq_ops_log()->debug("Props full update received ({} props, hash={})", response.props.size(),
                        response.hash ? *response.hash : std::string("<none>"));
  }
  co_await cache.apply_props(response.props, response.delta_update);

  bool migrate = false;
  if (!pm->get_device_snapshot()->device.lid_migrated) {
    migrate = co_await cache.is_enabled(oriel_core::store::ab_props::kLidOneOnOneMigrationEnabled);
  }
  if (migrate) {
    oriel_core::log::logger("oriel::client::lid_pn")->info("Account is 1:1-LID-migrated (ab prop observation)");
    store::DeviceCommand migrated(store::DeviceCommand::SetLidMigrated{true});
    co_await pm->process_command(std::move(migrated));
  }
  if (response.hash) {
    store::DeviceCommand hash(store::DeviceCommand::SetPropsHash{std::move(response.hash)});
    co_await pm->process_command(std::move(hash));
  }
  co_return std::expected<void, request::IqError>();
}

asio::awaitable<std::expected<PrivacySettingsResponse, request::IqError>> PostLoginService::fetch_privacy_settings() {
  auto alive = ctx_.keep_alive();
  iq_ops_log()->debug("Fetching privacy settings...");
  client::PrivacySettingsSpec spec;
  co_return co_await client::execute(ctx_, spec);
}

}  // namespace oriel::post_login
