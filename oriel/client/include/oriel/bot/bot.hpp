#pragma once

// The high-level way to run one client. Bot::builder() collects the store backend (the one
// part without a default), the transport factory, HTTP client and runtime (defaults: the
// WebSocket transport, the blocking HTTP client, the default runtime), the event callbacks
// and the options; build() loads or creates the device record, applies the push name and
// device-props overrides and builds the client. Bot::spawn starts the callbacks' delivery,
// the pair-code task when pair-code options were given, and the connection loop, and
// returns the BotHandle that owns the running client.
//
// BotBuilder is a typestate: each of its four type parameters is MissingBackend or
// Provided, and only the builder with all four Provided has build(). Builders and bots are
// consumed (rvalue members).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/bot/callback_bus_adapter.hpp"
#include "oriel/client/client.hpp"
#include "oriel/client/client_builder.hpp"
#include "oriel/store/device.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "oriel_core/store/error.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel::bot {

struct MissingBackend {};
struct Provided {};

class BotBuilderError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { StoreInit, ClientInit };
  // "failed to initialize the device store: {}"
  static BotBuilderError store_init(const oriel_core::Error& e);
  // The client builder's message, unchanged.
  static BotBuilderError client_init(const oriel_core::Error& e);
  Kind kind() const noexcept { return kind_; }

 private:
  BotBuilderError(Kind k, std::string message, const oriel_core::Error& cause);
  Kind kind_;
};

// Everything a bot is built from; the builder's state.
struct BotConfig {
  std::optional<std::size_t> event_channel_capacity;
  std::optional<std::uint32_t> wanted_pre_key_count;
  std::vector<RegisteredHandler> event_callbacks;
  std::vector<std::shared_ptr<events::EventHandler>> event_handlers;
  std::optional<oriel_core::pair_code::PairCodeOptions> pair_code;
  std::optional<std::string> push_name;
  std::optional<store::DevicePropsOverride> device_props;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_triple;
  cache_config::CacheConfig cache_config;
  std::shared_ptr<store::Backend> backend;
  std::shared_ptr<oriel_core::net::TransportFactory> transport_factory;
  std::shared_ptr<oriel_http_client::HttpClient> http_client;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<client::InboundDurabilityHook> inbound_durability_hook;
  bool ignore_history_sync = false;
  // Test seams: the client's ports, and where the version lookup asks.
  client::ClientPorts ports;
  version::VersionLookupSettings version_settings;
};

class BotHandle;

// A built bot: the client and what starting it needs.
class Bot {
 public:
  static auto builder();

  // Starts the callbacks' delivery, the extra handlers and the pair-code task; returns the
  // client. The connection loop is not started.
  static std::shared_ptr<client::Client> start_background(Bot bot);
  // start_background, then the connection loop in a task of the runtime.
  static BotHandle spawn(Bot bot);

  const std::shared_ptr<client::Client>& client() const { return client_; }

 private:
  friend boost::asio::awaitable<std::expected<Bot, BotBuilderError>> build_graph(BotConfig config);
  std::shared_ptr<client::Client> client_;
  std::optional<std::size_t> event_channel_capacity_;
  std::vector<RegisteredHandler> event_callbacks_;
  std::vector<std::shared_ptr<events::EventHandler>> event_handlers_;
  std::optional<oriel_core::pair_code::PairCodeOptions> pair_code_;
};

// The running bot. Dropping it aborts the connection loop (finished then never fires);
// stop() ends it gracefully first.
class BotHandle {
 public:
  BotHandle(std::shared_ptr<client::Client> client, oriel_core::sync::oneshot::Receiver<bool> finished,
            oriel_core::runtime::AbortHandle task)
      : client_(std::move(client)), finished_(std::move(finished)), task_(std::move(task)) {}
  BotHandle(BotHandle&&) noexcept = default;
  BotHandle& operator=(BotHandle&&) noexcept = default;

  const std::shared_ptr<client::Client>& client() const { return client_; }
  // Waits until the connection loop has returned; false when it was aborted.
  boost::asio::awaitable<bool> wait_finished();
  // The bounded graceful stop: lets the login's pre-key upload end (at most 5 s, and at most
  // `limit`), disconnects the client, then waits up to `limit` for the connection loop to
  // return; true when it did. The loop is aborted when the handle goes.
  boost::asio::awaitable<bool> stop(oriel_core::Duration limit = oriel_core::Duration::from_secs(10));

 private:
  std::shared_ptr<client::Client> client_;
  oriel_core::sync::oneshot::Receiver<bool> finished_;
  oriel_core::runtime::AbortHandle task_;
};

// The build: the persistence manager over the backend (row created when missing), the
// overrides as device commands, the client builder (background saver every 30 s).
boost::asio::awaitable<std::expected<Bot, BotBuilderError>> build_graph(BotConfig config);

// The pair-code task: waits up to 30 s for the socket, skips the request when logged in,
// else asks for a code; failures are logged and raised as PairCodeFailed except a code
// already outstanding or a cancelled request. Logs no code.
boost::asio::awaitable<void> pair_code_task(std::shared_ptr<client::Client> client,
                                            oriel_core::pair_code::PairCodeOptions options);

// The defaults of Bot::builder: the WebSocket transport, the blocking HTTP client, the
// default runtime.
BotConfig default_bot_config();

template <class B, class T, class H, class R>
class BotBuilder {
 public:
  explicit BotBuilder(BotConfig config) : config_(std::move(config)) {}

  BotBuilder<Provided, T, H, R> with_backend(std::shared_ptr<store::Backend> backend) &&
    requires std::is_same_v<B, MissingBackend>
  {
    config_.backend = std::move(backend);
    return BotBuilder<Provided, T, H, R>(std::move(config_));
  }
  BotBuilder<B, Provided, H, R> with_transport_factory(std::shared_ptr<oriel_core::net::TransportFactory> f) && {
    config_.transport_factory = std::move(f);
    return BotBuilder<B, Provided, H, R>(std::move(config_));
  }
  BotBuilder<B, T, Provided, R> with_http_client(std::shared_ptr<oriel_http_client::HttpClient> c) && {
    config_.http_client = std::move(c);
    return BotBuilder<B, T, Provided, R>(std::move(config_));
  }
  BotBuilder<B, T, H, Provided> with_runtime(std::shared_ptr<oriel_core::runtime::Runtime> rt) && {
    config_.runtime = std::move(rt);
    return BotBuilder<B, T, H, Provided>(std::move(config_));
  }
  // A callback for every event kind; callbacks keep their registration order.
  BotBuilder on_event(EventCallback callback) && {
    config_.event_callbacks.push_back({std::make_shared<const EventCallback>(std::move(callback)),
                                       events::InterestMask::all()});
    return std::move(*this);
  }
  BotBuilder on_events(EventCallback callback, events::InterestMask interest) && {
    config_.event_callbacks.push_back({std::make_shared<const EventCallback>(std::move(callback)), interest});
    return std::move(*this);
  }
  BotBuilder with_pair_code_options(oriel_core::pair_code::PairCodeOptions options) && {
    config_.pair_code = std::move(options);
    return std::move(*this);
  }
  // Ordered delivery through a queue of `capacity` events (0 counts as 1).
  BotBuilder with_event_channel_capacity(std::size_t capacity) && {
    config_.event_channel_capacity = capacity;
    return std::move(*this);
  }
  BotBuilder with_event_handler(std::shared_ptr<events::EventHandler> handler) && {
    config_.event_handlers.push_back(std::move(handler));
    return std::move(*this);
  }
  BotBuilder with_push_name(std::string name) && {
    config_.push_name = std::move(name);
    return std::move(*this);
  }
  BotBuilder with_device_props(store::DevicePropsOverride props) && {
    config_.device_props = std::move(props);
    return std::move(*this);
  }
  // Direct access to the rest of the configuration (cache sizes, test seams).
  BotConfig& config() & { return config_; }

  boost::asio::awaitable<std::expected<Bot, BotBuilderError>> build() &&
    requires(std::is_same_v<B, Provided> && std::is_same_v<T, Provided> && std::is_same_v<H, Provided> &&
             std::is_same_v<R, Provided>)
  {
    return build_graph(std::move(config_));
  }

 private:
  BotConfig config_;
};

inline auto Bot::builder() { return BotBuilder<MissingBackend, Provided, Provided, Provided>(default_bot_config()); }

}  // namespace oriel::bot
