// The record edits of a devices notification, apart from the locking, loading, session
// cleanup and writing around them: which devices an add keeps under the stanza's signed
// key-index list, and what a remove takes out. Pure; the caller holds the registry lock.
#pragma once

#include <cstdint>
#include <optional>

#include "stanza/devices.hpp"
#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/adv/adv.hpp"

namespace oriel::stanza::devices {

// Device 99, or a device on the hosted or hosted-LID server.
bool is_hosted_device(const oriel_binary::Jid& jid) noexcept;

// What an add found in the stanza's key-index list, decided before the record changes.
struct DeviceAddPlan {
  enum class Check : std::uint8_t {
    NoList,       // no signed bytes: the device is added unchecked
    Undecodable,  // bytes that do not decode: warned, the device is added unchecked
    Decoded,      // the list below decides
  };
  Check check = Check::NoList;
  std::optional<oriel_core::adv::KeyIndexList> list;
  // The stored raw id differs from the list's: the account was re-registered, so every
  // companion goes. The caller clears the old record's sessions before applying.
  bool resets_companions = false;
};

DeviceAddPlan plan_device_add(const store::DeviceListRecord& record, const std::optional<KeyIndexInfo>& key_index);

// Edits `record` as `plan` says: drops the companions (reset) or those the list no longer
// makes valid, takes the list's raw id, inserts `element` unless the list rules its key
// index out (an existing entry only takes the hosted flag), and puts device 0 back when it
// is missing. Returns whether the element was taken (inserted, or its entry updated).
bool apply_device_add(store::DeviceListRecord& record, const DeviceElement& element, const DeviceAddPlan& plan);

// Removes every entry with `device_id`, keeping the order of the others; false when there
// was none (nothing is to be deleted or written then).
bool remove_device(store::DeviceListRecord& record, std::uint32_t device_id);

}  // namespace oriel::stanza::devices
