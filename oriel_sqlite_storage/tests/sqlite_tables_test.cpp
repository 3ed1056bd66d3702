// The app-state, protocol and message-secret tables on real database files: the shared
// case table, then what only a database shows (accounts side by side, locks, rollbacks,
// stored forms, two stores on one file).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <set>

#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/store_table_cases.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel_sqlite_storage::testing {
namespace {

namespace cases = oriel::testing::store_cases;
namespace store = oriel::store;
using StoreKind = oriel_core::store::StoreError::Kind;

// Damage written with a raw connection beside the store.
class RawDamage final : public cases::DamagedRows {
 public:
  RawDamage(std::string path, std::int32_t device) : db_(path, SQLite::OPEN_READWRITE), device_(device) {}
  void put_hash_state_blob(const std::string& collection, Bytes blob) override {
    SQLite::Statement st(db_, "REPLACE INTO app_state_versions (name, state_data, device_id) VALUES (?, ?, ?)");
    st.bind(1, collection);
    st.bind(2, blob.data(), static_cast<int>(blob.size()));
    st.bind(3, device_);
    st.exec();
  }
  void break_device_list(const std::string& user) override {
    SQLite::Statement st(
        db_, "UPDATE device_registry SET devices_json = '[{\"key_index\":1}]' WHERE user_id = ? AND device_id = ?");
    st.bind(1, user);
    st.bind(2, device_);
    st.exec();
  }

 private:
  SQLite::Database db_;
  std::int32_t device_;
};

class MemoryDamage final : public cases::DamagedRows {
 public:
  explicit MemoryDamage(std::shared_ptr<oriel::testing::InMemoryBackend> b) : b_(std::move(b)) {}
  void put_hash_state_blob(const std::string& collection, Bytes blob) override {
    b_->put_raw_hash_state(collection, std::move(blob));
  }
  void break_device_list(const std::string& user) override { b_->break_device_list(user); }

 private:
  std::shared_ptr<oriel::testing::InMemoryBackend> b_;
};

// ---- the shared case table on both backends ----

class TableCase : public StoreTest, public ::testing::WithParamInterface<cases::Case> {};

TEST_P(TableCase, OnTheSqliteStore) {
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->create()).has_value());  // the LID mappings' account row
  GetParam().run(store, std::make_shared<RawDamage>(db_path().string(), 1), rt_);
}

TEST_P(TableCase, OnTheInMemoryBackend) {
  auto memory = std::make_shared<oriel::testing::InMemoryBackend>();
  GetParam().run(memory, std::make_shared<MemoryDamage>(memory), rt_);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableCase, ::testing::ValuesIn(cases::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- accounts side by side ----

std::int64_t rows_of_account(SQLite::Database& db, std::int32_t device) {
  std::int64_t n = 0;
  for (const char* table :
       {"app_state_keys", "app_state_versions", "app_state_mutation_macs", "tc_tokens", "base_keys",
        "pending_inbound_messages", "sent_messages", "msg_secrets", "lid_pn_mapping", "sender_key_devices",
        "device_registry", "group_metadata"})
    n += scalar(db, fmt::format("SELECT COUNT(*) FROM {} WHERE device_id = {}", table, device));
  return n;
}

TEST_F(StoreTest, EveryCaseRunsBesideAnotherAccountWithoutSeeingOrChangingIt) {
  // Account 1 holds one row in every table under the keys the cases use.
  auto first = open_store();
  ASSERT_TRUE(run(first->create()).has_value());
  auto& s = first;
  store::HashState hs;
  hs.version = 1;
  ASSERT_TRUE(run(s->set_version("regular", hs)).has_value());
  ASSERT_TRUE(run(s->set_sync_key(Bytes{9, 9}, cases::sync_key(32, 1, 1))).has_value());
  ASSERT_TRUE(run(s->put_mutation_macs("c", 1, {{cases::mac_of(300), Bytes{1}}})).has_value());
  ASSERT_TRUE(run(s->put_tc_token("old", store::TcTokenEntry{Bytes{1}, 1, std::nullopt})).has_value());
  ASSERT_TRUE(run(s->save_base_key("A", "M", Bytes{1})).has_value());
  ASSERT_TRUE(run(s->store_pending_inbound("c1", "s", "1", Bytes{1})).has_value());
  ASSERT_TRUE(run(s->store_sent_message("e", "m", Bytes{1})).has_value());
  ASSERT_TRUE(run(s->put_msg_secrets({cases::secret_entry("b1", 5, 0)})).has_value());
  ASSERT_TRUE(run(s->put_lid_mapping(store::LidPnMappingEntry{"100", "199", 1, "usync", 999})).has_value());
  ASSERT_TRUE(run(s->set_sender_key_status("g", {{"d:0", true}})).has_value());
  ASSERT_TRUE(run(s->update_device_list(store::DeviceListRecord{"u", {}, 1, std::nullopt, std::nullopt})).has_value());
  ASSERT_TRUE(run(s->put_group_metadata("g@g.dz", Bytes{1})).has_value());
  auto db = raw();
  db->exec("PRAGMA foreign_keys = ON");
  const std::int64_t before = rows_of_account(*db, 1);
  ASSERT_EQ(before, 12);

  SqliteStoreConfig config;
  config.device_id = 2;
  for (const auto& c : cases::cases()) {
    SCOPED_TRACE(c.name);
    db->exec("DELETE FROM device WHERE id = 2");  // its mappings go with it
    for (const char* table : {"app_state_keys", "app_state_versions", "app_state_mutation_macs", "tc_tokens",
                              "base_keys", "pending_inbound_messages", "sent_messages", "msg_secrets",
                              "sender_key_devices", "device_registry", "group_metadata"})
      db->exec(fmt::format("DELETE FROM {} WHERE device_id = 2", table));
    auto second = open_store(config);
    ASSERT_TRUE(run(second->create()).has_value());
    c.run(second, std::make_shared<RawDamage>(db_path().string(), 2), rt_);
  }
  EXPECT_EQ(rows_of_account(*db, 1), before);
  EXPECT_EQ(run(first->get_version("regular")).value().version, 1u);
  EXPECT_EQ(run(first->get_lid_mapping("100")).value()->phone_number, "199");
  EXPECT_EQ(run(first->take_sent_message("e", "m")).value(), Bytes{1});
}

TEST_F(StoreTest, DeletingTheAccountRowTakesItsMappingsAlongAndAMissingRowFailsTheBatch) {
  auto store = open_store();
  ASSERT_TRUE(run(store->create()).has_value());
  ASSERT_TRUE(run(store->put_lid_mapping({"1", "2", 0, "usync", 0})).has_value());
  auto db = raw();
  db->exec("PRAGMA foreign_keys = ON");
  db->exec("DELETE FROM device WHERE id = 1");
  EXPECT_TRUE(run(store->get_all_lid_mappings()).value().empty());
  // No account row: the foreign key fails the batch, and no entry of it is kept.
  auto r = run(store->put_lid_mappings({{"3", "4", 0, "usync", 0}, {"5", "6", 0, "usync", 0}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Database);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM lid_pn_mapping"), 0);
}

// ---- batches that fail part-way ----

TEST_F(StoreTest, ABatchThatFailsPartWayLeavesNothingOfItself) {
  auto store = open_store();
  ASSERT_TRUE(run(store->create()).has_value());
  ASSERT_TRUE(run(store->store_pending_inbound("chat", "s", "0", Bytes{0xee})).has_value());
  auto db = raw();
  struct Case {
    const char* table;
    const char* poisoned;  // the condition on NEW that marks the entry that fails
    std::function<StoreTask<void>(std::shared_ptr<SqliteStore>)> call;
    const char* left;  // rows of the table after the failed call
  };
  const auto as_void = [](auto task) -> StoreTask<void> {
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(r.error());
    co_return StoreResult<void>{};
  };
  const Case table[] = {
      {"pending_inbound_messages", "NEW.id = 'poison'",
       [](auto s) { return s->store_pending_inbound_batch({{"chat", "s", "0", {1}}, {"chat", "s", "poison", {2}}}); },
       "SELECT COUNT(*) FROM pending_inbound_messages WHERE message = x'ee'"},
      {"lid_pn_mapping", "NEW.lid = 'poison'",
       [](auto s) { return s->put_lid_mappings({{"1", "2", 0, "usync", 0}, {"poison", "3", 0, "usync", 0}}); },
       "SELECT 1 - COUNT(*) FROM lid_pn_mapping"},
      {"msg_secrets", "NEW.msg_id = 'poison'",
       [as_void](auto s) {
         std::vector<store::MsgSecretEntry> v;
         for (int i = 0; i < 150; ++i) v.push_back(cases::secret_entry(i == 120 ? "poison" : std::to_string(i), 0, 0));
         return as_void(s->put_msg_secrets(std::move(v)));
       },
       "SELECT 1 - COUNT(*) FROM msg_secrets"},
      {"device_registry", "NEW.user_id = 'poison'",
       [](auto s) {
         return s->update_device_lists({{"u", {}, 1, std::nullopt, std::nullopt}, {"poison", {}, 1, std::nullopt, 1u}});
       },
       "SELECT 1 - COUNT(*) FROM device_registry"},
      {"app_state_mutation_macs", "NEW.index_mac = x'706F69736F6E'",
       [](auto s) {
         std::vector<store::AppStateMutationMAC> v;
         for (std::uint32_t i = 0; i < 150; ++i) v.push_back({cases::mac_of(i), Bytes{1}});
         v.push_back({Bytes{'p', 'o', 'i', 's', 'o', 'n'}, Bytes{1}});
         return s->put_mutation_macs("c", 1, std::move(v));
       },
       "SELECT 1 - COUNT(*) FROM app_state_mutation_macs"},
      {"sender_key_devices", "NEW.device_jid = 'poison'",
       [](auto s) {
         std::vector<std::pair<std::string, bool>> v;
         for (int i = 0; i < 200; ++i) v.emplace_back(i == 195 ? "poison" : std::to_string(i), true);
         return s->set_sender_key_status("g", std::move(v));
       },
       "SELECT 1 - COUNT(*) FROM sender_key_devices"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.table);
    db->exec(fmt::format("CREATE TRIGGER poison BEFORE INSERT ON {} WHEN {} BEGIN SELECT RAISE(ABORT, 'poisoned'); END",
                         c.table, c.poisoned));
    auto r = run(c.call(store));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreKind::Database);
    EXPECT_EQ(r.error().cause()->message(), "poisoned");
    EXPECT_EQ(scalar(*db, c.left), 1);
    db->exec("DROP TRIGGER poison");
  }
  // Taking a batch out is one transaction too: rows go only when all of them can.
  ASSERT_TRUE(run(store->store_pending_inbound_batch({{"chat", "s", "1", {1}}, {"chat", "s", "poison", {2}}})).has_value());
  db->exec("CREATE TRIGGER poison BEFORE DELETE ON pending_inbound_messages WHEN OLD.id = 'poison' BEGIN SELECT "
           "RAISE(ABORT, 'poisoned'); END");
  auto taken = run(store->delete_pending_inbound_batch({{"chat", "s", "1"}, {"chat", "s", "poison"}}));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(run(store->get_pending_inbound("chat", "s", "1")).value());
  db->exec("DROP TRIGGER poison");
  EXPECT_TRUE(run(store->delete_pending_inbound_batch({{"chat", "s", "1"}, {"chat", "s", "poison"}})).has_value());
  EXPECT_FALSE(run(store->get_pending_inbound("chat", "s", "1")).value());

  // The same batches go through once nothing is poisoned.
  EXPECT_TRUE(run(store->store_pending_inbound_batch({{"chat", "s", "0", {1}}, {"chat", "s", "1", {2}}})).has_value());
  EXPECT_EQ(run(store->get_pending_inbound("chat", "s", "0")).value(), Bytes{1});
}

TEST_F(StoreTest, AnAppStateStepThatFailsAtAnyStatementLeavesNothingOfItself) {
  auto store = open_store();
  ASSERT_TRUE(run(store->create()).has_value());
  // An earlier step that stays whatever happens later.
  store::AppStateStep first;
  first.added_macs = {{cases::mac_of(1), Bytes{1}}, {cases::mac_of(2), Bytes{2}}};
  first.macs_version = 1;
  first.state = store::HashState{};
  first.state->version = 1;
  first.records = {cases::pending_row(1, 0, Bytes{0xa})};
  ASSERT_TRUE(run(store->apply_app_state_step("c", first)).has_value());

  store::AppStateStep second;
  second.removed_index_macs = {cases::mac_of(1)};
  second.added_macs = {{cases::mac_of(3), Bytes{3}}};
  second.macs_version = 2;
  second.state = store::HashState{};
  second.state->version = 2;
  second.records = {cases::pending_row(2, 0, Bytes{0xb})};
  store::AppStateStep snapshot = second;
  snapshot.clear_all = true;
  snapshot.removed_index_macs.clear();

  auto db = raw();
  struct Case {
    const char* trigger;  // the statement of the step that fails
    const store::AppStateStep* step;
  };
  const Case table[] = {
      {"BEFORE DELETE ON app_state_mutation_macs WHEN OLD.index_mac <> x'00'", &snapshot},
      {"BEFORE DELETE ON app_state_mutation_macs", &second},
      {"BEFORE INSERT ON app_state_mutation_macs", &second},
      {"BEFORE UPDATE ON app_state_versions", &second},
      {"BEFORE INSERT ON app_state_pending_mutations", &second},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.trigger);
    db->exec(fmt::format("CREATE TRIGGER poison {} BEGIN SELECT RAISE(ABORT, 'poisoned'); END", c.trigger));
    auto r = run(store->apply_app_state_step("c", *c.step));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().cause()->message(), "poisoned");
    db->exec("DROP TRIGGER poison");
    EXPECT_EQ(run(store->get_version("c")).value(), *first.state);
    EXPECT_EQ(run(store->get_mutation_mac("c", cases::mac_of(1))).value(), Bytes{1});
    EXPECT_EQ(run(store->get_mutation_mac("c", cases::mac_of(2))).value(), Bytes{2});
    EXPECT_FALSE(run(store->get_mutation_mac("c", cases::mac_of(3))).value());
    EXPECT_EQ(run(store->pending_app_state_mutations("c")).value(), first.records);
  }
  ASSERT_TRUE(run(store->apply_app_state_step("c", second)).has_value());
  EXPECT_EQ(run(store->get_version("c")).value().version, 2u);
  EXPECT_EQ(run(store->pending_app_state_mutations("c")).value().size(), 2u);
}

TEST_F(StoreTest, ATakeWhoseDeleteFailsLeavesTheRowForTheNextTake) {
  auto store = open_store();
  ASSERT_TRUE(run(store->store_sent_message("c", "m", Bytes{7})).has_value());
  auto db = raw();
  db->exec("CREATE TRIGGER keep BEFORE DELETE ON sent_messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = run(store->take_sent_message("c", "m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Database);
  db->exec("DROP TRIGGER keep");
  EXPECT_EQ(run(store->take_sent_message("c", "m")).value(), Bytes{7});
  EXPECT_FALSE(run(store->take_sent_message("c", "m")).value());
}

// ---- two stores on one file ----

TEST_F(StoreTest, TwoStoresOnOneFileTakeEachSentMessageOnce) {
  auto a = open_store();
  auto b = open_store();
  ASSERT_TRUE(a && b);
  constexpr int kMessages = 150;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(run(a->store_sent_message("c", std::to_string(i), Bytes{static_cast<std::uint8_t>(i)})).has_value());
  using Taken = std::vector<int>;
  auto take_all = [](std::shared_ptr<SqliteStore> s) -> boost::asio::awaitable<Taken> {
    Taken got;
    for (int i = 0; i < kMessages; ++i) {
      auto r = co_await s->take_sent_message("c", std::to_string(i));
      EXPECT_TRUE(r.has_value());
      if (r && *r) got.push_back(i);
    }
    co_return got;
  };
  auto both = [&]() -> boost::asio::awaitable<std::tuple<Taken, Taken>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (take_all(a) && take_all(b));
  };
  auto [from_a, from_b] = run(both());
  std::multiset<int> all(from_a.begin(), from_a.end());
  all.insert(from_b.begin(), from_b.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), static_cast<std::size_t>(kMessages));
}

// ---- which operations wait out a lock ----

using TableBusyTest = StoreTest;

TEST_F(TableBusyTest, RetriedWritesWaitSixAttemptsAndTheOthersFailAtOnce) {
  auto store = quick_store();
  ASSERT_TRUE(run(store->create()).has_value());
  ASSERT_TRUE(run(store->store_sent_message("c", "m", Bytes{1})).has_value());
  using Call = std::function<StoreTask<void>(std::shared_ptr<SqliteStore>)>;
  const auto as_void = [](auto task) -> StoreTask<void> {
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(r.error());
    co_return StoreResult<void>{};
  };
  struct Case {
    const char* name;
    Call call;
    bool retried;
  };
  const Case table[] = {
      {"set_version", [](auto s) { return s->set_version("c", {}); }, true},
      {"set_sync_key", [](auto s) { return s->set_sync_key(Bytes{1}, cases::sync_key(32, 1, 1)); }, false},
      {"put_mutation_macs", [](auto s) { return s->put_mutation_macs("c", 1, {{Bytes{1}, Bytes{2}}}); }, true},
      {"clear_mutation_macs", [](auto s) { return s->clear_mutation_macs("c"); }, true},
      {"put_tc_token", [](auto s) { return s->put_tc_token("j", {}); }, false},
      {"touch_tc_token_sender_timestamp", [](auto s) { return s->touch_tc_token_sender_timestamp("j", 1); }, false},
      {"store_received_tc_token", [](auto s) { return s->store_received_tc_token("j", Bytes{1}, 1); }, true},
      {"save_base_key", [](auto s) { return s->save_base_key("a", "m", Bytes{1}); }, false},
      {"store_pending_inbound", [](auto s) { return s->store_pending_inbound("c", "s", "i", Bytes{1}); }, true},
      {"delete_pending_inbound_batch", [](auto s) { return s->delete_pending_inbound_batch({{"c", "s", "i"}}); }, true},
      {"delete_expired_pending_inbound", [as_void](auto s) { return as_void(s->delete_expired_pending_inbound(5)); },
       false},
      {"store_sent_message", [](auto s) { return s->store_sent_message("c", "n", Bytes{1}); }, true},
      {"take_sent_message", [as_void](auto s) { return as_void(s->take_sent_message("c", "m")); }, true},
      {"delete_expired_sent_messages", [as_void](auto s) { return as_void(s->delete_expired_sent_messages(5)); },
       false},
      {"put_msg_secret", [](auto s) { return s->put_msg_secret("c", "s", Bytes(32, 1), "m"); }, true},
      {"delete_expired_msg_secrets", [as_void](auto s) { return as_void(s->delete_expired_msg_secrets(5)); }, true},
      {"put_lid_mapping", [](auto s) { return s->put_lid_mapping({"1", "2", 0, "usync", 0}); }, true},
      {"set_sender_key_status", [](auto s) { return s->set_sender_key_status("g", {{"d", true}}); }, true},
      {"delete_sender_key_device_rows", [](auto s) { return s->delete_sender_key_device_rows({"d"}); }, true},
      {"update_device_list", [](auto s) { return s->update_device_list({"u", {}, 1, {}, {}}); }, false},
      {"update_device_lists", [](auto s) { return s->update_device_lists({{"u", {}, 1, {}, {}}}); }, true},
      {"delete_devices", [](auto s) { return s->delete_devices("u"); }, false},
      {"delete_devices_batch", [](auto s) { return s->delete_devices_batch({"u", "v"}); }, true},
      {"put_group_metadata", [](auto s) { return s->put_group_metadata("g", Bytes{1}); }, false},
  };
  auto holder = raw();
  holder->exec("BEGIN IMMEDIATE");
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const std::uint64_t start = rt_.elapsed().as_millis_saturating();
    auto r = run(c.call(store));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreKind::Database);
    EXPECT_EQ(r.error().cause()->message(), "database is locked");
    EXPECT_EQ(rt_.elapsed().as_millis_saturating() - start, c.retried ? 310u : 0u);
  }
  // Readers are not held up by the writer.
  EXPECT_EQ(run(store->get_pending_inbound("c", "s", "i")).value(), std::nullopt);
  EXPECT_EQ(run(store->get_msg_secret("c", "s", "m")).value(), std::nullopt);
  holder->exec("ROLLBACK");
  EXPECT_EQ(run(store->take_sent_message("c", "m")).value(), Bytes{1});
}

TEST_F(TableBusyTest, EmptyBatchesNeedNoConnection) {
  auto store = quick_store();
  auto lease = store->pool()->try_acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(run(store->put_mutation_macs("c", 1, {})).has_value());
  EXPECT_TRUE(run(store->delete_mutation_macs("c", {})).has_value());
  EXPECT_TRUE(run(store->get_mutation_macs("c", {})).value().empty());
  EXPECT_TRUE(run(store->store_pending_inbound_batch({})).has_value());
  EXPECT_TRUE(run(store->delete_pending_inbound_batch({})).has_value());
  EXPECT_EQ(run(store->put_msg_secrets({})).value(), 0u);
  EXPECT_TRUE(run(store->put_lid_mappings({})).has_value());
  EXPECT_TRUE(run(store->set_sender_key_status("g", {})).has_value());
  EXPECT_TRUE(run(store->delete_sender_key_device_rows({})).has_value());
  EXPECT_TRUE(run(store->update_device_lists({})).has_value());
  auto r = run(store->get_group_metadata("g"));  // a real call does need one
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Connection);
}

// ---- what the rows hold ----

// A batch updates the rows its users have and inserts the others; the table it leaves is
// the one that the same records upserted one by one leave, row ids included: users already
// stored, new ones, one given twice within one statement of the batch, and a user whose
// only row belongs to another device id.
TEST_F(StoreTest, ABatchOfDeviceListsLeavesTheRowsOfSingleUpserts) {
  auto batch = open_store();
  SqliteStoreConfig single_config;
  single_config.path = (dir_.path() / "single.db").string();
  auto single = open_store(single_config);
  ASSERT_TRUE(batch && single);
  const std::vector<store::DeviceListRecord> seeds = {{"kept", {{0, std::nullopt, false}}, 3, "h0", std::nullopt},
                                                      {"moved", {{0, std::nullopt, false}}, 3, std::nullopt, 9u}};
  const std::vector<store::DeviceListRecord> records = {
      {"moved", {{0, std::nullopt, false}, {4, 2, true}}, 7, "h1", std::nullopt},
      {"twice", {}, 7, "first", std::nullopt},
      {"new", {{0, std::nullopt, false}}, 7, std::nullopt, 1u},
      {"twice", {{2, std::nullopt, false}}, 8, "second", 3u},
      {"other-device", {{1, 1, false}}, 7, "h2", 2u},
  };
  std::vector<std::unique_ptr<SQLite::Database>> dbs;
  for (const auto* path : {&batch, &single}) {
    auto& store = *path;
    ASSERT_TRUE(run(store->update_device_lists(seeds)).has_value());
    dbs.push_back(std::make_unique<SQLite::Database>(store == batch ? db_path().string() : single_config.path,
                                                     SQLite::OPEN_READWRITE));
    dbs.back()->exec(
        "INSERT INTO device_registry (user_id, devices_json, timestamp, device_id, updated_at) VALUES "
        "('other-device', '[]', 1, 2, 1)");
  }
  rt_.advance(oriel_core::Duration::from_secs(5));
  ASSERT_TRUE(run(batch->update_device_lists(records)).has_value());
  for (const auto& r : records) ASSERT_TRUE(run(single->update_device_list(r)).has_value());
  const auto dump = [](SQLite::Database& db) {
    std::vector<std::string> rows;
    SQLite::Statement st(db,
                         "SELECT rowid, user_id, devices_json, timestamp, phash, device_id, updated_at, raw_id FROM "
                         "device_registry ORDER BY rowid");
    while (st.executeStep()) {
      std::string row;
      for (int i = 0; i < st.getColumnCount(); ++i) {
        row += st.getColumn(i).isNull() ? std::string("NULL") : st.getColumn(i).getString();
        row += '|';
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto written = dump(*dbs[0]);
  EXPECT_EQ(written, dump(*dbs[1]));
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(scalar(*dbs[0], "SELECT COUNT(*) FROM device_registry WHERE user_id = 'other-device' AND device_id = 2 "
                            "AND devices_json = '[]'"),
            1);
}

// A batch delete leaves out the users whose rows this store already deleted, until the store
// writes one of them again or another connection commits anything: then it deletes them
// again. A batch of only such users needs no write lock.
TEST_F(StoreTest, DeviceRowsAlreadyDeletedAreDeletedAgainOnlyAfterAWrite) {
  auto store = quick_store();
  ASSERT_TRUE(store);
  const std::vector<std::string> users = {"p1", "p2"};
  auto row_of = [&](const std::string& user) { return run(store->get_devices(user)).value(); };
  const store::DeviceListRecord p1{"p1", {{0, std::nullopt, false}}, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(run(store->delete_devices_batch(users)).has_value());

  // The store's own writes, batched and single.
  ASSERT_TRUE(run(store->update_device_lists({p1})).has_value());
  ASSERT_TRUE(run(store->delete_devices_batch(users)).has_value());
  EXPECT_EQ(row_of("p1"), std::nullopt);
  ASSERT_TRUE(run(store->update_device_list(p1)).has_value());
  ASSERT_TRUE(run(store->delete_devices_batch(users)).has_value());
  EXPECT_EQ(row_of("p1"), std::nullopt);

  // Known absent, the batch takes no lock: it succeeds while another connection writes,
  // and one user not known absent makes it wait (and fail at once here).
  auto other = raw();
  other->exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(run(store->delete_devices_batch(users)).has_value());
  auto locked = run(store->delete_devices_batch({"p1", "p3"}));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().cause()->message(), "database is locked");

  // Another connection's row under a known-absent user: its commit makes the store forget.
  other->exec(
      "INSERT INTO device_registry (user_id, devices_json, timestamp, device_id, updated_at) VALUES "
      "('p2', '[]', 1, 1, 1)");
  other->exec("COMMIT");
  ASSERT_NE(row_of("p2"), std::nullopt);
  ASSERT_TRUE(run(store->delete_devices_batch(users)).has_value());
  EXPECT_EQ(row_of("p2"), std::nullopt);
}

TEST_F(StoreTest, StoredFormsOfDeviceListsTimesAndKeys) {
  rt_.advance(oriel_core::Duration::from_millis(999));  // now: 1,760,000,000,999 ms
  auto store = open_store();
  auto db = raw();
  const store::DeviceListRecord record{
      "u", {{0, std::nullopt, false}, {3, 7, true}}, std::int64_t{1} << 40, "ph", 4'000'000'000u};
  ASSERT_TRUE(run(store->update_device_list(record)).has_value());
  SQLite::Statement row(*db, "SELECT devices_json, timestamp, phash, raw_id, updated_at FROM device_registry");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(),
            R"([{"device_id":0,"key_index":null,"is_hosted":false},{"device_id":3,"key_index":7,"is_hosted":true}])");
  EXPECT_EQ(row.getColumn(1).getInt64(), std::int64_t{1} << 40);  // no 32-bit wrap
  EXPECT_EQ(row.getColumn(2).getString(), "ph");
  EXPECT_EQ(row.getColumn(3).getInt64(), -294'967'296);
  EXPECT_EQ(row.getColumn(4).getInt64(), 1'760'000'000);
  row.reset();
  ASSERT_TRUE(run(store->update_device_list({"u", {}, 5, std::nullopt, std::nullopt})).has_value());
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "[]");
  EXPECT_TRUE(row.getColumn(2).isNull());
  EXPECT_TRUE(row.getColumn(3).isNull());
  row.reset();

  // Stored lists the reader takes, and ones it refuses.
  const struct {
    const char* json;
    bool reads;
  } lists[] = {{R"([{"device_id":1,"extra":true}])", true}, {R"([[2,null]])", true}, {"  []  ", true},
               {"not json", false}, {R"({"device_id":1})", false}, {R"([{"key_index":1}])", false},
               {R"([{"device_id":1,"device_id":2}])", false}, {"[], 5", false}, {"", false}};
  for (const auto& l : lists) {
    SQLite::Statement set(*db, "UPDATE device_registry SET devices_json = ?");
    set.bind(1, l.json);
    set.exec();
    auto got = run(store->get_devices("u"));
    EXPECT_EQ(got.has_value(), l.reads) << l.json;
    if (!got) {
      EXPECT_EQ(got.error().kind(), StoreKind::Serialization) << l.json;
    }
  }
  EXPECT_EQ(run(store->get_devices("u")).error().kind(), StoreKind::Serialization);
  ASSERT_TRUE(run(store->update_device_list({"u", {}, 5, std::nullopt, std::nullopt})).has_value());
  EXPECT_TRUE(run(store->get_devices("u")).value());

  // The base key's time is the first save's, in 64 bits; later saves change only the key.
  // A secret's created_at is its latest write's.
  ASSERT_TRUE(run(store->put_msg_secret("c", "s", Bytes(32, 1), "m")).has_value());
  ASSERT_TRUE(run(store->save_base_key("a", "m", Bytes{1})).has_value());
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM base_keys"), 1'760'000'000);
  rt_.advance(oriel_core::Duration::from_secs(390'000'000));  // past 2038
  ASSERT_TRUE(run(store->save_base_key("a", "m", Bytes{2})).has_value());
  ASSERT_TRUE(run(store->save_base_key("b", "m", Bytes{2})).has_value());
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM base_keys WHERE address = 'a'"), 1'760'000'000);
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM base_keys WHERE address = 'b'"), 2'150'000'000);
  ASSERT_TRUE(run(store->put_group_metadata("g", Bytes{1})).has_value());
  EXPECT_EQ(scalar(*db, "SELECT updated_at FROM group_metadata"), 2'150'000'000);
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM msg_secrets"), 1'760'000'000);
  ASSERT_TRUE(run(store->put_msg_secret("c", "s", Bytes(32, 2), "m")).has_value());
  EXPECT_EQ(scalar(*db, "SELECT created_at FROM msg_secrets"), 2'150'000'000);
  ASSERT_TRUE(run(store->touch_tc_token_sender_timestamp("j", 3)).has_value());
  EXPECT_EQ(scalar(*db, "SELECT updated_at FROM tc_tokens"), 2'150'000'000);
  EXPECT_EQ(scalar(*db, "SELECT length(token) FROM tc_tokens"), 0);  // empty, not NULL

  // Every pair of a MAC batch carries the call's version; a rewrite moves it.
  std::vector<store::AppStateMutationMAC> macs;
  for (std::uint32_t i = 0; i < 250; ++i) macs.push_back({cases::mac_of(i), Bytes{1}});
  ASSERT_TRUE(run(store->put_mutation_macs("c", 7, macs)).has_value());
  ASSERT_TRUE(run(store->put_mutation_macs("c", 8, {{cases::mac_of(3), Bytes{2}}})).has_value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM app_state_mutation_macs WHERE version = 7"), 249);
  EXPECT_EQ(scalar(*db, "SELECT version FROM app_state_mutation_macs WHERE value_mac = x'02'"), 8);
}

// The stored device list is each device's own JSON text (store::to_json) joined into an
// array, whichever call writes it: ids and key indexes at both ends of their range, an
// absent key index, hosted or not, and lists of none, one and several devices.
TEST_F(StoreTest, StoredDeviceListsAreTheDevicesOwnJsonTexts) {
  auto store = open_store();
  auto db = raw();
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::vector<store::DeviceInfo>> lists = {
      {},
      {{0, std::nullopt, false}},
      {{kMax, kMax, true}},
      {{0, 0, false}, {1, std::nullopt, true}, {9, 10, false}, {99, 1'000'000, true}, {4'294'967'294u, 7, false}},
  };
  std::vector<store::DeviceListRecord> batch;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const store::DeviceListRecord single{"single" + std::to_string(i), lists[i], 1, std::nullopt, std::nullopt};
    ASSERT_TRUE(run(store->update_device_list(single)).has_value());
    batch.push_back({"batch" + std::to_string(i), lists[i], 1, std::nullopt, std::nullopt});
  }
  ASSERT_TRUE(run(store->update_device_lists(batch)).has_value());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::string expected = "[";
    for (std::size_t d = 0; d < lists[i].size(); ++d) {
      if (d != 0) expected += ',';
      expected += store::to_json(lists[i][d]);
    }
    expected += ']';
    for (const char* call : {"single", "batch"}) {
      SQLite::Statement row(*db, "SELECT devices_json FROM device_registry WHERE user_id = ?");
      row.bind(1, call + std::to_string(i));
      ASSERT_TRUE(row.executeStep()) << call << i;
      EXPECT_EQ(row.getColumn(0).getString(), expected) << call << i;
      auto read = run(store->get_devices(call + std::to_string(i)));
      ASSERT_TRUE(read.has_value() && read->has_value()) << call << i;
      EXPECT_EQ((*read)->devices, lists[i]) << call << i;
    }
  }
}

TEST_F(StoreTest, SweepsCompareStrictlyAndAWriteRestartsARowsAge) {
  auto store = open_store();
  auto db = raw();
  for (const char* id : {"999", "1000", "1001"}) {
    ASSERT_TRUE(run(store->store_pending_inbound("c", "s", id, Bytes{1})).has_value());
    ASSERT_TRUE(run(store->store_sent_message("c", id, Bytes{1})).has_value());
  }
  db->exec("UPDATE pending_inbound_messages SET inserted_at = CAST(id AS INTEGER)");
  db->exec("UPDATE sent_messages SET created_at = CAST(message_id AS INTEGER)");
  EXPECT_EQ(run(store->delete_expired_pending_inbound(1000)).value(), 1u);
  EXPECT_EQ(run(store->delete_expired_sent_messages(1000)).value(), 1u);
  EXPECT_FALSE(run(store->get_pending_inbound("c", "s", "999")).value());
  EXPECT_TRUE(run(store->get_pending_inbound("c", "s", "1000")).value());
  // Stored again, a row is as young as the write.
  ASSERT_TRUE(run(store->store_pending_inbound("c", "s", "1000", Bytes{2})).has_value());
  ASSERT_TRUE(run(store->store_sent_message("c", "1000", Bytes{2})).has_value());
  EXPECT_GT(scalar(*db, "SELECT inserted_at FROM pending_inbound_messages WHERE id = '1000'"), 1'700'000'000);
  EXPECT_GT(scalar(*db, "SELECT created_at FROM sent_messages WHERE message_id = '1000'"), 1'700'000'000);
  EXPECT_EQ(run(store->delete_expired_pending_inbound(1002)).value(), 1u);
  EXPECT_EQ(run(store->delete_expired_sent_messages(1002)).value(), 1u);
}

TEST_F(StoreTest, UndecodableAppStateRowsWarnOnceAndStay) {
  LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(run(store->set_sync_key(Bytes{1}, cases::sync_key(31, 1, 1))).has_value());
  ASSERT_TRUE(run(store->set_sync_key(Bytes{0}, cases::sync_key(32, 1, 1))).has_value());
  EXPECT_FALSE(run(store->get_sync_key(Bytes{1})).value());
  EXPECT_EQ(run(store->get_latest_sync_key_id()).value(), Bytes{0});
  EXPECT_EQ(logs.count_containing("app_state_sync_key blob ("), 1u);
  EXPECT_EQ(logs.count_containing(
                "failed to decode: app_state_sync_key.key_data: expected 32 bytes, got 31; treating as absent, key will "
                "be re-requested"),
            1u);
  auto db = raw();
  db->exec("INSERT INTO app_state_versions (name, state_data) VALUES ('c', x'ff')");
  EXPECT_EQ(run(store->get_version("c")).value(), store::HashState{});
  EXPECT_EQ(logs.count_containing(
                "app_state_version blob (1 bytes) failed to decode: "),
            1u);
  EXPECT_EQ(logs.count_containing("resetting to default, collection will re-sync from 0"), 1u);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM app_state_versions"), 1);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM app_state_keys"), 2);
}

TEST_F(StoreTest, AStoredTruthValueIsAnyNonZeroNumber) {
  auto store = open_store();
  ASSERT_TRUE(run(store->set_sender_key_status("g", {{"a", true}, {"b", false}})).has_value());
  raw()->exec("UPDATE sender_key_devices SET has_key = 5 WHERE device_jid = 'b'");
  auto rows = run(store->get_sender_key_devices("g")).value();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
}

}  // namespace
}  // namespace oriel_sqlite_storage::testing
