#include "usync/device_list.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::usync {

using oriel_binary::Jid;
using oriel_binary::ObservedJid;
using oriel_binary::Server;
using oriel_core::Error;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = oriel_core::log::logger("usync");
  return logger;
}

bool is_pn_side(Server s) { return s == Server::Pn || s == Server::Hosted; }
bool is_lid_side(Server s) { return s == Server::Lid || s == Server::HostedLid; }

std::string observed(const Jid& jid) { return ObservedJid{jid}.to_string(); }

// The first protocol state of one of `kinds` that carries an error, rendered.
std::optional<std::string> failing_protocol_error(const UsyncResponse& response,
                                                  std::initializer_list<UsyncProtocolKind> kinds) {
  for (const UsyncProtocolState& state : response.protocols) {
    if (!state.error) continue;
    for (UsyncProtocolKind k : kinds) {
      if (state.kind == k) return usync_subprotocol_error_message(to_text(k), *state.error);
    }
  }
  return std::nullopt;
}

const UsyncProtocolState* first_state(const UsyncResponse& response, UsyncProtocolKind kind) {
  for (const UsyncProtocolState& state : response.protocols) {
    if (state.kind == kind) return &state;
  }
  return nullptr;
}

bool matches(const Jid& requested, const UserDeviceList& list, const std::vector<UsyncLidMapping>& mappings) {
  if (list.user.user == requested.user && list.user.server == requested.server) return true;
  const auto requested_user = requested.user.view();
  const auto list_user = list.user.user.view();
  if (is_pn_side(requested.server) && is_lid_side(list.user.server)) {
    for (const auto& m : mappings) {
      if (m.lid == list_user && m.phone_number == requested_user) return true;
    }
  } else if (is_lid_side(requested.server) && is_pn_side(list.user.server)) {
    for (const auto& m : mappings) {
      if (m.phone_number == list_user && m.lid == requested_user) return true;
    }
  }
  return false;
}

}  // namespace

bool DeviceListResponse::concerns_user(std::string_view user) const noexcept {
  for (const auto& list : device_lists) {
    if (list.user.user == user) return true;
  }
  for (const auto& m : lid_mappings) {
    if (m.phone_number == user || m.lid == user) return true;
  }
  return false;
}

std::vector<Jid> DeviceListResponse::listed_users() const {
  std::vector<Jid> out;
  out.reserve(device_lists.size());
  for (const auto& list : device_lists) out.push_back(list.user);
  return out;
}

std::optional<UsyncLidMapping> project_lid_mapping(const UsyncUserResult& user) {
  if (!user.jid) return std::nullopt;
  const Jid& jid = *user.jid;
  const Jid* pn = nullptr;
  const Jid* lid = nullptr;
  if (is_pn_side(jid.server)) {
    const UsyncProtocolResult* r = user.first(UsyncProtocolResultTag::Lid);
    const UsyncLidResult* result = r ? r->data<UsyncLidResult>() : nullptr;
    if (!result || !result->lid) return std::nullopt;
    pn = &jid;
    lid = &*result->lid;
  } else if (is_lid_side(jid.server)) {
    if (!user.pn_jid || !is_pn_side(user.pn_jid->server)) return std::nullopt;
    pn = &*user.pn_jid;
    lid = &jid;
  } else {
    return std::nullopt;
  }
  // A bare server address names nobody: such a pair teaches nothing.
  if (pn->user.empty() || lid->user.empty()) return std::nullopt;
  return UsyncLidMapping{pn->user.str(), lid->user.str()};
}

std::expected<DeviceListResponse, Error> project_device_list_response(UsyncResponse response) {
  using K = UsyncProtocolKind;
  if (auto e = failing_protocol_error(response, {K::Contact, K::Picture, K::Status, K::Business, K::Lid})) {
    return std::unexpected(Error(std::move(*e)));
  }
  if (const UsyncProtocolState* devices = first_state(response, K::Devices); devices && devices->error) {
    log()->warn("{}; continuing with returned users", usync_subprotocol_error_message("devices", *devices->error));
  }

  DeviceListResponse out;
  out.device_lists.reserve(response.users.size());
  for (UsyncUserResult& user : response.users) {
    if (auto m = project_lid_mapping(user)) out.lid_mappings.push_back(std::move(*m));
    // A bare server address names no user whose list could be kept.
    if (!user.jid || user.jid->user.empty()) continue;
    UsyncProtocolResult* r = user.first(UsyncProtocolResultTag::Devices);
    if (r && r->error()) {
      log()->warn("{} for {}; skipping user", usync_subprotocol_error_message("devices", *r->error()),
                  observed(*user.jid));
      continue;
    }
    UsyncDevicesResult* devices = r ? r->data<UsyncDevicesResult>() : nullptr;
    if (!devices || !devices->device_list) {
      log()->warn("<device-list> not found for user {}, skipping", observed(*user.jid));
      continue;
    }
    std::optional<std::vector<std::uint8_t>> key_bytes;
    if (devices->key_index && devices->key_index->signed_key_bytes && !devices->key_index->signed_key_bytes->empty()) {
      key_bytes = std::move(devices->key_index->signed_key_bytes);
    }
    const auto& listed = devices->device_list->devices;
    bool has_companion = false;
    for (const auto& d : listed) has_companion = has_companion || d.id != 0;
    if (has_companion && !key_bytes) {
      log()->warn("User {} has companion devices but no signedKeyIndexBytes, skipping", observed(*user.jid));
      continue;
    }
    UserDeviceList entry;
    entry.user = std::move(*user.jid);
    entry.devices.reserve(listed.size());
    // A device listed twice is one device: its first entry counts.
    std::unordered_set<std::uint16_t> seen;
    seen.reserve(listed.size());
    for (const auto& d : listed) {
      if (seen.insert(d.id).second) entry.devices.push_back(UsyncDevice{d.id, d.key_index, d.is_hosted});
    }
    entry.phash = std::move(devices->device_list->hash);
    entry.key_index_bytes = std::move(key_bytes);
    out.device_lists.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, Error> check_complete(const DeviceListResponse& response, std::span<const Jid> requested) {
  for (const Jid& jid : requested) {
    const UserDeviceList* found = nullptr;
    for (const auto& list : response.device_lists) {
      if (matches(jid, list, response.lid_mappings)) {
        found = &list;
        break;
      }
    }
    if (!found) return std::unexpected(Error(fmt::format("device-list response omitted user {}", jid.to_string())));
    if (found->devices.empty()) {
      return std::unexpected(Error(fmt::format("device-list response returned no devices for {}", jid.to_string())));
    }
  }
  return {};
}

std::expected<std::vector<UsyncLidMapping>, Error> project_lid_query_response(UsyncResponse response) {
  using K = UsyncProtocolKind;
  if (auto e = failing_protocol_error(response, {K::Devices, K::Contact, K::Picture, K::Status, K::Business, K::Lid})) {
    return std::unexpected(Error(std::move(*e)));
  }
  std::vector<UsyncLidMapping> out;
  for (const UsyncUserResult& user : response.users) {
    if (!user.jid) continue;
    const UsyncProtocolResult* r = user.first(UsyncProtocolResultTag::Lid);
    if (r && r->error()) {
      log()->warn("{} for {}; skipping user", usync_subprotocol_error_message("lid", *r->error()), observed(*user.jid));
      continue;
    }
    if (auto m = project_lid_mapping(user)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace oriel::usync
