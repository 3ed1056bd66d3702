// Costs of the presence service against the plain operations that bound them:
// (a) the "presence" handler from the decoded stanza to its event, beside the codec's
//     decode of the same frame;
// (b) a subscription built with a contact's token stored in a session database (WAL),
//     beside the one token read from that database it makes;
// (c) the "chatstate" handler with three callbacks, from the frame to the three callback
//     tasks run, beside the decode and three empty detached tasks run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "event_sink.hpp"
#include "frame_support.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "post_login/unified_session_port.hpp"
#include "presence/presence_service.hpp"
#include "session_client.hpp"
#include "tctoken/tctoken.hpp"
#include "tctoken/tctoken_port.hpp"

namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_bench::frame_of;
using oriel_bench::SharedNode;

const Jid kContact = Jid::pn("15550002222");

void quiet() {
  for (const char* target : {"Client/Presence", "Client/Chatstate", "oriel::send::tctoken_lifecycle"}) {
    oriel_core::log::logger(target)->set_level(spdlog::level::off);
  }
}

// The presence service alone on a fake context, its handlers in a router of their own, a
// subscriber taking every event.
struct Handlers {
  Handlers() {
    quiet();
    service.register_handlers(router);
  }
  oriel::testing::FakeClientContext ctx;
  oriel_bench::CountedBus events{ctx.event_bus()};
  oriel::client::PortSlot<oriel::tctoken::TcTokenPort> tokens;
  oriel::client::PortSlot<oriel::post_login::UnifiedSessionPort> unified;
  oriel::presence::PresenceService service{ctx, {tokens, unified}};
  oriel::client::StanzaRouter router;
};

std::vector<std::uint8_t> presence_frame() {
  return frame_of(NodeBuilder("presence").attr("from", kContact).attr("type", "unavailable").attr("last", "1700000000").build());
}

void BM_PresenceDecode(benchmark::State& state) { oriel_bench::decode_loop(state, presence_frame()); }
BENCHMARK(BM_PresenceDecode);

void BM_PresenceToEvent(benchmark::State& state) {
  Handlers h;
  auto* handler = h.router.find_handler("presence");
  const SharedNode node = oriel_bench::decode_shared(presence_frame());
  bool suppressed = false;
  for (auto _ : state) {
    auto done = handler->handle_at_once(h.ctx, node, &suppressed);
    benchmark::DoNotOptimize(done);
  }
  state.counters["events/op"] =
      benchmark::Counter(static_cast<double>(h.events.count->seen.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PresenceToEvent);

// A client on a session database holding a fresh token from the contact.
struct StoredToken {
  StoredToken() {
    quiet();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto stored = sc.rt.block_on(sc.store->store_received_tc_token(key, std::vector<std::uint8_t>(24, 7), now.count()));
    ok = stored.has_value();
  }
  oriel_bench::SessionClient sc;
  std::string key = oriel::tctoken::tc_token_key(kContact, std::nullopt);
  bool ok = false;
};

asio::awaitable<void> subscription_loop(benchmark::State* state, oriel::presence::PresenceService* service, bool* had_token) {
  for (auto _ : *state) {
    Node node = co_await service->build_subscription_node(kContact);
    *had_token = node.get_optional_child("tctoken") != nullptr;
    benchmark::DoNotOptimize(node);
  }
}

void BM_SubscriptionWithStoredToken(benchmark::State& state) {
  StoredToken t;
  bool had_token = false;
  t.sc.rt.block_on(subscription_loop(&state, &t.sc.client->service<oriel::presence::PresenceService>(), &had_token));
  if (!t.ok || !had_token) state.SkipWithError("the subscription carried no token");
}
BENCHMARK(BM_SubscriptionWithStoredToken);

asio::awaitable<void> token_read_loop(benchmark::State* state, std::shared_ptr<oriel_sqlite_storage::SqliteStore> store,
                                      std::string key) {
  for (auto _ : *state) {
    auto read = co_await store->get_tc_token(key);
    benchmark::DoNotOptimize(read);
  }
}

void BM_StoredTokenRead(benchmark::State& state) {
  StoredToken t;
  t.sc.rt.block_on(token_read_loop(&state, t.sc.store, t.key));
  if (!t.ok) state.SkipWithError("no token stored");
}
BENCHMARK(BM_StoredTokenRead);

std::vector<std::uint8_t> chatstate_frame() {
  return frame_of(NodeBuilder("chatstate").attr("from", kContact).children(std::vector<Node>{NodeBuilder("composing").build()}).build());
}

void BM_ChatstateThreeCallbacks(benchmark::State& state) {
  Handlers h;
  auto calls = std::make_shared<std::uint64_t>(0);
  for (int i = 0; i < 3; ++i) {
    h.ctx.run(h.service.add_chatstate_callback([calls](oriel::presence::ChatStateEvent e) {
      benchmark::DoNotOptimize(e);
      ++*calls;
    }));
  }
  auto* handler = h.router.find_handler("chatstate");
  const auto frame = chatstate_frame();
  bool suppressed = false;
  for (auto _ : state) {
    h.ctx.inside([&] {
      auto done = handler->handle_at_once(h.ctx, oriel_bench::decode_shared(frame), &suppressed);
      benchmark::DoNotOptimize(done);
    });
  }
  state.counters["calls/op"] = benchmark::Counter(static_cast<double>(*calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChatstateThreeCallbacks);

asio::awaitable<void> empty_task() { co_return; }

void BM_DecodePlusThreeEmptyTasks(benchmark::State& state) {
  Handlers h;
  const auto frame = chatstate_frame();
  const auto& runtime = h.ctx.runtime();
  for (auto _ : state) {
    h.ctx.inside([&] {
      auto tree = oriel_bench::decode_frame(frame);
      benchmark::DoNotOptimize(tree);
      for (int i = 0; i < 3; ++i) runtime->spawn_detached(empty_task());
    });
  }
}
BENCHMARK(BM_DecodePlusThreeEmptyTasks);

}  // namespace
