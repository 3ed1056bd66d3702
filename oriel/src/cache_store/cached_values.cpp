#include "oriel/cache_store/cached_values.hpp"

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::cache_store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void fail(const json& j, const std::string& what) { throw json::other_error::create(501, what, &j); }

void require_object(const json& j, const char* type) {
  if (!j.is_object()) fail(j, fmt::format("invalid type: expected struct {}", type));
}

const json& required(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) fail(j, fmt::format("missing field `{}`", key));
  return *it;
}

// An absent or null member reads as none.
template <class T>
std::optional<T> optional_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

void to_json(ordered_json& j, const GroupInfo& v) {
  j = ordered_json::object();
  j["participants"] = ordered_json::array();
  for (const auto& p : v.participants) j["participants"].push_back(p);
  j["addressing_mode"] = v.addressing_mode == AddressingMode::Lid ? "lid" : "pn";
  if (v.is_community_announce) j["is_community_announce"] = *v.is_community_announce;
  j["lid_to_pn_map"] = ordered_json::object();
  for (const auto& [lid, pn] : v.lid_to_pn_map) j["lid_to_pn_map"][lid] = pn;
}

void from_json(const json& j, GroupInfo& v) {
  require_object(j, "GroupInfoDe");
  const json& participants = required(j, "participants");
  if (!participants.is_array()) fail(participants, "invalid type: expected a sequence of Jid");
  v.participants.clear();
  for (const auto& p : participants) v.participants.push_back(p.get<oriel_binary::Jid>());
  const auto mode = required(j, "addressing_mode").get<std::string>();
  if (mode == "pn") {
    v.addressing_mode = AddressingMode::Pn;
  } else if (mode == "lid") {
    v.addressing_mode = AddressingMode::Lid;
  } else {
    fail(j, "unknown variant of addressing_mode, expected `pn` or `lid`");
  }
  v.is_community_announce = optional_member<bool>(j, "is_community_announce");
  v.lid_to_pn_map.clear();
  if (auto it = j.find("lid_to_pn_map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) fail(*it, "invalid type: expected a map of Jid");
    for (const auto& [lid, pn] : it->items()) v.lid_to_pn_map.emplace(lid, pn.get<oriel_binary::Jid>());
  }
}

}  // namespace oriel::cache_store

namespace oriel::store {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T, class Read>
void read_strict(const json& j, T& v, Read read) {
  auto r = read(j.dump());
  if (!r) throw json::other_error::create(501, r.error(), &j);
  v = std::move(*r);
}

}  // namespace

void to_json(ordered_json& j, const DeviceInfo& v) { j = ordered_json::parse(store::to_json(v)); }
void from_json(const json& j, DeviceInfo& v) { read_strict(j, v, device_info_from_json); }
void to_json(ordered_json& j, const DeviceListRecord& v) { j = ordered_json::parse(store::to_json(v)); }
void from_json(const json& j, DeviceListRecord& v) { read_strict(j, v, device_list_record_from_json); }

}  // namespace oriel::store
