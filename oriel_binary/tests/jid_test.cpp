#include <gtest/gtest.h>

#include <unordered_set>

#include "oriel_binary/jid.hpp"

using namespace oriel_binary;

namespace {
const std::string P = "@s.dezuzuvu.net";
const std::string G = "@g.dz";
}  // namespace

TEST(JidParse, SplitsByServerKind) {
  struct Case {
    std::string text;
    Server server;
    std::string user;
    std::uint8_t agent;
    std::uint16_t device;
  };
  const Case cases[] = {
      {"123" + P, Server::Pn, "123", 0, 0},
      {"123:5" + P, Server::Pn, "123", 0, 5},
      {"123.2" + P, Server::Pn, "123", 0, 2},
      {"123.2:5" + P, Server::Pn, "123.2", 0, 5},
      {"1.2.3" + P, Server::Pn, "1.2", 0, 3},
      {"1:2:3" + P, Server::Pn, "1:2", 0, 3},
      {"123:abc" + P, Server::Pn, "123", 0, 0},
      {"123:+" + P, Server::Pn, "123", 0, 0},
      {"123:" + P, Server::Pn, "123", 0, 0},
      {"123:70000" + P, Server::Pn, "123", 0, 0},
      {"123:+5" + P, Server::Pn, "123", 0, 5},
      {"123.x" + P, Server::Pn, "123.x", 0, 0},
      {"1.65536" + P, Server::Pn, "1.65536", 0, 0},
      {"1.-5" + P, Server::Pn, "1.-5", 0, 0},
      {"12.5:3@lid", Server::Lid, "12.5", 0, 3},
      {"12.5@lid", Server::Lid, "12.5", 0, 0},
      {"12:x@lid", Server::Lid, "12", 0, 0},
      {"1.2" + G, Server::Group, "1", 2, 0},
      {"1.2:3" + G, Server::Group, "1", 2, 3},
      {"1.300:3" + G, Server::Group, "1.300", 0, 3},
      {"1.255" + G, Server::Group, "1", 255, 0},
      {"1.256" + G, Server::Group, "1.256", 0, 0},
      {"1.0" + G, Server::Group, "1", 0, 0},
      {"1.+5" + G, Server::Group, "1", 5, 0},
      {"a.b" + G, Server::Group, "a.b", 0, 0},
      {".5" + G, Server::Group, "", 5, 0},
      {":1" + G, Server::Group, "", 0, 1},
      {"1:2.3" + G, Server::Group, "1", 0, 0},
      {"1.2:x" + G, Server::Group, "1", 2, 0},
      {"1.5@bot", Server::Bot, "1", 5, 0},
      {"1.5:2@newsletter", Server::Newsletter, "1", 5, 2},
      {"g.dz", Server::Group, "", 0, 0},
      {G, Server::Group, "", 0, 0},
      {"lid", Server::Lid, "", 0, 0},
      {"7@c.dezuzuvu.net", Server::Legacy, "7", 0, 0},
      {"7@hosted.lid", Server::HostedLid, "7", 0, 0},
      {"status@broadcast", Server::Broadcast, "status", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = Jid::from_str(c.text);
    ASSERT_TRUE(j.has_value()) << j.error().display();
    EXPECT_EQ(j->server, c.server);
    EXPECT_EQ(j->user, c.user);
    EXPECT_EQ(j->agent, c.agent);
    EXPECT_EQ(j->device, c.device);
    EXPECT_EQ(j->integrator, 0);
    // The scan agrees wherever it gives a JID.
    auto scan = parse_jid_scan(c.text);
    if (c.text.find('@') != std::string::npos && c.text[0] != '@') {
      ASSERT_EQ(scan.status, JidScan::Status::Ok);
      EXPECT_EQ(scan.user, c.user);
      EXPECT_EQ(scan.device, c.device);
      EXPECT_EQ(scan.agent, c.agent);
    } else {
      EXPECT_EQ(scan.status, JidScan::Status::NoScan);
    }
  }
}

TEST(JidParse, Errors) {
  struct Case {
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {"", "Invalid JID format: unknown server ''"},
      {"foo", "Invalid JID format: unknown server 'foo'"},
      {"@foo", "Invalid JID format: unknown server 'foo'"},
      {"123@", "Invalid JID format: unknown server: "},
      {"a@b" + G, "Invalid JID format: unknown server: b" + G},
      {"1.300@foo", "Invalid JID format: Agent component out of range: 300"},
      {"1:x@foo", "Failed to parse component: invalid digit found in string"},
      {"1:@foo", "Failed to parse component: cannot parse integer from empty string"},
      {"1:70000@foo", "Failed to parse component: number too large to fit in target type"},
      {"1@LID", "Invalid JID format: unknown server: LID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = Jid::from_str(c.text);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().display(), c.display);
  }
  EXPECT_EQ(parse_jid_scan("1@foo").status, JidScan::Status::UnknownServer);
  EXPECT_EQ(server_try_from("foo").error().display(), "Invalid JID format: unknown server: foo");
}

TEST(JidFormat, TextForm) {
  struct Case {
    Jid jid;
    std::string text;
  };
  const Case cases[] = {
      {Jid::pn("123"), "123" + P},
      {Jid::pn("123").with_device(5), "123:5" + P},
      {Jid(CompactString("123"), Server::Pn, 2, 5, 0), "123:5" + P},
      {Jid(CompactString("123"), Server::Group, 2, 3, 0), "123.2:3" + G},
      {Jid(CompactString("123"), Server::Broadcast, 2, 0, 0), "123.2@broadcast"},
      {Jid::lid(""), "lid"},
      {Jid(CompactString(""), Server::Group, 4, 5, 0), "g.dz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.to_string(), c.text);
    std::ostringstream os;
    os << c.jid;
    EXPECT_EQ(os.str(), c.text);
    JidRef r{NodeStr::borrowed(c.jid.user.view()), c.jid.server, c.jid.agent, c.jid.device, 0};
    EXPECT_TRUE(r.display_eq(c.text)) << c.text;
    EXPECT_FALSE(r.display_eq(c.text + "x"));
    EXPECT_FALSE(r.display_eq(c.text.substr(0, c.text.size() - 1)));
  }
  // Longer than the 64-byte stack buffer: the piecewise path gives the same text.
  Jid longj(CompactString(std::string(70, '9')), Server::Group, 3, 4, 0);
  std::ostringstream os;
  os << longj;
  EXPECT_EQ(os.str(), std::string(70, '9') + ".3:4" + G);
  EXPECT_EQ(*longj.to_non_ad_arc_str(), std::string(70, '9') + G);
  EXPECT_EQ(*Jid::pn("1").with_device(3).to_non_ad_arc_str(), "1" + P);
  EXPECT_EQ(Jid::lid("").to_non_ad_string(), "lid");
}

TEST(JidFormat, ParseOfFormatRoundTrips) {
  for (Server s : {Server::Pn, Server::Lid, Server::Group, Server::Broadcast, Server::Newsletter, Server::Hosted,
                   Server::HostedLid, Server::Messenger, Server::Interop, Server::Bot, Server::Legacy, Server::Call}) {
    Jid j(CompactString("4477"), s, is_agentless(s) ? 0 : 9, 12, 0);
    auto back = Jid::from_str(j.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, j) << j.to_string();
    EXPECT_EQ(server_parse_known(server_text(s)), s);
  }
  // An empty user loses agent and device; a dotted user splits.
  EXPECT_EQ(*Jid::from_str(Jid::group("1.5").to_string()), Jid(CompactString("1"), Server::Group, 5, 0, 0));
  EXPECT_EQ(*Jid::from_str(Jid::pn("1.5").to_string()), Jid::pn("1").with_device(5));
}

TEST(JidEquality, AgentIgnoredOnAgentlessKinds) {
  auto with_agent = [](Server s, std::uint8_t a) { return Jid(CompactString("5"), s, a, 1, 0); };
  EXPECT_NE(with_agent(Server::Group, 2), with_agent(Server::Group, 3));
  for (Server s : {Server::Pn, Server::Hosted, Server::Lid, Server::HostedLid}) {
    EXPECT_EQ(with_agent(s, 2), with_agent(s, 3));
    EXPECT_EQ(with_agent(s, 2).hash(), with_agent(s, 3).hash());
    EXPECT_EQ(with_agent(s, 2).to_string(), with_agent(s, 3).to_string());
  }
  std::unordered_set<Jid> set{with_agent(Server::Pn, 1), with_agent(Server::Pn, 2), with_agent(Server::Group, 1),
                              with_agent(Server::Group, 2)};
  EXPECT_EQ(set.size(), 3u);
  Jid a = Jid::pn("5");
  Jid b = a;
  b.integrator = 1;
  EXPECT_NE(a, b);
}

TEST(JidQueries, Predicates) {
  EXPECT_TRUE(Jid::pn("13135550002").is_bot());
  EXPECT_FALSE(Jid::pn("13135550002").with_device(1).is_bot());
  EXPECT_TRUE(Jid::pn("131655500").is_bot());
  EXPECT_TRUE(Jid("x", Server::Bot).with_device(4).is_bot());
  EXPECT_FALSE(Jid::lid("131655500").is_bot());
  EXPECT_TRUE(Jid::pn("123").is_same_user_as(Jid::lid("123")));
  EXPECT_EQ(Jid::pn("abc:1").user_base(), "abc");
  EXPECT_TRUE(Jid::status_broadcast().is_status_broadcast());
  EXPECT_FALSE(Jid("status", Server::Group).is_status_broadcast());
  Jid g(CompactString("9"), Server::Group, 3, 4, 7);
  EXPECT_EQ(g.to_non_ad(), Jid(CompactString("9"), Server::Group, 0, 0, 7));
}

TEST(JidQueries, DeviceHosting) {
  struct Case {
    Server before;
    bool hosted;
    Server after;
  };
  const Case cases[] = {{Server::Pn, true, Server::Hosted},       {Server::Pn, false, Server::Pn},
                        {Server::Lid, true, Server::HostedLid},   {Server::Lid, false, Server::Lid},
                        {Server::Hosted, true, Server::Hosted},   {Server::Hosted, false, Server::Pn},
                        {Server::HostedLid, true, Server::HostedLid}, {Server::HostedLid, false, Server::Lid},
                        {Server::Group, true, Server::Group}};
  for (const auto& c : cases) {
    Jid j = Jid("1", c.before).with_device_hosting(3, c.hosted);
    EXPECT_EQ(j.server, c.after);
    EXPECT_EQ(j.device, 3);
  }
}
