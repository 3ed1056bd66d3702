#include "stanza/devices_patch.hpp"

#include <algorithm>

namespace oriel::stanza::devices {

using oriel_binary::Server;
using store::DeviceInfo;
using store::DeviceListRecord;

bool is_hosted_device(const oriel_binary::Jid& jid) noexcept {
  return jid.device == 99 || jid.server == Server::Hosted || jid.server == Server::HostedLid;
}

DeviceAddPlan plan_device_add(const DeviceListRecord& record, const std::optional<KeyIndexInfo>& key_index) {
  DeviceAddPlan plan;
  if (!key_index || !key_index->signed_bytes) return plan;
  plan.list = oriel_core::adv::decode_key_index_list(*key_index->signed_bytes);
  if (!plan.list) {
    plan.check = DeviceAddPlan::Check::Undecodable;
    return plan;
  }
  plan.check = DeviceAddPlan::Check::Decoded;
  plan.resets_companions = record.raw_id && *record.raw_id != plan.list->raw_id;
  return plan;
}

bool apply_device_add(DeviceListRecord& record, const DeviceElement& element, const DeviceAddPlan& plan) {
  bool insert = true;
  if (plan.check == DeviceAddPlan::Check::Decoded) {
    if (plan.resets_companions) {
      std::erase_if(record.devices, [](const DeviceInfo& d) { return d.device_id != 0; });
    } else {
      oriel_core::adv::retain_devices_by_key_index(record.devices, *plan.list);
    }
    record.raw_id = plan.list->raw_id;
    insert = oriel_core::adv::is_key_index_valid(element.key_index, *plan.list);
  }
  if (insert) {
    const bool hosted = is_hosted_device(element.jid);
    auto it = std::find_if(record.devices.begin(), record.devices.end(),
                           [&](const DeviceInfo& d) { return d.device_id == element.jid.device; });
    if (it != record.devices.end()) {
      it->is_hosted = hosted;
    } else {
      record.devices.push_back(DeviceInfo{element.jid.device, element.key_index, hosted});
    }
  }
  if (std::none_of(record.devices.begin(), record.devices.end(), [](const DeviceInfo& d) { return d.device_id == 0; })) {
    record.devices.push_back(DeviceInfo{0, std::nullopt, false});
  }
  return insert;
}

bool remove_device(DeviceListRecord& record, std::uint32_t device_id) {
  return std::erase_if(record.devices, [&](const DeviceInfo& d) { return d.device_id == device_id; }) > 0;
}

}  // namespace oriel::stanza::devices
