// The group metadata query: its request, and the reading of encoded answers decoded back
// from the wire form, good and bad.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "groups/group_metadata.hpp"
#include "groups/group_query.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"

namespace groups_query_test {
namespace {

using oriel::groups::GroupAppealStatus;
using oriel::groups::GroupInfoResponse;
using oriel::groups::GroupQueryIq;
using oriel::groups::MemberAddMode;
using oriel::groups::MemberLinkMode;
using oriel::groups::MemberShareHistoryMode;
using oriel::groups::ParticipantType;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::OwnedNodeRef;

static_assert(oriel::request::IqSpec<GroupQueryIq>);

// The node as the server would send it: encoded, then decoded in place.
OwnedNodeRef wire(const Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  EXPECT_TRUE(owned.has_value());
  return std::move(*owned);
}

Node leaf(std::string_view tag, std::vector<std::pair<std::string_view, std::string>> attrs = {}) {
  Node n(oriel_binary::CompactString::from_static(tag));
  for (auto& [k, v] : attrs) n.attrs.insert(oriel_binary::CompactString::from_static(k), oriel_binary::CompactString(v));
  return n;
}

Node with_text(Node n, std::string text) {
  n.content.emplace(std::in_place_index<1>, oriel_binary::CompactString(std::move(text)));
  return n;
}

Node with_children(Node n, std::vector<Node> children) {
  n.content.emplace(std::in_place_index<2>, std::move(children));
  return n;
}

Node participant(std::string user) { return NodeBuilder("participant").attr("jid", Jid::lid(user)).build(); }

// A "group" element with id "120363-1" plus the given attributes and children.
Node group(std::vector<std::pair<std::string_view, std::string>> attrs, std::vector<Node> children = {}) {
  Node g = leaf("group", {{"id", "120363-1"}});
  for (auto& [k, v] : attrs) g.attrs.insert(oriel_binary::CompactString::from_static(k), oriel_binary::CompactString(v));
  if (!children.empty()) g = with_children(std::move(g), std::move(children));
  return g;
}

std::expected<GroupInfoResponse, oriel_core::Error> read(const Node& node) {
  auto owned = wire(node);
  return GroupInfoResponse::try_from_node_ref(owned.root());
}

TEST(GroupsQuery, RequestHasTheQueryChildAndOnlyTheIqAttributes) {
  const Jid g = Jid::group("120363-1");
  for (std::optional<std::string> phash : {std::optional<std::string>(), std::optional<std::string>("2:AbCdEfGh")}) {
    auto q = GroupQueryIq::with_phash(g, phash).build_iq();
    EXPECT_EQ(q.namespace_, "w:g2");
    EXPECT_EQ(q.query_type, oriel::request::InfoQueryType::Get);
    EXPECT_EQ(q.to, g);
    EXPECT_FALSE(q.target);
    EXPECT_FALSE(q.id);
    EXPECT_FALSE(q.timeout);
    ASSERT_TRUE(q.content);
    const auto& kids = std::get<std::vector<Node>>(*q.content);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].tag.view(), "query");
    ASSERT_EQ(kids[0].attrs.size(), phash ? 2u : 1u);
    EXPECT_EQ(oriel_binary::node_value_to_string(*kids[0].attrs.get("request")), "interactive");
    if (phash) {
      EXPECT_EQ(oriel_binary::node_value_to_string(*kids[0].attrs.get("phash")), *phash);
    }
  }
}

TEST(GroupsQuery, ResultWithoutGroupIsNotModifiedAndCommunityReadsLikeGroup) {
  const GroupQueryIq q = GroupQueryIq::with_phash(Jid::group("1"), "2:x");
  auto iq = [](std::vector<Node> kids) {
    Node n = leaf("iq", {{"type", "result"}});
    return kids.empty() ? n : with_children(std::move(n), std::move(kids));
  };
  auto empty = wire(iq({}));
  auto r = q.parse_response(empty.root());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  Node community = group({{"subject", "Hub"}});
  community.tag = oriel_binary::CompactString::from_static("community");
  auto c = wire(iq({leaf("other"), std::move(community)}));
  auto rc = q.parse_response(c.root());
  ASSERT_TRUE(rc.has_value() && rc->has_value());
  EXPECT_EQ((*rc)->subject, "Hub");

  // "group" is preferred over an earlier "community".
  Node first = group({{"subject", "C"}});
  first.tag = oriel_binary::CompactString::from_static("community");
  auto both = wire(iq({std::move(first), group({{"subject", "G"}})}));
  EXPECT_EQ((*q.parse_response(both.root()))->subject, "G");

  // A bad answer is an error of the exchange, which the client reports as a parse error.
  auto bad = wire(iq({group({{"addressing_mode", "x"}})}));
  oriel::groups::GroupQueryIq exchange = q;
  auto wrapped = oriel::request::parse_spec_response(exchange, bad.root());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().chain_text(), "failed to parse IQ response: unknown AddressingMode: x");
}

TEST(GroupsQuery, ReadsEveryFieldOfAFullAnswer) {
  Node p1 = NodeBuilder("participant")
                .attr("jid", Jid::lid("100"))
                .attr("phone_number", Jid::pn("4917"))
                .attr("type", "superadmin")
                .attr("participant_username", "ann")
                .build();
  Node p2 = NodeBuilder("participant")
                .attr("jid", "200@lid")
                .attr("lid", "not a jid")
                .attr("type", "owner")
                .attr("addressable", "false")
                .build();
  Node p3 = NodeBuilder("participant")
                .attr("jid", Jid::lid("300"))
                .attr("username", "u3")
                .attr("participant_username", "ignored")
                .attr("join_time", "+17")
                .attr("participant_label", "L")
                .attr("group_history_sent", "true")
                .build();
  Node g = group({{"subject", "Team"},
                  {"addressing_mode", "lid"},
                  {"creator", "not-a-jid"},
                  {"creator_pn", "4917@s.dezuzuvu.net"},
                  {"creation", "-1"},
                  {"s_t", "abc"},
                  {"s_o", "100@lid"},
                  {"size", "+3"},
                  {"p_v_id", "pv"}},
                 {p1, leaf("noise"), p2, p3, leaf("locked"), leaf("ephemeral", {{"expiration", "604800"}}),
                  with_children(leaf("membership_approval_mode"), {leaf("group_join", {{"state", "on"}})}),
                  with_text(leaf("member_add_mode"), "all_member_add"), with_text(leaf("member_link_mode"), "nope"),
                  with_children(leaf("description", {{"id", "d1"}, {"t", "+42"}, {"participant", "100@lid"}}),
                                {with_text(leaf("body"), "hello")}),
                  leaf("parent", {{"default_membership_approval_mode", "request_required"}}),
                  leaf("linked_parent", {{"jid", "555@g.dz"}}), leaf("default_sub_group"),
                  with_text(leaf("member_share_group_history_mode"), "admin_share"),
                  leaf("growth_locked", {{"type", "invite"}, {"expiration", "soon"}}),
                  leaf("suspended", {{"can_auto_file", "true"}}), leaf("appeal_status", {{"type", "in_review"}}),
                  leaf("appeal_update_time", {{"value", "99"}}), leaf("evolution_version", {{"value", "100"}}),
                  leaf("limit_sharing_enabled"), leaf("capi")});
  auto r = read(g);
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->id, Jid::group("120363-1"));
  EXPECT_EQ(r->subject, "Team");
  EXPECT_EQ(r->addressing_mode, oriel::groups::AddressingMode::Lid);
  EXPECT_FALSE(r->creator);
  EXPECT_EQ(r->creator_pn, Jid::pn("4917"));
  EXPECT_FALSE(r->creation);
  EXPECT_FALSE(r->s_t);
  EXPECT_EQ(r->s_o, Jid::lid("100"));
  EXPECT_EQ(r->size, 3u);
  EXPECT_EQ(r->p_v_id, "pv");
  ASSERT_EQ(r->participants.size(), 3u);
  const auto& a = r->participants[0];
  EXPECT_EQ(a.jid, Jid::lid("100"));
  EXPECT_EQ(a.phone_number, Jid::pn("4917"));
  EXPECT_EQ(a.participant_type, ParticipantType::SuperAdmin);
  EXPECT_EQ(a.username, "ann");
  EXPECT_FALSE(a.details);
  const auto& b = r->participants[1];
  EXPECT_EQ(b.jid, Jid::lid("200"));
  EXPECT_FALSE(b.lid);
  EXPECT_EQ(b.participant_type, ParticipantType::Member);
  ASSERT_TRUE(b.details);
  oriel::groups::GroupParticipantDetails only_unaddressable;
  only_unaddressable.addressable = false;
  EXPECT_EQ(*b.details, only_unaddressable);
  const auto& c = r->participants[2];
  EXPECT_EQ(c.username, "u3");
  ASSERT_TRUE(c.details);
  EXPECT_EQ(c.details->join_time, 17u);
  EXPECT_EQ(c.details->participant_label, "L");
  EXPECT_EQ(c.details->group_history_sent, true);
  EXPECT_TRUE(c.details->addressable);
  EXPECT_TRUE(r->locked);
  EXPECT_FALSE(r->announcement);
  EXPECT_EQ(r->ephemeral, (oriel::groups::GroupEphemeralSettings{604800u, std::nullopt}));
  EXPECT_TRUE(r->membership_approval_mode);
  EXPECT_EQ(r->member_add_mode, MemberAddMode::AllMemberAdd);
  EXPECT_FALSE(r->member_link_mode);
  EXPECT_EQ(r->description_body, "hello");
  EXPECT_EQ(r->description_id, "d1");
  EXPECT_EQ(r->description_t, 42u);
  EXPECT_EQ(r->description_participant, Jid::lid("100"));
  EXPECT_TRUE(r->parent);
  EXPECT_TRUE(r->parent_requires_approval);
  EXPECT_EQ(r->linked_parent, Jid::group("555"));
  EXPECT_TRUE(r->default_sub_group);
  EXPECT_EQ(r->member_share_group_history_mode, MemberShareHistoryMode::AdminShare);
  EXPECT_EQ(r->growth_locked, (oriel::groups::GroupGrowthLock{"invite", 0}));
  EXPECT_TRUE(r->suspended);
  EXPECT_TRUE(r->can_auto_file);
  EXPECT_EQ(r->appeal_status, GroupAppealStatus::InReview);
  EXPECT_EQ(r->appeal_update_time, 99u);
  EXPECT_EQ(r->evolution_version, 100u);
  EXPECT_TRUE(r->limit_sharing_enabled);
  EXPECT_FALSE(r->limit_sharing_trigger);
  EXPECT_TRUE(r->capi);
  EXPECT_FALSE(r->support);

  // The GroupInfo it becomes: members in order, the LID table, the community flag set.
  auto info = oriel::groups::group_info_from_response(*r);
  EXPECT_EQ(info.participants, (std::vector<Jid>{Jid::lid("100"), Jid::lid("200"), Jid::lid("300")}));
  EXPECT_EQ(info.is_community_announce, true);
  EXPECT_EQ(info.lid_to_pn_map, (std::map<std::string, Jid>{{"100", Jid::pn("4917")}}));
  EXPECT_EQ(info.lid_user_for_phone_user("4917"), "100");
}

TEST(GroupsQuery, SmallAnswerDefaults) {
  auto r = read(leaf("group", {{"id", "5@g.dz"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, Jid::group("5"));
  EXPECT_EQ(r->subject, "");
  EXPECT_EQ(r->addressing_mode, oriel::groups::AddressingMode::Pn);
  EXPECT_TRUE(r->participants.empty());
  auto info = oriel::groups::group_info_from_response(*r);
  EXPECT_EQ(info.is_community_announce, false);  // set, not left out
  EXPECT_TRUE(info.lid_to_pn_map.empty());

  // Unknown bytes, children or nothing as mode content, and "ON" as join state, give
  // nothing; known texts are read from bytes too.
  Node bytes_mode = leaf("member_add_mode");
  bytes_mode.content.emplace(std::in_place_index<0>, std::vector<std::uint8_t>{'a'});
  Node known = leaf("member_share_group_history_mode");
  const std::string_view share = "all_member_share";
  known.content.emplace(std::in_place_index<0>, std::vector<std::uint8_t>(share.begin(), share.end()));
  auto r2 = read(group({}, {std::move(bytes_mode), std::move(known), with_children(leaf("member_link_mode"), {leaf("x")}),
                            with_children(leaf("membership_approval_mode"), {leaf("group_join", {{"state", "ON"}})}),
                            leaf("ephemeral"), leaf("limit_sharing_enabled", {{"trigger", "20"}})}));
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->member_add_mode);
  EXPECT_FALSE(r2->member_link_mode);
  EXPECT_EQ(r2->member_share_group_history_mode, MemberShareHistoryMode::AllMemberShare);
  EXPECT_FALSE(r2->membership_approval_mode);
  EXPECT_EQ(r2->ephemeral, (oriel::groups::GroupEphemeralSettings{}));
  EXPECT_EQ(r2->limit_sharing_trigger, 20u);

  // A phone-number group keeps no LID table even when members carry phone numbers.
  Node p = NodeBuilder("participant").attr("jid", Jid::pn("1")).attr("phone_number", Jid::pn("1")).build();
  auto pn = read(group({}, {p}));
  ASSERT_TRUE(pn.has_value());
  EXPECT_TRUE(oriel::groups::group_info_from_response(*pn).lid_to_pn_map.empty());
}

std::vector<Node> participants(std::size_t n) {
  std::vector<Node> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(participant(std::to_string(100000 + i)));
  return out;
}

// Every bound and every failure text; "" means the answer is accepted.
TEST(GroupsQuery, BadInputTable) {
  struct Case {
    const char* name;
    Node node;
    std::string error;
    bool contains = false;  // the reader's own error: match a part
  };
  std::vector<Case> cases;
  cases.push_back({"wrong tag", leaf("grp", {{"id", "1"}}), "expected <group> or <community>, got <grp>"});
  cases.push_back({"no id", leaf("group"), "missing required attribute id"});
  cases.push_back({"id with unknown server", leaf("group", {{"id", "1@nowhere"}}),
                   "Invalid JID format: unknown server: nowhere"});
  cases.push_back({"size 19999", group({{"size", "19999"}}), ""});
  cases.push_back({"size 20000", group({{"size", "20000"}}), "'size' attribute exceeds 19999: 20000"});
  cases.push_back({"size +7", group({{"size", "+7"}}), ""});
  cases.push_back({"size 7a", group({{"size", "7a"}}), "invalid 'size' attribute '7a': invalid digit found in string"});
  cases.push_back({"size empty", group({{"size", ""}}),
                   "invalid 'size' attribute '': cannot parse integer from empty string"});
  cases.push_back({"size past 64 bits", group({{"size", "18446744073709551616"}}),
                   "invalid 'size' attribute '18446744073709551616': number too large to fit in target type"});
  cases.push_back({"size past 32 bits", group({{"size", "4294967296"}}), "'size' attribute exceeds 19999: 4294967296"});
  cases.push_back({"mode LID", group({{"addressing_mode", "LID"}}), "unknown AddressingMode: LID"});
  cases.push_back({"19999 participants", group({}, participants(19999)), ""});
  cases.push_back(
      {"20000 participants", group({}, participants(20000)), "group-info participant count exceeds 19999: 20000"});
  cases.push_back({"participant without jid", group({}, {participant("1"), leaf("participant", {{"type", "admin"}})}),
                   "participant missing required 'jid' attribute"});
  cases.push_back({"participant jid unparsable", group({}, {leaf("participant", {{"jid", "1@nowhere"}})}),
                   "participant missing required 'jid' attribute"});
  // A bare server address names no member.
  cases.push_back({"participant jid without user", group({}, {leaf("participant", {{"jid", "lid"}})}),
                   "participant missing required 'jid' attribute"});
  Node server_jid = NodeBuilder("participant").attr("jid", Jid("", oriel_binary::Server::Lid)).build();
  cases.push_back({"participant server jid", group({}, {server_jid}), "participant missing required 'jid' attribute"});
  cases.push_back({"bad addressable", group({}, {leaf("participant", {{"jid", "1@lid"}, {"addressable", "maybe"}})}),
                   "Failed to parse bool from 'maybe' for key 'addressable'", true});
  cases.push_back({"bad join_time", group({}, {leaf("participant", {{"jid", "1@lid"}, {"join_time", "x"}})}),
                   "invalid 'join_time' attribute 'x': invalid digit found in string"});
  cases.push_back({"expiration 2147483647", group({}, {leaf("ephemeral", {{"expiration", "2147483647"}})}), ""});
  cases.push_back({"expiration 2147483648", group({}, {leaf("ephemeral", {{"expiration", "2147483648"}})}),
                   "'expiration' attribute exceeds 2147483647: 2147483648"});
  cases.push_back({"ephemeral trigger 21", group({}, {leaf("ephemeral", {{"trigger", "21"}})}),
                   "'trigger' attribute exceeds 20: 21"});
  cases.push_back({"limit trigger 21", group({}, {leaf("limit_sharing_enabled", {{"trigger", "21"}})}),
                   "'trigger' attribute exceeds 20: 21"});
  cases.push_back({"evolution 101", group({}, {leaf("evolution_version", {{"value", "101"}})}),
                   "'value' attribute exceeds 100: 101"});
  cases.push_back({"evolution absent value", group({}, {leaf("evolution_version")}),
                   "evolution_version missing required 'value' attribute"});
  cases.push_back({"appeal without type", group({}, {leaf("appeal_status")}),
                   "appeal_status missing required 'type' attribute"});
  cases.push_back({"appeal unknown", group({}, {leaf("appeal_status", {{"type", "pending"}})}),
                   "invalid appeal status 'pending'"});
  cases.push_back({"appeal time absent", group({}, {leaf("appeal_update_time")}),
                   "appeal_update_time missing required 'value' attribute"});
  cases.push_back({"appeal time bad", group({}, {leaf("appeal_update_time", {{"value", "-3"}})}),
                   "invalid 'value' attribute '-3': invalid digit found in string"});
  cases.push_back({"bad can_auto_file", group({}, {leaf("suspended", {{"can_auto_file", "2"}})}),
                   "Failed to parse bool from '2' for key 'can_auto_file'", true});
  // Steps run in order: the size is checked before the participants.
  cases.push_back({"first failing step decides", group({{"size", "20000"}}, {leaf("participant")}),
                   "'size' attribute exceeds 19999: 20000"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.node);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().chain_text();
    } else if (!r.has_value()) {
      if (c.contains) {
        EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
      } else {
        EXPECT_EQ(r.error().chain_text(), c.error);
      }
    } else {
      ADD_FAILURE() << "accepted";
    }
  }
}

TEST(GroupsQuery, EnumerationsAndEphemeralTag) {
  EXPECT_EQ(*GroupAppealStatus::try_from("none"), GroupAppealStatus::None);
  EXPECT_EQ(GroupAppealStatus(GroupAppealStatus::Rejected).wire_text(), "rejected");
  EXPECT_EQ(GroupAppealStatus::try_from("Approved").error().message(), "unknown GroupAppealStatus: Approved");
  EXPECT_EQ(*ParticipantType::try_from("admin"), ParticipantType::Admin);
  EXPECT_EQ(ParticipantType::try_from("owner").error().message(), "unknown ParticipantType: owner");
  EXPECT_EQ(MemberLinkMode::try_from("x").error().message(), "unknown MemberLinkMode: x");

  auto e = wire(leaf("ephemerals"));
  EXPECT_EQ(oriel::groups::GroupEphemeralSettings::try_from_node_ref(e.root()).error().message(),
            "expected <ephemeral>, got <ephemerals>");
  auto p = wire(leaf("member", {{"jid", "1@lid"}}));
  EXPECT_EQ(oriel::groups::GroupParticipantResponse::try_from_node_ref(p.root()).error().message(),
            "expected <participant>, got <member>");
}

TEST(GroupsQuery, LidPairsToLearnAreThoseOnTheUserServer) {
  auto info = oriel::cache_store::GroupInfo::with_lid_to_pn_map(
      {Jid::lid("1"), Jid::lid("2")}, oriel::groups::AddressingMode::Lid,
      {{"1", Jid::pn("491")}, {"2", Jid("492", oriel_binary::Server::Hosted)}});
  EXPECT_EQ(oriel::groups::lid_pn_pairs_to_learn(info),
            (std::vector<std::pair<std::string, std::string>>{{"1", "491"}}));

  // A table read back from the store may hold a side without a user: no pair comes of it.
  auto stored = oriel::cache_store::GroupInfo::with_lid_to_pn_map(
      {Jid::lid("3")}, oriel::groups::AddressingMode::Lid,
      {{"", Jid::pn("491")}, {"2", Jid("", oriel_binary::Server::Pn)}, {"3", Jid::pn("493")}});
  EXPECT_EQ(oriel::groups::lid_pn_pairs_to_learn(stored),
            (std::vector<std::pair<std::string, std::string>>{{"3", "493"}}));
}

// A phone number or LID that is a bare server address is absent, so the group's table and
// the pairs it teaches never get a side without a user.
TEST(GroupsQuery, ServerOnlyPhoneNumberAndLidAreAbsent) {
  Node p = NodeBuilder("participant")
               .attr("jid", Jid::lid("7"))
               .attr("phone_number", Jid("", oriel_binary::Server::Pn))
               .attr("lid", Jid("", oriel_binary::Server::Lid))
               .build();
  Node q = leaf("participant", {{"jid", "8@lid"}, {"phone_number", "@s.dezuzuvu.net"}});
  auto r = read(group({{"addressing_mode", "lid"}}, {p, q}));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  ASSERT_EQ(r->participants.size(), 2u);
  for (const auto& member : r->participants) {
    EXPECT_FALSE(member.phone_number.has_value());
    EXPECT_FALSE(member.lid.has_value());
  }
  auto info = oriel::groups::group_info_from_response(*r);
  EXPECT_TRUE(info.lid_to_pn_map.empty());
  EXPECT_TRUE(oriel::groups::lid_pn_pairs_to_learn(info).empty());
}

}  // namespace
}  // namespace groups_query_test
