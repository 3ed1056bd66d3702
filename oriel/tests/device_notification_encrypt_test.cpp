#include <gtest/gtest.h>

#include "stanza/devices_encrypt.hpp"
#include "usync_fixtures.hpp"

namespace device_notification_encrypt_test {

using namespace oriel::stanza::devices;
using namespace usync_fixtures;
using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

const Jid kServer = Jid("", Server::Pn);

Node encrypt(std::initializer_list<Attr> attrs, std::vector<Node> children) {
  Node n = el("notification", {{"type", s("encrypt")}}, std::move(children));
  for (const auto& [k, v] : attrs) n.attrs.push_back(oriel_binary::CompactString(k), v);
  return n;
}

}  // namespace

TEST(DeviceNotificationEncrypt, DispatchOnTheChildren) {
  using K = EncryptNotificationAction::Kind;
  struct Case {
    const char* name;
    Node stanza;
    K kind;
    std::optional<std::string> first_child;
  };
  std::vector<Case> cases;
  cases.push_back({"identity after count", encrypt({{"from", j(Jid::pn("1"))}}, {el("count"), el("identity")}),
                   K::IdentityChange, std::nullopt});
  cases.push_back({"count from the server JID", encrypt({{"from", j(kServer)}}, {el("count", {{"value", s("3")}})}),
                   K::PreKeyLow, std::nullopt});
  cases.push_back({"count from the server text", encrypt({{"from", s("s.dezuzuvu.net")}}, {el("count")}), K::PreKeyLow,
                   std::nullopt});
  cases.push_back({"digest", encrypt({{"from", j(kServer)}}, {el("digest")}), K::DigestKey, std::nullopt});
  cases.push_back({"count from a user", encrypt({{"from", j(Jid::pn("1"))}}, {el("count")}), K::Ignored, std::nullopt});
  cases.push_back({"count from a server device", encrypt({{"from", j(kServer.with_device(1))}}, {el("count")}),
                   K::Ignored, std::nullopt});
  cases.push_back({"count without from", encrypt({}, {el("count")}), K::Ignored, std::nullopt});
  cases.push_back({"count not first", encrypt({{"from", j(kServer)}}, {el("other"), el("count")}), K::Unhandled,
                   "other"});
  cases.push_back({"no children", encrypt({{"from", j(kServer)}}, {}), K::Unhandled, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = decoded(c.stanza);
    auto action = classify_encrypt_notification(tree.root());
    EXPECT_EQ(action.kind, c.kind);
    EXPECT_EQ(action.first_child, c.first_child);
  }
}

TEST(DeviceNotificationEncrypt, IdentityChangeSender) {
  using O = IdentityChangeNotice::Outcome;
  const Jid own_pn = Jid::pn("15550001"), own_lid = Jid::lid("900");
  struct Case {
    const char* name;
    Node stanza;
    O outcome;
  };
  std::vector<Case> cases;
  cases.push_back({"contact", encrypt({{"from", j(Jid::pn("15550002"))}}, {el("identity")}), O::Proceed});
  cases.push_back({"companion device", encrypt({{"from", j(Jid::pn("15550002").with_device(3))}}, {el("identity")}),
                   O::FromCompanion});
  cases.push_back({"own LID user named on the user server", encrypt({{"from", j(Jid::pn("900"))}}, {el("identity")}),
                   O::SelfPrimary});
  cases.push_back({"own phone", encrypt({{"from", j(own_pn)}}, {el("identity")}), O::SelfPrimary});
  cases.push_back({"no from", encrypt({}, {el("identity")}), O::MissingFrom});
  cases.push_back({"from not a JID", encrypt({{"from", s("x@nowhere")}}, {el("identity")}), O::MissingFrom});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = decoded(c.stanza);
    EXPECT_EQ(IdentityChangeNotice::read(tree.root(), own_pn, own_lid).outcome, c.outcome);
  }

  auto tree = decoded(encrypt({{"from", j(Jid::pn("2"))}, {"lid", j(Jid::lid("77"))}, {"offline", s("0")}}, {el("identity")}));
  auto n = IdentityChangeNotice::read(tree.root(), std::nullopt, std::nullopt);
  EXPECT_EQ(n.outcome, O::Proceed);
  EXPECT_EQ(n.lid, Jid::lid("77"));
  EXPECT_TRUE(n.offline);
  auto bad_lid = decoded(encrypt({{"from", j(Jid::pn("2"))}, {"lid", s("x@nowhere")}}, {el("identity")}));
  auto m = IdentityChangeNotice::read(bad_lid.root(), std::nullopt, std::nullopt);
  EXPECT_FALSE(m.lid);
  EXPECT_FALSE(m.offline);
}

TEST(DeviceNotificationEncrypt, ResolvedSenderAndAddresses) {
  const Jid pn = Jid::pn("15550002");
  EXPECT_EQ(resolve_identity_sender(pn, "77"), Jid::lid("77"));
  EXPECT_EQ(resolve_identity_sender(Jid("5", Server::Hosted), "78"), Jid("78", Server::HostedLid));
  EXPECT_EQ(resolve_identity_sender(pn, std::nullopt), pn);
  EXPECT_EQ(resolve_identity_sender(Jid::lid("5"), "78"), Jid::lid("5"));
  EXPECT_FALSE(identity_sender_has_lid_form(Jid::lid("5")));

  auto texts = [](const std::vector<oriel_signal::ProtocolAddress>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.emplace_back(a.as_str());
    return out;
  };
  // The known LID and a "lid" attribute naming it give two addresses, not three.
  EXPECT_EQ(texts(identity_change_addresses(Jid::lid("77"), pn, Jid::lid("77"))),
            (std::vector<std::string>{"77@lid.0", "15550002@c.dezuzuvu.net.0"}));
  EXPECT_EQ(texts(identity_change_addresses(pn, pn, Jid::lid("79"))),
            (std::vector<std::string>{"15550002@c.dezuzuvu.net.0", "79@lid.0"}));
  EXPECT_EQ(texts(identity_change_addresses(Jid::lid("77"), pn, Jid::lid("79"))).size(), 3u);
}

}  // namespace device_notification_encrypt_test
