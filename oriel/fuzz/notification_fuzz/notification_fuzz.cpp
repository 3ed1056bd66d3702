// Fuzzes the pure readers of six notifications: "devices" (the typed stanza, its LID pair,
// its event and the record patch an add or remove makes), the "devices" child of
// "account_sync" (the record replacing the account's own list), "encrypt" (the request it
// carries, the identity-change notice and the Signal addresses it resets),
// "privacy_token" (the trusted-contact tokens), "w:gp2" (the group changes) and
// "business" (the deciding child).
//
// Input: the first byte picks the kind (modulo 6: devices, account_sync, encrypt,
// privacy_token, w:gp2, business); the rest is the "notification" stanza as the binary codec's node bytes
// (an unpacked payload without its flags byte, see oriel_binary marshal/unmarshal_ref).
//
// Properties (std::abort when broken):
// - a learned LID/phone-number pair has two non-empty users;
// - an add or remove names exactly one device, an update none; device ids fit 16 bits;
//   a patched or replacing record holds each device id once, and an add keeps device 0;
// - a record built from the stanza encodes to JSON that decodes to an equal record;
// - an identity change resets at most three distinct addresses;
// - key-index bytes (never empty) and token bytes are runs of the stanza's bytes;
// - a group notification has at most one change per child, each member with a JID;
// - a business notification fills only the lists of its kind;
// - no vector a reader fills reserves more elements than the input has bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "oriel/store/records.hpp"
#include "oriel_binary/marshal.hpp"
#include "stanza/devices.hpp"
#include "stanza/devices_account_sync.hpp"
#include "stanza/devices_encrypt.hpp"
#include "stanza/devices_patch.hpp"
#include "stanza/devices_update.hpp"
#include "notification/business_notification.hpp"
#include "notification/group_notification.hpp"
#include "tctoken/tctoken.hpp"

#include "../fuzz_support.hpp"

namespace devices = oriel::stanza::devices;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel_binary::Jid;
using oriel_binary::NodeRef;

using oriel::fuzz::bounded;
using oriel::fuzz::check;

namespace {

// `part` is a non-empty run of the stanza's bytes.
void inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> input) {
  check(!part.empty() && part.size() <= input.size());
  check(std::search(input.begin(), input.end(), part.begin(), part.end()) != input.end());
}

void unique_ids(const std::vector<DeviceInfo>& rows) {
  std::set<std::uint32_t> ids;
  for (const auto& d : rows) check(d.device_id <= 0xFFFF && ids.insert(d.device_id).second);
}

void round_trips(const DeviceListRecord& record) {
  auto back = oriel::store::device_list_record_from_json(oriel::store::to_json(record));
  check(back && *back == record);
}

DeviceListRecord stored_record() {
  return DeviceListRecord{"15550002", {{0, std::nullopt, false}, {1, 1, false}, {2, 2, false}}, 1'700'000'000,
                          std::string("2:abc"), 7};
}

void devices_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  auto n = devices::DeviceNotification::try_parse(node);
  if (!n) return;
  if (auto pair = n->lid_pn_mapping()) check(!pair->first.empty() && !pair->second.empty());
  const auto ids = n->operation.device_ids();
  bounded(ids, input.size());
  const bool update = n->operation.operation_type == devices::DeviceNotificationType::Update;
  check(ids.size() == (update ? 0u : 1u));
  check(update == n->operation.contact_hash.has_value() && update != n->operation.key_index.has_value());
  for (auto id : ids) check(id <= 0xFFFF);
  if (n->operation.key_index && n->operation.key_index->signed_bytes) inside(*n->operation.key_index->signed_bytes, input);
  for (const auto& d : n->operation.devices) {
    if (d.lid) check(d.lid->device == d.jid.device);
  }
  const auto event = devices::DeviceListUpdate::from_notification(*n);
  check(event.devices.size() == ids.size());
  if (update) return;

  const auto& element = n->operation.devices.front();
  DeviceListRecord record = stored_record();
  if (n->operation.operation_type == devices::DeviceNotificationType::Add) {
    const auto plan = devices::plan_device_add(record, n->operation.key_index);
    const bool kept = devices::apply_device_add(record, element, plan);
    unique_ids(record.devices);
    check(std::any_of(record.devices.begin(), record.devices.end(), [](const DeviceInfo& d) { return d.device_id == 0; }));
    const bool listed = std::any_of(record.devices.begin(), record.devices.end(),
                                    [&](const DeviceInfo& d) { return d.device_id == element.jid.device; });
    check(!kept || listed);
  } else {
    devices::remove_device(record, element.jid.device);
    unique_ids(record.devices);
    check(std::none_of(record.devices.begin(), record.devices.end(),
                       [&](const DeviceInfo& d) { return d.device_id == element.jid.device; }));
  }
  round_trips(record);
}

void account_sync_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  if (node.get_attr("pushname") != nullptr) return;
  const NodeRef* list = node.get_optional_child("devices");
  if (list == nullptr) return;
  const auto listed = devices::parse_account_sync_device_list(*list);
  bounded(listed, input.size());
  auto read = devices::AccountSyncDevices::read(node, *list);
  if (!read) return;
  check(read->devices == listed);
  const auto record = read->to_record(1'700'000'000, 7);
  check(record.devices.size() == listed.size());
  unique_ids(record.devices);
  round_trips(record);
}

void encrypt_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  using Kind = devices::EncryptNotificationAction::Kind;
  const auto action = devices::classify_encrypt_notification(node);
  check(action.first_child.has_value() <= (action.kind == Kind::Unhandled));
  if (action.kind != Kind::IdentityChange) return;
  const std::optional<Jid> own_pn = Jid::pn("15550001");
  const std::optional<Jid> own_lid = Jid::lid("900001");
  const auto notice = devices::IdentityChangeNotice::read(node, own_pn, own_lid);
  if (notice.outcome != devices::IdentityChangeNotice::Outcome::Proceed) return;
  check(notice.sender.device == 0);
  for (std::optional<std::string_view> lid : {std::optional<std::string_view>(), std::optional<std::string_view>("900002")}) {
    const Jid resolved = devices::resolve_identity_sender(notice.sender, lid);
    const auto addresses = devices::identity_change_addresses(resolved, notice.sender, notice.lid);
    check(!addresses.empty() && addresses.size() <= 3 && addresses.capacity() <= std::max<std::size_t>(3, input.size()));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      for (std::size_t k = i + 1; k < addresses.size(); ++k) check(!(addresses[i] == addresses[k]));
    }
  }
}

void privacy_token_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  auto tokens = oriel::tctoken::parse_privacy_token_notification(node);
  if (!tokens) return;
  bounded(*tokens, input.size());
  for (const auto& t : *tokens) {
    if (!t.token.empty()) inside(t.token, input);
  }
}

void group_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  auto n = oriel::notification::GroupNotification::try_from_node_ref(node);
  if (!n) return;
  const auto* children = node.children();
  check(n->actions.size() <= (children ? children->size() : 0u));
  bounded(n->actions, input.size());
  for (const auto& a : n->actions) {
    bounded(a.participants, input.size());
    for (const auto& p : a.participants) check(p.participant_type.has_value());
    for (const auto& p : a.requested_users) check(!p.participant_type && !p.lid && !p.join_time);
  }
}

void business_kind(const NodeRef& node, std::span<const std::uint8_t> input) {
  using Type = oriel::notification::BusinessNotificationType;
  auto n = oriel::notification::BusinessNotification::try_parse(node);
  if (!n) return;
  check(n->timestamp >= 0);
  check(n->product_ids.empty() || n->notification_type == Type::Product);
  check(n->collection_ids.empty() || n->notification_type == Type::Collection);
  check(n->subscriptions.empty() == (n->notification_type != Type::Subscriptions));
  check(!n->verified_name || n->notification_type == Type::VerifiedNameJid ||
        n->notification_type == Type::VerifiedNameHash);
  bounded(n->product_ids, input.size());
  bounded(n->subscriptions, input.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  auto node = oriel_binary::marshal::unmarshal_ref(input);
  if (!node) return 0;
  switch (data[0] % 6) {
    case 0:
      devices_kind(*node, input);
      break;
    case 1:
      account_sync_kind(*node, input);
      break;
    case 2:
      encrypt_kind(*node, input);
      break;
    case 3:
      privacy_token_kind(*node, input);
      break;
    case 4:
      group_kind(*node, input);
      break;
    default:
      business_kind(*node, input);
      break;
  }
  return 0;
}
