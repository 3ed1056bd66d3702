#include "device_registry/device_list_response.hpp"

#include <optional>

#include "device_registry/resolved_registry.hpp"
#include "oriel/cache_store/key_text.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/adv/adv.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"

namespace oriel::device_registry {

using oriel_binary::Jid;

namespace {

std::shared_ptr<spdlog::logger> log() { return oriel_core::log::logger("oriel::usync"); }

struct PendingIdentityReset {
  DeviceListRecord stale_record;
  std::string user;
  bool left_empty = false;
};

// The key index the stored record gave a device, when it lists it.
std::optional<std::uint32_t> stored_key_index(const SharedDeviceList& stored, std::uint32_t device) {
  if (!stored) return std::nullopt;
  for (const auto& d : stored->devices) {
    if (d.device_id == device) return d.key_index;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> process_device_list_response_guarded(
    RegistryParts parts, const usync::DeviceListResponse& response, const RegistryGuard& guard, bool authoritative,
    ClearDeviceRecord clear_device_record) {
  std::vector<Jid> device_jids;
  std::size_t listed_devices = 0;
  for (const auto& u : response.device_lists) listed_devices += u.devices.size();
  device_jids.reserve(listed_devices);
  std::vector<DeviceListRecord> batch;
  batch.reserve(response.device_lists.size());
  // Each user's keys, resolved once for its read and its write: the caller's mutation
  // lock keeps the pairs as they are until the batch is written.
  std::vector<UserLookupKeys> batch_keys;
  batch_keys.reserve(response.device_lists.size());
  std::vector<PendingIdentityReset> resets;

  for (const auto& u : response.device_lists) {
    std::string key(u.user.user_view());
    UserLookupKeys keys = co_await resolve_lookup_keys(parts.lid_pn, key);
    // The stored record as the cache shares it; only a reset takes a copy.
    SharedDeviceList stored = (co_await load_shared_device_record(parts, keys)).value_or(nullptr);
    // Bytes that do not decode count as no list.
    std::optional<oriel_core::adv::KeyIndexList> list;
    if (u.key_index_bytes) list = oriel_core::adv::decode_key_index_list(*u.key_index_bytes);

    SharedDeviceList reset_candidate;
    std::optional<std::uint32_t> raw_id;
    if (list) {
      if (stored && stored->raw_id && *stored->raw_id != list->raw_id) {
        log()->info("raw_id mismatch for user {} in usync: stored={}, received={}. Scheduling record reset.",
                    cache_store::key_log_form(cache_store::key_ref(key)), *stored->raw_id, list->raw_id);
        reset_candidate = std::move(stored);
        stored.reset();
      }
      raw_id = list->raw_id;
    } else if (stored && !stored->devices.empty()) {
      raw_id = stored->raw_id;
    }

    std::vector<store::DeviceInfo> rows;
    rows.reserve(u.devices.size());
    for (const auto& d : u.devices) {
      auto key_index = d.key_index ? d.key_index : stored_key_index(stored, d.device_id);
      rows.push_back(store::DeviceInfo{d.device_id, key_index, d.is_hosted});
    }
    if (list) oriel_core::adv::retain_devices_by_key_index(rows, *list);

    if (rows.empty()) {
      if (authoritative) {
        co_return std::unexpected(oriel_core::Error(
            fmt::format("device-list refresh left no valid devices for {}", oriel_binary::ObservedJid{u.user}.to_string())));
      }
      if (reset_candidate) resets.push_back({*reset_candidate, key, true});
      continue;
    }
    if (reset_candidate) resets.push_back({*reset_candidate, key, false});
    for (const auto& r : rows) {
      device_jids.push_back(u.user.with_device_hosting(static_cast<std::uint16_t>(r.device_id), r.is_hosted));
    }
    batch.push_back(DeviceListRecord{std::move(key), std::move(rows), oriel_core::time::now_secs(), u.phash, raw_id});
    batch_keys.push_back(std::move(keys));
  }

  for (auto& p : resets) {
    if (clear_device_record) co_await clear_device_record(p.user, std::move(p.stale_record));
    if (p.left_empty) co_await invalidate_device_cache_guarded(parts, p.user, guard);
  }

  auto written = co_await update_resolved_device_lists_guarded(parts, std::move(batch), std::move(batch_keys), guard);
  if (!written) log()->warn("Failed to update device registry batch: {}", written.error().message());
  co_return device_jids;
}

}  // namespace oriel::device_registry
