// The post-login sequence of one accepted <success>: the account's LID and login counter,
// the unified session, the primary phone's session check, the pre-key task, the active
// IQ, the wait for the end of offline delivery, the background queries, the initial
// app-state sync under its watchdog, presence and the Connected event, then the other
// app-state collections. Every step belongs to one connection generation: a step first
// checks it and the task ends quietly once it has moved.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app_state/sync_port.hpp"
#include "blocklist/blocklist_port.hpp"
#include "presence/presence_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "tctoken/tctoken.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "race.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_core::Duration;

namespace {

constexpr Duration kOfflineWait = Duration::from_secs(60);
constexpr Duration kDrainRecheck = Duration::from_secs(1);
constexpr Duration kAppStateKeyWait = Duration::from_secs(10);
constexpr std::uint64_t kCriticalSyncSecs = 180;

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

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += oriel_core::text::debug_str(items[i]);
  }
  return out + "]";
}

// One login's state; owned by its task.
struct PostLogin {
  std::shared_ptr<Client> client;
  std::optional<Jid> lid;
  std::uint64_t gen = 0;

  // The gate: false (and logged) once the connection generation has moved.
  bool gate() const {
    if (client->connection_generation.load() == gen) return true;
    login_log()->debug("Post-login task cancelled: connection generation changed");
    return false;
  }
  bool connected() const { return client->socket_ready.load(std::memory_order_acquire); }
  bool quiet() const { return client->expected_disconnect.load(std::memory_order_acquire) || !client->is_running.load(); }

  void publish_connected() const {
    if (client->connection_generation.load() == gen && !client->expected_disconnect.load()) {
      client->publish_connected();
    } else {
      login_log()->debug("Skipping Connected dispatch after its connection retired");
    }
  }
};

// Waits for `listener` at most `d`, or until the connection ends; true when woken.
asio::awaitable<bool> wait_notified(std::shared_ptr<Client> client, oriel_core::sync::Notify::Listener& listener,
                                    Duration d) {
  auto stop = oriel_core::runtime::wait_for_shutdown(client->connection_shutdown_signal());
  auto woke = co_await oriel_core::runtime::timeout(*client->runtime(), d,
                                                   detail::unless_stopped(detail::as_optional_void(listener.wait()),
                                                                          std::move(stop)));
  co_return woke && woke->has_value();
}

asio::awaitable<void> primary_phone_session_check(const PostLogin& s) {
  auto log = oriel_core::log::logger("Client/PDO");
  auto device = s.client->device_snapshot();
  if (!device->device.pn) {
    log->warn("Failed to establish session with primary phone on login: {:?}", ClientError::not_logged_in().message());
    co_return;
  }
  if (!device->device.lid) {
    log->debug("No own LID yet, skipping primary phone session check");
    co_return;
  }
  Jid lid0 = device->device.lid->with_device(0);
  Jid pn0 = device->device.pn->with_device(0);
  auto lid_answer = co_await s.client->ports().sessions->has_session(lid0);
  auto pn_answer = co_await s.client->ports().sessions->has_session(pn0);
  if (lid_answer && *lid_answer) {
    log->debug("LID session with {} exists", ObservedJid{lid0}.to_string());
  } else if (pn_answer && *pn_answer) {
    log->debug("PN-only session for own device 0 — will migrate on first message");
  } else {
    log->debug("No session with own device 0 — will establish on first message");
  }
}

asio::awaitable<void> prune_tc_tokens(std::shared_ptr<Client> client) {
  auto& props = *client->ab_props();
  tctoken::TcTokenConfig config;
  config.duration = co_await props.get_int(oriel_core::store::ab_props::kTctokenDuration);
  config.num_buckets = co_await props.get_int(oriel_core::store::ab_props::kTctokenNumBuckets);
  config.duration_sender = co_await props.get_int(oriel_core::store::ab_props::kTctokenDurationSender);
  config.num_buckets_sender = co_await props.get_int(oriel_core::store::ab_props::kTctokenNumBucketsSender);
  const std::int64_t cutoff = tctoken::tc_token_expiration_cutoff_with(config);
  const std::int64_t sender_cutoff = tctoken::sender_tc_token_expiration_cutoff_with(config);
  auto backend = client->persistence_manager()->backend();
  auto deleted = co_await backend->delete_expired_tc_tokens(cutoff, sender_cutoff);
  if (deleted) {
    if (*deleted > 0) oriel_core::log::logger("Client/TcToken")->info("Pruned {} expired tc_tokens", *deleted);
  } else if (!client->expected_disconnect.load() && client->is_running.load()) {
    login_log()->warn("Background init: Failed to prune expired tc_tokens: {:?}", deleted.error().message());
  }
}

// The background queries of one login, run together; their failures are logged.
asio::awaitable<void> background_init(std::shared_ptr<Client> client, std::uint64_t gen) {
  auto log = login_log();
  if (client->connection_generation.load() != gen) {
    log->debug("Skipping background init queries: connection generation changed");
    co_return;
  }
  if (!client->socket_ready.load(std::memory_order_acquire)) {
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
  auto props = [](std::shared_ptr<Client> c, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->props = co_await c->fetch_props();
  };
  auto blocklist = [](std::shared_ptr<Client> c, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->blocklist = co_await c->ports().blocklist->fetch();
  };
  auto privacy = [](std::shared_ptr<Client> c, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->privacy = co_await c->fetch_privacy_settings();
  };
  auto digest = [](std::shared_ptr<Client> c, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->digest = co_await c->ports().prekeys->validate_digest_key();
  };
  auto devices = [](std::shared_ptr<Client> c, std::shared_ptr<Results> r) -> asio::awaitable<void> {
    r->devices = co_await c->ports().devices->sync_own_device_list();
  };
  {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, props(client, r), asio::deferred), asio::co_spawn(ex, blocklist(client, r), asio::deferred),
        asio::co_spawn(ex, privacy(client, r), asio::deferred), asio::co_spawn(ex, digest(client, r), asio::deferred),
        asio::co_spawn(ex, devices(client, r), asio::deferred));
    (void)co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  if (!client->expected_disconnect.load() && client->is_running.load()) {
    if (r->props && !*r->props) log->warn("Background init: Failed to fetch props: {:?}", r->props->error().debug());
    if (r->blocklist && !*r->blocklist) {
      log->warn("Background init: Failed to fetch blocklist: {:?}", r->blocklist->error().message());
    }
    if (r->privacy && !*r->privacy) {
      log->warn("Background init: Failed to fetch privacy settings: {:?}", r->privacy->error().debug());
    } else if (r->privacy) {
      const bool off = (*r->privacy)->get_value("readreceipts") == std::optional<std::string_view>("none");
      if (client->connection_generation.load() == gen &&
          off != client->device_snapshot()->device.read_receipts_disabled) {
        store::DeviceCommand command(store::DeviceCommand::SetReadReceiptsDisabled{off});
        co_await client->persistence_manager()->process_command(std::move(command));
        auto flushed = co_await client->persistence_manager()->flush();
        if (!flushed) {
          log->warn("Background init: Failed to persist readreceipts privacy: {:?}", flushed.error().message());
        }
      }
    }
    if (r->digest && !*r->digest) {
      log->warn("Background init: Failed to validate digest key: {:?}", r->digest->error().message());
    }
    if (r->devices && !*r->devices) client->log_sync_error("sync own device list", r->devices->error());
  }
  co_await prune_tc_tokens(client);
}

// Sleeps out the critical sync's time; reconnects when it has not completed by then.
asio::awaitable<void> critical_sync_watchdog(std::weak_ptr<Client> weak, std::uint64_t gen,
                                             std::shared_ptr<std::atomic<bool>> done,
                                             std::shared_ptr<oriel_core::runtime::Runtime> rt) {
  co_await rt->sleep(Duration::from_secs(kCriticalSyncSecs));
  auto client = weak.lock();
  if (!client || client->connection_generation.load() != gen) co_return;
  if (done->load(std::memory_order_acquire)) {
    app_state_log()->debug("Critical sync timeout fired but critical sync already completed");
    co_return;
  }
  app_state_log()->warn("Critical app state sync did not complete within {}s. Reconnecting to retry.",
                        kCriticalSyncSecs);
  co_await client->reconnect_immediately();
}

asio::awaitable<void> non_critical_sync(std::shared_ptr<Client> client, std::uint64_t gen,
                                        std::vector<std::string> retry_list, bool retry) {
  if (client->connection_generation.load() != gen) {
    app_state_log()->debug("App state sync cancelled: connection generation changed");
    co_return;
  }
  std::vector<std::string> collections = std::move(retry_list);
  for (const char* c : kNonCriticalCollections) collections.emplace_back(c);
  BootstrapTicket ticket{client->connection_generation.load(), std::nullopt};
  auto result = co_await client->ports().app_state->sync_collections_batched(collections, ticket);
  const bool armed = retry || !result || !result->fatal.empty() || !result->retryable.empty() ||
                     !result->skipped.empty();
  client->ports().app_state->settle_bootstrap(ticket, armed);
  client->ports().app_state->report_background_sync_stranded("non-critical app state sync", ticket, collections,
                                                              retry, result);
}

// Whether the store holds an app-state sync key; a failed read counts as none.
asio::awaitable<bool> has_stored_sync_key(std::shared_ptr<Client> client) {
  auto latest = co_await client->device_snapshot()->backend->get_latest_sync_key_id();
  co_return latest && latest->has_value();
}

asio::awaitable<void> initial_app_state_sync(const PostLogin& s, bool armed, bool needs_push_name) {
  auto log = app_state_log();
  const auto& client = s.client;
  log->debug("Starting Initial App State Sync (flag_set={}, needs_pushname={})", armed, needs_push_name);
  const auto deadline = oriel_core::time::Instant::now() + Duration::from_secs(kCriticalSyncSecs);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Dropping the handle aborts the watchdog; it is detached where it must go on.
  oriel_core::runtime::AbortHandle watchdog =
      client->runtime()->spawn(critical_sync_watchdog(client, s.gen, done, client->runtime()));

  // The phone shares the key once, after linking: a key stored by an earlier run counts.
  // A sync that needs no key (the default, which syncs nothing) is not kept waiting.
  if (client->ports().app_state->awaits_key() && !client->app_state_key_shared.load(std::memory_order_acquire)) {
    auto listener = client->app_state_key_event.listen();
    if (!client->app_state_key_shared.load(std::memory_order_acquire) && !co_await has_stored_sync_key(client)) {
      log->debug("Waiting up to {}s for the auto-shared app state key...", kAppStateKeyWait.secs);
      (void)co_await wait_notified(client, listener, kAppStateKeyWait);
    }
  }
  if (!s.gate() || !s.gate()) co_return;

  std::vector<std::string> critical;
  for (const char* c : kCriticalCollections) critical.emplace_back(c);
  BootstrapTicket ticket{s.gen, deadline};
  auto result = co_await client->ports().app_state->sync_collections_batched(critical, ticket);
  if (!result) {
    client->log_sync_error("critical app state sync", result.error());
    client->ports().app_state->settle_bootstrap(ticket, true);
    std::move(watchdog).detach();
    co_return;
  }
  const BatchedSyncOutcome& outcome = *result;
  if (!outcome.fatal.empty()) {
    watchdog.abort();
    client->ports().app_state->settle_bootstrap(ticket, true);
    std::vector<std::string> retry_list = outcome.retryable;
    retry_list.insert(retry_list.end(), outcome.skipped.begin(), outcome.skipped.end());
    log->warn("Critical app state sync refused for {}; connecting without it (retrying {})", list_debug(outcome.fatal),
              list_debug(retry_list));
    if (!s.gate()) co_return;
    co_await client->ports().presence->resubscribe_subscriptions();
    if (!s.gate()) co_return;
    s.publish_connected();
    if (client->connection_generation.load() == s.gen) {
      client->ports().app_state->dispatch_sync_failed(outcome, client->connected.load());
      client->runtime()->spawn_detached(non_critical_sync(client, s.gen, std::move(retry_list), true));
    } else {
      login_log()->debug("Post-login task cancelled: connection generation changed");
    }
    co_return;
  }
  if (!outcome.retryable.empty() || !outcome.skipped.empty()) {
    log->warn("Critical app state sync incomplete (retryable={} skipped={}); will retry", list_debug(outcome.retryable),
              list_debug(outcome.skipped));
    if (client->connection_generation.load() == s.gen) {
      client->ports().app_state->settle_bootstrap(ticket, true);
      client->ports().app_state->dispatch_sync_failed(outcome, false);
      std::move(watchdog).detach();
    } else {
      login_log()->debug("Post-login task cancelled: connection generation changed");
    }
    co_return;
  }
  done->store(true, std::memory_order_release);
  watchdog.abort();
  if (!s.gate()) co_return;
  co_await client->ports().presence->resubscribe_subscriptions();
  if (!s.gate()) co_return;
  s.publish_connected();
  client->runtime()->spawn_detached(non_critical_sync(client, s.gen, {}, false));
}

// The login's offline wait: up to 60 s for the end of offline delivery; then the client
// ends it itself with the processed count and gives the drain up to another 60 s.
asio::awaitable<void> wait_for_offline_delivery_end(std::shared_ptr<Client> client, std::uint64_t gen) {
  auto log = offline_log();
  {
    auto listener = client->offline_sync_event.listen();
    if (client->offline_sync_ended.load(std::memory_order_acquire)) co_return;
    const bool woke = co_await wait_notified(client, listener, kOfflineWait);
    if (woke) co_return;
  }
  if (client->offline_sync_ended.load(std::memory_order_acquire)) co_return;
  if (client->connection_generation.load() != gen || client->expected_disconnect.load()) {
    log->debug("Offline sync timeout ignored: connection generation changed or disconnected");
    co_return;
  }
  const std::uint64_t processed = client->offline_sync_metrics.processed.load();
  const std::uint64_t expected = client->offline_sync_metrics.expected.load();
  log->warn("Offline sync timed out after {} (processed {} of {} items); marking sync complete",
            oriel_core::text::debug_duration(kOfflineWait), processed, expected);
  const auto count = static_cast<std::int32_t>(
      std::min<std::uint64_t>(processed, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  co_await client->finish_offline_delivery(count);
  const auto deadline = oriel_core::time::Instant::now() + kOfflineWait;
  for (;;) {
    auto listener = client->offline_sync_event.listen();
    if (client->offline_sync_ended.load(std::memory_order_acquire) || client->connection_generation.load() != gen ||
        client->expected_disconnect.load()) {
      break;
    }
    if (!(oriel_core::time::Instant::now() < deadline)) {
      log->warn("Drain finisher still running {} after the offline sync timeout; proceeding without it",
                oriel_core::text::debug_duration(kOfflineWait));
      break;
    }
    (void)co_await wait_notified(client, listener, kDrainRecheck);
  }
}

asio::awaitable<void> post_login_task(std::shared_ptr<Client> client, std::optional<Jid> lid, std::uint64_t gen) {
  auto log = login_log();
  PostLogin s{client, std::move(lid), gen};
  auto pm = client->persistence_manager();

  if (s.lid && client->device_snapshot()->device.lid != s.lid) {
    log->debug("Updating LID from server to '{}'", ObservedJid{*s.lid}.to_string());
    store::DeviceCommand command(store::DeviceCommand::SetLidJid{*s.lid});
    co_await pm->process_command(std::move(command));
  }
  if (client->device_snapshot()->device.pn) {
    store::DeviceCommand command(store::DeviceCommand::IncrementLoginCounter{});
    co_await pm->process_command(std::move(command));
  }
  log->debug("Starting post-login initialization sequence (gen={})...", gen);
  const bool needs_push_name = client->device_snapshot()->device.push_name.empty();
  if (needs_push_name) log->debug("Push name is empty - will be set from app state sync (setting_pushName)");
  if (!s.connected()) {
    log->debug("Skipping post-login init: connection closed (likely pairing phase reconnect)");
    co_return;
  }
  if (!s.gate()) co_return;
  co_await client->send_unified_session();
  if (!s.gate()) co_return;
  co_await primary_phone_session_check(s);

  if (!s.gate()) co_return;
  if (!s.connected()) {
    log->debug("Skipping passive tasks: connection closed");
    co_return;
  }
  if (!s.gate()) co_return;
  // The task holds the port: a fake's may outlive the client.
  auto maintain = [](std::shared_ptr<prekeys::PreKeyPort> port) -> asio::awaitable<void> {
    co_await port->maintain_at_login();
  };
  client->runtime()->spawn_detached(maintain(client->ports().prekeys));

  if (!s.gate()) co_return;
  if (!s.connected()) {
    log->debug("Skipping active IQ: connection closed");
    co_return;
  }
  {
    PassiveModeSpec active{false};
    auto answer = co_await client->execute(active);
    if (!answer && !s.quiet()) log->warn("Failed to send post-connect active IQ: {:?}", answer.error().debug());
  }

  co_await wait_for_offline_delivery_end(client, gen);

  if (!s.gate() || !s.gate()) co_return;
  if (!s.connected()) {
    log->debug("Skipping presence: connection closed");
    co_return;
  }
  client->runtime()->spawn_detached(background_init(client, gen));

  if (!s.gate()) co_return;
  const bool armed = (client->bootstrap_gate.load(std::memory_order_acquire) & 1u) != 0;
  if (armed || needs_push_name) {
    co_await initial_app_state_sync(s, armed, needs_push_name);
    co_return;
  }
  if (!client->device_snapshot()->device.push_name.empty()) {
    auto sent = co_await client->ports().presence->set_available();
    if (!sent) {
      log->warn("Failed to send initial presence: {:?}", sent.error().message());
    } else {
      log->debug("Initial presence sent successfully.");
    }
  }
  co_await client->ports().presence->resubscribe_subscriptions();
  if (!s.gate()) co_return;
  s.publish_connected();
}

}  // namespace

void Client::spawn_post_login_task(std::shared_ptr<Client> client, std::optional<Jid> lid, std::uint64_t gen) {
  auto rt = client->runtime();
  rt->spawn_detached(post_login_task(std::move(client), std::move(lid), gen));
}

asio::awaitable<void> Client::send_unified_session() {
  auto self = shared_from_this();
  auto log = oriel_core::log::logger("Client/UnifiedSession");
  if (!socket_ready.load(std::memory_order_acquire)) {
    log->debug("Skipping: not connected");
    co_return;
  }
  std::string id = stanza::UnifiedSession::calculate_id(unified_session_->server_time_offset_ms());
  std::uint64_t seq = 0;
  {
    auto guard = co_await unified_session_->last_id_mutex().lock();
    if (unified_session_->last_id() == id) {
      log->debug("Skipping duplicate id={}", id);
      co_return;
    }
    unified_session_->sequence().store(0);
    unified_session_->last_id() = id;
  }
  seq = unified_session_->sequence().fetch_add(1) + 1;
  oriel_binary::Node node = stanza::IbStanza{id}.into_node();
  log->debug("Sending id={}, seq={}", id, seq);
  auto sent = co_await send_node(std::move(node));
  if (!sent) {
    log->debug("Send failed: {}", sent.error().message());
    auto guard = co_await unified_session_->last_id_mutex().lock();
    unified_session_->last_id().reset();
  }
}

}  // namespace oriel::client
