// Costs of the group send's preparation against the plain operations that bound it:
// (a) a warm send to a 50-member group (two devices each, every device holding the key,
//     sessions and sender key cached) up to the stanza's bytes, against one group_encrypt
//     of the same plaintext;
// (c) a first send distributing the sender key to 100 devices on two worker threads,
//     against 100 message_encrypt calls of the distribution plaintext one after another.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../signal_sender.hpp"
#include "groups/prepare_group_stanza.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/sender_key_distribution.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::Sender;
using oriel::client::SendResult;
using oriel_binary::Jid;
using oriel_core::runtime::MultiThreadRuntime;

const Jid kGroup = Jid::group("120363000000000099");
// The sender's own device. Its user number lies outside the range that member_devices hands out,
// so it is never one of the devices a key is distributed to.
const Jid kOwnPn = Jid::pn("15559990000").with_device(3);
const Jid kOwnLid = Jid::lid("900000000099").with_device(3);

// Every session exists, so the preparation asks the resolver only for session locks.
class IdleResolver final : public oriel::client::SendContextResolver {
 public:
  // Hands the given list straight back, so no device lookup adds to the measured time.
  asio::awaitable<SendResult<std::vector<Jid>>> resolve_devices(std::vector<Jid> users) override { co_return users; }
  asio::awaitable<SendResult<oriel::prekeys::PreKeyFetchOutcome>> fetch_prekeys_for_identity_check(
      std::vector<Jid>) override {
    // A preparation that wanted prekeys would get this error and the benchmark would stop with it,
    // so a missing session can't pass unnoticed as extra work.
    co_return std::unexpected(oriel_core::Error("not used"));
  }
  asio::awaitable<std::optional<std::string>> get_lid_for_phone(std::string) override { co_return std::nullopt; }
  void on_local_identity_change(Jid) override {}
  // Returns an engaged optional holding an empty guard set: the caller sees its locks granted,
  // though nothing is locked.
  asio::awaitable<std::optional<oriel::client::SessionGuardSet>> lock_device_sessions(std::vector<Jid>) override {
    co_return oriel::client::SessionGuardSet{};
  }
};

// Lists the devices member by member, numbering each member's from 0. Fifty members with two
// devices give 100 entries: 15550000000 device 0, the same user's device 1, then 15550000001
// device 0.
std::vector<Jid> member_devices(std::size_t members, std::uint16_t per_member) {
  std::vector<Jid> out;
  for (std::size_t i = 0; i < members; ++i) {
    for (std::uint16_t d = 0; d < per_member; ++d) {
      out.push_back(Jid::pn(std::to_string(15550000000ULL + i)).with_device(d));
    }
  }
  return out;
}

std::shared_ptr<const oriel::cache_store::GroupInfo> group_of(const std::vector<Jid>& devices) {
  std::vector<Jid> participants;
  for (const Jid& d : devices) {
    // Device 0 stands for its user, so a member with several devices is added once. The 100
    // devices of 50 members yield 50 participants, and the sender makes 51.
    if (d.device == 0) participants.push_back(Jid::pn(std::string(d.user_view())));
  }
  participants.push_back(Jid::pn(std::string(kOwnPn.user_view())));
  return std::make_shared<const oriel::cache_store::GroupInfo>(std::move(participants),
                                                               oriel::cache_store::AddressingMode::Pn);
}

oriel_proto::Message sample_text() {
  oriel_proto::Message m;
  m.text = std::string(120, 'x');
  return m;
}

struct GroupSender {
  // The initialisers depend on the declaration order of the members: info, resolved and
  // sender_keys read from sender, and encoded dereferences message. Moving sender or message
  // further down would read an object that isn't built yet.
  GroupSender(MultiThreadRuntime& rt, std::size_t members)
      : sender(rt, member_devices(members, 2)),
        info(group_of(sender.devices)),
        resolved(std::make_shared<const oriel::groups::ResolvedGroupDevices>(sender.devices)),
        sender_keys(sender.handles),
        message(std::make_shared<const oriel_proto::Message>(sample_text())),
        encoded(std::make_shared<const std::vector<std::uint8_t>>(oriel_core::codec::message_to_vec(*message))) {}

  // Prepares one stanza. The targets are the devices to be handed the sender key: the full list
  // for a first send, nullopt when they all hold it already.
  asio::awaitable<std::expected<oriel::groups::PreparedGroupStanza, oriel_core::Error>> prepare(
      std::shared_ptr<oriel_core::runtime::Runtime> rt, std::optional<std::vector<Jid>> targets) {
    // The fields are matched by position, so their order must follow the struct's. Group info,
    // device list, message and encoding are shared pointers made once in the constructor, so a
    // repeated call neither rebuilds nor re-encodes them.
    oriel::groups::GroupStanzaInput input{std::move(targets), info,     kOwnPn,   kOwnLid, kGroup,  message,
                                          "3EB0GROUPBENCH",   {},       nullptr,  resolved, std::nullopt, encoded,
                                          false,              false,    std::move(rt), resolver, sender.stores(),
                                          sender_keys};
    co_return co_await oriel::groups::prepare_group_stanza(std::move(input));
  }

  Sender sender;
  std::shared_ptr<const oriel::cache_store::GroupInfo> info;
  std::shared_ptr<const oriel::groups::ResolvedGroupDevices> resolved;
  oriel::signal_store::SenderKeyAdapter sender_keys;
  std::shared_ptr<const oriel_proto::Message> message;
  std::shared_ptr<const std::vector<std::uint8_t>> encoded;
  std::shared_ptr<IdleResolver> resolver = std::make_shared<IdleResolver>();
};

// ---- (a) ----

void BM_WarmGroupSend50x2ToStanzaBytes(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  GroupSender g(rt, 50);
  auto handle = rt.handle();
  // The first send creates the key and hands it to every device; later ones only encrypt.
  auto first = rt.block_on(g.prepare(handle, g.sender.devices));
  // Checked before the loop, since the warm sends only make sense once the key exists.
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  // The lambda is kept in a named variable because a coroutine reaches its captures through the
  // closure object, which has to live until block_on returns. Running the whole loop inside one
  // block_on also keeps the cost of entering the runtime out of each iteration.
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto prepared = co_await g.prepare(handle, std::nullopt);
      if (!prepared) {
        state.SkipWithError(prepared.error().message().c_str());
        co_return;
      }
      // Marshalling belongs to the timed work, so the figure covers everything up to the bytes of
      // the stanza.
      auto bytes = oriel_binary::marshal::marshal(prepared->node);
      benchmark::DoNotOptimize(bytes);
    }
  };
  rt.block_on(body());
}

void BM_OneGroupEncrypt(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  // One member is enough: the encryption uses the sender's own key, and its cost doesn't depend on
  // how many devices hold that key.
  GroupSender g(rt, 1);
  auto handle = rt.handle();
  // Run for its side effect: it creates the sender key that group_encrypt looks up below.
  auto first = rt.block_on(g.prepare(handle, g.sender.devices));
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(kOwnPn);
  // Must be built from the same group and own address as the preparation uses, or the lookup would
  // miss the key just created. The group is PN-addressed, hence the PN device.
  const auto name = oriel_signal::protocol::SenderKeyName::from_parts(kGroup.to_string(), address.as_str());
  auto body = [&]() -> asio::awaitable<void> {
    oriel_signal::crypto::OsRandom rng;
    for (auto _ : state) {
      // Encoding and padding are repeated in the timed loop, so this baseline is slightly more
      // than the bare cipher.
      const auto padded = oriel_core::messages::MessageUtils::encode_and_pad(*g.message);
      auto c = co_await oriel_signal::protocol::group_encrypt(g.sender_keys, name, padded, rng);
      benchmark::DoNotOptimize(c);
    }
  };
  rt.block_on(body());
}

// ---- (c) ----

void BM_FirstGroupSendTo100Devices(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  GroupSender g(rt, 50);
  auto handle = rt.handle();
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // A fresh key each time: the distribution goes to all 100 devices.
      state.PauseTiming();
      const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(kOwnPn);
      // Removes only the sender key and leaves the pairwise sessions in place, so the next
      // preparation has to create a key but no session. The timer is paused because the deletion
      // is not part of a send.
      co_await g.sender.handles.cache->delete_sender_key(
          oriel_signal::protocol::SenderKeyName::from_parts(kGroup.to_string(), address.as_str()).as_str());
      state.ResumeTiming();
      auto prepared = co_await g.prepare(handle, g.sender.devices);
      // Fifty members with two devices each make 100. A shorter list would mean less encryption
      // than the benchmark's name promises.
      if (!prepared || prepared->distributed_devices.size() != 100) {
        state.SkipWithError("the key did not reach every device");
        co_return;
      }
    }
  };
  rt.block_on(body());
}

void BM_SerialSkdmEncryptTo100Devices(benchmark::State& state) {
  MultiThreadRuntime rt(2, 2);
  GroupSender g(rt, 50);
  oriel_proto::Message skdm;
  auto& d = skdm.sender_key_distribution_message_2.emplace();
  d.group_jid = kGroup.to_string();
  d.sender_key_distribution = std::vector<std::uint8_t>(140, 7);
  // Padded once, before the loop, so the loop times the encryptions and the address conversions
  // but not the encoding.
  const auto padded = oriel_core::messages::MessageUtils::encode_and_pad(skdm);
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      for (const Jid& device : g.sender.devices) {
        const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
        // Each call is awaited before the next begins, so nothing overlaps even though the runtime
        // has two workers.
        auto c = co_await oriel_signal::protocol::session_cipher::message_encrypt(padded, address, *g.sender.sessions,
                                                                                  *g.sender.identities);
        benchmark::DoNotOptimize(c);
      }
    }
  };
  rt.block_on(body());
}

// Wall-clock time is used because the coroutines run on the runtime's threads, whose work the
// benchmark thread's CPU time would not show.
BENCHMARK(BM_WarmGroupSend50x2ToStanzaBytes)->UseRealTime();
BENCHMARK(BM_OneGroupEncrypt)->UseRealTime();
BENCHMARK(BM_FirstGroupSendTo100Devices)->UseRealTime();
BENCHMARK(BM_SerialSkdmEncryptTo100Devices)->UseRealTime();

}  // namespace
