// The group notifications' work on a logged-in client's group subsystem: the cached
// metadata patched for members who come and go (or dropped when nothing is cached), and
// the account's sender key of the group rotated exactly when one who left may hold it.

#include "groups/group_service.hpp"
#include "groups/group_metadata_client.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "usync_client_support.hpp"

namespace groups_membership_test {
namespace {

using oriel_binary::Jid;
using Rows = std::vector<std::pair<std::string, bool>>;

const Jid kGroup = Jid::group("120363000000000009");
const std::string kGroupText = kGroup.to_string();

// The directory knows only the account 111. The other members exist just as rows, mappings or
// metadata that each test puts in place itself.
class GroupsMembershipTest : public usync_client::UsyncClientTest {
 protected:
  GroupsMembershipTest() {
    directory.add_account("111", "900111", 11);
    standin.add_service(directory.service());
  }
  // An empty result means no metadata is cached. The guard ends with this function, so the
  // metadata lock is not held when the test goes on to its next call.
  std::optional<oriel::groups::GroupInfoPtr> cached(const usync_client::LinkedClient& c) {
    auto& groups = c.client->service<oriel::groups::GroupService>();
    auto guard = run(groups.lock_group_metadata(kGroup));
    return run(guard.current());
  }
};

// Rotation is observed through the store: it clears the group's holder rows, so an empty list
// afterwards means the key was rotated.
TEST_F(GroupsMembershipTest, RotatesOnlyWhenALeaverMayHoldTheKey) {
  struct Case {
    const char* what;
    Rows rows;
    oriel::groups::RemovedMember removed;
    bool rotated;
  };
  const std::string holder = Jid::pn("222").with_device(5).to_string();
  // A leaver matches a row by user, so removing 222 hits the row for 222:5. A row that cannot be
  // parsed might belong to anyone, so it forces a rotation even when 333, who has no row, leaves.
  const Case cases[] = {
      {"a holder leaves", {{holder, true}}, {Jid::pn("222"), std::nullopt, std::nullopt}, true},
      {"its flag is clear", {{holder, false}}, {Jid::pn("222"), std::nullopt, std::nullopt}, false},
      {"someone else leaves", {{holder, true}}, {Jid::pn("333"), std::nullopt, std::nullopt}, false},
      {"named by its LID", {{holder, true}}, {Jid::lid("900222"), std::nullopt, std::nullopt}, true},
      {"its number given beside", {{holder, true}}, {Jid::lid("900444"), Jid::pn("222"), std::nullopt}, true},
      {"a row that does not read", {{"x@nowhere", true}}, {Jid::pn("333"), std::nullopt, std::nullopt}, true},
  };
  auto a = connect("111", "900111", 0);
  auto& groups = a.client->service<oriel::groups::GroupService>();
  // This mapping is what lets the leaver 900222 be matched to the row stored under 222. 900444 has
  // no mapping here, so that case depends on the number passed beside it.
  ASSERT_TRUE(run(a.client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(
      "900222", "222", oriel::lid_pn_cache::LearningSource::Usync)));
  for (const auto& c : cases) {
    // Cases that do not rotate leave their rows behind. Clearing first makes the final emptiness
    // check speak for the current case alone.
    ASSERT_TRUE(run(a.store->clear_sender_key_devices(kGroupText)));
    ASSERT_TRUE(run(a.store->set_sender_key_status(kGroupText, c.rows)));
    run(groups.rotate_sender_key_on_participant_remove(kGroup, {c.removed}));
    auto rows = run(a.store->get_sender_key_devices(kGroupText));
    ASSERT_TRUE(rows) << c.what;
    EXPECT_EQ(rows->empty(), c.rotated) << c.what;
  }
  // A clear flag did not cause a rotation in the table above, but the forced form does not look at
  // holders and empties the rows all the same.
  ASSERT_TRUE(run(a.store->set_sender_key_status(kGroupText, {{holder, false}})));
  run(groups.force_rotate_own_sender_key(kGroup));
  EXPECT_TRUE(run(a.store->get_sender_key_devices(kGroupText))->empty());
}

TEST_F(GroupsMembershipTest, CachedMetadataIsPatchedElseDropped) {
  auto a = connect("111", "900111", 0);
  auto& groups = a.client->service<oriel::groups::GroupService>();
  // With nothing cached, the added member must not create an entry, because metadata listing
  // 900222 alone would pass for the whole group.
  run(groups.patch_members_added(kGroup, {{Jid::lid("900222"), Jid::pn("222")}}));
  EXPECT_FALSE(cached(a));

  {
    // The braces end the guard's life, so the lock is released before the patch calls below.
    auto guard = run(groups.lock_group_metadata(kGroup));
    run(guard.publish(std::make_shared<const oriel::cache_store::GroupInfo>(
        std::vector<Jid>{Jid::lid("900111"), Jid::lid("900333")}, oriel::cache_store::AddressingMode::Lid)));
  }
  run(groups.patch_members_added(kGroup, {{Jid::lid("900222"), Jid::pn("222")}}));
  run(groups.patch_members_removed(kGroup, {"900333"}));
  auto info = cached(a);
  ASSERT_TRUE(info);
  // 900222 is appended after the existing members and 900333 is gone, so both patches built on the
  // same cached entry.
  EXPECT_EQ((*info)->participants, (std::vector<Jid>{Jid::lid("900111"), Jid::lid("900222")}));
  // Adding a member also stores the phone number given with it, not just its LID.
  EXPECT_EQ((*info)->phone_jid_for_lid_user("900222"), Jid::pn("222"));

  run(groups.invalidate_group_metadata(kGroup));
  EXPECT_FALSE(cached(a));
}

// The bound applies to one notification and not to the size of the group, which the second add at
// the end shows.
TEST_F(GroupsMembershipTest, OneAddPatchesAtMostTheBound) {
  constexpr std::size_t kBound = oriel::groups::kMaxMembersAddedPerNotification;
  auto a = connect("111", "900111", 0);
  auto& groups = a.client->service<oriel::groups::GroupService>();
  {
    auto guard = run(groups.lock_group_metadata(kGroup));
    run(guard.publish(std::make_shared<const oriel::cache_store::GroupInfo>(std::vector<Jid>{Jid::lid("900111")},
                                                                            oriel::cache_store::AddressingMode::Lid)));
  }
  std::vector<oriel::cache_store::GroupParticipantInfo> added;
  // Every generated user is distinct, so seven over the bound means exactly seven dropped and none
  // lost as a duplicate.
  for (std::size_t i = 0; i < kBound + 7; ++i) added.push_back({Jid::lid(std::to_string(800000000 + i)), std::nullopt});
  oriel::testing::LogCapture log("Client/Group", spdlog::level::warn);
  run(groups.patch_members_added(kGroup, added));
  EXPECT_TRUE(log.has("warning Group add for " + oriel_binary::ObservedJid{kGroup}.to_string() + " lists " +
                      std::to_string(kBound + 7) + " participants: patching the first " + std::to_string(kBound) +
                      ", dropping 7"))
      << testing::PrintToString(log.lines());
  auto info = cached(a);
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)->participants.size(), 1 + kBound);
  // The last member is the entry at index kBound - 1, so the kept ones are the front of the list
  // in its given order.
  EXPECT_EQ((*info)->participants.back(), added[kBound - 1].jid);

  // At the bound nothing is dropped or warned about.
  oriel::testing::LogCapture quiet("Client/Group", spdlog::level::warn);
  added.erase(added.begin() + static_cast<std::ptrdiff_t>(kBound), added.end());
  // Fresh user numbers keep this batch apart from the members already patched in. All of them
  // count as new, giving the one original member plus two full batches.
  for (std::size_t i = 0; i < kBound; ++i) added[i].jid = Jid::lid(std::to_string(700000000 + i));
  run(groups.patch_members_added(kGroup, added));
  EXPECT_TRUE(quiet.lines().empty()) << testing::PrintToString(quiet.lines());
  EXPECT_EQ((*cached(a))->participants.size(), 1 + 2 * kBound);
}

}  // namespace
}  // namespace groups_membership_test
