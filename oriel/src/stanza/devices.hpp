// Typed reading of a "devices" notification: a contact's (or the account's own) device
// list gained a device, lost one, or changed its contact hash. Values copied out of the
// borrowed node; no state, no locks, no I/O. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::stanza::devices {

enum class DeviceNotificationType : std::uint8_t { Add = 0, Remove = 1, Update = 2 };

// "add", "remove", "update".
std::string_view to_text(DeviceNotificationType type) noexcept;
// "Add", "Remove", "Update".
std::string_view debug_text(DeviceNotificationType type) noexcept;
// Exact, case-sensitive; anything else fails with "unknown DeviceNotificationType: {}".
std::expected<DeviceNotificationType, oriel_core::Error> device_notification_type_try_from(std::string_view text);

// The "key-index-list" child of an add or remove.
struct KeyIndexInfo {
  std::int64_t timestamp = 0;
  // The signed key-index list when the content is non-empty bytes.
  std::optional<std::vector<std::uint8_t>> signed_bytes;

  static std::expected<KeyIndexInfo, oriel_core::Error> try_from_node_ref(const oriel_binary::NodeRef& node);
  friend bool operator==(const KeyIndexInfo&, const KeyIndexInfo&) = default;
};

// The "device" child of an add or remove. When `lid` is present it has the device number of
// `jid`.
struct DeviceElement {
  std::optional<std::uint32_t> key_index;
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> lid;

  static std::expected<DeviceElement, oriel_core::Error> try_from_node_ref(const oriel_binary::NodeRef& node);
  friend bool operator==(const DeviceElement&, const DeviceElement&) = default;
};

// Add and remove hold exactly one device and a key-index list (a remove's timestamp is
// never 0); update holds the contact hash and no device.
struct DeviceOperation {
  DeviceNotificationType operation_type = DeviceNotificationType::Update;
  std::vector<DeviceElement> devices;
  std::optional<std::string> contact_hash;
  std::optional<KeyIndexInfo> key_index;

  // One "remove", "add" or "update" child; any other tag fails with
  // "unknown device operation: {}".
  static std::expected<DeviceOperation, oriel_core::Error> try_from_child(const oriel_binary::NodeRef& child);
  // The device number of each element's jid, in element order.
  std::vector<std::uint32_t> device_ids() const;
};

struct DeviceNotification {
  std::string id;  // empty when the stanza has none
  DeviceOperation operation;
  oriel_binary::Jid from;
  std::optional<oriel_binary::Jid> lid;
  std::int64_t timestamp = 0;  // seconds; 0 when "t" is absent or not a number

  // The whole stanza; the operation child is the first "remove", else "add", else
  // "update". Attribute values that do not parse count as absent.
  static std::expected<DeviceNotification, oriel_core::Error> try_parse(const oriel_binary::NodeRef& node);
  // (LID user, phone-number user) when `lid` is on the LID server and `from` is not, and
  // neither user text is empty; borrowed from this notification.
  std::optional<std::pair<std::string_view, std::string_view>> lid_pn_mapping() const;
};

}  // namespace oriel::stanza::devices
