#include <gtest/gtest.h>

#include "stanza/devices.hpp"
#include "usync_fixtures.hpp"

namespace device_notification_parse_test {

using namespace oriel::stanza::devices;
using namespace usync_fixtures;
using oriel_binary::Jid;

namespace {

const Jid kFrom = Jid::pn("15550001");

Node key_list(std::string_view ts, std::vector<std::uint8_t> bytes = {7, 7}) {
  return bytes_el("key-index-list", {{"ts", s(ts)}}, std::move(bytes));
}
Node device(const Jid& jid, std::initializer_list<Attr> extra = {}) {
  Node n = el("device", {{"jid", j(jid)}});
  for (const auto& [k, v] : extra) n.attrs.push_back(oriel_binary::CompactString(k), v);
  return n;
}
Node notification(std::vector<Node> children, std::initializer_list<Attr> extra = {}) {
  Node n = el("notification", {{"type", s("devices")}, {"from", j(kFrom)}}, std::move(children));
  for (const auto& [k, v] : extra) n.attrs.insert(oriel_binary::CompactString(k), v);
  return n;
}

std::expected<DeviceNotification, oriel_core::Error> parse(const Node& n) {
  auto tree = decoded(n);
  return DeviceNotification::try_parse(tree.root());
}

}  // namespace

TEST(DeviceNotificationParse, EveryErrorText) {
  const Node dev5 = device(kFrom.with_device(5));
  struct Case {
    const char* name;
    Node stanza;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong tag", el("iq", {{"type", s("devices")}}), "expected <notification>, got <iq>"});
  cases.push_back({"wrong type", el("notification", {{"type", s("encrypt")}, {"from", j(kFrom)}}), "expected type='devices'"});
  cases.push_back({"no type", el("notification", {{"from", j(kFrom)}}), "expected type='devices'"});
  cases.push_back({"no from", el("notification", {{"type", s("devices")}}), "notification missing required 'from' attribute"});
  cases.push_back({"from not a JID", el("notification", {{"type", s("devices")}, {"from", s("x@nowhere")}}),
                   "notification missing required 'from' attribute"});
  cases.push_back({"time beyond i64", notification({el("update", {{"hash", s("h")}})}, {{"t", s("9223372036854775808")}}),
                   "notification timestamp 9223372036854775808 exceeds i64::MAX"});
  cases.push_back({"no operation", notification({el("other")}),
                   "device notification missing required operation (add/remove/update)"});
  cases.push_back({"update without hash", notification({el("update")}), "missing required attribute hash"});
  cases.push_back({"add without key-index list", notification({el("add", {}, {dev5})}), "<key-index-list> child not found"});
  cases.push_back({"key-index list without ts", notification({el("add", {}, {el("key-index-list"), dev5})}),
                   "key-index-list missing required 'ts' attribute"});
  cases.push_back({"text ts", notification({el("add", {}, {key_list("soon"), dev5})}),
                   "key-index-list missing required 'ts' attribute"});
  cases.push_back({"ts beyond i64", notification({el("add", {}, {key_list("9223372036854775808"), dev5})}),
                   "key-index-list 'ts' value 9223372036854775808 exceeds i64::MAX"});
  cases.push_back({"remove with ts 0", notification({el("remove", {}, {key_list("0"), dev5})}),
                   "timestamp is required to handle device remove notification"});
  cases.push_back({"add without device", notification({el("add", {}, {key_list("1")})}), "<device> child not found"});
  cases.push_back({"device without jid", notification({el("add", {}, {key_list("1"), el("device", {{"key-index", s("1")}})})}),
                   "device missing required 'jid' attribute"});
  cases.push_back({"key index beyond 32 bits",
                   notification({el("add", {}, {key_list("1"), device(kFrom.with_device(5), {{"key-index", s("4294967296")}})})}),
                   "device 'key-index' value 4294967296 exceeds u32::MAX"});
  cases.push_back({"jid and lid devices differ",
                   notification({el("add", {}, {key_list("1"), device(kFrom.with_device(5), {{"lid", j(Jid::lid("9").with_device(6))}})})}),
                   "device id mismatch between jid (5) and lid (6) attributes"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.stanza);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Direct callers of the element readers see the remaining texts.
  auto wrong_child = decoded(el("replace"));
  EXPECT_EQ(DeviceOperation::try_from_child(wrong_child.root()).error().message(), "unknown device operation: replace");
  EXPECT_EQ(KeyIndexInfo::try_from_node_ref(wrong_child.root()).error().message(),
            "expected <key-index-list>, got <replace>");
  EXPECT_EQ(DeviceElement::try_from_node_ref(wrong_child.root()).error().message(), "expected <device>, got <replace>");
  EXPECT_EQ(device_notification_type_try_from("Add").error().message(), "unknown DeviceNotificationType: Add");
}

TEST(DeviceNotificationParse, AddRemoveAndUpdate) {
  const Jid lid = Jid::lid("900");
  auto add = parse(notification({el("add", {}, {key_list("0", {}), device(kFrom.with_device(5), {{"key-index", s("4294967295")},
                                                                                                {"lid", j(lid.with_device(5))}}),
                                                 device(kFrom.with_device(6))})},
                                {{"lid", j(lid)}, {"id", s("n1")}, {"t", s("1700")}}));
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(add->id, "n1");
  EXPECT_EQ(add->timestamp, 1700);
  EXPECT_EQ(add->from, kFrom);
  EXPECT_EQ(add->operation.operation_type, DeviceNotificationType::Add);
  ASSERT_EQ(add->operation.devices.size(), 1u);  // only the first device is read
  EXPECT_EQ(add->operation.devices[0], (DeviceElement{4294967295u, kFrom.with_device(5), lid.with_device(5)}));
  // An add may carry ts 0; empty bytes are no signed list.
  EXPECT_EQ(add->operation.key_index, (KeyIndexInfo{0, std::nullopt}));
  EXPECT_EQ(add->operation.device_ids(), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(add->lid_pn_mapping(), (std::pair<std::string_view, std::string_view>("900", "15550001")));

  // Remove wins over add; a "t" that is no number is 0; a bad "lid" is absent.
  auto remove = parse(notification({el("add", {}, {key_list("1"), device(kFrom.with_device(2))}),
                                    el("remove", {}, {key_list("3", {1, 2}), device(kFrom.with_device(3), {{"lid", s("x@nowhere")}})})},
                                   {{"t", s("later")}, {"lid", s("y@nowhere")}}));
  ASSERT_TRUE(remove) << remove.error().message();
  EXPECT_EQ(remove->operation.operation_type, DeviceNotificationType::Remove);
  EXPECT_EQ(remove->operation.devices[0].jid.device, 3);
  EXPECT_FALSE(remove->operation.devices[0].lid);
  EXPECT_FALSE(remove->operation.devices[0].key_index);
  EXPECT_EQ(remove->operation.key_index, (KeyIndexInfo{3, std::vector<std::uint8_t>{1, 2}}));
  EXPECT_EQ(remove->timestamp, 0);
  EXPECT_FALSE(remove->lid);
  EXPECT_EQ(remove->id, "");
  EXPECT_FALSE(remove->lid_pn_mapping());

  auto update = parse(notification({el("update", {{"hash", s("AQID")}}, {device(kFrom)})}, {{"t", s("9223372036854775807")}}));
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->operation.contact_hash, "AQID");
  EXPECT_TRUE(update->operation.devices.empty());
  EXPECT_TRUE(update->operation.device_ids().empty());
  EXPECT_FALSE(update->operation.key_index);
  EXPECT_EQ(update->timestamp, 9223372036854775807);
  EXPECT_EQ(debug_text(update->operation.operation_type), "Update");
}

TEST(DeviceNotificationParse, LidPnMappingNeedsALidForAPhoneUser) {
  struct Case {
    Jid from;
    Jid lid;
    bool mapped;
  };
  const std::vector<Case> cases{{kFrom, Jid::lid("1"), true},
                                {Jid::lid("2"), Jid::lid("1"), false},
                                {kFrom, Jid("1", oriel_binary::Server::HostedLid), false},
                                {kFrom, Jid::pn("1"), false},
                                // A bare server address on either side names nobody.
                                {kFrom, Jid::lid(""), false},
                                {Jid::pn(""), Jid::lid("1"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.to_string() + " " + c.lid.to_string());
    auto n = parse(el("notification", {{"type", s("devices")}, {"from", j(c.from)}, {"lid", j(c.lid)}},
                      {el("update", {{"hash", s("h")}})}));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->lid_pn_mapping().has_value(), c.mapped);
  }
}

}  // namespace device_notification_parse_test
