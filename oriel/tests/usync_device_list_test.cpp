#include <gtest/gtest.h>

#include "oriel/testing/log_capture.hpp"
#include "usync/specs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "usync_fixtures.hpp"

namespace usync_device_list_test {

using namespace oriel::usync;
using namespace usync_fixtures;
using oriel::testing::LogCapture;
using oriel_binary::Jid;

namespace {

const std::vector<std::uint8_t> kKeyBytes{0x0a, 0x02, 0x08, 0x01};

Node dev(int id) { return el("device", {{"id", s(std::to_string(id))}}); }

// A user answered with these device ids; `key_bytes` adds a key-index list.
Node user_with(const Jid& jid, std::vector<int> ids, std::optional<std::vector<std::uint8_t>> key_bytes = kKeyBytes,
               std::vector<Node> extra = {}) {
  std::vector<Node> devs;
  for (int id : ids) devs.push_back(dev(id));
  std::vector<Node> devices_children{el("device-list", {{"hash", s("2:" + std::string(jid.user_view()))}}, std::move(devs))};
  if (key_bytes) devices_children.push_back(bytes_el("key-index-list", {{"ts", s("1")}}, *key_bytes));
  std::vector<Node> children{el("devices", {}, std::move(devices_children))};
  for (auto& n : extra) children.push_back(std::move(n));
  return el("user", {{"jid", j(jid)}}, std::move(children));
}

template <class Spec>
auto run(const Spec& spec, const Node& answer) {
  auto tree = decoded(answer);
  return spec.parse_response(tree.root());
}

std::string observed(const Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

}  // namespace

TEST(UsyncDeviceList, ProjectionKeepsUsableListsAndLogsTheRest) {
  LogCapture log("usync");
  const Jid primary_only = Jid::pn("100"), companions_unsigned = Jid::lid("200"), signed_user = Jid::lid("300"),
            empty_key_list = Jid::lid("400"), no_devices = Jid::lid("500"), devices_error = Jid::lid("600");
  auto r = run(DeviceListSpec{},
               usync_answer({}, {user_with(primary_only, {0}, std::nullopt),
                                 user_with(companions_unsigned, {0, 3}, std::nullopt),
                                 user_with(signed_user, {0, 3}),
                                 user_with(empty_key_list, {0, 2}, std::vector<std::uint8_t>{}),
                                 el("user", {{"jid", j(no_devices)}}, {el("picture", {{"id", s("1")}})}),
                                 el("user", {{"jid", j(devices_error)}}, {el("devices", {}, {el("error", {{"code", s("500")}})})}),
                                 el("user", {}, {el("contact", {{"type", s("in")}})})}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->device_lists.size(), 2u);
  EXPECT_EQ(r->device_lists[0],
            (UserDeviceList{primary_only, {{0, std::nullopt, false}}, "2:100", std::nullopt}));
  EXPECT_EQ(r->device_lists[1].user, signed_user);
  EXPECT_EQ(r->device_lists[1].key_index_bytes, kKeyBytes);
  EXPECT_TRUE(log.has("warning User 200@lid has companion devices but no signedKeyIndexBytes, skipping"));
  EXPECT_TRUE(log.has("warning User 400@lid has companion devices but no signedKeyIndexBytes, skipping"));
  EXPECT_TRUE(log.has("warning <device-list> not found for user 500@lid, skipping"));
  EXPECT_TRUE(log.has("warning usync devices error 500 for 600@lid; skipping user"));
}

TEST(UsyncDeviceList, LidMappingsFromBothAddressForms) {
  const Node lid_result = el("lid", {{"val", j(Jid::lid("900"))}});
  auto r = run(DeviceListSpec{},
               usync_answer({}, {
                   user_with(Jid::pn("1"), {0}, std::nullopt, {el("lid", {{"val", j(Jid::lid("901"))}})}),
                   // Answered under its LID with a phone-number pn_jid: learned even though its list is skipped.
                   el("user", {{"jid", j(Jid::lid("902"))}, {"pn_jid", j(Jid::pn("2"))}}, {el("picture", {{"id", s("1")}})}),
                   // On a LID user only pn_jid counts.
                   el("user", {{"jid", j(Jid::lid("903"))}}, {lid_result}),
                   el("user", {{"jid", j(Jid::lid("904"))}, {"pn_jid", j(Jid::lid("5"))}}, {}),
                   el("user", {{"jid", j(Jid::pn("3"))}}, {el("lid", {}, {el("error", {{"code", s("404")}})})}),
                   el("user", {{"jid", j(Jid::group("4"))}}, {lid_result}),
               }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->lid_mappings, (std::vector<UsyncLidMapping>{{"1", "901"}, {"2", "902"}}));
}

TEST(UsyncDeviceList, RepeatedDevicesAndBareServerAddresses) {
  // A device listed twice is one device, with its first entry.
  Node twice = el("user", {{"jid", j(Jid::pn("10"))}},
                  {el("devices", {}, {el("device-list", {}, {dev(0), el("device", {{"id", s("3")}, {"key-index", s("1")}}),
                                                             el("device", {{"id", s("3")}, {"key-index", s("2")}}), dev(0)}),
                                      bytes_el("key-index-list", {{"ts", s("1")}}, kKeyBytes)})});
  // A bare server address names nobody: no list under it, no pair with an empty side.
  std::vector<Node> users{std::move(twice),
                          user_with(Jid("", oriel_binary::Server::Pn), {0}, std::nullopt, {el("lid", {{"val", j(Jid::lid("901"))}})}),
                          user_with(Jid::pn("11"), {0}, std::nullopt, {el("lid", {{"val", j(Jid::lid(""))}})}),
                          el("user", {{"jid", j(Jid::lid(""))}, {"pn_jid", j(Jid::pn("12"))}}, {}),
                          el("user", {{"jid", j(Jid::lid("913"))}, {"pn_jid", j(Jid::pn(""))}}, {})};
  const Node answer = usync_answer({el("lid")}, std::move(users));
  auto r = run(DeviceListSpec{}, answer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->listed_users(), (std::vector<Jid>{Jid::pn("10"), Jid::pn("11")}));
  EXPECT_EQ(r->device_lists[0].devices, (std::vector<UsyncDevice>{{0, std::nullopt, false}, {3, 1, false}}));
  EXPECT_TRUE(r->lid_mappings.empty());
  auto pairs = run(LidQuerySpec{{Jid::pn("11")}, "s"}, answer);
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_TRUE(pairs->empty());
}

TEST(UsyncDeviceList, UsersAnAnswerConcerns) {
  DeviceListResponse r{{UserDeviceList{Jid::lid("77"), {}, std::nullopt, std::nullopt},
                        UserDeviceList{Jid::pn("1234"), {}, std::nullopt, std::nullopt}},
                       {{"5550", "88"}}};
  for (std::string_view user : {"77", "1234", "5550", "88"}) EXPECT_TRUE(r.concerns_user(user)) << user;
  for (std::string_view user : {"12345", "7", "lid", ""}) EXPECT_FALSE(r.concerns_user(user)) << user;
  EXPECT_EQ(r.listed_users(), (std::vector<Jid>{Jid::lid("77"), Jid::pn("1234")}));
}

TEST(UsyncDeviceList, ProtocolErrorsFailOrAreTolerated) {
  struct Case {
    const char* kind;
    bool fails_device_list;
    bool fails_lid_query;
  };
  const std::vector<Case> cases{{"contact", true, true},  {"picture", true, true},  {"status", true, true},
                                {"business", true, true}, {"lid", true, true},      {"devices", false, true},
                                {"feature", false, false}, {"bot", false, false},    {"text_status", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Node answer = usync_answer({el(c.kind, {}, {el("error", {{"code", s("503")}, {"text", s("busy")}})})},
                               {user_with(Jid::lid("7"), {0}, std::nullopt, {el("lid", {{"val", j(Jid::lid("7"))}})})});
    LogCapture log("usync");
    auto lists = run(DeviceListSpec{}, answer);
    auto lids = run(LidQuerySpec{}, answer);
    const std::string message = fmt::format("usync {} error 503: busy", c.kind);
    ASSERT_EQ(!lists, c.fails_device_list);
    if (!lists) {
      EXPECT_EQ(lists.error().message(), message);
    } else {
      EXPECT_EQ(lists->device_lists.size(), 1u);
    }
    ASSERT_EQ(!lids, c.fails_lid_query);
    if (!lids) {
      EXPECT_EQ(lids.error().message(), message);
    }
    EXPECT_EQ(log.has("warning usync devices error 503: busy; continuing with returned users"),
              std::string_view(c.kind) == "devices");
  }
}

TEST(UsyncDeviceList, CompleteSpecRequiresEveryUser) {
  const Jid pn = Jid::pn("15550001");
  const Node mapped = el("user", {{"jid", j(Jid::lid("77"))}, {"pn_jid", j(pn)}},
                         {el("devices", {}, {el("device-list", {}, {dev(0)})})});
  const Node unmapped = el("user", {{"jid", j(Jid::lid("77"))}}, {el("devices", {}, {el("device-list", {}, {dev(0)})})});
  const Node empty_list = el("user", {{"jid", j(pn)}}, {el("devices", {}, {el("device-list", {}, std::vector<Node>{})})});

  auto by_lid = run(CompleteDeviceListSpec{{{pn}, "s", {}}}, usync_answer({}, {mapped}));
  ASSERT_TRUE(by_lid) << by_lid.error().message();
  EXPECT_EQ(by_lid->device_lists[0].user, Jid::lid("77"));
  // Asked by LID, answered under the phone number that the answer maps to it.
  auto by_pn = run(CompleteDeviceListSpec{{{Jid::lid("88").with_device(2)}, "s", {}}},
                   usync_answer({}, {el("user", {{"jid", j(pn)}}, {el("devices", {}, {el("device-list", {}, {dev(0)})}),
                                                                 el("lid", {{"val", j(Jid::lid("88"))}})})}));
  EXPECT_TRUE(by_pn) << by_pn.error().message();

  auto omitted = run(CompleteDeviceListSpec{{{pn}, "s", {}}}, usync_answer({}, {unmapped}));
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().message(), "device-list response omitted user 15550001@s.dezuzuvu.net");
  auto none = run(CompleteDeviceListSpec{{{pn}, "s", {}}}, usync_answer({}, {empty_list}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "device-list response returned no devices for 15550001@s.dezuzuvu.net");
  // The lenient spec takes the same answers as they are.
  auto lenient = run(DeviceListSpec{{{pn}, "s", {}}}, usync_answer({}, {empty_list}));
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->device_lists[0].devices.empty());
  EXPECT_TRUE(run(CompleteDeviceListSpec{}, usync_answer({}, {unmapped})));
  // A user skipped by the projection counts as omitted.
  auto skipped = run(CompleteDeviceListSpec{{{Jid::lid("9")}, "s", {}}}, usync_answer({}, {user_with(Jid::lid("9"), {0, 4}, std::nullopt)}));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "device-list response omitted user 9@lid");
}

TEST(UsyncDeviceList, LidQueryKeepsTheOtherUsersWhenOneLidFails) {
  LogCapture log("usync");
  const Jid failing = Jid::pn("22");
  auto r = run(LidQuerySpec{{Jid::pn("21"), failing}, "s"},
               usync_answer({el("lid")}, {el("user", {{"jid", j(Jid::pn("21"))}}, {el("lid", {{"val", j(Jid::lid("121"))}})}),
                                          el("user", {{"jid", j(failing)}}, {el("lid", {}, {el("error", {{"code", s("404")}})})}),
                                          el("user", {{"jid", j(Jid::pn("23"))}}, {el("lid")})}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<UsyncLidMapping>{{"21", "121"}}));
  // The phone number is logged only as its token.
  EXPECT_TRUE(log.has("warning usync lid error 404 for " + observed(failing) + "; skipping user"));
}

}  // namespace usync_device_list_test
