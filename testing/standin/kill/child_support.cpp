#include "child_support.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "fork_server.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/text/hex.hpp"

namespace oriel_standin::kill {

namespace asio = boost::asio;
using oriel::client::Client;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

std::optional<std::string> missing_arg(const std::vector<std::string>& args, std::vector<std::string> keys) {
  keys.insert(keys.end(), {"--url", "--ca", "--root"});
  for (const auto& key : keys) {
    if (!arg_value(args, key)) return key;
  }
  return std::nullopt;
}

TrustedStandInRoot::TrustedStandInRoot(const std::vector<std::string>& args) {
  const auto hex = arg_value(args, "--root");
  auto root = hex ? oriel_core::text::hex_decode(*hex) : std::nullopt;
  oriel_noise::Key32 key{};
  if (!root || root->size() != key.size()) return;
  std::copy(root->begin(), root->end(), key.begin());
  trusted_.emplace(key);
}

std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> standin_transport(const std::vector<std::string>& args) {
  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = arg_value(args, "--url").value_or("");
  settings.ca_bundle_path = arg_value(args, "--ca").value_or("");
  return std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
}

void instrument_hooks(oriel::client::ClientHooks& hooks, const std::vector<std::string>& args) {
  hooks.start_post_login = [](const std::shared_ptr<Client>& c, std::optional<oriel_binary::Jid>, std::uint64_t) {
    c->runtime()->spawn_detached([](std::shared_ptr<Client> c) -> asio::awaitable<void> {
      auto presence = oriel_binary::NodeBuilder("presence").attr("type", "available").build();
      (void)co_await c->send_node(std::move(presence));
    }(c));
  };
  if (auto id = arg_value(args, "--pause-id")) {
    auto capture = hooks.capture_inbound_msg_secret;
    hooks.capture_inbound_msg_secret = [capture, id = *id](
                                           std::shared_ptr<Client> c, std::shared_ptr<const oriel_proto::Message> message,
                                           std::shared_ptr<const oriel_core::types::MessageInfo> info)
        -> asio::awaitable<void> {
      if (info->id == id) {
        say("paused");
        co_await c->runtime()->sleep(oriel_core::Duration::from_secs(600));
      }
      if (capture) co_await capture(std::move(c), std::move(message), std::move(info));
    };
  }
}

void arm_crash_point(Client& client, const std::vector<std::string>& args) {
  auto point = arg_value(args, "--crash");
  if (!point) return;
  const auto hit = arg_value(args, "--hit");
  client.set_receive_crash_point_for_testing(*point, static_cast<std::uint32_t>(std::stoul(hit ? *hit : "1")));
}

void watch_client(std::weak_ptr<Client> weak, const std::vector<std::string>& args) {
  const auto at = arg_value(args, "--say-at-batched");
  const std::size_t batched_at = at ? std::stoul(*at) : 0;
  bool live = false, batched = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto client = weak.lock();
    if (!client) return;
    const bool completed = client->offline_sync_completed.load();
    if (completed && !live) say("live");
    live = completed;
    if (batched_at != 0 && !batched && client->receive_pipeline()->batcher().pending_count() >= batched_at) {
      batched = true;
      say("batched");
    }
  }
}

}  // namespace oriel_standin::kill
