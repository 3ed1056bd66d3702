// Fuzzes the action value of one app-state record alone, on the client's path: the record is
// sealed with a fixed key, then decoded as the processor decodes every record (value MAC,
// decryption, the SyncActionData with its SyncActionValue, index MAC, JSON index), and the
// mutation is handed to the client's dispatcher (the NCT salt, the chat actions with their
// JIDs and message keys, the labels, the push name) over the fake context's store.
//
// Input: one byte for the operation (REMOVE when it is 3 modulo 4, else SET), one whose low
// bit marks a full sync, one whose low bit drops the value field, then the index text and
// the padding (each a length byte and its bytes); the rest is the action value's bytes.
//
// Properties (std::abort when broken):
// - a sealed record decodes, or fails only for its plaintext (DecodeFailed);
// - the decoded record keeps its index and value MACs, and its index is no longer than its
//   text;
// - the decoded action value encodes and decodes again to itself;
// - the dispatch raises at most one event and leaves a set push name or salt in the device
//   record, a removed salt gone.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oriel_appstate/keys.hpp"
#include "oriel_proto/codec/appstate.hpp"
#include "oriel_proto/runtime.hpp"

#include "../app_state_support.hpp"
#include "../fuzz_support.hpp"

namespace {

namespace fa = oriel::fuzz::app_state;
using oriel::fuzz::ByteReader;
using oriel::fuzz::check;
using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_proto::SyncdMutation::Operation;
using Kind = oriel_appstate::AppStateError::Kind;

constexpr std::size_t kMaxIndex = 255;
constexpr std::size_t kMaxPadding = 32;

void run(std::span<const std::uint8_t> input) {
  ByteReader r(input);
  const Operation op = r.below(4) == 3 ? Operation::REMOVE : Operation::SET;
  const bool full_sync = r.flag();
  const bool no_value = r.flag();
  const std::string index = r.text(kMaxIndex);
  const Bytes padding = r.bytes(kMaxPadding);
  std::optional<Bytes> value;
  if (!no_value) {
    value.emplace();
    while (!r.exhausted()) value->push_back(r.byte());
  }

  static const oriel_appstate::testing::TestKey key = fa::test_key(1);
  static const oriel_appstate::ExpandedAppStateKeys keys = oriel_appstate::keys::expand_app_state_keys(key.data);
  oriel_appstate::testing::CollectionBuilder sealer("regular_high", key);
  const auto record = sealer.raw_record(fa::action_data(index, value, padding, 2), index, op);
  auto decoded = oriel_appstate::decode::decode_record(op, record, keys, key.id, true);
  if (!decoded) {
    check(decoded.error().kind() == Kind::DecodeFailed);
    return;
  }
  const auto& [m, macs] = *decoded;
  check(macs.index_mac == *record.index->index_mac);
  check(std::ranges::equal(macs.value_mac, std::span(*record.value->blob).last(32)));
  std::size_t elements = 0;
  for (const auto& e : m.index) elements += e.size();
  check(elements <= index.size());
  if (m.action_value) {
    oriel_proto::SyncActionData data;
    data.value = *m.action_value;
    auto again = oriel_proto::codec::sync_action_data_decode(oriel_proto::encode(data));
    check(again && again->value && *again->value == *m.action_value);
  }

  oriel::testing::FakeClientContext ctx;
  auto events = std::make_shared<fa::EventCounter>();
  auto subscription = ctx.event_bus().subscribe_handler(events);
  oriel::client::PortSlot<oriel::presence::PresencePort> no_presence;
  oriel::app_state::actions::MutationDispatcher dispatcher(ctx, no_presence);
  fa::dispatch_and_check(ctx, dispatcher, *events, m, full_sync);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(std::span<const std::uint8_t>(data, size));
  return 0;
}
