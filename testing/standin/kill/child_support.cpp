/*
 * Turns a run's key-value arguments into the pieces a child needs: a transport, decorators that
 * fail one store call or one write, replacements for two client ports, and lines on standard
 * output telling the test how far the run has got. The decorators and ports go in before the
 * client is assembled; bind_instrumented then gives the ports their client through a weak pointer
 * shared by this process. Arming a fault leaves behind a predicate, and watch_client polls it
 * together with the client's state from a thread of its caller. This shared state is never reset,
 * as each run is a process of its own.
 */
#include "child_support.hpp"

#include "oriel_proto/message.pb.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fork_server.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/service/crash_point.hpp"
#include "oriel/post_login/post_login_port.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_standin::kill {

namespace asio = boost::asio;
using oriel::client::Client;

void say(const std::string& line) {
  // The newline goes out in the same write() because Child::said searches for the line with its
  // newline.
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

std::optional<std::string> missing_arg(const std::vector<std::string>& args, std::vector<std::string> keys) {
  // The caller's keys stay in front, so one of them is reported before the three common ones.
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
  // Returning here leaves trusted_ empty, which is what ok() reports. It covers an absent --root,
  // text that is not hex and a key of another length: 62 digits make 31 bytes and are refused
  // before the copy.
  if (!root || root->size() != key.size()) return;
  std::copy(root->begin(), root->end(), key.begin());
  trusted_.emplace(key);
}

std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> standin_transport(const std::vector<std::string>& args) {
  oriel_ws_transport::WebSocketTransportSettings settings;
  // An absent argument becomes an empty setting, not an error; missing_arg is the check for that.
  settings.url = arg_value(args, "--url").value_or("");
  settings.ca_bundle_path = arg_value(args, "--ca").value_or("");
  return std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
}

namespace {

// The fault of this run, once armed: a run is one process.
std::atomic<bool> fault_armed{false};
// Not atomic, so it must be assigned before fault_armed is set: watch_client calls it only after
// it has seen the flag true.
std::function<bool()> fault_dealt;

class WriteFaultTransport final : public oriel_core::net::Transport {
 public:
  WriteFaultTransport(std::shared_ptr<oriel_core::net::Transport> inner, std::shared_ptr<std::atomic<std::uint64_t>> writes,
                      std::uint64_t nth)
      : inner_(std::move(inner)), writes_(std::move(writes)), nth_(nth) {}
  asio::awaitable<std::expected<void, oriel_core::Error>> send(oriel_core::SharedBytes bytes) override {
    // fetch_add returns the count before this call, so adding 1 gives the call's number from 1:
    // with nth_ = 3 the third call reads 2 and fails. The test is for equality, so later writes go
    // through again, as a reconnected client needs.
    if (writes_->fetch_add(1) + 1 == nth_) {
      // The real connection is taken down before the error is returned, so the caller is left with
      // a broken connection and not just one lost write.
      co_await inner_->disconnect();
      co_return std::unexpected(oriel_core::Error("Socket is closed"));
    }
    co_return co_await inner_->send(std::move(bytes));
  }
  asio::awaitable<void> disconnect() override { co_await inner_->disconnect(); }
  oriel_core::net::TransportResourceReport resource_report() const override { return inner_->resource_report(); }

 private:
  std::shared_ptr<oriel_core::net::Transport> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> writes_;
  std::uint64_t nth_;
};

class WriteFaultFactory final : public oriel_core::net::TransportFactory {
 public:
  WriteFaultFactory(std::shared_ptr<oriel_core::net::TransportFactory> inner, std::uint64_t nth)
      : inner_(std::move(inner)), nth_(nth) {}
  asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport() override {
    auto made = co_await inner_->create_transport();
    // Only the transport is replaced; the rest of the connection stays as the inner factory made
    // it. A failed attempt is returned unchanged and adds nothing to the count.
    if (made) made->transport = std::make_shared<WriteFaultTransport>(std::move(made->transport), writes_, nth_);
    co_return made;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> writes() const { return writes_; }

 private:
  std::shared_ptr<oriel_core::net::TransportFactory> inner_;
  std::uint64_t nth_;
  // Counts across connections: with nth 5 and three writes on the first connection, the second
  // write of the next one fails. It is shared so that transports and the fault predicate can
  // outlive the factory.
  std::shared_ptr<std::atomic<std::uint64_t>> writes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::optional<std::uint64_t> nth_of(const std::vector<std::string>& args, const std::string& key) {
  auto v = arg_value(args, key);
  if (!v) return std::nullopt;
  return std::stoull(*v);
}

}  // namespace

std::shared_ptr<oriel::store::Backend> with_store_fault(std::shared_ptr<oriel::store::Backend> backend,
                                                        const std::vector<std::string>& args) {
  const auto nth = nth_of(args, "--fail-store-nth");
  if (!nth) return backend;
  auto faulty = std::make_shared<oriel::testing::FaultyBackend>(std::move(backend));
  const std::string op = arg_value(args, "--fail-store-op").value_or("");
  faulty->fail_nth(op, *nth, oriel::store::StoreError::database(oriel_core::Error("disk I/O error")));
  // Compares with >= because watch_client only polls: with n = 2 it may first look when five calls
  // were made. The captured pointer keeps the decorator alive for as long as the predicate.
  fault_dealt = [faulty, op, n = *nth] { return (op.empty() ? faulty->total_calls() : faulty->calls(op)) >= n; };
  fault_armed.store(true);
  return faulty;
}

std::shared_ptr<oriel_core::net::TransportFactory> with_write_fault(
    std::shared_ptr<oriel_core::net::TransportFactory> factory, const std::vector<std::string>& args) {
  const auto nth = nth_of(args, "--fail-write-nth");
  if (!nth) return factory;
  auto faulty = std::make_shared<WriteFaultFactory>(std::move(factory), *nth);
  fault_dealt = [writes = faulty->writes(), n = *nth] { return writes->load() >= n; };
  fault_armed.store(true);
  return faulty;
}

namespace {

// The client the seams below act on, set once it is assembled.
std::weak_ptr<Client> instrumented;

// The client's own message secrets, except that the message of one id waits first.
struct PausingSecrets final : oriel::client::Forwarding<oriel::msg_secret::SecretPort> {
  explicit PausingSecrets(std::string id) : id(std::move(id)) {}
  asio::awaitable<void> capture_inbound_msg_secret(SharedMessage message, SharedInfo info) override {
    if (info->id == id) {
      // With no client bound, or once it is gone, there is no runtime to sleep on and the secret
      // is captured without a pause.
      if (auto c = instrumented.lock()) {
        say("paused");
        // The line is printed first, so a test that reads "paused" has ten minutes to act while
        // the message is held here. Awaiting the sleep suspends this task without blocking its
        // thread.
        co_await c->runtime()->sleep(oriel_core::Duration::from_secs(600));
      }
    }
    co_await own().capture_inbound_msg_secret(std::move(message), std::move(info));
  }
  asio::awaitable<std::optional<oriel_proto::Message>> decrypt_secret_encrypted_message(SharedMessage message,
                                                                                       SharedInfo info) override {
    return own().decrypt_secret_encrypted_message(std::move(message), std::move(info));
  }
  asio::awaitable<void> handle_msmsg_payload(SharedInfo info, oriel_core::SharedBytes payload,
                                             std::uint8_t version) override {
    return own().handle_msmsg_payload(std::move(info), std::move(payload), version);
  }
  asio::awaitable<void> flush_message_secrets() override { return own().flush_message_secrets(); }
  std::string id;
};

// In place of the post-login sequence: the client only says it is available.
struct PresenceOnly final : oriel::client::PostLoginPort {
  void start_post_login(std::optional<oriel_binary::Jid>, std::uint64_t) override {
    auto c = instrumented.lock();
    if (!c) return;
    // The client is a parameter, not a capture: a coroutine copies its parameters into its frame,
    // while captures stay in the lambda object, which is gone after this statement. The copy also
    // keeps the client alive until the send is over.
    c->runtime()->spawn_detached([](std::shared_ptr<Client> c) -> asio::awaitable<void> {
      auto presence = oriel_binary::NodeBuilder("presence").attr("type", "available").build();
      (void)co_await c->context().send_node(std::move(presence));
    }(c));
  }
};

// An absent argument compares unequal, so it counts as not real, like any other value.
bool real_post_login(const std::vector<std::string>& args) { return arg_value(args, "--post-login") == "real"; }

// Prints the app-state events of a run, one line each.
struct AppStateEventLines final : oriel::events::EventHandler {
  void handle_event(std::shared_ptr<const oriel::events::Event> event) override {
    namespace ev = oriel::events;
    if (const auto* pin = event->get<ev::PinUpdate>()) {
      say("pin " + pin->jid.to_string());
    } else if (const auto* mute = event->get<ev::MuteUpdate>()) {
      say("mute " + mute->jid.to_string());
    } else if (const auto* named = event->get<ev::SelfPushNameUpdated>()) {
      say("push name " + named->new_name);
    } else if (event->get<ev::Connected>()) {
      say("connected");
    } else if (const auto* history = event->get<ev::LazyHistorySync>()) {
      // The blob is named by its hash, so a test can tell which one was applied from a single
      // short line.
      const auto sha = oriel_signal::crypto::sha256(history->payload.span());
      say("history applied " + oriel_core::text::hex_lower(std::span<const std::uint8_t>(sha.data(), sha.size())));
    }
  }
  oriel::events::InterestMask interest() const override {
    using K = oriel::events::EventKind;
    // These are the five kinds handle_event tells apart; change both together.
    return oriel::events::InterestMask::of(
        {K::PinUpdate, K::MuteUpdate, K::SelfPushNameUpdated, K::Connected, K::LazyHistorySync});
  }
};

}  // namespace

void instrument_client(oriel::client::ClientPorts& ports, const std::vector<std::string>& args) {
  // The ports are filled before the client exists, so the objects put here look it up in
  // `instrumented` each time they are called.
  if (!real_post_login(args)) ports.slot<oriel::client::PostLoginPort>() = std::make_shared<PresenceOnly>();
  if (auto id = arg_value(args, "--pause-id"))
    ports.slot<oriel::msg_secret::SecretPort>() = std::make_shared<PausingSecrets>(*id);
}

// Held weakly: a strong global would keep the client alive, and watch_client, which returns when
// its client is gone, would run on.
void bind_instrumented(const std::shared_ptr<Client>& client) { instrumented = client; }

void say_app_state_events(const std::shared_ptr<Client>& client, const std::vector<std::string>& args) {
  if (!real_post_login(args)) return;
  auto subscription = client->event_bus().subscribe_handler(std::make_shared<AppStateEventLines>());
  std::move(subscription).detach();
}

void arm_crash_point(const std::vector<std::string>& args) {
  auto point = arg_value(args, "--crash");
  // Without --crash nothing is armed, and --hit is not even read.
  if (!point) return;
  const auto hit = arg_value(args, "--hit");
  oriel::client::arm_crash_point(*point, static_cast<std::uint32_t>(std::stoul(hit ? *hit : "1")));
}

void watch_client(std::weak_ptr<Client> weak, const std::vector<std::string>& args) {
  const auto at = arg_value(args, "--say-at-batched");
  // 0 stands for "not asked for" and switches the batch check off.
  const std::size_t batched_at = at ? std::stoul(*at) : 0;
  bool live = false, batched = false, faulted = false;
  for (;;) {
    // The sleep comes before the lock, so no strong reference is held while waiting and the client
    // can be destroyed meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto client = weak.lock();
    if (!client) return;
    const bool completed = client->state().offline_sync_completed.load();
    if (completed && !live) say("live");
    // Follows the flag down as well as up, so "live" is printed again if the flag is cleared and
    // set anew, while "batched" and "faulted" come once per run.
    live = completed;
    // The batch can grow by several messages between two polls: with N = 3 the counts seen may be
    // 2 and then 5, hence >=.
    if (batched_at != 0 && !batched && client->receive_pipeline()->batcher().pending_count() >= batched_at) {
      batched = true;
      say("batched");
    }
    // The flag must be tested first, because fault_dealt is empty until a fault is armed and
    // calling an empty std::function throws.
    if (!faulted && fault_armed.load() && fault_dealt()) {
      faulted = true;
      say("faulted");
    }
  }
}

}  // namespace oriel_standin::kill
