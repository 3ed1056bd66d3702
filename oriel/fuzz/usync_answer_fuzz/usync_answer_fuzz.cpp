// Fuzzes the usync answer reader and the device-list projection it feeds: the whole
// answer (result states, users with contact, devices, status, lid, bot, feature ... results),
// then the device-list and LID-query projections, the rows the registry builds from a
// device list (key-index filter included) and the stored record's JSON form.
//
// Input: an "iq" answer stanza as the binary codec's node bytes (an unpacked payload
// without its flags byte, see oriel_binary marshal/unmarshal_ref), read in place.
//
// Properties (std::abort when broken):
// - every kept user has a "jid" or a contact result; every device list's user and both
//   sides of every LID pair are non-empty user texts;
// - a device list holds each device id once; key-index bytes are never empty when present;
// - the key-index filter keeps device 0 whenever the list had it, and only drops rows;
// - the record built from a device list encodes to JSON that decodes to an equal record;
// - a requested-users check over the listed users passes when no list is empty;
// - no vector the readers fill reserves more elements than the input has bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "oriel/store/records.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/adv/adv.hpp"
#include "usync/device_list.hpp"
#include "usync/response.hpp"

#include "../fuzz_support.hpp"

using namespace oriel::usync;

using oriel::fuzz::bounded;
using oriel::fuzz::check;

namespace {

void check_answer(const UsyncResponse& answer, std::size_t size) {
  bounded(answer.protocols, size);
  bounded(answer.users, size);
  for (const UsyncUserResult& u : answer.users) {
    bounded(u.results, size);
    check(u.jid || u.first(UsyncProtocolResultTag::Contact) != nullptr);
    for (const UsyncProtocolResult& r : u.results) {
      if (const auto* d = r.data<UsyncDevicesResult>()) {
        if (d->device_list) bounded(d->device_list->devices, size);
        if (d->key_index && d->key_index->signed_key_bytes) check(d->key_index->signed_key_bytes->size() <= size);
      }
      if (const auto* f = r.data<std::vector<UsyncFeatureResult>>()) bounded(*f, size);
    }
  }
}

void check_pair(const UsyncLidMapping& m) { check(!m.phone_number.empty() && !m.lid.empty()); }

// The rows the registry writes for one list, filtered as the apply step filters them.
std::vector<oriel::store::DeviceInfo> rows_of(const UserDeviceList& list, std::optional<std::uint32_t>& raw_id) {
  std::vector<oriel::store::DeviceInfo> rows;
  for (const auto& d : list.devices) rows.push_back({d.device_id, d.key_index, d.is_hosted});
  bool had_primary = false;
  for (const auto& r : rows) had_primary = had_primary || r.device_id == 0;
  if (!list.key_index_bytes) return rows;
  auto decoded = oriel_core::adv::decode_key_index_list(*list.key_index_bytes);
  if (!decoded) return rows;
  raw_id = decoded->raw_id;
  const std::size_t before = rows.size();
  oriel_core::adv::retain_devices_by_key_index(rows, *decoded);
  check(rows.size() <= before);
  bool has_primary = false;
  for (const auto& r : rows) has_primary = has_primary || r.device_id == 0;
  check(has_primary == had_primary);
  return rows;
}

void check_projection(const DeviceListResponse& out, std::size_t size) {
  bounded(out.device_lists, size);
  bool all_listed = true;
  for (const UserDeviceList& list : out.device_lists) {
    check(!list.user.user_view().empty());
    check(out.concerns_user(list.user.user_view()));
    bounded(list.devices, size);
    std::set<std::uint16_t> ids;
    for (const auto& d : list.devices) check(ids.insert(d.device_id).second);
    if (list.key_index_bytes) check(!list.key_index_bytes->empty());
    all_listed = all_listed && !list.devices.empty();

    std::optional<std::uint32_t> raw_id;
    auto rows = rows_of(list, raw_id);
    oriel::store::DeviceListRecord record{std::string(list.user.user_view()), std::move(rows), 1'700'000'000,
                                          list.phash, raw_id};
    auto back = oriel::store::device_list_record_from_json(oriel::store::to_json(record));
    check(back && *back == record);
  }
  for (const auto& m : out.lid_mappings) check_pair(m);
  auto users = out.listed_users();
  check(users.size() == out.device_lists.size());
  if (all_listed) check(check_complete(out, users).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto node = oriel_binary::marshal::unmarshal_ref(bytes);
  if (!node) return 0;
  auto answer = parse_usync_response(*node);
  if (!answer) return 0;
  check_answer(*answer, size);
  for (const auto& u : answer->users) {
    if (auto m = project_lid_mapping(u)) check_pair(*m);
  }
  if (auto lists = project_device_list_response(std::move(*answer))) check_projection(*lists, size);

  // The projections consume the answer: read it once more for the LID query.
  auto again = parse_usync_response(*node);
  if (!again) std::abort();  // the reader is deterministic
  if (auto pairs = project_lid_query_response(std::move(*again))) {
    bounded(*pairs, size);
    for (const auto& m : *pairs) check_pair(m);
  }
  return 0;
}
