// Costs of the one-to-one send's encryption step against the plain operations that bound
// them:
// (a) a warm direct message (3 recipient and 2 own devices with sessions, the device set
//     known) up to the stanza's bytes: plaintexts, encryption, participant nodes, stanza
//     and its encoding; against five message_encrypt calls and one padding;
// (c) encrypting one plaintext for 64 devices in chunks on two and on four worker threads,
//     against the same 64 encryptions one after the other, and against the floor: the 64
//     encryptions split over plain threads that share nothing (each its own store, cache and
//     sessions), which shows what running encryptions side by side costs by itself.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "send/dm.hpp"
#include "signal_sender.hpp"
#include "send/encrypt.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace {

using bench_support::Sender;

namespace asio = boost::asio;
using oriel::send::SendStores;
using oriel_binary::Jid;
using oriel_core::runtime::MultiThreadRuntime;

oriel_proto::Message sample_text() {
  oriel_proto::Message m;
  m.text = std::string(120, 'x');
  return m;
}

// ---- (a) ----

void BM_WarmDmToStanzaBytes(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  Sender sender(rt, 5);
  auto handle = rt.handle();
  const auto message = sample_text();
  // The five devices are split three and two; the two groups receive different plaintexts, so they
  // cannot go through one encryption call.
  const std::vector<Jid> recipients(sender.devices.begin(), sender.devices.begin() + 3);
  const std::vector<Jid> own(sender.devices.begin() + 3, sender.devices.end());
  const Jid destination = Jid::pn("15559999999");
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto encoded = oriel_core::codec::message_to_vec(message);
      auto plaintexts = oriel_core::messages::MessageUtils::dm_plaintexts_from_encoded(encoded, nullptr, destination);
      std::vector<oriel_binary::Node> participants;
      // Two rounds, recipients first and then own devices, both appending to participants. The
      // pairs hold pointers, so neither lists nor plaintexts are copied here; plaintexts lives
      // until the end of the iteration.
      for (auto [list, text] : {std::pair{&recipients, &plaintexts.recipient}, std::pair{&own, &plaintexts.own_devices}}) {
        oriel::send::SessionPlan plan;
        plan.device_count = list->size();
        // The encryption call takes its plaintext by shared pointer, so each round copies its text
        // once, and that copy is part of the time.
        auto shared = std::make_shared<const std::vector<std::uint8_t>>(*text);
        auto raw = co_await oriel::send::encrypt_for_devices_with_sessions_raw_detailed(std::move(plan), handle,
                                                                                        sender.stores(), *list, shared);
        for (auto& d : raw.encrypted) {
          participants.push_back(oriel::send::encrypted_device_to_participant_node(std::move(d), std::nullopt, false));
        }
      }
      oriel::send::DmStanzaParts parts{destination, "3EB0ABCDEF", "text", std::nullopt, std::move(participants),
                                       std::nullopt, std::nullopt, {}};
      auto bytes = oriel_binary::marshal::marshal(oriel::send::assemble_dm_stanza(std::move(parts)));
      benchmark::DoNotOptimize(bytes);
    }
  };
  rt.block_on(body());
}

// The bound for the direct message above: the same device count and text, but the cipher is called
// directly, one device after the other, with no plan, nodes or stanza. Turning each Jid into a
// protocol address is inside the loop and counts.
void BM_FiveEncryptsAndOnePadding(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  Sender sender(rt, 5);
  const auto message = sample_text();
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto padded = oriel_core::messages::MessageUtils::encode_and_pad(message);
      for (const Jid& d : sender.devices) {
        const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(d);
        auto c = co_await oriel_signal::protocol::session_cipher::message_encrypt(padded, address, *sender.sessions,
                                                                                  *sender.identities);
        benchmark::DoNotOptimize(c);
      }
    }
  };
  rt.block_on(body());
}

// ---- (c) ----

// range(0): the runtime's worker threads.
void BM_Encrypt64Chunked(benchmark::State& state) {
  MultiThreadRuntime rt(static_cast<unsigned>(state.range(0)), 2);
  Sender sender(rt, 64);
  auto handle = rt.handle();
  // Encoded and padded once, before the loop, so the time is that of the encryptions and their
  // scheduling alone.
  auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(
      oriel_core::messages::MessageUtils::encode_and_pad(sample_text()));
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      oriel::send::SessionPlan plan;
      plan.device_count = sender.devices.size();
      auto raw = co_await oriel::send::encrypt_for_devices_with_sessions_raw_detailed(std::move(plan), handle,
                                                                                      sender.stores(), sender.devices,
                                                                                      plaintext);
      // With fewer results than devices the iteration did less work than the serial run it is
      // compared with, so the figure is discarded.
      if (raw.encrypted.size() != 64) state.SkipWithError("a device was not encrypted");
    }
  };
  rt.block_on(body());
}

void BM_Encrypt64Serial(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  Sender sender(rt, 64);
  auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(
      oriel_core::messages::MessageUtils::encode_and_pad(sample_text()));
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      for (const Jid& d : sender.devices) {
        // The same call that BM_Encrypt64RawParallel makes on each thread, here awaited one at a
        // time on a single store.
        auto one = co_await oriel::send::encrypt_one_device(d, plaintext, sender.stores());
        benchmark::DoNotOptimize(one);
      }
    }
  };
  rt.block_on(body());
}

// range(0): plain threads, each encrypting 64 / range(0) devices of its own sender on its own
// io_context; the calling thread is one of them. Counter ns_per_encrypt: the threads' own
// time per encryption, so against range(0) = 1 it gives the slowdown of side-by-side runs
// apart from the start and join.
void BM_Encrypt64RawParallel(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::vector<Jid> all = Sender::numbered_devices(64);
  MultiThreadRuntime setup(1, 1);
  std::vector<std::unique_ptr<Sender>> senders;
  for (std::size_t t = 0; t < threads; ++t) {
    // The thread count must divide 64. With 4 threads the share is 16, and thread 2 gets devices
    // 32 to 47. With 3 the share would be 21 and one device would be left out, while
    // ns_per_encrypt still divides by 64.
    const auto share = static_cast<std::ptrdiff_t>(all.size() / threads);
    senders.push_back(std::make_unique<Sender>(
        setup, std::vector<Jid>(all.begin() + share * static_cast<std::ptrdiff_t>(t),
                                all.begin() + share * static_cast<std::ptrdiff_t>(t + 1))));
  }
  auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(
      oriel_core::messages::MessageUtils::encode_and_pad(sample_text()));
  // What one thread uses for its share. The alignment keeps two lanes off a common 64-byte cache
  // line, so that writing busy_ns on one thread does not slow another. The io_context cannot be
  // moved, so the vector is given its full size at once.
  struct alignas(64) Lane {
    boost::asio::io_context io{1};
    std::int64_t busy_ns = 0;
    bool failed = false;
  };
  std::vector<Lane> lanes(threads);
  const auto run_share = [&](std::size_t t) {
    Lane& lane = lanes[t];
    const auto start = std::chrono::steady_clock::now();
    // An io_context that has run out of work is stopped, and run would return at once in the next
    // round without this restart.
    lane.io.restart();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. The lambda object is gone after this statement, while the body runs only
    // in lane.io.run() below, so captures would dangle.
    asio::co_spawn(
        lane.io,
        [](Sender& s, std::shared_ptr<const std::vector<std::uint8_t>> p, bool& failed) -> asio::awaitable<void> {
          for (const Jid& d : s.devices) {
            auto one = co_await oriel::send::encrypt_one_device(d, p, s.stores());
            if (!one || !*one) failed = true;
            benchmark::DoNotOptimize(one);
          }
        }(*senders[t], plaintext, lane.failed),
        asio::detached);
    lane.io.run();
    // Summed over the rounds. Time spent waiting for a round or for the other threads is left out.
    lane.busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // round is the start signal and counts upward; done counts the helpers that finished the current
  // round. Each has a cache line of its own, as the calling thread and the helpers write them at
  // different moments.
  alignas(64) std::atomic<std::uint64_t> round{0};
  alignas(64) std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    helpers.emplace_back([&, t] {
      std::uint64_t seen = 0;
      for (;;) {
        // Returns once round differs from seen. A helper that starts late, after the first
        // increment, finds 1 instead of 0 and goes straight on. No round can be missed, because
        // the calling thread waits for all helpers before it starts another.
        round.wait(seen, std::memory_order_acquire);
        seen = round.load(std::memory_order_acquire);
        if (stop.load(std::memory_order_acquire)) return;
        run_share(t);
        done.fetch_add(1, std::memory_order_acq_rel);
        done.notify_one();
      }
    });
  }
  for (auto _ : state) {
    // Relaxed is enough: the release in the increment of round publishes the zero to the helpers,
    // and those of the last round have already counted themselves. Resetting after the increment
    // could wipe out a fast helper's count.
    done.store(0, std::memory_order_relaxed);
    round.fetch_add(1, std::memory_order_acq_rel);
    round.notify_all();
    run_share(0);
    // The calling thread does share 0 itself, so it waits for threads - 1 helpers, 3 of 4 for
    // example. With one thread there are none and the loop ends at once.
    for (std::size_t d = done.load(std::memory_order_acquire); d < threads - 1; d = done.load(std::memory_order_acquire)) {
      done.wait(d, std::memory_order_acquire);
    }
  }
  // stop is set before round is raised, so a helper woken by that increment sees it and returns
  // without running a share. Without the increment the helpers would stay in wait and join would
  // not return.
  stop.store(true, std::memory_order_release);
  round.fetch_add(1, std::memory_order_acq_rel);
  round.notify_all();
  for (auto& h : helpers) h.join();
  std::int64_t busy = 0;
  for (const Lane& lane : lanes) {
    busy += lane.busy_ns;
    if (lane.failed) state.SkipWithError("a device was not encrypted");
  }
  // busy adds up all threads, and each iteration makes 64 encryptions between them: 10 iterations
  // on 4 threads are 4 times 160, or 640. The max avoids a division by zero when no iteration ran.
  state.counters["ns_per_encrypt"] =
      static_cast<double>(busy) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1) * 64);
}

// Much of the work runs on threads other than the calling one, whose CPU time would miss it, so
// wall-clock time is used for the whole group.
BENCHMARK(BM_WarmDmToStanzaBytes)->UseRealTime();
BENCHMARK(BM_FiveEncryptsAndOnePadding)->UseRealTime();
BENCHMARK(BM_Encrypt64Chunked)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_Encrypt64Serial)->UseRealTime();
BENCHMARK(BM_Encrypt64RawParallel)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
