// (a) A received receipt naming ten messages read into its event, beside the codec's
// decode of the same frame. (b) ResendRateLimiter::try_acquire on one chat's bucket,
// beside a PortableCache get plus an uncontended async mutex lock and unlock. The async
// cases run their loop inside one coroutine on an io_context of their own. (c) A
// connected client's pairwise re-send of a kept message to a device it has a session
// with, to the stanza on the connection, beside one message_encrypt and one pre-wire
// flush on the same client.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/receipt_client_support.hpp"
#include "io_run.hpp"
#include "oriel/client/client.hpp"
#include "retry/retry_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "retry/retransmission.hpp"
#include "oriel/events/event.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "receipt/receipt_parse.hpp"
#include "retry/resend_rate_limiter.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace {

using boost::asio::awaitable;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// A read receipt from a group member naming ten messages (nine items and its own id).
std::vector<std::uint8_t> receipt_frame() {
  std::vector<std::string> ids;
  for (int i = 1; i < 10; ++i) ids.push_back("3EB0" + std::to_string(100000 + i) + "ABCDEF");
  Node node = NodeBuilder("receipt")
                  .attr("from", Jid::group("120363012345678901"))
                  .attr("participant", Jid::lid("123456789012345").with_device(3))
                  .attr("id", "3EB0100000ABCDEF")
                  .attr("type", "read")
                  .attr("t", "1700000000")
                  .children(std::vector<Node>{NodeBuilder("list").children(oriel::receipt::build_receipt_item_nodes(ids)).build()})
                  .build();
  auto bytes = oriel_binary::marshal::marshal_exact(node);
  return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());  // without the flags byte
}

void BM_ReceiptFrameDecode(benchmark::State& state) {
  const auto frame = receipt_frame();
  for (auto _ : state) {
    auto copy = frame;
    auto tree = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(copy)));
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ReceiptFrameDecode);

void BM_ReceiptToEvent(benchmark::State& state) {
  auto tree = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(receipt_frame()));
  const oriel_core::time::UtcDateTime now{std::chrono::milliseconds(1'700'000'000'000)};
  for (auto _ : state) {
    auto reading = oriel::receipt::read_receipt_stanza(tree->root(), now);
    oriel::events::Event event(std::move(reading.events.front()));
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ReceiptToEvent);

template <class Body>
void run_async(benchmark::State& state, Body body) {
  oriel_bench::run_on_io([&] { return body(&state); });
}

awaitable<void> limiter_loop(benchmark::State* state) {
  // No refusals: a burst larger than the iterations run.
  oriel::retry::ResendRateLimiter limiter(16, 4'000'000'000u, 10);
  const Jid chat = Jid::group("120363012345678901");
  for (auto _ : *state) {
    bool ok = co_await limiter.try_acquire(chat);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RateLimiterTryAcquire(benchmark::State& state) { run_async(state, limiter_loop); }
BENCHMARK(BM_RateLimiterTryAcquire);

awaitable<void> cache_mutex_loop(benchmark::State* state) {
  using Cache = oriel::portable_cache::PortableCache<Jid, std::shared_ptr<int>>;
  Cache cache = Cache::builder().max_capacity(16).build();
  const Jid chat = Jid::group("120363012345678901");
  co_await cache.insert(chat, std::make_shared<int>(1));
  oriel_core::sync::Mutex mutex;
  for (auto _ : *state) {
    auto value = co_await cache.get(chat);
    auto guard = co_await mutex.lock();
    benchmark::DoNotOptimize(value);
  }
}

void BM_CacheGetPlusMutex(benchmark::State& state) { run_async(state, cache_mutex_loop); }
BENCHMARK(BM_CacheGetPlusMutex);

// Two linked clients: A keeps "hello" sent to B and holds a session with B, installed
// from the keys of B's second retry receipt.
struct Resend {
  Resend() {
    for (const char* target : {"oriel::retry", "oriel::message::retry", "oriel::pdo", "oriel::client::hooks"}) {
      oriel_core::log::logger(target)->set_level(spdlog::level::off);
    }
    // One harness at a time: each trusts its own test root while it connects.
    a = std::make_unique<oriel::testing::ClientHarness>();
    oriel::client::test::connect_linked(*a, std::nullopt);
    b = std::make_unique<oriel::testing::ClientHarness>();
    oriel::client::test::connect_linked(*b, Jid::pn("15550009999").with_device(0));
    message.text = "hello";
    const Jid a_device = *a->client->pn();
    auto info = std::make_shared<oriel_core::types::MessageInfo>();
    info->id = "M1";
    info->source.chat = a_device.to_non_ad();
    info->source.sender = a_device;
    info->timestamp = oriel_core::time::now_utc();
    for (int i = 0; i < 2; ++i) {
      b->run(b->client->service<oriel::retry::RetryService>().handle_decrypt_failure(
          info, oriel::retry::RetryReason::InvalidMessage, false));
      b->idle();
    }
    std::optional<Node> keyed;
    for (auto& n : b->take_sent()) {
      if (n.tag.view() == "receipt") keyed = std::move(n);
    }
    if (!keyed) return;
    device = *b->client->pn();
    auto installed = a->run(a->client->service<oriel::retry::RetryService>().process_retry_key_bundle(
        device, oriel::client::test::received(*keyed), false, false));
    ok = installed.has_value();
  }
  oriel::retry::Retransmission retransmission() const {
    oriel::retry::Retransmission r;
    r.message_id = "M1";
    r.message = message;
    r.encryption_jid = device;
    r.target = device;
    r.chat = device.to_non_ad();
    r.count = 2;
    return r;
  }
  std::unique_ptr<oriel::testing::ClientHarness> a;
  std::unique_ptr<oriel::testing::ClientHarness> b;
  oriel_proto::Message message;
  Jid device;
  bool ok = false;
};

void BM_PairwiseRetransmission(benchmark::State& state) {
  Resend s;
  if (!s.ok) {
    state.SkipWithError("no session with the requesting device");
    return;
  }
  std::size_t n = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto done =
        s.a->run(s.a->client->service<oriel::retry::RetryService>().retransmit_message_prepared(s.retransmission()));
    if (!done) ++failed;
    if (++n % 256 == 0) {
      state.PauseTiming();
      (void)s.a->take_sent();
      state.ResumeTiming();
    }
  }
  if (failed != 0) state.SkipWithError("a re-send failed");
}
BENCHMARK(BM_PairwiseRetransmission);

awaitable<void> encrypt_and_flush(std::shared_ptr<oriel::client::Client> client, std::vector<std::uint8_t> plaintext,
                                  oriel_signal::ProtocolAddress address) {
  auto sessions = client->service<oriel::signal_store::SignalStoreService>().stores().session_store.clone_box();
  auto identities = client->service<oriel::signal_store::SignalStoreService>().stores().identity_store.clone_box();
  auto sent = co_await oriel_signal::protocol::session_cipher::message_encrypt(plaintext, address, *sessions, *identities);
  benchmark::DoNotOptimize(sent);
  auto flushed = co_await client->service<oriel::signal_store::SignalStoreService>().persist_signal_state_pre_wire();
  benchmark::DoNotOptimize(flushed);
}

void BM_MessageEncryptPlusPreWireFlush(benchmark::State& state) {
  Resend s;
  if (!s.ok) {
    state.SkipWithError("no session with the requesting device");
    return;
  }
  const auto plaintext = oriel_core::messages::MessageUtils::encode_and_pad(s.message);
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(s.device);
  for (auto _ : state) s.a->run(encrypt_and_flush(s.a->client, plaintext, address));
}
BENCHMARK(BM_MessageEncryptPlusPreWireFlush);

}  // namespace
