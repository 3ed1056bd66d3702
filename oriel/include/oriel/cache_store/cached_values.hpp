#pragma once

// The records that the client's typed caches hold, with the JSON forms under which they
// are kept in an external store. Only what the caches need is here (fields and JSON);
// the subsystems that own these records add their operations.
//
// Writing gives the members in the order listed (compact when dumped); reading takes an
// object with its members in any order, ignores unknown ones and fails with
// "missing field `{}`" for a required one that is absent.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "oriel_core/types/message.hpp"
#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::cache_store {

// One LID / phone-number pair: {"lid","phone_number","created_at","learning_source"}, all
// required. `learning_source` is the learning source's wire string.
struct LidPnEntry {
  std::string lid;
  std::string phone_number;
  std::int64_t created_at = 0;
  std::string learning_source;
  friend bool operator==(const LidPnEntry&, const LidPnEntry&) = default;
};

// Device lists are the store's records (their JSON form is the store's, both ways).
using DeviceInfo = store::DeviceInfo;
using DeviceListRecord = store::DeviceListRecord;

using AddressingMode = oriel_core::types::AddressingMode;

// One participant entry of a group notification: the member and, in a LID-addressed
// group, its phone-number JID.
struct GroupParticipantInfo {
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> phone_number;
};

// What the send pipeline knows of a group: its participants, how it addresses them, and
// for LID-addressed groups which phone number belongs to which LID.
//
// JSON: {"participants" (JIDs, required), "addressing_mode" ("pn" or "lid", required),
// "is_community_announce" (left out when absent), "lid_to_pn_map" (LID user -> phone-number
// JID; absent: empty)}. An array of the four values in that order (the first two required)
// reads like the object.
//
// The reverse index (phone user -> LID user) is rebuilt from lid_to_pn_map by every
// operation below and never stored; after editing lid_to_pn_map directly, call
// set_lid_to_pn_map. Values are shared immutable once cached; a change makes a new value.
struct GroupInfo {
  std::vector<oriel_binary::Jid> participants;
  AddressingMode addressing_mode = AddressingMode::Pn;
  std::optional<bool> is_community_announce;
  std::map<std::string, oriel_binary::Jid> lid_to_pn_map;

  GroupInfo() = default;
  GroupInfo(std::vector<oriel_binary::Jid> participants, AddressingMode mode)
      : participants(std::move(participants)), addressing_mode(mode) {}
  static GroupInfo with_lid_to_pn_map(std::vector<oriel_binary::Jid> participants, AddressingMode mode,
                                      std::map<std::string, oriel_binary::Jid> map);

  // Replaces the table and rebuilds the reverse index.
  void set_lid_to_pn_map(std::map<std::string, oriel_binary::Jid> map);
  // In order: in a LID-addressed group an entry with a phone-number JID maps the member's
  // user to it (replacing earlier pairs of either user); the member is appended unless a
  // participant with the same user is present.
  void add_participants(const std::vector<GroupParticipantInfo>& entries);
  // Drops every participant whose user is one of `users`, and the table pairs named by
  // either their LID user or their phone user.
  void remove_participants(const std::vector<std::string>& users);

  std::optional<oriel_binary::Jid> phone_jid_for_lid_user(std::string_view lid_user) const;
  std::optional<std::string> lid_user_for_phone_user(std::string_view phone_user) const;
  // A phone-number JID whose user has a LID becomes that LID with the same device (agent
  // and integrator 0); any other JID is returned unchanged.
  oriel_binary::Jid phone_device_jid_into_lid(const oriel_binary::Jid& jid) const;

  // Compact JSON text in the member order above.
  std::string serialize() const;
  // The strict reader of that text: also refuses a repeated known key ("duplicate field
  // `{}`"), which a parsed JSON value can no longer show.
  static std::expected<GroupInfo, std::string> deserialize(std::string_view text);

  // The stored values are compared; the reverse index follows from them.
  friend bool operator==(const GroupInfo& a, const GroupInfo& b) {
    return a.participants == b.participants && a.addressing_mode == b.addressing_mode &&
           a.is_community_announce == b.is_community_announce && a.lid_to_pn_map == b.lid_to_pn_map;
  }

 private:
  void rebuild_reverse_index();
  std::unordered_map<std::string, std::string> pn_to_lid_;
};

void to_json(nlohmann::ordered_json& j, const LidPnEntry& v);
void from_json(const nlohmann::json& j, LidPnEntry& v);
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
