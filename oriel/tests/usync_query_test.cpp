#include <gtest/gtest.h>

#include "oriel/request/request_utils.hpp"
#include "usync/query.hpp"
#include "usync/specs.hpp"
#include "usync_fixtures.hpp"

namespace usync_query_test {

using namespace oriel::usync;
using oriel_binary::Jid;
using usync_fixtures::wire_text;

namespace {

// The "iq" element the client core sends for a spec, under request id "r1".
template <class Spec>
std::string iq_text(const Spec& spec) {
  oriel::request::RequestUtils utils("p", oriel::request::RequestUtils::new_counter());
  return wire_text(utils.build_iq_node(spec.build_iq(), "r1"));
}

// The same without the "iq" wrapper.
template <class Spec>
std::string usync_text(const Spec& spec) {
  auto q = spec.build_iq();
  return wire_text(std::get<std::vector<oriel_binary::Node>>(*q.content).at(0));
}

std::string user_node_text(const UsyncProtocol& p, const UsyncUser& u) {
  auto n = p.build_user_node(u);
  return n ? wire_text(*n) : "none";
}

}  // namespace

TEST(UsyncQuery, DeviceListRequestWithOneHintedUser) {
  DeviceHashes hashes;
  hashes[Jid::pn("111")] = {"2:abc", 1700000000};
  // A device JID is asked for as its account, so its hint is found under the account JID.
  DeviceListSpec spec{{{Jid::pn("111").with_device(7), Jid::lid("222")}, "sid-9", hashes}};
  auto iq = spec.build_iq();
  EXPECT_EQ(iq.namespace_, "usync");
  EXPECT_FALSE(iq.target || iq.id || iq.timeout);
  EXPECT_EQ(iq_text(spec),
            "<iq id=\"r1\" xmlns=\"usync\" type=\"get\" to=\"s.dezuzuvu.net\">"
            "<usync sid=\"sid-9\" mode=\"query\" context=\"message\" index=\"0\" last=\"true\">"
            "<query><devices version=\"2\"/></query>"
            "<list><user jid=\"111@s.dezuzuvu.net\"><devices device_hash=\"2:abc\" ts=\"1700000000\"/></user>"
            "<user jid=\"222@lid\"/></list></usync></iq>");
  CompleteDeviceListSpec complete{spec};
  EXPECT_EQ(iq_text(complete), iq_text(spec));
}

TEST(UsyncQuery, HintsMatchOnlyTheAccountJidAndEmptyListsStillBuild) {
  DeviceHashes by_device;
  by_device[Jid::pn("111").with_device(3)] = {"h", 5};
  EXPECT_EQ(usync_text(DeviceListSpec{{{Jid::pn("111")}, "s", by_device}}),
            "<usync sid=\"s\" mode=\"query\" context=\"message\" index=\"0\" last=\"true\">"
            "<query><devices version=\"2\"/></query><list><user jid=\"111@s.dezuzuvu.net\"/></list></usync>");
  EXPECT_EQ(usync_text(DeviceListSpec{{{}, "s", {}}}),
            "<usync sid=\"s\" mode=\"query\" context=\"message\" index=\"0\" last=\"true\">"
            "<query><devices version=\"2\"/></query><list/></usync>");
  EXPECT_EQ(usync_text(LidQuerySpec{{Jid::pn("333").with_device(2)}, "q"}),
            "<usync sid=\"q\" mode=\"query\" context=\"background\" index=\"0\" last=\"true\">"
            "<query><lid/></query><list><user jid=\"333@s.dezuzuvu.net\"/></list></usync>");
}

TEST(UsyncQuery, QueryNodesOfEveryProtocol) {
  using P = UsyncProtocol;
  struct Case {
    UsyncProtocol protocol;
    std::string text;
  };
  const std::vector<Case> cases{
      {P::Contact{}, "<contact/>"},
      {P::Contact{true}, "<contact addressing_mode=\"lid\"/>"},
      {P::Devices{}, "<devices version=\"2\"/>"},
      {P::Status{}, "<status/>"},
      {P::TextStatus{}, "<text_status/>"},
      {P::DisappearingMode{}, "<disappearing_mode/>"},
      {P::Business{}, "<business><verified_name/></business>"},
      {P::Picture{}, "<picture/>"},
      {P::Lid{}, "<lid/>"},
      {P::Username{}, "<username/>"},
      {P::Bot{}, "<bot><profile v=\"1\"/></bot>"},
      {P::Feature{{UsyncFeature::Voip, UsyncFeature::Document, UsyncFeature::Voip}},
       "<feature><voip/><document/><voip/></feature>"},
      {P::Feature{}, "<feature/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wire_text(c.protocol.build_query_node()), c.text);
  }
}

TEST(UsyncQuery, UserNodesFollowTheFirstRuleThatApplies) {
  using P = UsyncProtocol;
  UsyncUser all;
  all.contact = "+15550100";
  all.username = "name";
  all.pin = "1234";
  all.lid = Jid::lid("77");
  UsyncUser by_name = all;
  by_name.contact.reset();
  UsyncUser by_type;
  by_type.contact_type = "phone";
  UsyncUser ts_only;
  ts_only.device_hint = UsyncDeviceSyncHint{.ts = 9, .expected_ts = std::nullopt, .device_hash = std::nullopt};
  UsyncUser full_hint;
  full_hint.device_hint = UsyncDeviceSyncHint{.ts = -1, .expected_ts = 4, .device_hash = std::nullopt}.with_device_hash("x");
  UsyncUser empty_hint;
  empty_hint.device_hint = UsyncDeviceSyncHint{};
  UsyncUser token;
  token.tc_token = std::vector<std::uint8_t>{1, 2, 3};
  token.persona_id = "p1";

  struct Case {
    const char* name;
    UsyncProtocol protocol;
    const UsyncUser& user;
    std::string text;
  };
  const UsyncUser none;
  const std::vector<Case> cases{
      {"contact text wins", P::Contact{}, all, "<contact>+15550100</contact>"},
      {"username with pin and lid", P::Contact{}, by_name, "<contact username=\"name\" pin=\"1234\" lid=\"77@lid\"/>"},
      {"contact type", P::Contact{}, by_type, "<contact type=\"phone\"/>"},
      {"no contact data", P::Contact{}, none, "none"},
      {"hint with ts only", P::Devices{}, ts_only, "<devices ts=\"9\"/>"},
      {"hint in attribute order", P::Devices{}, full_hint, "<devices device_hash=\"x\" ts=\"-1\" expected_ts=\"4\"/>"},
      {"empty hint", P::Devices{}, empty_hint, "none"},
      {"status token", P::Status{}, token, "<tctoken><!-- 3 bytes --></tctoken>"},
      {"no token", P::Status{}, none, "none"},
      {"lid", P::Lid{}, all, "<lid jid=\"77@lid\"/>"},
      {"no lid", P::Lid{}, none, "none"},
      {"bot with persona", P::Bot{}, token, "<bot><profile persona_id=\"p1\"/></bot>"},
      {"bot without persona", P::Bot{}, none, "<bot><profile/></bot>"},
      {"picture adds nothing", P::Picture{}, all, "none"},
      {"feature adds nothing", P::Feature{{UsyncFeature::Encrypt}}, all, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_node_text(c.protocol, c.user), c.text);
  }
}

TEST(UsyncQuery, UsersCarryJidAttributesAndOneChildPerProtocol) {
  UsyncQuery q;
  q.protocols = {UsyncProtocol::Contact{}, UsyncProtocol::Lid{}, UsyncProtocol::Picture{}};
  q.mode = UsyncMode::Delta;
  q.context = UsyncContext::Voip;
  UsyncUser u;
  u.jid = Jid::lid("9");
  u.pn_jid = Jid::pn("5");
  u.lid = Jid::lid("9");
  q.users = {u, UsyncUser{}};
  EXPECT_EQ(wire_text(q.build_node("a")),
            "<usync sid=\"a\" mode=\"delta\" context=\"voip\" index=\"0\" last=\"true\">"
            "<query><contact/><lid/><picture/></query>"
            "<list><user jid=\"9@lid\" pn_jid=\"5@s.dezuzuvu.net\"><lid jid=\"9@lid\"/></user><user/></list></usync>");
}

TEST(UsyncQuery, TextConversions) {
  for (int i = 0; i <= 10; ++i) {
    auto f = static_cast<UsyncFeature>(i);
    EXPECT_EQ(usync_feature_try_from(to_text(f)), f);
    auto k = static_cast<UsyncProtocolKind>(i);
    EXPECT_EQ(usync_protocol_kind_try_from(to_text(k)), k);
  }
  EXPECT_EQ(to_text(UsyncFeature::EncryptGroupGen2), "encrypt_group_gen2");
  EXPECT_EQ(to_text(UsyncProtocolKind::TextStatus), "text_status");
  EXPECT_EQ(to_text(UsyncMode::Full), "full");
  EXPECT_EQ(to_text(UsyncContext::Interactive), "interactive");
  EXPECT_EQ(usync_feature_try_from("Voip").error().message(), "unknown UsyncFeature: Voip");
  EXPECT_EQ(usync_protocol_kind_try_from("user").error().message(), "unknown UsyncProtocolKind: user");
}

}  // namespace usync_query_test
