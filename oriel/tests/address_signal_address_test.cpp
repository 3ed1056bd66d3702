#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/signal_address.hpp"
#include "oriel_binary/jid_forms.hpp"

namespace address_signal_address_test {
namespace {

using namespace oriel::address;
using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_signal::DeviceId;
using oriel_signal::ProtocolAddress;

Jid with_agent(Jid j, std::uint8_t agent) {
  j.agent = agent;
  return j;
}

TEST(SignalAddress, AddressTextsAndReuse) {
  ProtocolAddress a = make_reusable_protocol_address();
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.device_id(), DeviceId{0});
  const std::string legacy(oriel_binary::server_text(Server::Legacy));
  const std::string lid(oriel_binary::server_text(Server::Lid));
  struct Case {
    Jid jid;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{Jid::pn("1555"), "1555@" + legacy},
                                         {Jid::pn("1555").with_device(3), "1555:3@" + legacy},
                                         {with_agent(Jid::pn("1555"), 1), "1555@" + legacy},
                                         {Jid::lid("777"), "777@" + lid}}) {
    oriel_binary::reset_protocol_address(c.jid, a);
    EXPECT_EQ(a.name(), c.name);
    EXPECT_EQ(a.as_str(), c.name + ".0");
  }
  EXPECT_EQ(signal_domain(Jid::group("1")), oriel_binary::server_text(Server::Group));
}

TEST(SignalAddress, LockOrderAndDeduplication) {
  EXPECT_EQ(cmp_for_lock_order(with_agent(Jid::group("1"), 1), with_agent(Jid::group("1"), 2)),
            std::strong_ordering::equal);
  // The domain decides first, whatever the users.
  const bool lid_first = oriel_binary::server_text(Server::Lid) < oriel_binary::server_text(Server::Legacy);
  EXPECT_EQ(cmp_for_lock_order(Jid::lid("9"), Jid::pn("1")) < 0, lid_first);
  EXPECT_TRUE(cmp_for_lock_order(Jid::pn("1").with_device(2), Jid::pn("1").with_device(3)) < 0);

  std::vector<Jid> users{Jid::pn("B"), Jid::pn("A").with_device(2), Jid::pn("A").with_device(1), Jid::lid("A")};
  sort_dedup_by_user(users);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].user_view(), "A");
  EXPECT_EQ(users[0].server, Server::Pn);
  EXPECT_EQ(users[1], Jid::lid("A"));
  EXPECT_EQ(users[2], Jid::pn("B"));

  std::vector<Jid> devices{Jid::pn("A").with_device(2), Jid::pn("A").with_device(1),
                           with_agent(Jid::pn("A").with_device(1), 3), with_agent(Jid::pn("A"), 1), Jid::pn("A")};
  sort_dedup_by_device(devices);
  EXPECT_EQ(devices, (std::vector<Jid>{Jid::pn("A"), Jid::pn("A").with_device(1), Jid::pn("A").with_device(2)}));
}

TEST(SignalAddress, SenderKeyNamesAndObservedAddresses) {
  const Jid group = Jid::group("120363");
  const ProtocolAddress sender("1555:2@" + std::string(oriel_binary::server_text(Server::Legacy)), DeviceId{0});
  auto [name, group_len] = make_sender_key_name(group, sender);
  EXPECT_EQ(name, group.to_string() + ":" + std::string(sender.as_str()));
  EXPECT_EQ(group_len, group.to_string().size());

  const std::string observed = observe_protocol_address(sender);
  EXPECT_TRUE(observed.starts_with("addr#"));
  EXPECT_EQ(observed.size(), 5u + 16u);
  EXPECT_EQ(observed.find("1555"), std::string::npos);
  EXPECT_EQ(observed, observe_protocol_address(ProtocolAddress(sender.name(), DeviceId{7})));  // name only
}

}  // namespace
}  // namespace address_signal_address_test
