/*
 * Checks GroupInfo, which holds an ordered participant list beside a table pairing LID users with
 * phone JIDs, searchable in both directions. Adding and removing participants updates the list and
 * the table together, though a removal by phone number touches just the table. The tests cover
 * small hand-written lists, lists large enough to expose quadratic work, and the JSON form.
 * Reading JSON must restore the lookup by phone user as well as the stored fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/cache_store/cached_values.hpp"

namespace group_info_test {
namespace {

using oriel::cache_store::AddressingMode;
using oriel::cache_store::GroupInfo;
using oriel::cache_store::GroupParticipantInfo;
using oriel_binary::Jid;

TEST(GroupInfo, ParticipantsAndBothDirectionsOfTheLidTable) {
  GroupInfo lid_group({}, AddressingMode::Lid);
  // The third entry is another device of user 100, so the list ends up with two participants. User
  // 200 comes without a number and gets no pair.
  lid_group.add_participants({{Jid::lid("100"), Jid::pn("1555")},
                              {Jid::lid("200"), std::nullopt},
                              {Jid::lid("100").with_device(2), Jid::pn("1555")}});
  EXPECT_EQ(lid_group.participants, (std::vector<Jid>{Jid::lid("100"), Jid::lid("200")}));
  EXPECT_EQ(lid_group.phone_jid_for_lid_user("100"), Jid::pn("1555"));
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1555"), "100");
  // Only the user and server are translated; device 7 carries over. The next two lines show a LID
  // and an unknown number coming back unchanged.
  EXPECT_EQ(lid_group.phone_device_jid_into_lid(Jid::pn("1555").with_device(7)), Jid::lid("100").with_device(7));
  EXPECT_EQ(lid_group.phone_device_jid_into_lid(Jid::lid("100")), Jid::lid("100"));
  EXPECT_EQ(lid_group.phone_device_jid_into_lid(Jid::pn("1999")), Jid::pn("1999"));

  // A LID that changes number keeps one pair: the old number no longer maps to it.
  lid_group.add_participants({{Jid::lid("100"), Jid::pn("1666")}});
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1555"), std::nullopt);
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1666"), "100");

  // Removal by phone user drops the pair; the participant list loses only that user.
  lid_group.add_participants({{Jid::lid("300"), Jid::pn("1777")}});
  lid_group.remove_participants({"1777", "200"});
  EXPECT_EQ(lid_group.phone_jid_for_lid_user("300"), std::nullopt);
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1777"), std::nullopt);
  // A removal name is matched against a participant's own user. 200 matches and leaves, while 1777
  // is merely the number paired with 300, so 300 stays listed without its pair.
  EXPECT_EQ(lid_group.participants, (std::vector<Jid>{Jid::lid("100"), Jid::lid("300")}));
  lid_group.remove_participants({"100"});
  // Removing 100 by its LID user clears the last pair: 200 had none, and 300 lost its pair in the
  // previous removal.
  EXPECT_TRUE(lid_group.lid_to_pn_map.empty());
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1666"), std::nullopt);

  // A phone-number group ignores the entries' phone numbers.
  GroupInfo pn_group({}, AddressingMode::Pn);
  pn_group.add_participants({{Jid::pn("1555"), Jid::pn("1555")}});
  EXPECT_TRUE(pn_group.lid_to_pn_map.empty());
  EXPECT_EQ(pn_group.lid_user_for_phone_user("1555"), std::nullopt);
}

TEST(GroupInfo, AddAndRemoveKeepOrderAndOneEntryPerUser) {
  const Jid a = Jid::lid("100"), b = Jid::lid("200"), c = Jid::lid("300"), d = Jid::lid("400");
  struct Case {
    const char* what;
    std::vector<Jid> before;
    std::vector<GroupParticipantInfo> add;
    std::vector<std::string> remove;
    std::vector<Jid> after;
  };
  // Rows read as name, starting list, additions, removals, expected list. Identity is the user
  // part alone, so a JID with another device or server counts as the same user. Adding c and b to
  // a list holding a gives a, c, b.
  const Case cases[] = {
      {"new members are appended in entry order", {a}, {{c, {}}, {b, {}}}, {}, {a, c, b}},
      {"a user named twice in one add is listed once", {}, {{b, {}}, {a, {}}, {b.with_device(3), {}}}, {}, {b, a}},
      {"an already-listed user stays where it was", {a, b}, {{a, {}}, {c, {}}, {b, {}}}, {}, {a, b, c}},
      {"the same user on another server counts as listed", {a}, {{Jid::pn("100"), {}}}, {}, {a}},
      {"duplicates already listed are left alone", {a, a, b}, {{a, {}}, {c, {}}}, {}, {a, a, b, c}},
      {"removal keeps the others' order", {a, b, c, d}, {}, {"300", "100"}, {b, d}},
      {"removal takes every JID of the user, any server", {a, Jid::pn("100"), b, a.with_device(2)}, {}, {"100"}, {b}},
      {"a user named twice in one removal", {a, b, c}, {}, {"200", "200"}, {a, c}},
      {"an absent user removes nothing", {a, b}, {}, {"999", ""}, {a, b}},
  };
  for (const auto& k : cases) {
    GroupInfo g(k.before, AddressingMode::Lid);
    // Additions run before removals, but no row fills both lists, so a failing row points to one
    // operation.
    g.add_participants(k.add);
    g.remove_participants(k.remove);
    EXPECT_EQ(g.participants, k.after) << k.what;
  }
  // A member removed and added again goes to the end.
  GroupInfo g({a, b, c}, AddressingMode::Pn);
  g.remove_participants({"100"});
  g.add_participants({{a, {}}});
  EXPECT_EQ(g.participants, (std::vector<Jid>{b, c, a}));
}

// Sizes at which a scan of the list per entry took seconds: each call must stay linear.
TEST(GroupInfo, LargeAddsAndRemovalsComplete) {
  constexpr int kMembers = 1000;
  // With a scan per entry, 54000 new users checked against a list growing from 1000 to 55000 would
  // need over a billion comparisons.
  constexpr int kAdded = 60000;
  std::vector<Jid> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(Jid::lid(std::to_string(1000000 + i)));
  GroupInfo g(members, AddressingMode::Lid);
  // Every tenth entry names a member already listed; the rest are new, each with a number.
  std::vector<GroupParticipantInfo> added;
  for (int i = 0; i < kAdded; ++i) {
    if (i % 10 == 0) {
      // The index wraps around the 1000 members: i = 10010 gives 1001 % 1000 = 1, which is member
      // 1000001.
      added.push_back({members[static_cast<std::size_t>(i / 10 % kMembers)], std::nullopt});
    } else {
      // LIDs start at 5000000 and numbers at 9000000, clear of each other and of the members at
      // 1000000, so no user string can match an entry of another group.
      added.push_back({Jid::lid(std::to_string(5000000 + i)), Jid::pn(std::to_string(9000000 + i))});
    }
  }
  g.add_participants(added);
  // 60000 - 6000 = 54000 entries name new users, and each brings one pair.
  const std::size_t fresh = kAdded - kAdded / 10;
  ASSERT_EQ(g.participants.size(), kMembers + fresh);
  // Entry 0 names an existing member, so the first one appended is i = 1.
  EXPECT_EQ(g.participants[kMembers], Jid::lid("5000001"));
  EXPECT_EQ(g.participants.back(), Jid::lid(std::to_string(5000000 + kAdded - 1)));
  EXPECT_EQ(g.lid_to_pn_map.size(), fresh);

  // Remove every added member, half by LID and half by number, and the first member.
  std::vector<std::string> users;
  std::size_t named_by_number = 0;
  for (int i = 0; i < kAdded; ++i) {
    if (i % 10 == 0) continue;
    // Odd i gives 30000 removals by LID. Even i that are not multiples of ten give 24000 by
    // number.
    if (i % 2) {
      users.push_back(std::to_string(5000000 + i));
    } else {
      users.push_back(std::to_string(9000000 + i));
      ++named_by_number;
    }
  }
  users.push_back("1000000");
  g.remove_participants(users);
  // Those named by number stay listed (their user is the LID), but lose their pair.
  EXPECT_TRUE(g.lid_to_pn_map.empty());
  // 999 original members and the 24000 named by number remain, 24999 in all.
  ASSERT_EQ(g.participants.size(), kMembers - 1 + named_by_number);
  EXPECT_EQ(g.participants.front(), Jid::lid("1000001"));
}

TEST(GroupInfo, JsonRoundTripAndReading) {
  GroupInfo g = GroupInfo::with_lid_to_pn_map({Jid::lid("100"), Jid::pn("1555")}, AddressingMode::Lid,
                                              {{"100", Jid::pn("1555")}});
  const std::string text = g.serialize();
  EXPECT_TRUE(text.starts_with(R"({"participants":[{"user":"100","server":"lid")")) << text;
  // An unset flag is left out of the text, while a false one is written further down, so the two
  // stay distinct after a round trip.
  EXPECT_EQ(text.find("is_community_announce"), std::string::npos);
  auto back = GroupInfo::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, g);
  EXPECT_FALSE(back->is_community_announce.has_value());
  EXPECT_EQ(back->lid_user_for_phone_user("1555"), "100");  // the index is rebuilt on reading

  g.is_community_announce = false;
  EXPECT_NE(g.serialize().find(R"("is_community_announce":false)"), std::string::npos);
  EXPECT_EQ(GroupInfo::deserialize(g.serialize())->is_community_announce, false);

  const std::string jid = R"({"user":"1","server":"s.dezuzuvu.net","agent":0,"device":0,"integrator":0})";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Both an object and an array are accepted. The object may hold an unknown key such as x. The
  // array is positional: participants, mode, announce flag, table, with the last two optional,
  // which is why a lone participant list fails on its length.
  std::vector<Case> cases{
      {R"({"addressing_mode":"pn","x":1,"participants":[)" + jid + "]}", ""},
      {"[[" + jid + R"(],"lid"])", ""},
      {"[[" + jid + R"(],"lid",true,{"9":)" + jid + "}]", ""},
      {R"({"addressing_mode":"pn"})", "missing field `participants`"},
      {R"({"participants":[]})", "missing field `addressing_mode`"},
      {R"({"participants":[],"addressing_mode":"pn","addressing_mode":"lid"})", "duplicate field `addressing_mode`"},
      {R"({"participants":[],"addressing_mode":"PN"})", "unknown AddressingMode: PN"},
      {R"({"participants":[],"addressing_mode":1})", "invalid type: integer `1`, expected a known wire enum string"},
      {R"({"participants":{},"addressing_mode":"pn"})", "invalid type: a map, expected a sequence"},
      {R"("group")", "invalid type: string \"group\", expected struct GroupInfoDe"},
      {R"([[]])", "invalid length 1, expected struct GroupInfoDe with 4 elements"},
      {R"({"participants":[)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = GroupInfo::deserialize(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto arr = GroupInfo::deserialize("[[" + jid + R"(],"lid",true,{"9":)" + jid + "}]");
  EXPECT_EQ(arr->addressing_mode, AddressingMode::Lid);
  EXPECT_EQ(arr->is_community_announce, true);
  // The fourth array element pairs LID 9 with phone user 1, so finding 9 by number shows that the
  // array form rebuilds the reverse index too.
  EXPECT_EQ(arr->lid_user_for_phone_user("1"), "9");
}

}  // namespace
}  // namespace group_info_test
