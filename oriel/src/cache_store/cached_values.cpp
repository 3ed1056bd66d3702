#include "oriel/cache_store/cached_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::cache_store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void fail(const json& j, const std::string& what) { throw json::other_error::create(501, what, &j); }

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

GroupInfo GroupInfo::with_lid_to_pn_map(std::vector<oriel_binary::Jid> participants, AddressingMode mode,
                                        std::map<std::string, oriel_binary::Jid> map) {
  GroupInfo g(std::move(participants), mode);
  g.set_lid_to_pn_map(std::move(map));
  return g;
}

void GroupInfo::rebuild_reverse_index() {
  pn_to_lid_.clear();
  for (const auto& [lid, pn] : lid_to_pn_map) pn_to_lid_.insert_or_assign(std::string(pn.user.view()), lid);
}

void GroupInfo::set_lid_to_pn_map(std::map<std::string, oriel_binary::Jid> map) {
  lid_to_pn_map = std::move(map);
  rebuild_reverse_index();
}

void GroupInfo::add_participants(const std::vector<GroupParticipantInfo>& entries) {
  // One hash set of the users listed so far keeps this linear in the entries. Its views
  // point into `participants` (reserved up front, so appending never moves a short user
  // held inline) and into `entries`, both stable for the call.
  participants.reserve(participants.size() + entries.size());
  std::unordered_set<std::string_view> listed;
  listed.reserve(participants.size() + entries.size());
  for (const auto& p : participants) listed.insert(p.user.view());
  for (const auto& e : entries) {
    if (e.phone_number && addressing_mode == AddressingMode::Lid) {
      std::string lid(e.jid.user.view());
      std::string pn(e.phone_number->user.view());
      // Drop the pairs this one replaces on either side, so both directions stay one map.
      if (auto old = lid_to_pn_map.find(lid); old != lid_to_pn_map.end() && old->second.user.view() != pn) {
        pn_to_lid_.erase(std::string(old->second.user.view()));
      }
      if (auto old = pn_to_lid_.find(pn); old != pn_to_lid_.end() && old->second != lid) {
        lid_to_pn_map.erase(old->second);
      }
      lid_to_pn_map.insert_or_assign(lid, *e.phone_number);
      pn_to_lid_.insert_or_assign(std::move(pn), std::move(lid));
    }
    if (listed.insert(e.jid.user.view()).second) participants.push_back(e.jid);
  }
}

void GroupInfo::remove_participants(const std::vector<std::string>& users) {
  const std::unordered_set<std::string_view> gone(users.begin(), users.end());
  std::erase_if(participants, [&](const oriel_binary::Jid& p) { return gone.contains(p.user.view()); });
  for (const auto& user : users) {
    if (auto it = lid_to_pn_map.find(user); it != lid_to_pn_map.end()) {
      pn_to_lid_.erase(std::string(it->second.user.view()));
      lid_to_pn_map.erase(it);
    }
    if (auto it = pn_to_lid_.find(user); it != pn_to_lid_.end()) {
      lid_to_pn_map.erase(it->second);
      pn_to_lid_.erase(it);
    }
  }
}

std::optional<oriel_binary::Jid> GroupInfo::phone_jid_for_lid_user(std::string_view lid_user) const {
  auto it = lid_to_pn_map.find(std::string(lid_user));
  if (it == lid_to_pn_map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> GroupInfo::lid_user_for_phone_user(std::string_view phone_user) const {
  auto it = pn_to_lid_.find(std::string(phone_user));
  if (it == pn_to_lid_.end()) return std::nullopt;
  return it->second;
}

oriel_binary::Jid GroupInfo::phone_device_jid_into_lid(const oriel_binary::Jid& jid) const {
  if (jid.server != oriel_binary::Server::Pn) return jid;
  auto lid = lid_user_for_phone_user(jid.user.view());
  if (!lid) return jid;
  return oriel_binary::Jid(oriel_binary::CompactString(*lid), oriel_binary::Server::Lid, 0, jid.device, 0);
}

std::string GroupInfo::serialize() const {
  ordered_json j = *this;
  return j.dump();
}

namespace {

constexpr const char* kGroupKeys[] = {"participants", "addressing_mode", "is_community_announce", "lid_to_pn_map"};

std::string json_kind(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::string: return fmt::format("string {}", j.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
    case json::value_t::array: return "a sequence";
    default: return "a map";
  }
}

std::string invalid_type(const json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(j), expected);
}

// Reads member `i` of the group record (order of kGroupKeys) into `out`.
std::expected<void, std::string> read_group_field(std::size_t i, const json& v, GroupInfo& out,
                                                  std::map<std::string, oriel_binary::Jid>& map) {
  switch (i) {
    case 0: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      out.participants.clear();
      out.participants.reserve(v.size());
      for (const auto& p : v) {
        auto jid = oriel_binary::jid_from_json(p);
        if (!jid) return std::unexpected(std::move(jid).error());
        out.participants.push_back(std::move(*jid));
      }
      return {};
    }
    case 1: {
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a known wire enum string"));
      const auto& text = v.get_ref<const std::string&>();
      if (text == "pn") {
        out.addressing_mode = AddressingMode::Pn;
      } else if (text == "lid") {
        out.addressing_mode = AddressingMode::Lid;
      } else {
        return std::unexpected(fmt::format("unknown AddressingMode: {}", text));
      }
      return {};
    }
    case 2: {
      if (v.is_null()) {
        out.is_community_announce.reset();
      } else if (v.is_boolean()) {
        out.is_community_announce = v.get<bool>();
      } else {
        return std::unexpected(invalid_type(v, "a boolean"));
      }
      return {};
    }
    default: {
      map.clear();
      if (v.is_null()) return {};
      if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
      for (const auto& [lid, pn] : v.items()) {
        auto jid = oriel_binary::jid_from_json(pn);
        if (!jid) return std::unexpected(std::move(jid).error());
        map.insert_or_assign(lid, std::move(*jid));
      }
      return {};
    }
  }
}

std::expected<GroupInfo, std::string> read_group_info(const json& j) {
  GroupInfo out;
  std::map<std::string, oriel_binary::Jid> map;
  bool seen[4] = {};
  if (j.is_array()) {
    if (j.size() < 2 || j.size() > 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct GroupInfoDe with 4 elements", j.size()));
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto r = read_group_field(i, j[i], out, map); !r) return std::unexpected(std::move(r).error());
    }
  } else if (j.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = j.find(kGroupKeys[i]);
      if (it == j.end()) continue;
      seen[i] = true;
      if (auto r = read_group_field(i, *it, out, map); !r) return std::unexpected(std::move(r).error());
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kGroupKeys[i]));
    }
  } else {
    return std::unexpected(invalid_type(j, "struct GroupInfoDe"));
  }
  out.set_lid_to_pn_map(std::move(map));
  return out;
}

}  // namespace

void from_json(const json& j, GroupInfo& v) {
  auto r = read_group_info(j);
  if (!r) fail(j, r.error());
  v = std::move(*r);
}

std::expected<GroupInfo, std::string> GroupInfo::deserialize(std::string_view text) {
  // The parsed value keeps one of a repeated key; the parser sees every one.
  std::optional<std::string> duplicate;
  bool seen[4] = {};
  json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < 4; ++i) {
        if (key != kGroupKeys[i]) continue;
        if (seen[i]) duplicate = key;
        seen[i] = true;
      }
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (duplicate && j.is_object()) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return read_group_info(j);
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
