// Shared by the app-state fuzz targets: the account's sealing keys, the plaintext of a
// record with action-value bytes as given, and the client's dispatch of a decoded mutation
// into the fake context's store, with the checks of what the device record holds after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_state/actions/mutation_dispatcher.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"

#include "fuzz_support.hpp"

namespace oriel::fuzz::app_state {

using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_proto::SyncdMutation::Operation;

// Three app-state sync keys of the account: the first two are (or become) stored, the third never is.
inline oriel_appstate::testing::TestKey test_key(std::uint8_t n) {
  return {Bytes{0, 0, 0, 0, 0x2a, n}, Bytes(32, static_cast<std::uint8_t>(0x5c + n))};
}

// Protobuf wire form of a length-delimited field and of a varint field.
inline void put_varint(Bytes& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_bytes_field(Bytes& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_varint(out, std::uint64_t{field} << 3 | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A SyncActionData: the index text, the action value as the bytes given (none: no value
// field), the padding and the version, each written only when given.
inline Bytes action_data(std::string_view index, const std::optional<Bytes>& value, const Bytes& padding,
                         std::optional<std::int32_t> version) {
  Bytes out;
  put_bytes_field(out, 1, {reinterpret_cast<const std::uint8_t*>(index.data()), index.size()});
  if (value) put_bytes_field(out, 2, *value);
  if (!padding.empty()) put_bytes_field(out, 3, padding);
  if (version) {
    put_varint(out, 4 << 3);
    put_varint(out, static_cast<std::uint32_t>(*version));
  }
  return out;
}

// Counts the events the dispatch raises.
class EventCounter final : public events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const events::Event>) override { ++count; }
  events::InterestMask interest() const override { return events::InterestMask::all(); }
  std::size_t count = 0;
};

// Hands `m` to the client's dispatcher on the context's runtime, then checks: at most one
// event raised; a set push name is the record's; a set salt that is not empty is the
// record's salt, a removed salt is gone.
inline void dispatch_and_check(oriel::testing::FakeClientContext& ctx, oriel::app_state::actions::MutationDispatcher& d,
                               EventCounter& events, const oriel_appstate::Mutation& m, bool full_sync) {
  const std::size_t before = events.count;
  ctx.run(d.dispatch_mutation(m, full_sync));
  check(events.count - before <= 1);
  if (m.index.empty()) return;
  const auto snapshot = ctx.persistence_manager()->get_device_snapshot();
  const auto& device = snapshot->device;
  const bool set = m.operation == Operation::SET;
  if (m.index[0] == "nct_salt_sync") {
    if (!set) {
      check(!device.nct_salt);
      return;
    }
    const auto* action = m.action_value ? m.action_value->nct_salt_sync_action.get() : nullptr;
    if (action == nullptr || !action->salt || action->salt->empty()) return;
    check(device.nct_salt && std::ranges::equal(device.nct_salt->span(), *action->salt));
  } else if (set && m.index[0] == "setting_pushName") {
    const auto* setting = m.action_value ? m.action_value->push_name_setting.get() : nullptr;
    if (setting != nullptr && setting->name) check(device.push_name == *setting->name);
  }
}

}  // namespace oriel::fuzz::app_state
