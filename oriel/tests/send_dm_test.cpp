#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/signal_address.hpp"
#include "send/dm.hpp"
#include "send/resolved_devices.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_proto/codec/device.hpp"

namespace send_dm_test {
namespace {

namespace send = oriel::send;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Attrs = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

Attrs attrs_of(const Node& n) {
  Attrs out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), oriel_binary::node_value_to_string(a.value));
  return out;
}

TEST(SendDm, ParticipantNode) {
  const Jid dev = Jid::lid("77").with_device(4);
  const Node full = send::encrypted_device_to_participant_node({Bytes{1, 2, 3}, dev, "pkmsg", true}, "image", true);
  EXPECT_EQ(full.tag.view(), "to");
  ASSERT_EQ(full.attrs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Jid>(full.attrs[0].value));
  EXPECT_EQ(std::get<Jid>(full.attrs[0].value), dev);
  const auto& enc = std::get<2>(*full.content).at(0);
  EXPECT_EQ(enc.tag.view(), "enc");
  EXPECT_EQ(attrs_of(enc), (Attrs{{"v", "2"}, {"type", "pkmsg"}, {"mediatype", "image"}, {"decrypt-fail", "hide"}}));
  EXPECT_EQ(std::get<0>(*enc.content), (Bytes{1, 2, 3}));

  const Node bare = send::encrypted_device_to_participant_node({Bytes{9}, dev, "msg", false}, std::nullopt, false);
  EXPECT_EQ(attrs_of(std::get<2>(*bare.content).at(0)), (Attrs{{"v", "2"}, {"type", "msg"}}));
}

TEST(SendDm, DeviceIdentityOnlyForPreKeyMessages) {
  oriel_proto::ADVSignedDeviceIdentity account;
  account.details = Bytes{5, 6};
  const auto none = send::needs_device_identity(false, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto with = send::needs_device_identity(true, &account);
  ASSERT_TRUE(with && *with);
  EXPECT_EQ(**with, oriel_proto::codec::adv_signed_device_identity_to_vec(account));
  const auto missing = send::needs_device_identity(true, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pkmsg requires <device-identity> but no ADV account is present");
}

TEST(SendDm, LockKeysAreOrderedAndMerged) {
  const std::vector<Jid> in = {Jid::lid("9").with_device(1), Jid::pn("5").with_device(2), Jid::lid("9").with_device(1),
                               Jid::lid("10"), Jid::pn("5").with_device(2)};
  const auto keys = send::session_lock_keys_from_encryption_jids(in);
  ASSERT_EQ(keys.size(), 3u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(oriel::address::cmp_for_lock_order(keys[i - 1], keys[i]) < 0);
  // Any input order gives the same keys.
  std::vector<Jid> reversed(in.rbegin(), in.rend());
  EXPECT_EQ(send::session_lock_keys_from_encryption_jids(reversed), keys);
}

TEST(SendDm, StanzaAssemblyAndAllFailedCheck) {
  send::DmStanzaParts parts;
  parts.to = Jid::lid("77");
  parts.message_id = "ID1";
  parts.stanza_type = "text";
  parts.edit = oriel_core::types::EditAttribute::from_wire("1");
  parts.participants.push_back(NodeBuilder("to").build());
  parts.device_identity = Bytes{1};
  parts.reporting = NodeBuilder("reporting").build();
  parts.extra.push_back(NodeBuilder("meta").build());
  parts.extra.push_back(NodeBuilder("tctoken").build());
  const Node stanza = send::assemble_dm_stanza(std::move(parts));
  EXPECT_EQ(attrs_of(stanza), (Attrs{{"to", "77@lid"}, {"id", "ID1"}, {"type", "text"}, {"edit", "1"}}));
  std::vector<std::string> tags;
  for (const auto& c : std::get<2>(*stanza.content)) tags.emplace_back(c.tag.view());
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "device-identity", "reporting", "meta", "tctoken"}));

  send::DmStanzaParts empty;
  empty.to = Jid::pn("1");
  empty.message_id = "X";
  empty.stanza_type = "media";
  empty.edit = oriel_core::types::EditAttribute::from_wire("");
  const Node bare = send::assemble_dm_stanza(std::move(empty));
  EXPECT_EQ(attrs_of(bare).size(), 3u);
  const auto& kids = std::get<2>(*bare.content);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].tag.view(), "participants");

  EXPECT_TRUE(send::check_any_encrypted(0, 0));
  EXPECT_TRUE(send::check_any_encrypted(3, 1));
  const auto failed = send::check_any_encrypted(3, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "encryption failed for all 3 recipient device(s)");
}

TEST(SendDm, DeviceSetSplitsRecipientsFromOwnDevicesAndDropsTheSender) {
  const Jid own_pn = Jid::pn("111").with_device(5);
  const Jid own_lid = Jid::lid("77").with_device(5);
  const auto set = std::make_shared<const send::ResolvedDmDevices>(
      std::vector<Jid>{Jid::pn("111"), Jid::pn("222"), own_pn, Jid::pn("222").with_device(1), own_lid, Jid::pn("333")},
      own_pn, own_lid);
  EXPECT_EQ(std::vector<Jid>(set->recipient_devices().begin(), set->recipient_devices().end()),
            (std::vector<Jid>{Jid::pn("222"), Jid::pn("333"), Jid::pn("222").with_device(1)}));
  EXPECT_EQ(std::vector<Jid>(set->own_other_devices().begin(), set->own_other_devices().end()),
            (std::vector<Jid>{Jid::pn("111")}));
  const auto want = oriel_core::messages::MessageUtils::participant_list_hash(set->devices());
  ASSERT_TRUE(want);
  EXPECT_EQ(set->phash(), *want);
  EXPECT_EQ(set->phash(), *want);

  const send::ResolvedDmDevices only_self({own_pn, own_lid}, own_pn, own_lid);
  EXPECT_TRUE(only_self.devices().empty());

  send::DmDevicesMemo memo{set, 4, nullptr, own_pn, std::nullopt};
  EXPECT_TRUE(memo.made_for(own_pn, std::nullopt));
  EXPECT_FALSE(memo.made_for(own_pn, own_lid));
  const auto renewed = memo.renewed(9);
  EXPECT_EQ(renewed.generation, 9u);
  EXPECT_EQ(renewed.devices, set);
}

}  // namespace
}  // namespace send_dm_test
