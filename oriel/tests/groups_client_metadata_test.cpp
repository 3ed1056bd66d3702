// Group metadata on the client against the stand-in's groups: the query with and without a
// participant hash, the snapshot that survives a restart, the optimistic commit when the
// cache changes while the query is out, store failures, LID learning, and the repair that
// a differing participant hash on an ack starts.

#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "groups/group_metadata_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/group_service.hpp"
#include "usync_client_support.hpp"
#include "usync_fixtures.hpp"

namespace groups_client_metadata_test {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel::groups::GroupInfoPtr;
using oriel_binary::Jid;
using oriel_binary::NodeBuilder;
using oriel_standin::GroupMember;
using oriel_standin::StandInGroup;

const Jid kGroup = Jid::group("120363000000000001");

std::string attr(const oriel_binary::Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

std::string query_phash(const oriel_binary::Node& iq) {
  const auto* q = iq.get_optional_child("query");
  return q ? attr(*q, "phash") : std::string();
}

class GroupsClientMetadataTest : public usync_client::UsyncClientTest {
 protected:
  GroupsClientMetadataTest() {
    standin.add_service(oriel_standin::GroupService::as_service(groups));
    groups->create_group(StandInGroup{kGroup, false, "team", {member_pn("111"), member_pn("222"), member_pn("333")}});
  }

  static GroupMember member_pn(const std::string& user) { return GroupMember{Jid::pn(user), std::nullopt, {0}}; }

  static std::string db_path(const usync_client::LinkedClient& c) {
    return std::dynamic_pointer_cast<oriel_sqlite_storage::SqliteStore>(c.store)->database_path();
  }

  std::optional<GroupInfoPtr> cached(const usync_client::LinkedClient& c) {
    return run([](std::shared_ptr<Client> client) -> asio::awaitable<std::optional<GroupInfoPtr>> {
      auto cache = co_await client->service<oriel::groups::GroupService>().get_group_cache();
      co_return co_await cache->get(kGroup);
    }(c.client));
  }
  std::optional<std::vector<std::uint8_t>> snapshot(const usync_client::LinkedClient& c) {
    auto row = run(c.store->get_group_metadata(kGroup.to_string()));
    if (!row) return std::nullopt;
    return *row;
  }
  std::expected<GroupInfoPtr, oriel::send::GroupError> query(const usync_client::LinkedClient& c, bool refresh = false) {
    return run(c.client->service<oriel::groups::GroupService>().groups().query_info_with_freshness(kGroup, refresh));
  }
  // Publishes `info` through the guard, as another task of the client would.
  void publish(const usync_client::LinkedClient& c, GroupInfoPtr info) {
    run([](std::shared_ptr<Client> client, GroupInfoPtr info) -> asio::awaitable<void> {
      auto guard = co_await client->service<oriel::groups::GroupService>().lock_group_metadata(kGroup);
      co_await guard.publish(std::move(info));
    }(c.client, std::move(info)));
  }

  std::shared_ptr<oriel_standin::GroupService> groups = std::make_shared<oriel_standin::GroupService>();
};

TEST_F(GroupsClientMetadataTest, MissQueriesWithoutHashPublishesAndIsThenServedFromTheCache) {
  auto a = connect("111", "900111", 0);
  auto first = query(a);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(groups->queries().size(), 1u);
  EXPECT_EQ(query_phash(groups->queries()[0]), "");
  const auto& info = **first;
  EXPECT_EQ(info.participants, (std::vector<Jid>{Jid::pn("111"), Jid::pn("222"), Jid::pn("333")}));
  EXPECT_EQ(info.is_community_announce, std::optional<bool>(false));
  EXPECT_TRUE(info.lid_to_pn_map.empty());

  // Published: cached as this very object, persisted as its JSON form.
  auto entry = cached(a);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get(), first->get());
  auto row = snapshot(a);
  ASSERT_TRUE(row);
  const std::string json(row->begin(), row->end());
  EXPECT_EQ(json, info.serialize());
  EXPECT_NE(json.find("is_community_announce"), std::string::npos);

  // A hit asks nothing and hands back the cached object itself.
  auto second = query(a);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(groups->queries().size(), 1u);

  // A refresh sends the held hash and the unchanged group comes back not-modified.
  auto refreshed = query(a, true);
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(groups->queries().size(), 2u);
  EXPECT_EQ(query_phash(groups->queries()[1]), groups->participants_hash(kGroup).value());
  EXPECT_EQ(refreshed->get(), first->get());
}

TEST_F(GroupsClientMetadataTest, AfterARestartTheSnapshotsHashGetsNotModified) {
  auto a = connect("111", "900111", 0);
  auto first = query(a);
  ASSERT_TRUE(first);
  // A second client on the same session database: nothing in memory, the snapshot stored.
  auto again = connect("111", "900111", 1);
  ASSERT_FALSE(cached(again));
  auto answer = query(again);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(groups->queries().size(), 2u);
  EXPECT_EQ(query_phash(groups->queries()[1]), groups->participants_hash(kGroup).value());
  EXPECT_EQ(**answer, **first);
  auto entry = cached(again);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get(), answer->get());
}

TEST_F(GroupsClientMetadataTest, NotModifiedWithNothingHeldFailsAndACacheEvictedMidQueryRestarts) {
  auto a = connect("111", "900111", 0);
  groups->set_always_not_modified(true);
  auto nothing = query(a);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), oriel::send::GroupError::Kind::InvalidRequest);
  EXPECT_EQ(nothing.error().message(),
            "invalid group request: server returned not-modified group but nothing was cached");
  EXPECT_FALSE(cached(a));

  groups->set_always_not_modified(false);
  auto first = query(a);
  ASSERT_TRUE(first);
  // The entry goes while the refresh is out: the query starts over from the snapshot.
  int evictions = 0;
  groups->set_before_answer([&](const oriel_binary::Node&) {
    if (evictions++ > 0) return;
    run([](std::shared_ptr<Client> client) -> asio::awaitable<void> {
      auto cache = co_await client->service<oriel::groups::GroupService>().get_group_cache();
      co_await cache->invalidate(kGroup);
    }(a.client));
  });
  const auto before = groups->queries().size();
  auto answer = query(a, true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(groups->queries().size(), before + 2);
  EXPECT_EQ(**answer, **first);
  EXPECT_NE(answer->get(), first->get());
  auto entry = cached(a);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get(), answer->get());
}

TEST_F(GroupsClientMetadataTest, AConcurrentPublisherWinsOverTheFreshAnswer) {
  auto a = connect("111", "900111", 0);
  auto first = query(a);
  ASSERT_TRUE(first);
  groups->add_member_silently(kGroup, member_pn("444"));
  auto other = std::make_shared<const oriel::cache_store::GroupInfo>(
      std::vector<Jid>{Jid::pn("111"), Jid::pn("555")}, oriel::cache_store::AddressingMode::Pn);
  bool published = false;
  groups->set_before_answer([&](const oriel_binary::Node&) {
    if (std::exchange(published, true)) return;
    publish(a, other);
  });
  auto answer = query(a, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get(), other.get());
  EXPECT_EQ(cached(a)->get(), other.get());
  auto row = snapshot(a);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::string(row->begin(), row->end()), other->serialize());
}

TEST_F(GroupsClientMetadataTest, LidGroupCarriesItsPhoneTableAndTeachesThePairs) {
  const Jid lid_group = Jid::group("120363000000000002");
  groups->create_group(StandInGroup{lid_group,
                                    true,
                                    "lid team",
                                    {GroupMember{Jid::lid("900111"), Jid::pn("111"), {0}},
                                     GroupMember{Jid::lid("900222"), Jid::pn("222"), {0}},
                                     GroupMember{Jid::lid("900333"), Jid::lid("900334"), {0}}},
                                    true});
  auto a = connect("111", "900111", 0);
  auto answer = run(a.client->service<oriel::groups::GroupService>().groups().query_info(lid_group));
  ASSERT_TRUE(answer) << answer.error().message();
  const auto& info = **answer;
  EXPECT_EQ(info.addressing_mode, oriel::cache_store::AddressingMode::Lid);
  EXPECT_EQ(info.is_community_announce, std::optional<bool>(true));
  ASSERT_EQ(info.lid_to_pn_map.size(), 3u);
  EXPECT_EQ(info.phone_jid_for_lid_user("900222"), Jid::pn("222"));
  // A table entry off the phone-number server stays in the table but is not learned.
  EXPECT_TRUE(usync_client::eventually([&] {
    auto e = run(a.client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_entry_by_lid("900222"));
    return e && *e->phone_number == "222" && e->learning_source == oriel::lid_pn_cache::LearningSource::Other;
  }));
  EXPECT_FALSE(run(a.client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_entry_by_lid("900333")));
}

// A group whose participant hash differs on an ack: the sender-key holders are forgotten
// and the metadata dropped; an ack without a hash, or with the same, changes nothing.
TEST_F(GroupsClientMetadataTest, DifferingAckHashResetsHoldersAndDropsMetadata) {
  auto a = connect("111", "900111", 0);
  ASSERT_TRUE(query(a));
  const std::string text = kGroup.to_string();
  ASSERT_TRUE(run(a.client->service<oriel::groups::GroupService>().set_sender_key_status_for_devices(
      text, {Jid::pn("222").with_device(0)}, true, true)));
  auto rows = [&] { return *run(a.store->get_sender_key_devices(text)); };
  ASSERT_EQ(rows().size(), 1u);

  struct Case {
    std::optional<std::string> ack_phash;
    bool repairs;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"2:ours", false}, Case{"2:theirs", true}}) {
    auto b = NodeBuilder("ack").attr("class", "message").attr("id", "m1").attr("from", text);
    if (c.ack_phash) b = std::move(b).attr("phash", *c.ack_phash);
    const oriel_binary::Node ack = std::move(b).build();
    const auto owned = usync_fixtures::decoded(ack);
    // The ack handler calls it on the client's runtime.
    auto check = [&]() -> boost::asio::awaitable<void> {
      a.client->service<oriel::groups::GroupService>().check_phash_against_ack(
          owned.root(), oriel::request::PhashWaiter{kGroup, "2:ours", 0, 0});
      co_return;
    };
    run(check());
    if (c.repairs) {
      EXPECT_TRUE(usync_client::eventually([&] { return !snapshot(a) && !cached(a); }));
      EXPECT_TRUE(rows().empty());
    } else {
      EXPECT_EQ(rows().size(), 1u);
      EXPECT_TRUE(snapshot(a));
    }
  }
}

// A send reads the cache without the group's lock: while the stored row is still being
// deleted, the cached entry must already be gone.
TEST_F(GroupsClientMetadataTest, AnInvalidationDropsTheCachedEntryBeforeTheStoredRow) {
  auto a = connect("111", "900111", 0);
  ASSERT_TRUE(query(a));
  ASSERT_TRUE(cached(a));
  ASSERT_TRUE(snapshot(a));
  // Another connection holds the write lock, so the store's delete waits on it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path(a).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  run([](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    client->runtime()->spawn_detached([](std::shared_ptr<Client> client) -> asio::awaitable<void> {
      auto guard = co_await client->service<oriel::groups::GroupService>().lock_group_metadata(kGroup);
      co_await guard.invalidate();
    }(client));
    co_return;
  }(a.client));
  EXPECT_TRUE(usync_client::eventually([&] { return !cached(a); }));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(usync_client::eventually([&] { return !snapshot(a); }));
}

TEST_F(GroupsClientMetadataTest, FailingSnapshotWritesAndDeletesStillUpdateTheCache) {
  auto a = connect("111", "900111", 0);
  // The session database refuses every write of the metadata table from now on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path(a).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_put BEFORE INSERT ON group_metadata BEGIN SELECT RAISE(ABORT, 'disk "
                         "full'); END; CREATE TRIGGER refuse_delete BEFORE DELETE ON group_metadata BEGIN SELECT "
                         "RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto answer = query(a);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(cached(a)->get(), answer->get());
  EXPECT_FALSE(snapshot(a));

  run([](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    auto guard = co_await client->service<oriel::groups::GroupService>().lock_group_metadata(kGroup);
    co_await guard.invalidate();
  }(a.client));
  EXPECT_FALSE(cached(a));
}

}  // namespace
}  // namespace groups_client_metadata_test
