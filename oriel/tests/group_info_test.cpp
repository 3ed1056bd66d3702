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
  lid_group.add_participants({{Jid::lid("100"), Jid::pn("1555")},
                              {Jid::lid("200"), std::nullopt},
                              {Jid::lid("100").with_device(2), Jid::pn("1555")}});
  EXPECT_EQ(lid_group.participants, (std::vector<Jid>{Jid::lid("100"), Jid::lid("200")}));
  EXPECT_EQ(lid_group.phone_jid_for_lid_user("100"), Jid::pn("1555"));
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1555"), "100");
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
  EXPECT_EQ(lid_group.participants, (std::vector<Jid>{Jid::lid("100"), Jid::lid("300")}));
  lid_group.remove_participants({"100"});
  EXPECT_TRUE(lid_group.lid_to_pn_map.empty());
  EXPECT_EQ(lid_group.lid_user_for_phone_user("1666"), std::nullopt);

  // A phone-number group ignores the entries' phone numbers.
  GroupInfo pn_group({}, AddressingMode::Pn);
  pn_group.add_participants({{Jid::pn("1555"), Jid::pn("1555")}});
  EXPECT_TRUE(pn_group.lid_to_pn_map.empty());
  EXPECT_EQ(pn_group.lid_user_for_phone_user("1555"), std::nullopt);
}

TEST(GroupInfo, JsonRoundTripAndReading) {
  GroupInfo g = GroupInfo::with_lid_to_pn_map({Jid::lid("100"), Jid::pn("1555")}, AddressingMode::Lid,
                                              {{"100", Jid::pn("1555")}});
  const std::string text = g.serialize();
  EXPECT_TRUE(text.starts_with(R"({"participants":[{"user":"100","server":"lid")")) << text;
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
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto arr = GroupInfo::deserialize("[[" + jid + R"(],"lid",true,{"9":)" + jid + "}]");
  EXPECT_EQ(arr->addressing_mode, AddressingMode::Lid);
  EXPECT_EQ(arr->is_community_announce, true);
  EXPECT_EQ(arr->lid_user_for_phone_user("1"), "9");
}

}  // namespace
}  // namespace group_info_test
