#pragma once

// The records that the client's typed caches hold, with the JSON forms under which they
// are kept in an external store. Only what the caches need is here (fields and JSON);
// the subsystems that own these records add their operations.
//
// Writing gives the members in the order listed (compact when dumped); reading takes an
// object with its members in any order, ignores unknown ones and fails with
// "missing field `{}`" for a required one that is absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/types/lid_pn.hpp"

namespace oriel::cache_store {

// One LID / phone-number pair (its JSON form and strict reader live with the type).
using LidPnEntry = oriel_core::types::lid_pn::LidPnEntry;

// Device lists are the store's records (their JSON form is the store's, both ways).
using DeviceInfo = store::DeviceInfo;
using DeviceListRecord = store::DeviceListRecord;

enum class AddressingMode : std::uint8_t { Pn, Lid };

// A group's participants and addressing: {"participants" (JIDs, required),
// "addressing_mode" ("pn" or "lid", required), "is_community_announce" (left out when
// absent), "lid_to_pn_map" (LID user -> phone-number JID; absent: empty)}.
struct GroupInfo {
  std::vector<oriel_binary::Jid> participants;
  AddressingMode addressing_mode = AddressingMode::Pn;
  std::optional<bool> is_community_announce;
  std::map<std::string, oriel_binary::Jid> lid_to_pn_map;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

void to_json(nlohmann::ordered_json& j, const GroupInfo& v);
void from_json(const nlohmann::json& j, GroupInfo& v);

}  // namespace oriel::cache_store

namespace oriel::store {

// JSON adapters of the store's device-list records for the typed caches, through the
// store's own writer and strict reader (a reader failure is a JSON error, a cache miss).
void to_json(nlohmann::ordered_json& j, const DeviceInfo& v);
void from_json(const nlohmann::json& j, DeviceInfo& v);
void to_json(nlohmann::ordered_json& j, const DeviceListRecord& v);
void from_json(const nlohmann::json& j, DeviceListRecord& v);

}  // namespace oriel::store
