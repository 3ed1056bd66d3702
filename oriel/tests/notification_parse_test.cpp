// The notification readers on encoded fixtures decoded back: a "w:gp2" notification's
// header and changes, a business notification's kind and fields (and its four refusals),
// the verified-name element, server sync's collections, the mex payload, and the dates
// (outside the calendar: now, or none).

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notification/business_notification.hpp"
#include "notification/group_notification.hpp"
#include "notification/notification_branches.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/messages/verified_name.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel::notification::notification_parse_test {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Tag = GroupNotificationActionTag;

// `node` as it arrives: encoded, then decoded in place.
std::shared_ptr<const oriel_binary::OwnedNodeRef> received(const Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

Node participant(std::string_view jid) { return NodeBuilder("participant").attr("jid", jid).build(); }

Node gp2(std::vector<Node> children, bool with_from = true) {
  auto b = NodeBuilder("notification").attr("type", "w:gp2").attr("id", "N1");
  if (with_from) b = std::move(b).attr("from", "120363000000000001@g.dz");
  return std::move(b).children(std::move(children)).build();
}

std::optional<GroupNotification> parse_gp2(const Node& node) {
  auto shared = received(node);
  return GroupNotification::try_from_node_ref(shared->root());
}

TEST(GroupNotificationParse, HeaderFields) {
  auto none = parse_gp2(gp2({}, false));
  EXPECT_FALSE(none);

  auto bare = parse_gp2(gp2({}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->actions.empty());
  EXPECT_EQ(bare->timestamp, 0u);
  EXPECT_EQ(bare->id, "N1");

  struct Case {
    const char* mode;  // null: no attribute
    bool lid;
  };
  for (const Case& c : {Case{"lid", true}, Case{"LID", false}, Case{"pn", false}, Case{nullptr, false}}) {
    auto b = NodeBuilder("notification").attr("from", "120363000000000001@g.dz").attr("t", "185480451504000");
    if (c.mode) b = std::move(b).attr("addressing_mode", c.mode);
    auto n = parse_gp2(std::move(b).build());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->is_lid_addressing, c.lid) << (c.mode ? c.mode : "none");
    EXPECT_EQ(n->timestamp, 185480451504000u);
  }
}

TEST(GroupNotificationParse, ActionsInDocumentOrder) {
  auto n = parse_gp2(gp2({
      NodeBuilder("add")
          .attr("reason", "invite")
          .children(std::vector<Node>{
              NodeBuilder("participant").attr("jid", "100@lid").attr("phone_number", "15550001@s.dezuzuvu.net")
                  .attr("type", "superadmin").attr("participant_username", "ann").build(),
              NodeBuilder("participant").attr("phone_number", "15550002@s.dezuzuvu.net").build(),
              NodeBuilder("participant").attr("jid", "101@lid").attr("type", "owner").attr("username", "bo")
                  .attr("participant_username", "x").attr("group_history_sent_state", "HISTORY_SENT").build()})
          .build(),
      NodeBuilder("missing_participant_identification").build(),
      NodeBuilder("not_ephemeral").build(),
      NodeBuilder("ephemeral").attr("expiration", "4294967296").attr("trigger", "7").build(),
      NodeBuilder("description").attr("id", "D1").children(std::vector<Node>{
          NodeBuilder("delete").build(), NodeBuilder("body").bytes(std::vector<std::uint8_t>{'h', 'i'}).build()}).build(),
      NodeBuilder("description").children(std::vector<Node>{
          NodeBuilder("body").bytes(std::vector<std::uint8_t>{'h', 'i'}).build()}).build(),
      NodeBuilder("membership_approval_mode").children(std::vector<Node>{
          NodeBuilder("group_join").attr("state", "on").build()}).build(),
      NodeBuilder("membership_approval_mode").children(std::vector<Node>{
          NodeBuilder("group_join").attr("state", "ON").build()}).build(),
      NodeBuilder("created_membership_requests").attr("request_method", "carrier_pigeon").children(std::vector<Node>{
          NodeBuilder("requested_user").attr("jid", "102@lid").attr("type", "admin").build()}).build(),
      NodeBuilder("member_add_mode").bytes(std::vector<std::uint8_t>{'a', 0xFF}).build(),
      NodeBuilder("frobnicate").build(),
      NodeBuilder("change_number").attr("jid", "103@lid").children(std::vector<Node>{
          NodeBuilder("sub_group_suggestion").attr("jid", "1203@g.dz").build(),
          NodeBuilder("sub_group_suggestion").build()}).build(),
      NodeBuilder("link").attr("link_type", "sub_group").build(),
  }));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->missing_participant_identification);
  ASSERT_EQ(n->actions.size(), 12u);
  const auto& add = n->actions[0];
  EXPECT_EQ(add.tag, Tag::Add);
  EXPECT_EQ(add.reason, "invite");
  ASSERT_EQ(add.participants.size(), 2u);
  EXPECT_EQ(add.participants[0].participant_type, GroupParticipantType::Superadmin);
  EXPECT_EQ(add.participants[0].username, "ann");
  EXPECT_EQ(add.participants[0].phone_number, Jid::pn("15550001"));
  EXPECT_EQ(add.participants[1].participant_type, GroupParticipantType::Participant);
  EXPECT_EQ(add.participants[1].username, "bo");
  EXPECT_EQ(add.participants[1].group_history_sent_state, GroupHistorySentState::HistorySent);

  EXPECT_EQ(n->actions[1].tag, Tag::Ephemeral);
  EXPECT_EQ(n->actions[1].expiration, 0u);
  EXPECT_FALSE(n->actions[1].trigger);
  EXPECT_EQ(n->actions[2].expiration, 0u);
  EXPECT_EQ(n->actions[2].trigger, 7u);
  EXPECT_FALSE(n->actions[3].body);
  EXPECT_EQ(n->actions[3].text, "D1");
  EXPECT_EQ(n->actions[4].body, "hi");
  EXPECT_TRUE(n->actions[5].enabled);
  EXPECT_FALSE(n->actions[6].enabled);
  EXPECT_EQ(n->actions[7].request_method, MembershipRequestMethod::InviteLink);
  ASSERT_EQ(n->actions[7].requested_users.size(), 1u);
  EXPECT_FALSE(n->actions[7].requested_users[0].participant_type);
  EXPECT_EQ(n->actions[8].text, "a\xEF\xBF\xBD");
  EXPECT_EQ(n->actions[9].tag, Tag::Unknown);
  EXPECT_EQ(n->actions[9].log_name(), "frobnicate");
  EXPECT_EQ(n->actions[10].jid, Jid::lid("103"));
  EXPECT_EQ(n->actions[10].jids.size(), 1u);
  EXPECT_EQ(n->actions[11].text, "sub_group");
  EXPECT_TRUE(n->actions[11].node);
}

TEST(GroupNotificationParse, TagTextsAndEnums) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(Tag::Unknown); ++i) {
    const auto tag = static_cast<Tag>(i);
    EXPECT_EQ(group_action_tag_from(group_action_tag_text(tag)), tag) << i;
  }
  EXPECT_EQ(group_action_tag_from("not_ephemeral"), Tag::Ephemeral);
  EXPECT_EQ(group_action_tag_from("Add"), Tag::Unknown);
  EXPECT_EQ(membership_request_method_from("x").error(), "unknown MembershipRequestMethod: x");
  EXPECT_EQ(group_history_sent_state_from("y").error(), "unknown GroupHistorySentState: y");
  EXPECT_EQ(group_participant_type_from("z").error(), "unknown GroupParticipantType: z");

  std::optional<std::string> slot = "v";
  EXPECT_EQ(clone_or_take_last(slot, false), "v");
  EXPECT_EQ(slot, "v");
  EXPECT_EQ(clone_or_take_last(slot, true), "v");
  EXPECT_FALSE(slot);
}

TEST(GroupNotificationParse, LargeAddKeepsEveryMember) {
  std::vector<Node> members;
  for (int i = 0; i < 10000; ++i) members.push_back(participant(std::to_string(1000 + i) + "@lid"));
  auto n = parse_gp2(gp2({NodeBuilder("add").children(std::move(members)).build()}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->actions.at(0).participants.size(), 10000u);
}

Node business(std::vector<Node> children, std::string_view t = "") {
  auto b = NodeBuilder("notification").attr("type", "business").attr("from", "15550009@s.dezuzuvu.net");
  if (!t.empty()) b = std::move(b).attr("t", t);
  return std::move(b).children(std::move(children)).build();
}

std::vector<std::uint8_t> certificate(std::string_view name, std::uint64_t serial) {
  oriel_proto::VerifiedNameCertificate::Details details;
  details.verified_name = std::string(name);
  details.serial = serial;
  details.issuer = "smb:wa";
  oriel_proto::VerifiedNameCertificate cert;
  cert.details = oriel_proto::encode(details);
  return oriel_proto::encode(cert);
}

TEST(BusinessNotificationParse, DecidingChild) {
  using T = BusinessNotificationType;
  struct Case {
    const char* what;
    std::vector<Node> children;
    T type;
  };
  const Node product = NodeBuilder("product").children(std::vector<Node>{NodeBuilder("id").build()}).build();
  std::vector<Case> cases;
  cases.push_back({"remove jid", {NodeBuilder("remove").attr("jid", "1@s.dezuzuvu.net").build()}, T::RemoveJid});
  cases.push_back({"remove hash", {NodeBuilder("remove").attr("hash", "h").build()}, T::RemoveHash});
  cases.push_back({"empty remove, profile", {NodeBuilder("remove").build(), NodeBuilder("profile").build()}, T::Profile});
  cases.push_back({"verified jid", {NodeBuilder("verified_name").attr("jid", "1@s.dezuzuvu.net").build()}, T::VerifiedNameJid});
  cases.push_back({"verified alone", {NodeBuilder("verified_name").attr("name", "n").build()}, T::Unknown});
  cases.push_back({"profile stops the search",
                   {NodeBuilder("profile").attr("hash", "p").build(),
                    NodeBuilder("subscriptions").children(std::vector<Node>{
                        NodeBuilder("subscription").attr("id", "s").attr("status", "on").build()}).build()},
                   T::ProfileHash});
  cases.push_back({"collections only",
                   {NodeBuilder("product_catalog").children(std::vector<Node>{
                        product, NodeBuilder("collection").attr("id", "c1").build()}).build()},
                   T::Collection});
  cases.push_back({"subscription without status",
                   {NodeBuilder("subscriptions").children(std::vector<Node>{
                        NodeBuilder("subscription").attr("id", "s").build()}).build()},
                   T::Unknown});
  for (const auto& c : cases) {
    auto shared = received(business(c.children));
    auto parsed = BusinessNotification::try_parse(shared->root());
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->notification_type, c.type) << c.what;
  }
}

TEST(BusinessNotificationParse, RefusalsInOrder) {
  struct Case {
    Node node;
    const char* error;
  };
  const Case cases[] = {
      {NodeBuilder("iq").attr("type", "business").build(), "expected <notification>, got <iq>"},
      {NodeBuilder("notification").attr("type", "Business").build(), "expected type='business'"},
      {NodeBuilder("notification").attr("type", "business").build(), "notification missing required 'from' attribute"},
      {business({}, "9223372036854775808"), "notification timestamp 9223372036854775808 exceeds i64::MAX"},
  };
  for (const auto& c : cases) {
    auto shared = received(c.node);
    auto parsed = BusinessNotification::try_parse(shared->root());
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto ok = received(business({}));
  EXPECT_EQ(BusinessNotification::try_parse(ok->root())->timestamp, 0);
}

TEST(VerifiedNameFromNode, AttributesWinOverTheCertificate) {
  const auto cert = certificate("Cert Name", 12345678901234ull);
  struct Case {
    const char* what;
    Node node;
    std::optional<std::string> name, serial;
  };
  const Case cases[] = {
      {"attributes", NodeBuilder("verified_name").attr("name", "A").attr("serial", "1").bytes(cert).build(), "A", "1"},
      {"details", NodeBuilder("verified_name").bytes(cert).build(), "Cert Name", "12345678901234"},
      {"bad bytes", NodeBuilder("verified_name").bytes(std::vector<std::uint8_t>{0xFF, 0xFF}).build(), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto shared = received(c.node);
    auto v = oriel_core::messages::verified_name_from_node(shared->root());
    EXPECT_EQ(v.name, c.name) << c.what;
    EXPECT_EQ(v.serial, c.serial) << c.what;
    EXPECT_TRUE(v.certificate) << c.what;
  }
}

TEST(ServerSyncParse, KnownCollectionsOnceAtTheirHighestVersion) {
  std::vector<Node> children{NodeBuilder("collection").attr("name", "regular_high").attr("version", "5").build(),
                             NodeBuilder("collection").attr("name", "nope").attr("version", "9").build(),
                             NodeBuilder("collection").attr("version", "9").build(),
                             NodeBuilder("collection").attr("name", "regular").attr("version", "x").build()};
  for (int i = 1; i <= 9999; ++i) {
    children.push_back(NodeBuilder("collection").attr("name", "regular_high").attr("version", std::to_string(i)).build());
  }
  auto shared = received(NodeBuilder("notification").attr("type", "server_sync").children(std::move(children)).build());
  auto got = parse_server_sync(shared->root());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "regular_high");
  EXPECT_EQ(got[0].enum_name, "RegularHigh");
  EXPECT_EQ(got[0].version, 9999u);
  EXPECT_EQ(got[1].name, "regular");
  EXPECT_EQ(got[1].version, 0u);
}

// A collection named more than once asks for a sync when any of its entries does: an
// entry of version 0 (or none readable) syncs without a version check, whatever the others say.
TEST(ServerSyncParse, ACollectionNamedTwiceKeepsTheEntryThatAsksMost) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // name, version ("" for none)
    std::vector<std::pair<std::string, std::uint64_t>> merged;
  };
  const Case cases[] = {
      {"zero then higher", {{"regular", "0"}, {"regular", "3"}}, {{"regular", 0}}},
      {"higher then zero", {{"regular", "3"}, {"regular", "0"}}, {{"regular", 0}}},
      {"no version then higher", {{"regular", ""}, {"regular", "3"}}, {{"regular", 0}}},
      {"unparsable then higher", {{"regular", "3"}, {"regular", "x"}}, {{"regular", 0}}},
      {"two versions: the highest", {{"regular", "3"}, {"regular", "7"}, {"regular", "5"}}, {{"regular", 7}}},
      {"others keep their own", {{"regular_low", "4"}, {"regular", "0"}, {"regular_low", "2"}, {"regular", "9"}},
       {{"regular_low", 4}, {"regular", 0}}},
  };
  for (const auto& c : cases) {
    std::vector<Node> children;
    for (const auto& [name, version] : c.entries) {
      auto b = NodeBuilder("collection").attr("name", name);
      if (!version.empty()) b = std::move(b).attr("version", version);
      children.push_back(std::move(b).build());
    }
    auto shared = received(NodeBuilder("notification").attr("type", "server_sync").children(std::move(children)).build());
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& entry : parse_server_sync(shared->root())) got.emplace_back(entry.name, entry.version);
    EXPECT_EQ(got, c.merged) << c.what;
  }
}

TEST(MexPayload, JsonTextOrRefusal) {
  std::string error;
  EXPECT_EQ(mex_json_text(R"({"a": [1, "x]"]})", &error), R"({"a":[1,"x]"]})");
  EXPECT_FALSE(mex_json_text("{bad", &error));
  EXPECT_FALSE(error.empty());
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(mex_json_text(deep, &error));
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(mex_json_text(ok, &error));
}

TEST(NotificationDates, OutsideTheCalendarIsNowOrNone) {
  oriel_core::time::ManualClock clock(1'700'000'000'123);
  oriel_core::time::ScopedClockOverride at(&clock, nullptr);
  const auto ms = [](oriel_core::time::UtcDateTime t) { return t.time_since_epoch().count(); };
  struct Case {
    std::uint64_t secs;
    std::int64_t ms;
  };
  const Case cases[] = {{0, 0}, {1'700'000'000, 1'700'000'000'000}, {185480451503999, 1'700'000'000'123},
                        {185480451504000, 1'700'000'000'123}, {~0ull, 1'700'000'000'123}};
  for (const auto& c : cases) EXPECT_EQ(ms(seconds_or_now(c.secs)), c.ms) << c.secs;
  EXPECT_EQ(ms(*seconds_date(-1)), -1000);
  EXPECT_FALSE(seconds_date(185480451504000));
  EXPECT_FALSE(seconds_date(std::numeric_limits<std::int64_t>::min()));

  auto dated = received(NodeBuilder("notification").attr("t", "soon").build());
  EXPECT_EQ(ms(notification_timestamp(dated->root())), 1'700'000'000'123);
}

}  // namespace
}  // namespace oriel::notification::notification_parse_test
