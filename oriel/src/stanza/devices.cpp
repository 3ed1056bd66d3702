#include "stanza/devices.hpp"

#include <limits>

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"

namespace oriel::stanza::devices {

using oriel_binary::AttrParserRef;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using oriel_core::Error;

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The attribute's text (a JID value in its text form), or none.
std::optional<std::string> attr_text(const NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (!v) return std::nullopt;
  std::string scratch;
  return std::string(v->as_str(scratch));
}

}  // namespace

std::string_view to_text(DeviceNotificationType type) noexcept {
  switch (type) {
    case DeviceNotificationType::Add:
      return "add";
    case DeviceNotificationType::Remove:
      return "remove";
    case DeviceNotificationType::Update:
      return "update";
  }
  return "update";
}

std::string_view debug_text(DeviceNotificationType type) noexcept {
  switch (type) {
    case DeviceNotificationType::Add:
      return "Add";
    case DeviceNotificationType::Remove:
      return "Remove";
    case DeviceNotificationType::Update:
      return "Update";
  }
  return "Update";
}

std::expected<DeviceNotificationType, Error> device_notification_type_try_from(std::string_view text) {
  if (text == "add") return DeviceNotificationType::Add;
  if (text == "remove") return DeviceNotificationType::Remove;
  if (text == "update") return DeviceNotificationType::Update;
  return fail(fmt::format("unknown DeviceNotificationType: {}", text));
}

std::expected<KeyIndexInfo, Error> KeyIndexInfo::try_from_node_ref(const NodeRef& node) {
  if (node.tag != "key-index-list") return fail(fmt::format("expected <key-index-list>, got <{}>", node.tag.view()));
  AttrParserRef a(node);
  auto ts = a.optional_u64("ts");
  if (!ts) return fail("key-index-list missing required 'ts' attribute");
  if (*ts > kI64Max) return fail(fmt::format("key-index-list 'ts' value {} exceeds i64::MAX", *ts));
  const auto* bytes = node.content_bytes();
  if (!bytes || bytes->empty()) return KeyIndexInfo{static_cast<std::int64_t>(*ts), std::nullopt};
  return KeyIndexInfo{static_cast<std::int64_t>(*ts), std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

std::expected<DeviceElement, Error> DeviceElement::try_from_node_ref(const NodeRef& node) {
  if (node.tag != "device") return fail(fmt::format("expected <device>, got <{}>", node.tag.view()));
  AttrParserRef a(node);
  auto jid = a.optional_jid("jid");
  if (!jid) return fail("device missing required 'jid' attribute");
  DeviceElement e;
  if (auto k = a.optional_u64("key-index")) {
    if (*k > std::numeric_limits<std::uint32_t>::max()) {
      return fail(fmt::format("device 'key-index' value {} exceeds u32::MAX", *k));
    }
    e.key_index = static_cast<std::uint32_t>(*k);
  }
  e.lid = a.optional_jid("lid");
  if (e.lid && e.lid->device != jid->device) {
    return fail(fmt::format("device id mismatch between jid ({}) and lid ({}) attributes", jid->device, e.lid->device));
  }
  e.jid = std::move(*jid);
  return e;
}

std::expected<DeviceOperation, Error> DeviceOperation::try_from_child(const NodeRef& child) {
  auto type = device_notification_type_try_from(child.tag.view());
  if (!type) return fail(fmt::format("unknown device operation: {}", child.tag.view()));
  DeviceOperation op;
  op.operation_type = *type;
  if (*type == DeviceNotificationType::Update) {
    auto hash = attr_text(child, "hash");
    if (!hash) return fail("missing required attribute hash");
    op.contact_hash = std::move(*hash);
    return op;
  }
  const NodeRef* list = child.get_optional_child("key-index-list");
  if (!list) return fail("<key-index-list> child not found");
  auto info = KeyIndexInfo::try_from_node_ref(*list);
  if (!info) return std::unexpected(std::move(info).error());
  if (*type == DeviceNotificationType::Remove && info->timestamp == 0) {
    return fail("timestamp is required to handle device remove notification");
  }
  const NodeRef* device = child.get_optional_child("device");
  if (!device) return fail("<device> child not found");
  auto element = DeviceElement::try_from_node_ref(*device);
  if (!element) return std::unexpected(std::move(element).error());
  op.devices.push_back(std::move(*element));
  op.key_index = std::move(*info);
  return op;
}

std::vector<std::uint32_t> DeviceOperation::device_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.jid.device);
  return ids;
}

std::expected<DeviceNotification, Error> DeviceNotification::try_parse(const NodeRef& node) {
  if (node.tag != "notification") return fail(fmt::format("expected <notification>, got <{}>", node.tag.view()));
  if (attr_text(node, "type") != "devices") return fail("expected type='devices'");
  AttrParserRef a(node);
  auto from = a.optional_jid("from");
  if (!from) return fail("notification missing required 'from' attribute");
  DeviceNotification n;
  n.from = std::move(*from);
  n.lid = a.optional_jid("lid");
  n.id = attr_text(node, "id").value_or(std::string());
  if (auto t = a.optional_u64("t")) {
    if (*t > kI64Max) return fail(fmt::format("notification timestamp {} exceeds i64::MAX", *t));
    n.timestamp = static_cast<std::int64_t>(*t);
  }
  const NodeRef* child = node.get_optional_child("remove");
  if (!child) child = node.get_optional_child("add");
  if (!child) child = node.get_optional_child("update");
  if (!child) return fail("device notification missing required operation (add/remove/update)");
  auto op = DeviceOperation::try_from_child(*child);
  if (!op) return std::unexpected(std::move(op).error());
  n.operation = std::move(*op);
  return n;
}

std::optional<std::pair<std::string_view, std::string_view>> DeviceNotification::lid_pn_mapping() const {
  if (!lid || lid->server != Server::Lid || from.server == Server::Lid) return std::nullopt;
  // A bare server address names nobody: such a pair teaches nothing.
  if (lid->user.empty() || from.user.empty()) return std::nullopt;
  return std::pair<std::string_view, std::string_view>(lid->user.view(), from.user.view());
}

}  // namespace oriel::stanza::devices
