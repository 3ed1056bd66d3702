// The notification service alone on a fake context, its peers' ports fakes: which port or
// event each type reaches, contacts (the pairs a number change teaches, also when a write
// fails), account sync (the push name only for the own account, then the devices), a
// group notification's work per change and its events, and the server-sync task (its
// lookups, the sync it asks for, the generation it is tied to).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/sync_port.hpp"
#include "client_run_support.hpp"
#include "groups/group_membership_port.hpp"
#include "handlers/notification/device_notification_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "notification/group_notification.hpp"
#include "notification/notification_service.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "pair/linking_port.hpp"
#include "presence/presence_port.hpp"
#include "tctoken/tctoken_port.hpp"

namespace oriel::notification::notification_service_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// These are the user parts of the account's own phone-number JID and LID JID. The fixture builds
// its context from both, and the account-sync cases reuse them as the sender, so the values must
// stay the same in both places.
const std::string kOwn = "15550001111", kOwnLid = "800000001";

// Puts a built node through the binary encoding and decodes it again. The handlers then read
// attributes and children from an owned, decoded buffer instead of from the builder's tree. The
// result is shared and const because the service's entry points and every fake port take a
// SharedNode.
SharedNode received(const Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

// Every call the fakes see, in order, as one line each.
using Calls = std::shared_ptr<std::vector<std::string>>;

// Like the other fakes, this one appends to a vector shared by the whole fixture rather than to
// its own. That single list is what lets a test check the order of calls across different ports.
struct FakeLinking final : pair::LinkingPort {
  explicit FakeLinking(Calls c) : calls(std::move(c)) {}
  asio::awaitable<void> handle_pairing_iq(SharedNode) override { co_return; }
  asio::awaitable<bool> handle_linking_notification(SharedNode) override {
    calls->push_back("linking");
    co_return true;
  }
  Calls calls;
};

struct FakeDevices final : handlers::notification::device::DeviceNotificationPort {
  explicit FakeDevices(Calls c) : calls(std::move(c)) {}
  asio::awaitable<void> on_devices_notification(SharedNode) override {
    calls->push_back("devices");
    co_return;
  }
  asio::awaitable<void> on_encrypt_notification(SharedNode) override {
    calls->push_back("encrypt");
    co_return;
  }
  asio::awaitable<void> on_account_sync_devices(SharedNode) override {
    calls->push_back("account_sync devices");
    co_return;
  }
  Calls calls;
};

struct FakeTokens final : tctoken::PrivacyTokenPort {
  explicit FakeTokens(Calls c) : calls(std::move(c)) {}
  asio::awaitable<bool> handle_privacy_token_notification(SharedNode) override {
    calls->push_back("privacy_token");
    co_return true;
  }
  Calls calls;
};

struct FakeGroups final : groups::GroupMembershipPort {
  explicit FakeGroups(Calls c) : calls(std::move(c)) {}
  // Records the group and only the number of members, such as "add 120363000000000001 1". The
  // removal fake below lists the users themselves, so a wrong user shows up there but not here.
  asio::awaitable<void> patch_members_added(Jid group, std::vector<cache_store::GroupParticipantInfo> added) override {
    calls->push_back("add " + std::string(group.user_view()) + " " + std::to_string(added.size()));
    co_return;
  }
  asio::awaitable<void> patch_members_removed(Jid group, std::vector<std::string> users) override {
    std::string line = "remove " + std::string(group.user_view());
    // Users are appended in the order they arrive, so the expected line also fixes the order of
    // the removed members.
    for (const auto& u : users) line += " " + u;
    calls->push_back(line);
    co_return;
  }
  asio::awaitable<void> invalidate_group_metadata(Jid group) override {
    calls->push_back("invalidate " + std::string(group.user_view()));
    co_return;
  }
  // Records the number of removed members, not who they are. The names are already checked by the
  // "remove" line of the same change.
  asio::awaitable<void> rotate_sender_key_on_participant_remove(Jid group,
                                                               std::vector<groups::RemovedMember> removed) override {
    calls->push_back("rotate " + std::string(group.user_view()) + " " + std::to_string(removed.size()));
    co_return;
  }
  asio::awaitable<void> force_rotate_own_sender_key(Jid group) override {
    calls->push_back("force " + std::string(group.user_view()));
    co_return;
  }
  Calls calls;
};

struct FakeLids final : lid_pn_cache::LidPort {
  explicit FakeLids(Calls c) : calls(std::move(c)) {}
  // The lookups here and the pairing mapping below answer with nothing and leave no record, so in
  // this suite a LID port line in the call list stands for a mapping write.
  asio::awaitable<LidAnswer> query_lids(std::vector<Jid>) override { co_return LidAnswer{}; }
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props() override { return nullptr; }
  asio::awaitable<std::optional<std::string>> add_pairing_mapping(std::string, std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid, std::string pn, oriel_core::types::lid_pn::LearningSource source) override {
    // Recorded before the failure switch is read, so a write that fails still shows in the list.
    // The "writes fail" contacts case depends on this: it expects the same two lines as the
    // successful case.
    calls->push_back("map " + lid + " " + pn + " " + std::string(source.as_str()));
    // The failure is returned as an error value, not thrown, so the caller decides whether to go
    // on to the next pair.
    if (fail) co_return std::unexpected(oriel_core::Error("write failed"));
    co_return std::expected<void, oriel_core::Error>{};
  }
  Calls calls;
  bool fail = false;
};

struct FakeSync final : app_state::NoAppStateSync {
  explicit FakeSync(Calls c) : calls(std::move(c)) {}
  asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                    app_state::BootstrapTicket ticket) override {
    // The ticket's generation is written into the line, so a test also sees which connection the
    // sync was asked for, as in "sync gen=0 regular_high regular".
    std::string line = "sync gen=" + std::to_string(ticket.generation);
    for (const auto& c : collections) line += " " + c;
    calls->push_back(line);
    app_state::BatchedSyncOutcome outcome;
    // With strand set, every requested collection comes back as retryable and none as synced. This
    // is how a test brings the service to report a stranded sync; otherwise all of them count as
    // synced.
    if (strand) outcome.retryable = collections;
    else outcome.synced = collections;
    co_return outcome;
  }
  // Only the label is kept. The ticket, the collections and the outcome are not checked through
  // this fake.
  void report_background_sync_stranded(std::string_view label, app_state::BootstrapTicket,
                                       const std::vector<std::string>&, bool, const Outcome&) override {
    calls->push_back("stranded " + std::string(label));
  }
  Calls calls;
  bool strand = false;
};

struct FakePresence final : presence::PresencePort {
  // Does nothing and leaves no record, so only the announcement of availability shows up among the
  // calls.
  asio::awaitable<void> resubscribe_subscriptions() override { co_return; }
  explicit FakePresence(Calls c) : calls(std::move(c)) {}
  asio::awaitable<Result> set_available() override {
    calls->push_back("available");
    co_return Result{};
  }
  Calls calls;
};

// One complete service with its own context, fakes and event log. Members are built in declaration
// order, and later ones are initialised from earlier ones: the call list goes into the fakes, the
// fakes into the slots, and the slots with the context into the service. Moving a member up past
// something it uses would hand over an object that is not built yet.
struct Notifications {
  Notifications() {
    ctx.state().is_running = true;
    // Done in the constructor body because the log is declared after the service: by now every
    // member exists. The subscription is the last member, so it is destroyed first, before the log
    // and the context.
    sub = ctx.event_bus().subscribe_handler(events);
  }
  // Offers the node to the service's immediate path first and runs the coroutine only when that
  // path returns false, so no node is handled twice. Tests can read calls and events as soon as
  // this returns.
  void handle(const Node& node) {
    auto shared = received(node);
    bool done = false;
    ctx.inside([&] { done = service.handle_at_once(shared); });
    if (!done) ctx.run(service.handle_notification(shared));
    // Lets background work finish, such as the presence announcement after a rename or the
    // server-sync task. Without it a test could read the list before those calls were made.
    ctx.idle();
  }
  // Returns the calls so far and empties the list. The vector itself stays in place, only its
  // contents are swapped out, so the fakes go on writing to the list that the next call reads.
  std::vector<std::string> take_calls() { return std::exchange(*calls, {}); }

  testing::FakeClientContext ctx{Jid::pn(kOwn).with_device(3), Jid::lid(kOwnLid).with_device(3)};
  Calls calls = std::make_shared<std::vector<std::string>>();
  // This fake and the sync fake are also kept under their concrete types, so a test can set fail
  // or strand after the service is built. The other fakes have no switches and are reached only
  // through their slots.
  std::shared_ptr<FakeLids> lids = std::make_shared<FakeLids>(calls);
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>(calls);
  client::PortSlot<pair::LinkingPort> linking_slot{std::make_shared<FakeLinking>(calls)};
  client::PortSlot<handlers::notification::device::DeviceNotificationPort> devices_slot{std::make_shared<FakeDevices>(calls)};
  client::PortSlot<tctoken::PrivacyTokenPort> tokens_slot{std::make_shared<FakeTokens>(calls)};
  client::PortSlot<groups::GroupMembershipPort> groups_slot{std::make_shared<FakeGroups>(calls)};
  client::PortSlot<lid_pn_cache::LidPort> lids_slot{lids};
  client::PortSlot<app_state::SyncPort> sync_slot{sync};
  client::PortSlot<presence::PresencePort> presence_slot{std::make_shared<FakePresence>(calls)};
  NotificationService service{ctx,
                              {linking_slot, devices_slot, tokens_slot, groups_slot, lids_slot, sync_slot, presence_slot}};
  std::shared_ptr<client::test::EventLog> events = std::make_shared<client::test::EventLog>();
  events::Subscription sub;
};

// The sender is a user other than the own account. An empty type leaves the attribute out
// altogether, which is how a row asks for a notification without a type.
Node typed(std::string_view type, std::vector<Node> children = {}) {
  auto b = NodeBuilder("notification").attr("id", "N1").attr("from", "15550002222@s.dezuzuvu.net");
  if (!type.empty()) b = std::move(b).attr("type", type);
  return std::move(b).children(std::move(children)).build();
}

// Each row gets a new fixture, so its calls and events cannot come from the row before. The nodes
// have no children, so this checks the choice of handler and not the reading of content.
TEST(NotificationService, EachTypeReachesItsOwner) {
  struct Case {
    const char* type;
    std::vector<std::string> calls;
    std::vector<events::EventKind> events;
  };
  using K = events::EventKind;
  // A missing type and an unfamiliar one both end as the generic Notification event. The match is
  // case-sensitive: "devices" reaches its port, "Devices" does not. A mediaretry produces neither
  // a call nor an event here, while picture and business raise their own event even without
  // children.
  const Case cases[] = {
      {"devices", {"devices"}, {}},
      {"encrypt", {"encrypt"}, {}},
      {"privacy_token", {"privacy_token"}, {}},
      {"link_code_companion_reg", {"linking"}, {}},
      {"companion_reg_refresh", {"linking"}, {}},
      {"passkey_prologue_request", {"linking"}, {}},
      {"crsc_continuation", {"linking"}, {}},
      {"mediaretry", {}, {}},
      {"", {}, {K::Notification}},
      {"Devices", {}, {K::Notification}},
      {"newsletter", {}, {K::Notification}},
      {"picture", {}, {K::PictureUpdate}},
      {"business", {}, {K::BusinessStatusUpdate}},
      {"w:gp2", {}, {K::Notification}},
  };
  for (const auto& c : cases) {
    Notifications n;
    n.handle(typed(c.type));
    EXPECT_EQ(n.take_calls(), c.calls) << c.type;
    EXPECT_EQ(n.events->kinds(), c.events) << c.type;
  }
}

TEST(NotificationService, ContactsFirstChildDecides) {
  struct Case {
    const char* what;
    std::vector<Node> children;
    bool fail_writes;
    std::vector<std::string> calls;
    std::vector<events::EventKind> events;
  };
  using K = events::EventKind;
  // Only the new number is always present. The old number and the two LIDs can be left out one by
  // one, so each case can drop exactly the attribute it is about.
  auto modify = [](bool old_lid, bool new_lid, bool old_pn = true) {
    auto b = NodeBuilder("modify").attr("new", "15550004444@s.dezuzuvu.net");
    if (old_pn) b = std::move(b).attr("old", "15550003333@s.dezuzuvu.net");
    if (old_lid) b = std::move(b).attr("old_lid", "900000003@lid");
    if (new_lid) b = std::move(b).attr("new_lid", "900000004@lid");
    return std::move(b).build();
  };
  // The last child alone would teach two pairs and raise an event. Behind 10000 "add" children it
  // must do neither, which shows that the service does not search past the first child.
  std::vector<Node> many;
  for (int i = 0; i < 10000; ++i) many.push_back(NodeBuilder("add").build());
  many.push_back(modify(true, true));
  std::vector<Case> cases;
  // Each LID is paired with the number of its own side, old with old and new with new: 900000003
  // with 15550003333, then 900000004 with 15550004444.
  cases.push_back({"both LIDs", {modify(true, true)}, false,
                   {"map 900000003 15550003333 device_notification", "map 900000004 15550004444 device_notification"},
                   {K::ContactNumberChanged}});
  // The second write is tried although the first one failed, and the event is still raised: a
  // failed store write must not hide the number change from listeners.
  cases.push_back({"writes fail", {modify(true, true)}, true,
                   {"map 900000003 15550003333 device_notification", "map 900000004 15550004444 device_notification"},
                   {K::ContactNumberChanged}});
  // With only the old LID given, not even the complete old pair is written: mappings are learned
  // from both LIDs or not at all. The event does not depend on them.
  cases.push_back({"one LID", {modify(true, false)}, false, {}, {K::ContactNumberChanged}});
  // Without the old number nothing happens, although the new number and both LIDs are there.
  cases.push_back({"no old", {modify(true, true, false)}, false, {}, {}});
  cases.push_back({"only the first of many", std::move(many), false, {}, {}});
  cases.push_back({"sync", {NodeBuilder("sync").attr("after", "1700000000").build()}, false, {}, {K::ContactSyncRequested}});
  cases.push_back({"update", {NodeBuilder("update").attr("jid", "15550005555@s.dezuzuvu.net").build()}, false, {},
                   {K::ContactChanged}});
  cases.push_back({"update without jid", {NodeBuilder("update").attr("hash", "h").build()}, false, {}, {}});
  cases.push_back({"no child", {}, false, {}, {}});
  // The reference is not const because each case's children are moved into its notification, so a
  // case can be used only once.
  for (auto& c : cases) {
    Notifications n;
    n.lids->fail = c.fail_writes;
    n.handle(typed("contacts", std::move(c.children)));
    EXPECT_EQ(n.take_calls(), c.calls) << c.what;
    EXPECT_EQ(n.events->kinds(), c.events) << c.what;
  }
  // The table compares only the kinds of events, so this checks the fields: the LID that was sent
  // is kept in the event although no mapping was written, and the absent one stays empty.
  Notifications n;
  n.handle(typed("contacts", {modify(true, false)}));
  auto changed = n.events->all<events::ContactNumberChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].old_lid, Jid::lid("900000003"));
  EXPECT_FALSE(changed[0].new_lid);
}

// A name of nullopt omits the attribute, which is different from sending an empty name. The
// devices child is empty because the fake port records only that it was called.
Node account_sync(std::string_view from, std::optional<std::string_view> name, bool devices) {
  auto b = NodeBuilder("notification").attr("type", "account_sync").attr("from", from);
  if (name) b = std::move(b).attr("pushname", *name);
  std::vector<Node> children;
  if (devices) children.push_back(NodeBuilder("devices").build());
  return std::move(b).children(std::move(children)).build();
}

TEST(NotificationService, AccountSyncPushNameThenDevices) {
  struct Case {
    const char* what;
    Node node;
    std::vector<std::string> calls;
    std::string stored;
  };
  const std::string own = kOwn + "@s.dezuzuvu.net";
  // The last field is the name expected in the store afterwards. The own number and the own LID
  // both count as the own account. Another user's name is ignored, yet the devices child of that
  // same notification is still passed on. A name equal to the stored one causes no presence call.
  const Case cases[] = {
      {"own name and devices", account_sync(own, "Bob", true), {"account_sync devices", "available"}, "Bob"},
      {"own LID", account_sync(kOwnLid + "@lid", "Bob", false), {"available"}, "Bob"},
      {"another user's name", account_sync("15550002222@s.dezuzuvu.net", "Eve", true), {"account_sync devices"}, "Ann"},
      {"the same name", account_sync(own, "Ann", false), {}, "Ann"},
  };
  for (const auto& c : cases) {
    Notifications n;
    // Every case starts from the stored name "Ann", set through the service itself. The calls and
    // events of that first rename are then dropped, after the background work is done, so that
    // only the notification's own effects are compared.
    n.ctx.run(n.service.update_push_name_and_notify("Ann"));
    n.ctx.idle();
    n.take_calls();
    n.events->clear();
    n.handle(c.node);
    // The presence announcement runs in the background: its place among the calls is free.
    auto calls = n.take_calls();
    // The expected lists are written in sorted order, "account_sync devices" before "available",
    // so a new case must keep to that order as well.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(n.ctx.persistence_manager()->get_device_snapshot()->device.push_name, c.stored) << c.what;
    auto renamed = n.events->all<events::SelfPushNameUpdated>();
    // A stored name that is still "Ann" means no rename, so no event; "Bob" means exactly one.
    EXPECT_EQ(renamed.size(), c.stored == "Ann" ? 0u : 1u) << c.what;
    if (!renamed.empty()) {
      EXPECT_TRUE(renamed[0].from_server);
      EXPECT_EQ(renamed[0].old_name, "Ann");
      EXPECT_EQ(renamed[0].new_name, "Bob");
    }
  }
}

// One notification carries four changes. The removal must patch the member list before it rotates
// the sender key, and the work of an earlier child comes before that of a later one.
TEST(NotificationService, GroupChangesThenEventsInOrder) {
  Notifications n;
  auto member = [](std::string_view jid) { return NodeBuilder("participant").attr("jid", jid).build(); };
  n.handle(NodeBuilder("notification")
               .attr("type", "w:gp2")
               .attr("from", "120363000000000001@g.dz")
               .attr("participant", "900000002@lid")
               .children(std::vector<Node>{
                   NodeBuilder("add").children(std::vector<Node>{member("900000004@lid")}).build(),
                   NodeBuilder("remove").children(std::vector<Node>{member("900000003@lid"), member("900000005@lid")}).build(),
                   NodeBuilder("modify").children(std::vector<Node>{member("900000002@lid")}).build(),
                   NodeBuilder("subject").attr("subject", "S").build()})
               .build());
  const std::vector<std::string> calls{"add 120363000000000001 1",
                                       "remove 120363000000000001 900000003 900000005",
                                       "rotate 120363000000000001 2",
                                       "invalidate 120363000000000001",
                                       "force 120363000000000001"};
  EXPECT_EQ(n.take_calls(), calls);
  using K = events::EventKind;
  // Each of the four children yields one GroupUpdate, and a single generic Notification follows
  // after the last of them.
  EXPECT_EQ(n.events->kinds(), (std::vector<K>{K::GroupUpdate, K::GroupUpdate, K::GroupUpdate, K::GroupUpdate, K::Notification}));
  auto updates = n.events->all<events::GroupUpdate>();
  // The position is the index of the change within its notification. The participant is taken from
  // the notification, so it is 900000002 also for the changes that add or remove somebody else.
  // The notification has no time attribute, and the events then carry zero.
  for (std::uint32_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].position, i);
    EXPECT_EQ(updates[i].participant, Jid::lid("900000002")) << i;
    EXPECT_EQ(updates[i].timestamp.time_since_epoch().count(), 0);
  }
  EXPECT_EQ(updates[3].action->tag, GroupNotificationActionTag::Subject);

  // Without a group in "from" there is no event at all, not even the generic one that a group
  // notification with a sender but no changes raises.
  Notifications missing;
  missing.handle(NodeBuilder("notification").attr("type", "w:gp2").build());
  EXPECT_TRUE(missing.events->kinds().empty());
}

TEST(NotificationService, ServerSyncLooksUpVersionsAndSyncsWhatIsBehind) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> server;
    bool strand;
    std::vector<std::string> calls;
  };
  // The store holds regular_high at 4 and regular_low at 5. Version 5 is ahead of 4, so
  // regular_high syncs; 5 against 5 does not; version 0 asks for a sync whatever is stored.
  // critical_block has no stored version, and 1 counts as ahead. For the doubled name, 3 then 6
  // syncs once because 6 is above 5, while 3 then 5 does not sync.
  const Case cases[] = {
      {"behind, equal, zero", {{"regular_high", 5}, {"regular_low", 5}, {"regular", 0}}, false,
       {"sync gen=0 regular_high regular"}},
      {"up to date", {{"regular_low", 5}}, false, {}},
      {"stranded", {{"critical_block", 1}}, true, {"sync gen=0 critical_block", "stranded app state sync from server_sync"}},
      // A collection named twice syncs when either entry asks for it, once.
      {"zero then an old version", {{"regular_low", 0}, {"regular_low", 3}}, false, {"sync gen=0 regular_low"}},
      {"an old version then zero", {{"regular_low", 3}, {"regular_low", 0}}, false, {"sync gen=0 regular_low"}},
      {"an old version then a newer one", {{"regular_low", 3}, {"regular_low", 6}}, false, {"sync gen=0 regular_low"}},
      {"two versions not ahead", {{"regular_low", 3}, {"regular_low", 5}}, false, {}},
  };
  for (const auto& c : cases) {
    Notifications n;
    n.sync->strand = c.strand;
    // Written straight to the backend before the notification arrives, because the service
    // compares the server's versions with what it finds there.
    for (const auto& [name, version] : {std::pair{"regular_high", 4}, std::pair{"regular_low", 5}}) {
      store::HashState state;
      state.version = version;
      n.ctx.run(n.ctx.backend()->set_version(name, state));
    }
    std::vector<Node> children;
    for (const auto& [name, version] : c.server) {
      children.push_back(NodeBuilder("collection").attr("name", name).attr("version", std::to_string(version)).build());
    }
    n.handle(typed("server_sync", std::move(children)));
    EXPECT_EQ(n.take_calls(), c.calls) << c.what;
  }
}

// Version 0 asks for a sync whatever is stored, so nothing in the node itself gives the task a
// reason to stay quiet.
TEST(NotificationService, ServerSyncTaskEndsWhenTheConnectionChanged) {
  Notifications n;
  auto node = received(typed("server_sync", {NodeBuilder("collection").attr("name", "regular").attr("version", "0").build()}));
  n.ctx.inside([&] {
    EXPECT_TRUE(n.service.handle_at_once(node));
    // The generation moves on in the same block, right after the service has taken the node. The
    // task belongs to the earlier generation and must not ask for a sync on behalf of the new
    // connection.
    n.ctx.state().connection_generation += 1;
  });
  EXPECT_TRUE(n.take_calls().empty());
}

// One fixture serves the status, disappearing-mode and newsletter parts, and its event log is not
// cleared in between, so the counts there add up over the notifications.
TEST(NotificationService, ProfileAndChannelEvents) {
  Notifications n;
  n.handle(NodeBuilder("notification")
               .attr("type", "status")
               .attr("from", "15550002222@s.dezuzuvu.net")
               .attr("t", "0")
               .children(std::vector<Node>{NodeBuilder("set").bytes(std::vector<std::uint8_t>{'o', 'k', 0xC3}).build()})
               .build());
  auto status = n.events->all<events::UserStatusUpdate>();
  ASSERT_EQ(status.size(), 1u);
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends. It is replaced by U+FFFD, the
  // bytes EF BF BD, and the readable text before it is kept.
  EXPECT_EQ(status[0].text, "ok\xEF\xBF\xBD");
  EXPECT_EQ(status[0].timestamp.time_since_epoch().count(), 0);

  n.handle(NodeBuilder("notification")
               .attr("type", "disappearing_mode")
               .attr("from", "15550002222:3@s.dezuzuvu.net")
               .children(std::vector<Node>{
                   NodeBuilder("disappearing_mode").attr("duration", "604800").attr("t", "1700000000").build()})
               .build());
  auto mode = n.events->all<events::DisappearingModeChanged>();
  ASSERT_EQ(mode.size(), 1u);
  // The sender was 15550002222 with device 3; the event names the user without the device. The
  // time arrives in seconds and is kept in milliseconds, so 1700000000 becomes 1700000000000.
  EXPECT_EQ(mode[0].from, Jid::pn("15550002222"));
  EXPECT_EQ(mode[0].duration_secs, 604800u);
  EXPECT_EQ(mode[0].timestamp.time_since_epoch().count(), 1700000000000);

  // The duration is 2 to the power of 32, one more than 32 bits can hold, the time is not a
  // number, and there is no sender. No event may come of it: the count of one below is the event
  // from the notification before.
  n.handle(NodeBuilder("notification")
               .attr("type", "disappearing_mode")
               .children(std::vector<Node>{
                   NodeBuilder("disappearing_mode").attr("duration", "4294967296").attr("t", "x").build()})
               .build());
  EXPECT_EQ(n.events->all<events::DisappearingModeChanged>().size(), 1u);

  auto message = [](std::string_view id, std::vector<Node> reactions) {
    return NodeBuilder("message")
        .attr("server_id", id)
        .children(std::vector<Node>{NodeBuilder("reactions").children(std::move(reactions)).build()})
        .build();
  };
  // Of three messages one survives: "+12" is read as 12, while "-1" and "x" are not usable ids and
  // drop only their own message. Within it, the reaction without a count is kept with 0, and the
  // one with an empty code is left out although it has a count.
  n.handle(NodeBuilder("notification")
               .attr("type", "newsletter")
               .attr("from", "1203630000@newsletter")
               .children(std::vector<Node>{NodeBuilder("live_updates").children(std::vector<Node>{
                   NodeBuilder("messages").children(std::vector<Node>{
                       message("+12", {NodeBuilder("reaction").attr("code", "a").build(),
                                       NodeBuilder("reaction").attr("code", "").attr("count", "3").build()}),
                       message("-1", {}), message("x", {})}).build()}).build()})
               .build());
  auto live = n.events->all<events::NewsletterLiveUpdate>();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(live[0].messages.size(), 1u);
  EXPECT_EQ(live[0].messages[0].server_id, 12u);
  EXPECT_EQ(live[0].messages[0].reactions, (std::vector<events::NewsletterReactionCount>{{"a", 0}}));

  struct Mex {
    const char* what;
    Node update;
    bool raised;
  };
  // An event needs an op_name, a body and a body that parses as JSON. Each of the last three rows
  // breaks exactly one of these.
  const Mex mexes[] = {
      {"bytes", NodeBuilder("update").attr("op_name", "Op").bytes(std::vector<std::uint8_t>{'{', '}'}).build(), true},
      {"no op_name", NodeBuilder("update").bytes(std::vector<std::uint8_t>{'{', '}'}).build(), false},
      {"no body", NodeBuilder("update").attr("op_name", "Op").build(), false},
      {"bad JSON", NodeBuilder("update").attr("op_name", "Op").bytes(std::vector<std::uint8_t>{'{'}).build(), false},
  };
  for (const auto& m : mexes) {
    // A new fixture for each row, so a count of zero or one belongs to that row alone.
    Notifications mex;
    mex.handle(typed("mex", {m.update}));
    auto raised = mex.events->all<events::MexNotification>();
    EXPECT_EQ(raised.size(), m.raised ? 1u : 0u) << m.what;
    if (!raised.empty()) {
      // The payload is handed on as the text that was received, not as a parsed value.
      EXPECT_EQ(raised[0].payload, "{}");
      EXPECT_FALSE(raised[0].offline);
    }
  }
}

}  // namespace
}  // namespace oriel::notification::notification_service_test
