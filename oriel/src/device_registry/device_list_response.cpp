#include "device_registry/device_list_response.hpp"

#include <optional>

#include "device_registry/resolved_registry.hpp"
#include "oriel/cache_store/key_text.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/adv/adv.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "device_registry/device_registry_log.hpp"

namespace oriel::device_registry {

using oriel_binary::Jid;

namespace {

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

// The registry cache's records under the users' canonical keys, read for a run of users at
// once. A user missing there is read the whole way (its other keys, then the store, whose
// hit fills the cache); a fill may evict a record read before it, so the users after one
// are read again, at once, up to kRereads times and then one by one. `parts` and `keys`
// must outlive the object.
class CachedRecords {
 public:
  CachedRecords(const RegistryParts& parts, const std::vector<UserLookupKeys>& keys) : parts_(parts), keys_(keys) {}

  // Users are taken in order; before user `at` is taken, read_from(at) runs when it is due.
  bool due() const { return !current_ && rereads_ < kRereads; }
  boost::asio::awaitable<void> read_from(std::size_t at) {
    ++rereads_;
    std::vector<std::string> canonical;
    canonical.reserve(keys_.size() - at);
    for (std::size_t i = at; i < keys_.size(); ++i) canonical.emplace_back(keys_[i].canonical_key());
    hits_ = co_await parts_.registry->get_many(std::move(canonical));
    from_ = at;
    current_ = true;
  }
  // The cached record of user `at`, or none: then read it the whole way and call filled().
  std::optional<SharedDeviceList> take(std::size_t at) {
    if (!current_) return std::nullopt;
    return std::move(hits_[at - from_]);
  }

  // A user was read the whole way: what was read for the later ones may be out of date.
  void filled() { current_ = false; }

 private:
  static constexpr int kRereads = 4;
  const RegistryParts& parts_;
  const std::vector<UserLookupKeys>& keys_;
  std::vector<std::optional<SharedDeviceList>> hits_;
  std::size_t from_ = 0;
  bool current_ = false;
  int rereads_ = 0;
};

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

  std::vector<std::string> users;
  users.reserve(response.device_lists.size());
  for (const auto& u : response.device_lists) users.emplace_back(u.user.user_view());
  std::vector<UserLookupKeys> all_keys = co_await resolve_lookup_keys_many(parts.lid_pn, std::move(users));
  CachedRecords cached(parts, all_keys);
  // One time of writing for the whole answer, read once.
  const std::int64_t written_at = oriel_core::time::now_secs();

  for (std::size_t at = 0; at < response.device_lists.size(); ++at) {
    const auto& u = response.device_lists[at];
    // The stored record as the cache shares it; only a reset takes a copy.
    if (cached.due()) co_await cached.read_from(at);
    auto hit = cached.take(at);
    std::string key(u.user.user_view());
    UserLookupKeys keys = std::move(all_keys[at]);
    SharedDeviceList stored;
    if (hit) {
      stored = std::move(*hit);
    } else {
      stored = (co_await load_shared_device_record(parts, keys)).value_or(nullptr);
      cached.filled();
    }
    // Bytes that do not decode count as no list.
    std::optional<oriel_core::adv::KeyIndexList> list;
    if (u.key_index_bytes) list = oriel_core::adv::decode_key_index_list(*u.key_index_bytes);

    SharedDeviceList reset_candidate;
    std::optional<std::uint32_t> raw_id;
    if (list) {
      if (stored && stored->raw_id && *stored->raw_id != list->raw_id) {
        usync_log()->info("raw_id mismatch for user {} in usync: stored={}, received={}. Scheduling record reset.",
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
    batch.push_back(DeviceListRecord{std::move(key), std::move(rows), written_at, u.phash, raw_id});
    batch_keys.push_back(std::move(keys));
  }

  for (auto& p : resets) {
    if (clear_device_record) co_await clear_device_record(p.user, std::move(p.stale_record));
    if (p.left_empty) co_await invalidate_device_cache_guarded(parts, p.user, guard);
  }

  auto written = co_await update_resolved_device_lists_guarded(parts, std::move(batch), std::move(batch_keys), guard);
  if (!written) usync_log()->warn("Failed to update device registry batch: {}", written.error().message());
  co_return device_jids;
}

}  // namespace oriel::device_registry
