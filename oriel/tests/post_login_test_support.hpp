#pragma once

// A client on the in-memory connection whose service half answers the post-login round
// through the stand-in's props service, with recording fakes for the subsystems the
// sequence calls. All in virtual time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prekeys/offline_delivery_port.hpp"
#include "app_state/sync_port.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "history_sync/stored_history_port.hpp"
#include "own_device/own_device_service.hpp"
#include "post_login/post_login_service.hpp"
#include "prekeys/prekey_port.hpp"
#include "presence/presence_port.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::post_login_testing {

namespace asio = boost::asio;
using app_state::BatchedSyncOutcome;
using app_state::BootstrapTicket;
using client::Client;
using oriel_binary::Node;

inline std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string("<none>");
}

// Records every event of the bus.
struct EventLog final : events::EventHandler {
  std::vector<std::shared_ptr<const events::Event>> events;
  void handle_event(std::shared_ptr<const events::Event> e) override { events.push_back(std::move(e)); }
  events::InterestMask interest() const override { return events::InterestMask::all(); }
  std::size_t count(events::EventKind k) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e->kind() == k;
    return n;
  }
};

// What the fakes saw, in order ("presence", "resubscribe", "prekeys", "sync:<first>",
// "settle:<armed>", "failed", "stranded").
struct Calls {
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> synced;
  std::vector<std::optional<oriel_core::time::Instant>> deadlines;
  bool has(std::string_view what) const {
    for (const auto& o : order) {
      if (o == what) return true;
    }
    return false;
  }
};

struct PostLoginFixture {
  // A sync answer: an outcome, an error, or never (hangs until the connection goes).
  enum class SyncMode { Outcome, Error, Hang };

  // `sync_awaits_key`: whether the recording app-state sync needs the phone's key share.
  explicit PostLoginFixture(oriel_standin::PropsService::Settings settings = {}, bool sync_awaits_key = true)
      : props(std::make_shared<oriel_standin::PropsService>(std::move(settings))),
        awaits_key(sync_awaits_key),
        h([this](client::ClientParts& parts) { install(parts); }) {
    h.client->event_bus().subscribe_handler(log).detach();
  }

  // The recording app-state sync: answers by the fixture's modes.
  struct RecordingSync final : app_state::SyncPort {
    PostLoginFixture* f;
    explicit RecordingSync(PostLoginFixture* fixture) : f(fixture) {}
    asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                      BootstrapTicket ticket) override {
      auto c = f->calls;
      c->order.push_back("sync:" + collections.front());
      c->synced.push_back(collections);
      c->deadlines.push_back(ticket.deadline);
      const bool critical = collections.front() == "critical_block";
      const SyncMode mode = critical ? f->critical_mode : SyncMode::Outcome;
      if (mode == SyncMode::Hang) {
        co_await oriel_core::runtime::wait_for_shutdown(f->h.client->core().connection_shutdown_signal());
        co_return std::unexpected(oriel_core::Error("connection closed"));
      }
      if (mode == SyncMode::Error) co_return std::unexpected(oriel_core::Error("sync refused"));
      co_return critical ? f->critical_outcome : BatchedSyncOutcome{};
    }
    bool awaits_key() const override { return f->awaits_key; }
    bool bootstrap_armed() const override { return f->armed; }
    void arm_bootstrap() override { f->armed = true; }
    void key_share_stored(std::span<const std::vector<std::uint8_t>>) override {}
    void settle_bootstrap(BootstrapTicket, bool armed) override {
      f->calls->order.push_back(armed ? "settle:armed" : "settle:clear");
    }
    void dispatch_sync_failed(const BatchedSyncOutcome&, bool) override { f->calls->order.push_back("failed"); }
    void report_background_sync_stranded(std::string_view, BootstrapTicket, const std::vector<std::string>&, bool,
                                         const Outcome&) override {
      f->calls->order.push_back("stranded");
    }
    asio::awaitable<void> resync(std::vector<std::string>, std::uint64_t) override { co_return; }
  };

  struct RecordingPresence final : presence::PresencePort {
    std::shared_ptr<Calls> c;
    explicit RecordingPresence(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
    asio::awaitable<Result> set_available() override {
      c->order.push_back("presence");
      co_return Result();
    }
    asio::awaitable<void> resubscribe_subscriptions() override {
      c->order.push_back("resubscribe");
      co_return;
    }
  };

  // The login's pre-key task recorded, not run; the rest is the client's own.
  struct RecordingPreKeys final : oriel::testing::ForwardingPreKeys {
    std::shared_ptr<Calls> c;
    explicit RecordingPreKeys(std::shared_ptr<Calls> calls) : c(std::move(calls)) {}
    asio::awaitable<void> maintain_at_login() override {
      c->order.push_back("prekeys");
      co_return;
    }
  };

  // The client's own offline gate, whose completion the test may replace by a counter.
  struct CountableCompletion final : oriel::testing::ForwardingOfflineDelivery {
    PostLoginFixture* f;
    explicit CountableCompletion(PostLoginFixture* fixture) : f(fixture) {}
    asio::awaitable<void> complete(std::int32_t count) override {
      if (f->counted_completions) {
        ++*f->counted_completions;
        co_return;
      }
      co_await oriel::testing::ForwardingOfflineDelivery::complete(count);
    }
  };

  // Counts the login's reruns of the stored history blobs.
  struct RecordingStoredHistory final : history_sync::StoredHistoryPort {
    int resumes = 0;
    void resume_stored_history_syncs() override { ++resumes; }
  };

  void install(client::ClientParts& parts) {
    auto c = calls;
    parts.ports.slot<history_sync::StoredHistoryPort>() = stored_history;
    parts.ports.slot<prekeys::PreKeyPort>() = std::make_shared<RecordingPreKeys>(c);
    parts.ports.slot<prekeys::OfflineDeliveryPort>() = std::make_shared<CountableCompletion>(this);
    parts.ports.slot<presence::PresencePort>() = std::make_shared<RecordingPresence>(c);
    parts.ports.slot<app_state::SyncPort>() = std::make_shared<RecordingSync>(this);
  }

  void set_push_name(std::string name) {
    store::DeviceCommand command(store::DeviceCommand::SetPushName{std::move(name)});
    h.run(h.record.persistence->process_command(std::move(command)));
  }

  // Connects, lets the server accept the login, and serves the answers (the end of offline
  // delivery follows the active switch unless end_offline_on_active is cleared).
  void login() {
    h.connect_and_start_loop();
    h.push(oriel_standin::login_success("100200300@lid", 1'700'000'000));
    serve();
  }

  // Answers every iq the client sent (keepalive pings too) until it sends none.
  void serve() {
    for (int round = 0; round < 50; ++round) {
      auto out = h.take_sent();
      if (out.empty()) return;
      for (const auto& n : out) {
        sent.push_back(n);
        if (n.tag.view() != "iq") continue;
        if (auto answers = props->answer(n)) {
          for (const auto& a : *answers) {
            if (a.tag.view() == "ib" && !end_offline_on_active) continue;
            h.push(a);
          }
        } else if (attr(n, "xmlns") == "w:p" || attr(n, "type") == "get" || attr(n, "type") == "set") {
          // Pings, and the queries of other parts (digest, own devices), get an empty result.
          h.push(oriel_standin::iq_result(n));
        }
      }
    }
  }

  // Starts `task` on the client's runtime and serves what it asks.
  void spawn(asio::awaitable<void> task) {
    {
      auto inside = h.rt.enter();
      h.rt.handle()->spawn_detached(std::move(task));
    }
    h.idle();
    serve();
  }

  // Moves time in steps of at most 5 s, answering keepalive pings between them.
  void advance(oriel_core::Duration d) {
    const oriel_core::Duration step = oriel_core::Duration::from_secs(5);
    while (d.secs > 0 || d.nanos > 0) {
      const oriel_core::Duration now = d.secs > 5 ? step : d;
      h.advance(now);
      serve();
      d = d.secs > 5 ? oriel_core::Duration(d.secs - 5, d.nanos) : oriel_core::Duration();
    }
  }

  std::size_t sent_count(std::string_view tag, std::string_view xmlns = {}) const {
    std::size_t n = 0;
    for (const auto& s : sent) n += s.tag.view() == tag && (xmlns.empty() || attr(s, "xmlns") == xmlns);
    return n;
  }

  std::shared_ptr<oriel_standin::PropsService> props;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<RecordingStoredHistory> stored_history = std::make_shared<RecordingStoredHistory>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  SyncMode critical_mode = SyncMode::Outcome;
  BatchedSyncOutcome critical_outcome;
  bool end_offline_on_active = true;
  bool awaits_key = true;
  bool armed = false;  // the recording sync's bootstrap gate
  // Set: the end of offline delivery only counted here, not run.
  int* counted_completions = nullptr;
  std::vector<Node> sent;
  testing::ClientHarness h;
};

}  // namespace oriel::post_login_testing
