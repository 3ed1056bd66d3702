// Costs of the one-to-one send's encryption step against the plain operations that bound
// them:
// (a) a warm direct message (3 recipient and 2 own devices with sessions, the device set
//     known) up to the stanza's bytes: plaintexts, encryption, participant nodes, stanza
//     and its encoding; against five message_encrypt calls and one padding;
// (c) encrypting one plaintext for 64 devices in chunks on two and on four worker threads,
//     against the same 64 encryptions one after the other.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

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
  const std::vector<Jid> recipients(sender.devices.begin(), sender.devices.begin() + 3);
  const std::vector<Jid> own(sender.devices.begin() + 3, sender.devices.end());
  const Jid destination = Jid::pn("15559999999");
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto encoded = oriel_core::codec::message_to_vec(message);
      auto plaintexts = oriel_core::messages::MessageUtils::dm_plaintexts_from_encoded(encoded, nullptr, destination);
      std::vector<oriel_binary::Node> participants;
      for (auto [list, text] : {std::pair{&recipients, &plaintexts.recipient}, std::pair{&own, &plaintexts.own_devices}}) {
        oriel::send::SessionPlan plan;
        plan.device_count = list->size();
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
  auto plaintext = std::make_shared<const std::vector<std::uint8_t>>(
      oriel_core::messages::MessageUtils::encode_and_pad(sample_text()));
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      oriel::send::SessionPlan plan;
      plan.device_count = sender.devices.size();
      auto raw = co_await oriel::send::encrypt_for_devices_with_sessions_raw_detailed(std::move(plan), handle,
                                                                                      sender.stores(), sender.devices,
                                                                                      plaintext);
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
        auto one = co_await oriel::send::encrypt_one_device(d, plaintext, sender.stores());
        benchmark::DoNotOptimize(one);
      }
    }
  };
  rt.block_on(body());
}

BENCHMARK(BM_WarmDmToStanzaBytes)->UseRealTime();
BENCHMARK(BM_FiveEncryptsAndOnePadding)->UseRealTime();
BENCHMARK(BM_Encrypt64Chunked)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_Encrypt64Serial)->UseRealTime();

}  // namespace
