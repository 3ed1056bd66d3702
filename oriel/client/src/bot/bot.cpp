#include "oriel/bot/bot.hpp"

#include <fmt/format.h>

#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "pair/linking_service.hpp"
#include "prekeys/session_service.hpp"
#include "bot/bot_log.hpp"

namespace oriel::bot {

namespace asio = boost::asio;
using oriel_core::Duration;

namespace {

constexpr Duration kBotSaverInterval = Duration::from_secs(30);
constexpr Duration kSocketWait = Duration::from_secs(30);

std::string version_text(const std::optional<oriel_proto::DeviceProps::AppVersion>& v) {
  if (!v) return "None";
  return fmt::format("Some({}.{}.{})", v->primary.value_or(0), v->secondary.value_or(0), v->tertiary.value_or(0));
}

template <class T>
std::string option_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + oriel_core::text::debug_str(*v) + ")";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *v ? "Some(true)" : "Some(false)";
  } else {
    return fmt::format("Some({})", *v);
  }
}

// How long a stop lets the login's pre-key task end first, and how often that wait looks
// again at whether the login is still on.
constexpr Duration kPreKeySettle = Duration::from_secs(5);
constexpr Duration kPreKeySettlePoll = Duration::from_millis(50);

// Whether the current login's pre-key task may still be minting or uploading the account's
// keys: logged in and connected, the server not yet known to hold them, and no task of this
// login ended.
bool prekey_task_pending(const client::Client& c) {
  const auto& state = c.state();
  const std::uint64_t login = state.login_generation.load(std::memory_order_acquire);
  if (login == client::ConnectionState::kNoLogin || !state.logged_in.load()) return false;
  if (!state.socket_ready.load(std::memory_order_acquire)) return false;
  if (c.device_snapshot()->device.server_has_prekeys) return false;
  return c.service<prekeys::SessionService>().prekey_task_ended_generation() < login;
}

// Ends once no pre-key task of the current login is pending. The task is spawned a little
// after the login; a login that ends first is seen at the next poll.
asio::awaitable<void> settle_login_prekeys(std::shared_ptr<client::Client> c) {
  for (;;) {
    auto ended = c->service<prekeys::SessionService>().listen_prekey_task_end();
    if (!prekey_task_pending(*c)) co_return;
    (void)co_await oriel_core::runtime::timeout(*c->runtime(), kPreKeySettlePoll, ended.wait());
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<client::Client> client, oriel_core::sync::oneshot::Sender<bool> done) {
  co_await client->run();
  (void)done.send(true);
}

}  // namespace

BotBuilderError::BotBuilderError(Kind k, std::string message, const oriel_core::Error& cause)
    : oriel_core::Error(std::move(message), cause), kind_(k) {}

BotBuilderError BotBuilderError::store_init(const oriel_core::Error& e) {
  return BotBuilderError(Kind::StoreInit, fmt::format("failed to initialize the device store: {}", e.message()), e);
}

BotBuilderError BotBuilderError::client_init(const oriel_core::Error& e) {
  return BotBuilderError(Kind::ClientInit, e.message(), e);
}

BotConfig default_bot_config() {
  BotConfig c;
  c.transport_factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>();
  c.http_client = oriel_http_client::BlockingHttpClient::create();
  c.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  return c;
}

asio::awaitable<std::expected<Bot, BotBuilderError>> build_graph(BotConfig config) {
  auto pm = co_await store::PersistenceManager::create(config.backend);
  if (!pm) co_return std::unexpected(BotBuilderError::store_init(pm.error()));
  std::shared_ptr<store::PersistenceManager> persistence = std::move(*pm);

  if (config.push_name) {
    store::DeviceCommand command(store::DeviceCommand::SetPushName{*config.push_name});
    co_await persistence->process_command(std::move(command));
  }
  if (config.device_props) {
    const auto& p = *config.device_props;
    if (p.os || p.version || p.platform_type || p.require_full_sync || p.history_sync_config) {
      bot_log()->info(
          "Applying device props override: os={} version={} platform_type={} require_full_sync={} "
          "history_sync_config={}",
          option_text(p.os), version_text(p.version), option_text(p.platform_type), option_text(p.require_full_sync),
          p.history_sync_config ? "overridden" : "default");
      store::DeviceCommand command(store::DeviceCommand::SetDeviceProps{p});
      co_await persistence->process_command(std::move(command));
    }
  }

  bot_log()->info("Creating client...");
  client::ClientBuilder b;
  b.runtime = config.runtime;
  b.persistence_manager = persistence;
  b.transport_factory = config.transport_factory;
  b.http_client = config.http_client;
  b.cache_config = std::move(config.cache_config);
  b.ignore_history_sync = config.ignore_history_sync;
  b.background_saver_interval = kBotSaverInterval;
  b.client_triple = config.client_triple;
  b.inbound_durability_hook = config.inbound_durability_hook;
  b.wanted_pre_key_count = config.wanted_pre_key_count;
  b.ports = std::move(config.ports);
  b.version_settings = std::move(config.version_settings);
  auto built = co_await client::ClientBuilder::build(std::move(b));
  if (!built) co_return std::unexpected(BotBuilderError::client_init(built.error()));

  Bot bot;
  bot.client_ = std::move(built->client);
  bot.event_channel_capacity_ = config.event_channel_capacity;
  bot.event_callbacks_ = std::move(config.event_callbacks);
  bot.event_handlers_ = std::move(config.event_handlers);
  bot.pair_code_ = std::move(config.pair_code);
  co_return bot;
}

std::shared_ptr<client::Client> Bot::start_background(Bot bot) {
  auto client = std::move(bot.client_);
  auto bus = client->event_bus();
  if (!bot.event_callbacks_.empty()) {
    const events::InterestMask interest = union_interest(bot.event_callbacks_);
    auto callbacks = std::make_shared<const std::vector<RegisteredHandler>>(std::move(bot.event_callbacks_));
    std::shared_ptr<CallbackBusAdapter> adapter;
    if (bot.event_channel_capacity_) {
      auto queue = std::make_shared<OrderedQueue>(*bot.event_channel_capacity_);
      std::move(client->runtime()->spawn(CallbackBusAdapter::ordered_delivery(queue, client, callbacks))).detach();
      adapter = std::make_shared<CallbackBusAdapter>(std::move(queue), interest, client);
    } else {
      adapter = std::make_shared<CallbackBusAdapter>(std::move(callbacks), client, client->runtime());
    }
    bus.subscribe_handler(std::move(adapter)).detach();
  }
  for (auto& h : bot.event_handlers_) bus.subscribe_handler(std::move(h)).detach();
  if (bot.pair_code_) {
    std::move(client->runtime()->spawn(pair_code_task(client, std::move(*bot.pair_code_)))).detach();
  }
  return client;
}

BotHandle Bot::spawn(Bot bot) {
  auto client = start_background(std::move(bot));
  auto channel = oriel_core::sync::oneshot::channel<bool>();
  auto task = client->runtime()->spawn(run_loop(client, std::move(channel.first)));
  return BotHandle(std::move(client), std::move(channel.second), std::move(task));
}

asio::awaitable<bool> BotHandle::wait_finished() {
  auto got = co_await finished_.recv();
  co_return got.has_value();
}

asio::awaitable<bool> BotHandle::stop(Duration limit) {
  auto client = client_;
  // The login's key upload ends first (bounded): a disconnect refuses its request, and the
  // keys it minted would then be lost, and minted anew by the next run, the server meanwhile
  // holding none.
  (void)co_await oriel_core::runtime::timeout(*client->runtime(), std::min(limit, kPreKeySettle),
                                              settle_login_prekeys(client));
  co_await client->disconnect();
  auto finished = co_await oriel_core::runtime::timeout(*client->runtime(), limit, wait_finished());
  co_return finished && *finished;
}

asio::awaitable<void> pair_code_task(std::shared_ptr<client::Client> client,
                                     oriel_core::pair_code::PairCodeOptions options) {
  auto log = oriel_core::log::logger("Bot/PairCode");
  if (!client->state().socket_ready.load(std::memory_order_acquire)) {
    auto listener = client->state().socket_ready_event.listen();
    if (!client->state().socket_ready.load(std::memory_order_acquire)) {
      auto woke = co_await oriel_core::runtime::timeout(*client->runtime(), kSocketWait, listener.wait());
      if (!woke) {
        auto error = client::ConnectError::stage_timeout(client::ConnectStage::SocketWait, kSocketWait);
        log->warn("Timeout waiting for socket: {}", error.message());
        client->event_bus().dispatch(events::PairCodeFailed{error.message()});
        co_return;
      }
    }
  }
  if (client->state().logged_in.load()) {
    log->info("Already logged in, skipping pair code request");
    co_return;
  }
  // A failure is raised as PairCodeFailed by the request itself, unless another flow is live.
  auto code = co_await client->service<pair::LinkingService>().pair_with_code(std::move(options));
  if (code) {
    // The code is a linking credential: the PairingCode event shows it, the log does not.
    log->info("Pair code generated");
    co_return;
  }
  log->warn("Failed to request pair code: {}", code.error().message());
}

}  // namespace oriel::bot
