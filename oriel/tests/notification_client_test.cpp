// Notifications pushed by the stand-in to a logged-in client: the account's new push name
// stored, announced and followed by one presence, another account's name refused; a
// contacts number change learning its two LID pairs before the ack; a server sync reaching
// the app-state port.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app_state/sync_port.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "presence/presence_port.hpp"
#include "usync_client_support.hpp"

namespace usync_client::notification_client_test {
namespace {

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

struct RecordingPresence final : oriel::presence::PresencePort {
  asio::awaitable<void> resubscribe_subscriptions() override { co_return; }
  asio::awaitable<Result> set_available() override {
    ++available;
    co_return Result{};
  }
  std::atomic<int> available{0};
};

struct RecordingSync final : oriel::app_state::NoAppStateSync {
  asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                    oriel::app_state::BootstrapTicket) override {
    std::lock_guard lk(m);
    for (auto& c : collections) synced.push_back(c);
    oriel::app_state::BatchedSyncOutcome outcome;
    outcome.synced = std::move(collections);
    co_return outcome;
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return synced;
  }
  std::mutex m;
  std::vector<std::string> synced;
};

class Renames final : public oriel::events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const oriel::events::Event> e) override {
    if (const auto* p = e->get<oriel::events::SelfPushNameUpdated>()) {
      std::lock_guard lk(m);
      seen.push_back(*p);
    }
  }
  oriel::events::InterestMask interest() const override {
    return oriel::events::InterestMask::of({oriel::events::EventKind::SelfPushNameUpdated});
  }
  std::vector<oriel::events::SelfPushNameUpdated> all() {
    std::lock_guard lk(m);
    return seen;
  }
  std::mutex m;
  std::vector<oriel::events::SelfPushNameUpdated> seen;
};

class NotificationClientTest : public UsyncClientTest {
 protected:
  void SetUp() override {
    directory.add_account(kA, kALid, 11);
    directory.add_account(kB, kBLid, 22);
    standin.add_service(directory.service(/*answer_by_lid=*/true));
  }
  void configure(oriel::client::ClientParts& parts) override {
    parts.ports.slot<oriel::presence::PresencePort>() = presence;
    parts.ports.slot<oriel::app_state::SyncPort>() = sync;
  }
  std::string push_name(const LinkedClient& c) const {
    return c.client->persistence_manager()->get_device_snapshot()->device.push_name;
  }

  std::shared_ptr<RecordingPresence> presence = std::make_shared<RecordingPresence>();
  std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
};

TEST_F(NotificationClientTest, OwnPushNameIsStoredAnnouncedAndSentOnce) {
  directory.link_companion(kA, 3);
  auto a = connect(kA, kALid, 0);
  auto renames = std::make_shared<Renames>();
  auto sub = a.client->event_bus().subscribe_handler(renames);

  ASSERT_TRUE(deliver(a, directory.account_sync_push_name(kB, "Eve")));
  EXPECT_EQ(push_name(a), "");
  EXPECT_TRUE(renames->all().empty());

  ASSERT_TRUE(deliver(a, directory.account_sync_push_name(kA, "Bob", /*with_devices=*/true)));
  EXPECT_EQ(push_name(a), "Bob");
  auto seen = renames->all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].from_server);
  EXPECT_EQ(seen[0].old_name, "");
  EXPECT_EQ(seen[0].new_name, "Bob");
  auto own = run(a.store->get_devices(kA));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->devices.size(), 2u);
  EXPECT_TRUE(eventually([&] { return presence->available.load() == 1; }));

  ASSERT_TRUE(deliver(a, directory.account_sync_push_name(kA, "Bob")));
  EXPECT_EQ(renames->all().size(), 1u);
  EXPECT_EQ(presence->available.load(), 1);
}

TEST_F(NotificationClientTest, ContactsNumberChangeLearnsBothPairsBeforeTheAck) {
  auto a = connect(kA, kALid, 0);
  ASSERT_TRUE(deliver(a, directory.contacts_modify(kA, "15550003333", "15550004444", "900000003", "900000004")));
  for (const auto& [lid, pn] : {std::pair{"900000003", "15550003333"}, std::pair{"900000004", "15550004444"}}) {
    auto row = run(a.store->get_lid_mapping(lid));
    ASSERT_TRUE(row && *row) << lid;
    EXPECT_EQ((*row)->phone_number, pn);
    EXPECT_EQ((*row)->learning_source, "device_notification");
  }
  ASSERT_TRUE(deliver(a, directory.contacts_modify(kA, "15550005555", "15550006666", "900000005", std::nullopt)));
  auto none = run(a.store->get_lid_mapping("900000005"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(NotificationClientTest, ServerSyncReachesTheAppStatePort) {
  auto a = connect(kA, kALid, 0);
  using oriel_binary::Node;
  using oriel_binary::NodeBuilder;
  ASSERT_TRUE(deliver(a, NodeBuilder("notification")
                             .attr("type", "server_sync")
                             .attr("id", "ss1")
                             .attr("from", "s.dezuzuvu.net")
                             .children(std::vector<Node>{
                                 NodeBuilder("collection").attr("name", "regular_high").attr("version", "3").build(),
                                 NodeBuilder("collection").attr("name", "unheard_of").attr("version", "3").build()})
                             .build()));
  EXPECT_TRUE(eventually([&] { return sync->taken() == std::vector<std::string>{"regular_high"}; }));
}

}  // namespace
}  // namespace usync_client::notification_client_test
