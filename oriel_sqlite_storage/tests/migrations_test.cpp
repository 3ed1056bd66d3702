/*
 * Checks the schema migrations on real SQLite files, from a fresh build to upgrades of older
 * databases. A test lets fixture apply the first n migrations, writes rows in the shape that
 * schema had, runs the full list on the same connection, and reads the outcome from the tables or
 * from sqlite_master. The number given to fixture is a position in the ordered list of migrations,
 * so the counts in the tests depend on that order. Other tests hand over a changed list, to see
 * how a late or a failing migration is treated, or run the down scripts backwards.
 */
#include "oriel_sqlite_storage/migrations.hpp"

#include <set>

#include "test_support.hpp"

namespace oriel_sqlite_storage::testing {
namespace {

// Leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints, so the
// expected index lists need to name just the ones created by a CREATE INDEX.
std::set<std::string> schema_objects(SQLite::Database& db, const char* type) {
  std::set<std::string> out;
  SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_autoindex%'");
  st.bind(1, type);
  while (st.executeStep()) out.insert(st.getColumn(0).getString());
  return out;
}

// Every table and index with its SQL, for comparing two schemas.
std::set<std::string> schema_text(SQLite::Database& db) {
  std::set<std::string> out;
  // IFNULL matters for the automatic indexes, whose sql column is NULL: joining NULL with || gives
  // NULL for the whole row, and the object's name would drop out of the comparison.
  SQLite::Statement st(db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master");
  while (st.executeStep()) out.insert(st.getColumn(0).getString());
  return out;
}

// The result is a view into the migration list, not a copy. n must not exceed the size of the
// list, since subspan past the end is undefined; n equal to the size gives the full list.
std::span<const Migration> first(std::size_t n) { return schema_migrations().subspan(0, n); }

// The database lives at db_path(), one file per test, so a test that calls fixture repeatedly must
// remove the file first to start from nothing.
class MigrationTest : public StoreTest {
 protected:
  // A database built by the migration code itself up to `version_count` migrations.
  std::unique_ptr<SQLite::Database> fixture(std::size_t version_count) {
    auto db = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite keeps this setting per connection and has it off by default. The rejected insert and
    // the cascading delete of the lid_pn_mapping test depend on it.
    db->exec("PRAGMA foreign_keys = ON");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one. After a failure the test goes on with whatever schema was reached.
    EXPECT_TRUE(run_pending_migrations(*db, first(version_count)).has_value());
    return db;
  }
};

TEST_F(MigrationTest, FreshDatabaseReachesTheFinalSchema) {
  // Adding a migration means raising this count, the argument of fixture below and both row counts
  // of 30. ASSERT also guards the two element reads that follow.
  ASSERT_EQ(schema_migrations().size(), 30u);
  // Versions are compared as text, and their lengths differ: 14 digits here, 18 in the next one.
  EXPECT_EQ(schema_migrations()[0].version(), "20250814035031");
  EXPECT_EQ(schema_migrations()[1].version(), "202509230322320000");
  auto db = fixture(30);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM __oriel_schema_migrations"), 30);
  // The list includes sqlite_sequence, which SQLite creates itself once a table uses
  // AUTOINCREMENT, and the table in which the migrations are recorded.
  const std::set<std::string> tables{"app_state_keys", "app_state_mutation_macs", "app_state_pending_mutations",
                                     "app_state_versions", "applied_history_syncs", "base_keys",
                                     "device", "device_registry", "group_metadata", "identities", "lid_pn_mapping",
                                     "msg_secrets", "pending_history_syncs", "pending_inbound_messages", "prekeys", "sender_key_devices",
                                     "sender_keys", "sent_messages", "sessions", "signed_prekeys", "tc_tokens",
                                     "__oriel_schema_migrations", "sqlite_sequence"};
  EXPECT_EQ(schema_objects(*db, "table"), tables);
  const std::set<std::string> indexes{
      "idx_identities_device_id", "idx_sessions_device_id", "idx_prekeys_device_id", "idx_sender_keys_device_id",
      "idx_app_state_keys_device_id", "idx_app_state_versions_device_id", "idx_app_state_mutation_macs_device_id",
      "idx_signed_prekeys_device_id", "idx_lid_pn_mapping_phone", "idx_base_keys_device",
      "idx_device_registry_timestamp", "idx_device_registry_device", "idx_device_registry_updated_at",
      "idx_tc_tokens_timestamp", "idx_sent_messages_created", "idx_sender_key_devices_group",
      "idx_msg_secrets_expires", "idx_pending_inbound_inserted"};
  EXPECT_EQ(schema_objects(*db, "index"), indexes);
  // The device table keeps its 29 columns in table order.
  SQLite::Statement cols(*db, "SELECT name FROM pragma_table_info('device') ORDER BY cid");
  std::vector<std::string> names;
  while (cols.executeStep()) names.push_back(cols.getColumn(0).getString());
  // ASSERT, because the reads by index below would run past the end of a shorter list. The index
  // into names equals the column's cid, which counts from 0, so back() is column 28.
  ASSERT_EQ(names.size(), 29u);
  EXPECT_EQ(names.front(), "id");
  EXPECT_EQ(names[16], "edge_routing_info");
  EXPECT_EQ(names[19], "nct_salt");
  EXPECT_EQ(names[27], "app_state_bootstrap_owed");
  EXPECT_EQ(names.back(), "app_state_refused");
  // Nothing is left to apply.
  // The stored history notifications keep the time of their last counted refusal.
  SQLite::Statement history(*db, "SELECT name FROM pragma_table_info('pending_history_syncs') ORDER BY cid");
  std::vector<std::string> history_cols;
  while (history.executeStep()) history_cols.push_back(history.getColumn(0).getString());
  EXPECT_EQ(history_cols.back(), "refused_at");
  // A second run over a finished database must succeed and record nothing more, which the
  // unchanged count of 30 shows.
  EXPECT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM __oriel_schema_migrations"), 30);
}

// Upgrades a database from each starting point, 1 to one short of the full list, and compares the
// SQL text of the result with that of a database built in one run. A migration that works only
// when its predecessors ran in the same call would show up here.
TEST_F(MigrationTest, EveryEarlierVersionMigratesToTheSameSchema) {
  std::set<std::string> expected;
  {
    // A folder of its own keeps the reference database away from db_path(). The connection is
    // declared after the folder and so is closed before the folder goes; only the text in expected
    // outlives the block.
    TempDir other;
    SQLite::Database db((other.path() / "fresh.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ASSERT_TRUE(run_pending_migrations(db, schema_migrations()).has_value());
    expected = schema_text(db);
  }
  for (std::size_t k = 1; k < schema_migrations().size(); ++k) {
    SCOPED_TRACE(k);
    // The file of the previous round is fully migrated, and fixture(k) would find nothing to do
    // there, so the count below would be 30 instead of k. The previous connection was closed at
    // the end of its loop body. In the first round there is no file, which remove does not treat
    // as an error.
    std::filesystem::remove(db_path());
    auto db = fixture(k);
    ASSERT_EQ(scalar(*db, "SELECT COUNT(*) FROM __oriel_schema_migrations"), static_cast<std::int64_t>(k));
    ASSERT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
    EXPECT_EQ(schema_text(*db), expected);
  }
}

// At version one sessions and identities have two columns and no device_id, as the inserts without
// column names show. The upgrade has to give the existing rows device 1, or a store working as
// device 1 would lose sight of them.
TEST_F(MigrationTest, VersionOneRowsBecomeDeviceOneRows) {
  auto db = fixture(1);
  db->exec(
      "INSERT INTO device (lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
      "signed_pre_key_signature, adv_secret_key, push_name) VALUES ('1@lid', '2@s.dezuzuvu.net', 7, x'00', x'00', "
      "x'00', 1, x'00', x'00', 'me');"
      "INSERT INTO sessions VALUES ('a@b', x'0102');"
      "INSERT INTO identities VALUES ('a@b', x'03');");
  ASSERT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
  EXPECT_EQ(scalar(*db, "SELECT id FROM device WHERE push_name = 'me'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT device_id FROM sessions WHERE address = 'a@b'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT device_id FROM identities WHERE address = 'a@b'"), 1);
}

// Merging two tables, traced: u:1@s is in skdm_recipients alone and becomes has_key 1 with time
// 100. u:2@s is in both, and the sender_key_status row wins: has_key 0, time 200, not 101. bare@s
// is not carried over, which leaves two rows.
TEST_F(MigrationTest, SenderKeyTrackingRowsMoveIntoOneTable) {
  // Ten migrations stop just before the one that creates sender_key_devices, so both old tables
  // still exist and can be filled.
  auto db = fixture(10);
  db->exec(
      "INSERT INTO skdm_recipients (group_jid, device_jid, created_at) VALUES ('g', 'u:1@s', 100), ('g', 'u:2@s', "
      "101);"
      "INSERT INTO sender_key_status (group_jid, participant, marked_at) VALUES ('g', 'u:2@s', 200), ('g', 'bare@s', "
      "201);");
  ASSERT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sender_key_devices"), 2);
  EXPECT_EQ(scalar(*db, "SELECT has_key FROM sender_key_devices WHERE device_jid = 'u:1@s'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT updated_at FROM sender_key_devices WHERE device_jid = 'u:1@s'"), 100);
  EXPECT_EQ(scalar(*db, "SELECT has_key FROM sender_key_devices WHERE device_jid = 'u:2@s'"), 0);
  EXPECT_EQ(scalar(*db, "SELECT updated_at FROM sender_key_devices WHERE device_jid = 'u:2@s'"), 200);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('skdm_recipients', 'sender_key_status')"),
            0);
}

TEST_F(MigrationTest, OlderMessageSecretsGetThirtyDaysOfLife) {
  auto db = fixture(16);
  db->exec("INSERT INTO msg_secrets (chat, sender, msg_id, secret, created_at) VALUES ('c', 's', 'm', x'01', 1000)");
  ASSERT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
  // The lifetime is counted from created_at in seconds: 30 * 86,400 = 2,592,000, so this row
  // expires at 2,593,000.
  EXPECT_EQ(scalar(*db, "SELECT expires_at FROM msg_secrets"), 1000 + 2'592'000);
  EXPECT_EQ(scalar(*db, "SELECT message_ts FROM msg_secrets"), 0);
}

TEST_F(MigrationTest, LidMappingsBelongToAnExistingDevice) {
  auto db = fixture(23);
  // No device row exists yet, so the foreign key refuses the mapping. The same insert succeeds
  // below once device 1 is there.
  EXPECT_THROW(db->exec("INSERT INTO lid_pn_mapping VALUES ('l', 'p', 1, 'src', 1, 1)"), SQLite::Exception);
  db->exec(
      "INSERT INTO device (id, lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
      "signed_pre_key_signature, adv_secret_key) VALUES (1, '', '', 1, x'00', x'00', x'00', 1, x'00', x'00');"
      "INSERT INTO lid_pn_mapping VALUES ('l', 'p', 1, 'src', 1, 1);");
  // Deleting the device must take its mappings along instead of failing or leaving orphans.
  db->exec("DELETE FROM device WHERE id = 1");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM lid_pn_mapping"), 0);
}

// A session linked before the initial sync's duty was stored, or under the build that
// stored it without owing it to earlier links: every linked device owes the sync after the
// upgrade (a second sync from stored versions changes nothing); a device without an
// account does not.
TEST_F(MigrationTest, EveryLinkedDeviceOwesTheInitialSyncAfterTheUpgrade) {
  // The index of a migration equals the number of migrations before it, so fixture(index_of(name))
  // stops just short of the named one. For an unknown name the test is marked failed and the full
  // size comes back, which is still a valid argument for first.
  const auto index_of = [](std::string_view name) {
    const auto all = schema_migrations();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == name) return i;
    }
    ADD_FAILURE() << name;
    return all.size();
  };
  const std::size_t before_flag = index_of("2026-12-28-000000_add_app_state_bootstrap_owed");
  const std::size_t with_flag = index_of("2026-12-29-000000_add_applied_history_syncs");
  struct Case {
    const char* what;
    std::size_t applied;  // migrations the database had
    const char* pn;
    std::int64_t owed;
  } cases[] = {
      {"linked before the flag", before_flag, "15550001111:7@s.dezuzuvu.net", 1},
      {"linked under the flag, not owing", with_flag, "15550001111:7@s.dezuzuvu.net", 1},
      {"no account", before_flag, "", 0},
      {"no user in the JID", before_flag, "@s.dezuzuvu.net", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db_path());
    auto db = fixture(c.applied);
    // The client's own record and a second account's, both alike.
    for (int id : {1, 2}) {
      SQLite::Statement row(*db,
                            "INSERT INTO device (id, lid, pn, registration_id, noise_key, identity_key, signed_pre_key, "
                            "signed_pre_key_id, signed_pre_key_signature, adv_secret_key) VALUES (?, '', ?, 1, x'00', "
                            "x'00', x'00', 1, x'00', x'00')");
      row.bind(1, id);
      row.bind(2, c.pn);
      row.exec();
    }
    ASSERT_TRUE(run_pending_migrations(*db, schema_migrations()).has_value());
    // Both rows of a case carry the same pn, so they are expected to owe together: 2 or 0, not 1.
    // A result of 1 would mean the upgrade treated device 1 differently from device 2.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device WHERE app_state_bootstrap_owed = 1"), 2 * c.owed);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device WHERE app_state_refused = ''"), 2);
  }
}

// The extra version is older than those already recorded and stands last in the list. It must
// still run, so what is pending has to be decided version by version, not by comparing with the
// newest one recorded.
TEST_F(MigrationTest, AMissingOlderVersionIsStillApplied) {
  auto db = fixture(23);
  const Migration late{"2024-01-01-000000_late_arrival", "CREATE TABLE late_arrival (x INTEGER);",
                       "DROP TABLE late_arrival;"};
  std::vector<Migration> list(schema_migrations().begin(), schema_migrations().end());
  list.push_back(late);
  ASSERT_TRUE(run_pending_migrations(*db, list).has_value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'late_arrival'"), 1);
}

TEST_F(MigrationTest, AFailingMigrationRollsBackAloneAndNamesItself) {
  auto db = fixture(2);
  std::vector<Migration> list(schema_migrations().begin(), schema_migrations().begin() + 4);
  // The first statement succeeds and the second fails, so there is a created table to roll back.
  const Migration broken{"2025-12-05-000000_broken", "CREATE TABLE half (x INTEGER); SELECT * FROM no_such_table;", ""};
  // The list is now 1, 2, 3, broken, 4, with 1 and 2 already applied. Migration 3 commits, the
  // broken one is undone, and 4 is not reached, which gives the 3 recorded rows checked below.
  list.insert(list.begin() + 3, broken);  // sorts between migrations 3 and 4
  auto r = run_pending_migrations(*db, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("2025-12-05-000000_broken"), std::string::npos);
  EXPECT_NE(r.error().message().find("no such table"), std::string::npos);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM __oriel_schema_migrations"), 3);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('half', 'lid_pn_mapping')"), 0);
}

TEST_F(MigrationTest, DownScriptsUndoEveryMigration) {
  auto db = fixture(schema_migrations().size());
  const auto all = schema_migrations();
  // Counts down on an unsigned index: the test sees i before the decrement, the body sees it
  // after, so the body runs from size - 1 to 0 and the loop ends without wrapping. Newest first
  // matters, since a down script expects the schema its own migration left.
  for (std::size_t i = all.size(); i-- > 0;) {
    SCOPED_TRACE(all[i].name);
    ASSERT_NO_THROW(db->exec(std::string(all[i].down)));
  }
  // The down scripts run directly, without the migration runner, so its bookkeeping table stays.
  // sqlite_sequence stays too, because SQLite does not allow it to be dropped.
  EXPECT_EQ(schema_objects(*db, "table"), (std::set<std::string>{"__oriel_schema_migrations", "sqlite_sequence"}));
}

}  // namespace
}  // namespace oriel_sqlite_storage::testing
