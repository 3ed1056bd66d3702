// Device-set rules of a group send: hash set, distribution filters, stale users, the ack's
// hash check and the two memos' decisions.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "groups/group_devices.hpp"
#include "groups/mex_error.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/store/error.hpp"
#include "oriel/testing/log_capture.hpp"

namespace groups_devices_test {
namespace {

using namespace oriel::groups;
using oriel_binary::Server;
using oriel::cache_store::AddressingMode;
using oriel::sender_key_device_cache::SenderKeyDeviceMap;

Jid dev(std::string_view user, Server s, std::uint16_t device) { return Jid(user, s).with_device(device); }

// Takes its argument by value so a returned temporary can be sorted in place. The stale-user
// expectations go through it, which leaves the order of those results open.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The expected set is sorted by user and holds the own device even when the caller did not list
// it. Device 99 counts as hosted whatever its server, so A:99 on the LID server goes the same way
// as C on the hosted server.
TEST(GroupsDevices, PhashSetDropsHostedAddsOwnAndSorts) {
  const Jid own = dev("B", Server::Lid, 1);
  const std::vector<Jid> devices{dev("A", Server::Lid, 3), dev("A", Server::Lid, 99), dev("C", Server::Hosted, 2)};
  EXPECT_EQ(build_group_phash_set(devices, own), (std::vector<Jid>{dev("A", Server::Lid, 3), own}));
  // Own user and device on another server already count as present; duplicates collapse.
  const std::vector<Jid> with_own{dev("B", Server::Pn, 1), dev("A", Server::Lid, 3), dev("A", Server::Lid, 3)};
  // B:1 on the phone server matches own B:1 by user and device, so the LID form is not added
  // beside it. The repeated A:3 collapses to one entry and sorts ahead of B, though B came first
  // in the input.
  EXPECT_EQ(build_group_phash_set(with_own, own), (std::vector<Jid>{dev("A", Server::Lid, 3), dev("B", Server::Pn, 1)}));
  // With no devices at all the set still holds the own device, so there is something to hash.
  EXPECT_EQ(build_group_phash_set({}, own), (std::vector<Jid>{own}));
}

// The filter edits the list in place and does not sort: z stays ahead of me and a.
TEST(GroupsDevices, RetainTargetsKeepsOrderAndDropsSenderAndHosted) {
  const Jid sender = dev("me", Server::Lid, 2);
  // Of six entries three go: me:2 on the phone server, because it has the sender's user and device
  // number, a:99 as a hosted device, and b:1 for its hosted server. me:0 stays, since another
  // device of the sender's own account still needs the key.
  std::vector<Jid> list{dev("z", Server::Lid, 0), dev("me", Server::Pn, 2), dev("me", Server::Lid, 0),
                        dev("a", Server::Lid, 99), dev("b", Server::HostedLid, 1), dev("a", Server::Lid, 4)};
  retain_skdm_distribution_targets(list, sender);
  EXPECT_EQ(list, (std::vector<Jid>{dev("z", Server::Lid, 0), dev("me", Server::Lid, 0), dev("a", Server::Lid, 4)}));
}

TEST(GroupsDevices, ResolveAllDevicesQueriesAndFilters) {
  // L2 is listed twice, L1 carries a device number and L3 has no phone mapping. The query list
  // must reduce these to one bare user each: 491 for L1, then L2 and L3 under their LIDs.
  auto info = oriel::cache_store::GroupInfo::with_lid_to_pn_map(
      {Jid::lid("L2"), Jid::lid("L1").with_device(4), Jid::lid("L3"), Jid::lid("L2")}, AddressingMode::Lid,
      {{"L1", Jid::pn("491")}, {"me", Jid::pn("499")}});
  oriel::testing::LogCapture log("oriel::send::group");
  const Jid sender = dev("me", Server::Lid, 1);
  // Phone form for mapped LIDs, the own user added in its phone form, one entry per user.
  EXPECT_EQ(distribution_query_users(info, sender),
            (std::vector<Jid>{Jid::pn("491"), Jid::pn("499"), Jid::lid("L2"), Jid::lid("L3")}));
  EXPECT_TRUE(log.has("debug Resolving devices for 4 participants"));
  // The own user already listed (under its LID) is not added again.
  auto with_me = info;
  with_me.participants.push_back(Jid::lid("me"));
  // The map is replaced without the entry for me, so the own user has no phone form left and stays
  // under its LID. The result is 491, L2, L3 and me: four users, where a second entry for the own
  // user would make five.
  with_me.set_lid_to_pn_map({{"L1", Jid::pn("491")}});
  EXPECT_EQ(distribution_query_users(with_me, sender).size(), 4u);

  // Resolved devices back to LIDs, sorted, without the sender, its twin on the phone
  // server, hosted devices and duplicates; the own companion stays.
  const std::vector<Jid> resolved{dev("491", Server::Pn, 2), dev("499", Server::Pn, 1), dev("499", Server::Pn, 5),
                                  dev("L3", Server::Lid, 99), dev("L2", Server::Lid, 0), dev("491", Server::Pn, 2),
                                  dev("x", Server::HostedLid, 1)};
  // 491:2 becomes L1:2 and its duplicate collapses, which takes seven devices to six. Then 499:1
  // turns into me:1, the sender itself, and is dropped together with L3:99 and the hosted x:1.
  // 499:5 becomes me:5, a companion that still needs the key.
  EXPECT_EQ(distribution_targets_from_devices(resolved, info, sender, Jid::group("1-2")),
            (std::vector<Jid>{dev("L1", Server::Lid, 2), dev("L2", Server::Lid, 0), dev("me", Server::Lid, 5)}));
  EXPECT_TRUE(log.has("debug Converted 7 devices to LID addressing for group " +
                      oriel_binary::ObservedJid{Jid::group("1-2")}.to_string()));
  // The starting count of 6 is taken after duplicates are removed, while the conversion line above
  // counts all 7 resolved devices.
  EXPECT_TRUE(log.has("debug Filtered SKDM devices from 6 to 3 (excluded sender me@lid:1 and hosted devices)"));
  // A phone-number group keeps the phone devices.
  info.addressing_mode = AddressingMode::Pn;
  // The L1 to 491 mapping is still present here, so it is the addressing mode, not the lack of a
  // mapping, that keeps 491:2 in its phone form.
  EXPECT_EQ(distribution_targets_from_devices({dev("491", Server::Pn, 2)}, info, dev("me", Server::Pn, 1),
                                              Jid::group("1-2")),
            (std::vector<Jid>{dev("491", Server::Pn, 2)}));
}

// A user is stale when one of its target devices is missing from the distributed list. Here L2:1
// was reached but L1:0 and L2:2 were not, so both users count, L2 despite its partial success.
TEST(GroupsDevices, StaleUsers) {
  auto info = oriel::cache_store::GroupInfo::with_lid_to_pn_map({Jid::lid("L1"), Jid::lid("L2")},
                                                                 AddressingMode::Lid, {{"L1", Jid::pn("491")}});
  const std::vector<Jid> targets{dev("L1", Server::Lid, 0), dev("L2", Server::Lid, 1), dev("L2", Server::Lid, 2)};
  const std::vector<Jid> distributed{dev("L2", Server::Lid, 1)};
  const std::vector<Jid> skipped{dev("S", Server::Pn, 0)};

  // With the first argument false the answer is empty, even though both skipped devices and
  // missing targets are given.
  EXPECT_TRUE(stale_users_for(false, skipped, &targets, {}, info).empty());
  // Skipped devices win over the distributed list.
  EXPECT_EQ(stale_users_for(true, skipped, &targets, distributed, info), (std::vector<std::string>{"S"}));
  // Missing targets, each user once, with the LID user's phone user.
  EXPECT_EQ(sorted(stale_users_for(true, {}, &targets, distributed, info)),
            (std::vector<std::string>{"491", "L1", "L2"}));
  // A null target list means there is nothing to compare with, so no user is called stale, and the
  // distributed device alone does not change that.
  EXPECT_TRUE(stale_users_for(true, {}, nullptr, distributed, info).empty());
  // A phone-number group adds no phone counterpart.
  info.addressing_mode = AddressingMode::Pn;
  EXPECT_EQ(sorted(collect_stale_device_users(&targets, distributed, info)), (std::vector<std::string>{"L1", "L2"}));
}

// Each device must belong to the account under one of its two identities, and the list must not be
// empty.
TEST(GroupsDevices, OnlyOwnDevices) {
  const auto pn = std::make_optional(Jid::pn("491"));
  const auto lid = std::make_optional(Jid::lid("L9"));
  const std::optional<Jid> none;
  const std::vector<Jid> own{dev("491", Server::Pn, 2), dev("L9", Server::Lid, 3)};
  const std::vector<Jid> mixed{dev("491", Server::Pn, 2), dev("x", Server::Lid, 0)};
  EXPECT_TRUE(skdm_needs_only_own_devices(own, pn, lid));
  // Without the LID identity, L9:3 cannot be recognised as an own device, so one unknown identity
  // is enough to turn the answer to false.
  EXPECT_FALSE(skdm_needs_only_own_devices(own, pn, none));
  EXPECT_FALSE(skdm_needs_only_own_devices(mixed, pn, lid));
  EXPECT_FALSE(skdm_needs_only_own_devices({}, pn, lid));
  EXPECT_FALSE(skdm_needs_only_own_devices(own, none, none));
  // An empty list is not "only own devices", yet it may be memoised, and that needs no identity at
  // all. A list that names another user, like the mixed one, may not.
  EXPECT_TRUE(skdm_targets_memoisable({}, none, none));
  EXPECT_FALSE(skdm_targets_memoisable(mixed, pn, lid));
}

// Each row pairs a device's text with whether it holds the key, and a text without a number, like
// u@lid, is device 0. A device the map does not know counts as lacking the key.
TEST(GroupsDevices, FilterTargets) {
  const Jid sender = dev("me", Server::Lid, 1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> rows;
    std::vector<Jid> devices;
    std::vector<Jid> expect;
  };
  // In the second case the row for u:1 says it has the key, but device 0 is cold and that
  // overrides it, so both become targets. In the third, me:1 is left out on either server because
  // it is the sending device, while me:4 is unknown to the map and is chosen.
  const Case cases[] = {
      {"0 and 1 warm, 99 never", {{"u@lid", true}, {"u:1@lid", true}},
       {dev("u", Server::Lid, 0), dev("u", Server::Lid, 1), dev("u", Server::Lid, 99)}, {}},
      {"0 cold makes 1 cold", {{"u@lid", false}, {"u:1@lid", true}},
       {dev("u", Server::Lid, 0), dev("u", Server::Lid, 1), dev("u", Server::Lid, 99)},
       {dev("u", Server::Lid, 0), dev("u", Server::Lid, 1)}},
      {"own device never, own other device unknown to the map", {},
       {dev("me", Server::Lid, 1), dev("me", Server::Pn, 1), dev("me", Server::Lid, 4)}, {dev("me", Server::Lid, 4)}},
      {"hosted device 5 never", {}, {dev("h", Server::Hosted, 5)}, {}},
      {"duplicates stay", {}, {dev("d", Server::Lid, 0), dev("d", Server::Lid, 0)},
       {dev("d", Server::Lid, 0), dev("d", Server::Lid, 0)}},
  };
  oriel::testing::LogCapture log("oriel::send");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = SenderKeyDeviceMap::from_db_rows(c.rows);
    EXPECT_EQ(filter_skdm_targets("g@g.dz", c.devices, *map, sender), c.expect);
  }
  // This line comes from the second case: three devices resolved, two of them cold. The first and
  // third cases also resolve three, but need none and one.
  EXPECT_TRUE(log.has("debug Resolved 3 devices (2 need SKDM) for g@g.dz"));
}

// The result is the hash carried by the ack when it differs from the one sent, not a flag. A
// matching hash and an ack without one both give nullopt, so a missing attribute is not treated as
// a mismatch.
TEST(GroupsDevices, PhashOnTheAck) {
  auto ack = oriel_binary::NodeBuilder("ack").attr("id", "m1").attr("phash", "2:abc").build();
  auto none = oriel_binary::NodeBuilder("ack").attr("id", "m1").build();
  EXPECT_EQ(phash_mismatch(ack.as_node_ref(), "2:abc"), std::nullopt);
  EXPECT_EQ(phash_mismatch(ack.as_node_ref(), "2:abd"), "2:abc");
  EXPECT_EQ(phash_mismatch(none.as_node_ref(), "2:abc"), std::nullopt);
}

// The first flag says whether a record exists, the second whether its key is due for rotation.
TEST(GroupsDevices, SenderKeyRotationIsDueAtIteration1000) {
  using oriel_signal::protocol::SenderKeyRecord;
  EXPECT_EQ(check_sender_key(nullptr), (SenderKeyCheck{false, false}));
  auto empty = SenderKeyRecord::new_empty();
  // A record without any state exists but has no iteration to measure, so it is not due.
  EXPECT_EQ(check_sender_key(&empty), (SenderKeyCheck{true, false}));
  const std::vector<std::uint8_t> chain_key(32, 7);
  std::vector<std::uint8_t> public_bytes(32, 9);
  auto signing = oriel_signal::PublicKey::from_key_bytes(public_bytes);
  ASSERT_TRUE(signing.has_value());
  // The limit is inclusive and has no upper end: 999 is not due, 1000 is, and 4000 still is.
  for (auto [iteration, due] : {std::pair{999u, false}, std::pair{1000u, true}, std::pair{4000u, true}}) {
    // A new record for each round keeps the check from seeing a state left by the round before.
    auto record = SenderKeyRecord::new_empty();
    ASSERT_TRUE(record.add_sender_key_state(3, 42, iteration, chain_key, *signing, std::nullopt).has_value());
    EXPECT_EQ(check_sender_key(&record), (SenderKeyCheck{true, due})) << iteration;
  }
}

// The memo templates are instantiated over this type. The tests below leave the list empty,
// because the decisions rest on which object is held and not on its contents.
struct Devices {
  std::vector<Jid> list;
};

TEST(GroupsDevices, GroupDevicesMemoDecisions) {
  auto info = std::make_shared<const GroupInfo>(GroupInfo::with_lid_to_pn_map(
      {Jid::lid("L1"), Jid::pn("492")}, AddressingMode::Lid, {{"L1", Jid::pn("491")}, {"L2", Jid::pn("492")}}));
  const std::vector<Jid> resolved{dev("L1", Server::Lid, 0), dev("X", Server::Lid, 3)};
  // The keys must cover every name under which a change could be recorded. L1 brings 491, the
  // phone participant 492 brings L2, the sender adds me, and X is known only from the resolved
  // devices.
  auto keys = group_devices_memo_keys(*info, Jid::lid("me"), resolved);
  EXPECT_EQ(*keys, (UserKeySet{"L1", "491", "492", "L2", "me", "X"}));

  GroupDevicesMemo<Devices> memo{info, keys, std::make_shared<const Devices>(), 7};
  int asked = 0;
  // The callback must be given the memo's own generation, 7, even when the current one is 9.
  // Asking from 9 would miss changes made in between.
  UnchangedFor unchanged = [&](std::uint64_t since, const UserKeySet& k) {
    ++asked;
    EXPECT_EQ(since, 7u);
    return !k.contains("changed");
  };
  // An equal generation is a hit without consulting the callback, which the count of zero
  // confirms. Only a newer generation leads to the question, and a "no change" answer yields
  // Refresh.
  EXPECT_EQ(check_group_devices_memo(memo, info, 7, unchanged), MemoCheck::Hit);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(check_group_devices_memo(memo, info, 9, unchanged), MemoCheck::Refresh);
  // Swapping the key set makes the callback report a change, so the same step from 7 to 9 now
  // misses.
  memo.keys = std::make_shared<const UserKeySet>(UserKeySet{"changed"});
  EXPECT_EQ(check_group_devices_memo(memo, info, 9, unchanged), MemoCheck::Miss);
  // Equal content in another object is not the same metadata.
  auto copy = std::make_shared<const GroupInfo>(*info);
  EXPECT_EQ(check_group_devices_memo(memo, copy, 7, unchanged), MemoCheck::Miss);
  // A dropped object never matches, even when a new one reuses its address.
  GroupDevicesMemo<Devices> dropped{std::make_shared<const GroupInfo>(), keys, nullptr, 7};
  EXPECT_EQ(check_group_devices_memo(dropped, info, 7, unchanged), MemoCheck::Miss);
}

TEST(GroupsDevices, TargetsMemoNeedsSameObjectsGenerationAndSender) {
  auto devices = std::make_shared<const Devices>();
  auto map = SenderKeyDeviceMap::from_db_rows(std::vector<std::pair<std::string, bool>>{{"u@lid", true}});
  const Jid sender = Jid::lid("me");
  // The memo records the generation of a fresh map, which the passing check below shows to be 0.
  // Each later line then alters one of the four inputs.
  SkdmTargetsMemo<Devices> memo{devices, map, map->generation(), sender, {}};
  EXPECT_TRUE(memo.usable(devices, map, 0, sender));
  EXPECT_FALSE(memo.usable(std::make_shared<const Devices>(), map, 0, sender));
  EXPECT_FALSE(memo.usable(devices, SenderKeyDeviceMap::from_db_rows({}), 0, sender));
  // The same user name on the phone server is a different sender, so the memo does not serve it.
  EXPECT_FALSE(memo.usable(devices, map, 0, Jid::pn("me")));
  const std::vector<Jid> u{dev("u", Server::Lid, 0)};
  // The map is changed in place and remains the same object, so only its generation reveals that
  // the memoised targets are outdated.
  map->mark_cold(u);
  EXPECT_FALSE(memo.usable(devices, map, map->generation(), sender));
}

TEST(GroupsMexError, TextsDebugFormsAndCauses) {
  auto ext = MexError::extension_error(400, "bad query");
  EXPECT_EQ(ext.message(), "MEX extension error: code=400, message='bad query'");
  EXPECT_EQ(ext.debug(), "ExtensionError { code: 400, message: \"bad query\" }");
  auto parse = MexError::payload_parsing("");
  EXPECT_EQ(parse.message(), "MEX payload parsing error: ");
  EXPECT_EQ(parse.debug(), "PayloadParsing(\"\")");

  // The outer message leaves the reason out. chain_text joins it on after a colon, and the debug
  // form nests it.
  auto jid = MexError::invalid_jid(oriel_binary::JidError::invalid_format("unknown server: x"));
  EXPECT_EQ(jid.message(), "MEX payload contained an invalid JID");
  EXPECT_EQ(jid.chain_text(), "MEX payload contained an invalid JID: Invalid JID format: unknown server: x");
  EXPECT_EQ(jid.debug(), "InvalidJid(InvalidFormat(\"unknown server: x\"))");

  auto json = MexError::json("expected value at line 1");
  EXPECT_EQ(json.message(), "JSON error");
  EXPECT_EQ(json.cause()->message(), "expected value at line 1");
  EXPECT_EQ(json.debug(), "Json(\"expected value at line 1\")");

  // The IQ error is the cause, so the server's code is found by walking the chain.
  auto req = MexError::request(oriel::request::IqError::server_error(429, "rate-overlimit", std::nullopt, std::nullopt));
  EXPECT_EQ(req.message(), "IQ request failed");
  ASSERT_NE(req.iq_error(), nullptr);
  // Both accessors return the same object, so the typed IQ error and the generic cause cannot
  // disagree.
  EXPECT_EQ(req.cause(), req.iq_error());
  // Binding to the base type shows that a caller who knows nothing of MexError can still reach the
  // code 429.
  const oriel_core::Error& as_error = req;
  auto* code = oriel::request::ServerErrorCode::from_error_chain(as_error);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code(), 429);
  // rfind with position 0 is a prefix test, so the rest of the debug text is left open.
  EXPECT_EQ(req.debug().rfind("Request(ServerError", 0), 0u) << req.debug();
}

}  // namespace
}  // namespace groups_devices_test
