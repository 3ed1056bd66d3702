/*
 * Defines the tables of the SQLite database as a list of SQL scripts and brings a database up to
 * the newest form. schema_migrations hands out the list; run_pending_migrations compares it with
 * the versions recorded in the database itself, sorts the missing ones by version, runs each up
 * script and records it. A version is derived from the start of a migration's name, so the name
 * decides both the order and whether a script counts as done. Later scripts rely on tables and
 * columns left by earlier ones. The down scripts are kept beside them, but run_pending_migrations
 * doesn't run them.
 */
#include "oriel_sqlite_storage/migrations.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

namespace oriel_sqlite_storage {

namespace {

// Unix seconds at the time of the insert. SQLite requires the parentheses for a default that is an
// expression; strftime gives text, which the INTEGER columns store as a number.
#define NOW "(strftime('%s', 'now'))"

// The device columns without lid, because lid is declared differently around them: as the primary
// key in kUp1 and kDown2, as a plain column next to the new id in kUp2.
#define DEVICE_V1_COLS                                                                                              \
  "pn TEXT NOT NULL, registration_id INTEGER NOT NULL, noise_key BLOB NOT NULL, identity_key BLOB NOT NULL, "    \
  "signed_pre_key BLOB NOT NULL, signed_pre_key_id INTEGER NOT NULL, signed_pre_key_signature BLOB NOT NULL, "  \
  "adv_secret_key BLOB NOT NULL, account BLOB, push_name TEXT NOT NULL DEFAULT '', "                            \
  "app_version_primary INTEGER NOT NULL DEFAULT 0, app_version_secondary INTEGER NOT NULL DEFAULT 0, "          \
  "app_version_tertiary BIGINT NOT NULL DEFAULT 0, app_version_last_fetched_ms BIGINT NOT NULL DEFAULT 0"
// lid and the columns of DEVICE_V1_COLS, for copying rows between two forms of the table. The same
// list stands in the INSERT and in the SELECT, so values are paired by name and not by where a
// column sits in the table.
#define DEVICE_V1_NAMES                                                                                        \
  "lid, pn, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "                    \
  "signed_pre_key_signature, adv_secret_key, account, push_name, app_version_primary, app_version_secondary, " \
  "app_version_tertiary, app_version_last_fetched_ms"

// Rebuild of a keyed table with `device_id` as the last key column (migration 2).
#define SCOPE(table, cols, key, names)                                                              \
  "CREATE TABLE " table "_new (" cols ", device_id INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (" key \
  ", device_id));"                                                                                  \
  "INSERT INTO " table "_new (" names ", device_id) SELECT " names ", 1 FROM " table ";"             \
  "DROP TABLE " table ";"                                                                           \
  "ALTER TABLE " table "_new RENAME TO " table ";"                                                  \
  "CREATE INDEX idx_" table "_device_id ON " table " (device_id);"

// The reverse: the first form again, keeping one row per key.
#define UNSCOPE(table, cols, names)                                                                     \
  "DROP INDEX IF EXISTS idx_" table "_device_id;"                                                     \
  "CREATE TABLE " table "_old (" cols ");"                                                             \
  "INSERT OR IGNORE INTO " table "_old (" names ") SELECT " names " FROM " table " ORDER BY device_id;" \
  "DROP TABLE " table ";"                                                                              \
  "ALTER TABLE " table "_old RENAME TO " table ";"

// The first form: the keys have no device, so two accounts in one database would collide. Editing
// this or another script has no effect on databases that have already recorded it; a change to the
// tables needs a new migration.
constexpr const char* kUp1 =
    "CREATE TABLE identities (address TEXT PRIMARY KEY NOT NULL, key BLOB NOT NULL);"
    "CREATE TABLE sessions (address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE prekeys (id INTEGER PRIMARY KEY NOT NULL, key BLOB NOT NULL, uploaded BOOLEAN NOT NULL DEFAULT "
    "FALSE);"
    "CREATE TABLE sender_keys (address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE app_state_keys (key_id BLOB PRIMARY KEY NOT NULL, key_data BLOB NOT NULL);"
    "CREATE TABLE app_state_versions (name TEXT PRIMARY KEY NOT NULL, state_data BLOB NOT NULL);"
    "CREATE TABLE app_state_mutation_macs (name TEXT NOT NULL, version BIGINT NOT NULL, index_mac BLOB NOT NULL, "
    "value_mac BLOB NOT NULL, PRIMARY KEY (name, index_mac));"
    "CREATE TABLE device (lid TEXT PRIMARY KEY NOT NULL, " DEVICE_V1_COLS ");"
    "CREATE TABLE signed_prekeys (id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL);";
// Also drops four tables that kUp1 doesn't create; IF EXISTS lets the script pass without them.
constexpr const char* kDown1 =
    "DROP TABLE IF EXISTS identities; DROP TABLE IF EXISTS sessions; DROP TABLE IF EXISTS prekeys;"
    "DROP TABLE IF EXISTS sender_keys; DROP TABLE IF EXISTS app_state_keys; DROP TABLE IF EXISTS app_state_versions;"
    "DROP TABLE IF EXISTS app_state_mutation_macs; DROP TABLE IF EXISTS device; DROP TABLE IF EXISTS signed_prekeys;"
    "DROP TABLE IF EXISTS conversations; DROP TABLE IF EXISTS chat_messages; DROP TABLE IF EXISTS chat_participants;"
    "DROP TABLE IF EXISTS chat_conversations;";

// SQLite can't change a primary key in place, so each table is built anew, filled and renamed. One
// device row is carried over and gets id 1, the number SCOPE writes as device_id into each copied
// row, so the old state stays tied to that device. AUTOINCREMENT keeps the ids of deleted devices
// from being given out again.
constexpr const char* kUp2 =
    "CREATE TABLE device_new (id INTEGER PRIMARY KEY AUTOINCREMENT, lid TEXT NOT NULL, " DEVICE_V1_COLS ");"
    "INSERT INTO device_new (id, " DEVICE_V1_NAMES ") SELECT 1, " DEVICE_V1_NAMES " FROM device LIMIT 1;"
    "DROP TABLE device;"
    "ALTER TABLE device_new RENAME TO device;"  //
    SCOPE("identities", "address TEXT NOT NULL, key BLOB NOT NULL", "address", "address, key")  //
    SCOPE("sessions", "address TEXT NOT NULL, record BLOB NOT NULL", "address", "address, record")  //
    SCOPE("prekeys", "id INTEGER NOT NULL, key BLOB NOT NULL, uploaded BOOLEAN NOT NULL DEFAULT FALSE", "id",
          "id, key, uploaded")  //
    SCOPE("sender_keys", "address TEXT NOT NULL, record BLOB NOT NULL", "address", "address, record")  //
    SCOPE("app_state_keys", "key_id BLOB NOT NULL, key_data BLOB NOT NULL", "key_id", "key_id, key_data")  //
    SCOPE("app_state_versions", "name TEXT NOT NULL, state_data BLOB NOT NULL", "name", "name, state_data")  //
    SCOPE("app_state_mutation_macs",
          "name TEXT NOT NULL, version BIGINT NOT NULL, index_mac BLOB NOT NULL, value_mac BLOB NOT NULL",
          "name, index_mac", "name, version, index_mac, value_mac")  //
    SCOPE("signed_prekeys", "id INTEGER NOT NULL, record BLOB NOT NULL", "id", "id, record");
// With device_id gone from the keys, rows of several devices can collide, and the lowest device_id
// wins: if devices 1 and 2 both have a prekey with id 5, that of device 1 stays and the other is
// lost. Device rows that share a lid are thinned out the same way, lowest id first.
constexpr const char* kDown2 =
    UNSCOPE("identities", "address TEXT PRIMARY KEY NOT NULL, key BLOB NOT NULL", "address, key")  //
    UNSCOPE("sessions", "address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL", "address, record")  //
    UNSCOPE("prekeys", "id INTEGER PRIMARY KEY NOT NULL, key BLOB NOT NULL, uploaded BOOLEAN NOT NULL DEFAULT FALSE",
            "id, key, uploaded")  //
    UNSCOPE("sender_keys", "address TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL", "address, record")  //
    UNSCOPE("app_state_keys", "key_id BLOB PRIMARY KEY NOT NULL, key_data BLOB NOT NULL", "key_id, key_data")  //
    UNSCOPE("app_state_versions", "name TEXT PRIMARY KEY NOT NULL, state_data BLOB NOT NULL", "name, state_data")  //
    UNSCOPE("app_state_mutation_macs",
            "name TEXT NOT NULL, version BIGINT NOT NULL, index_mac BLOB NOT NULL, value_mac BLOB NOT NULL, "
            "PRIMARY KEY (name, index_mac)",
            "name, version, index_mac, value_mac")  //
    UNSCOPE("signed_prekeys", "id INTEGER PRIMARY KEY NOT NULL, record BLOB NOT NULL", "id, record")  //
    "CREATE TABLE device_old (lid TEXT PRIMARY KEY NOT NULL, " DEVICE_V1_COLS ");"
    "INSERT OR IGNORE INTO device_old (" DEVICE_V1_NAMES ") SELECT " DEVICE_V1_NAMES " FROM device ORDER BY id;"
    "DROP TABLE device;"
    "ALTER TABLE device_old RENAME TO device;";

// A macro because two scripts need the same text: kUp5 creates the table, and kDown11 brings it
// back after kUp11 dropped it. SKDM_TABLE is shared in the same way.
#define STATUS_TABLE                                                                                                \
  "CREATE TABLE sender_key_status (group_jid TEXT NOT NULL, participant TEXT NOT NULL, device_id INTEGER NOT NULL " \
  "DEFAULT 1, marked_at INTEGER NOT NULL DEFAULT " NOW ", PRIMARY KEY (group_jid, participant, device_id));"        \
  "CREATE INDEX idx_sender_key_status_group ON sender_key_status (group_jid, device_id);"
#define SKDM_TABLE                                                                                                 \
  "CREATE TABLE skdm_recipients (group_jid TEXT NOT NULL, device_jid TEXT NOT NULL, device_id INTEGER NOT NULL " \
  "DEFAULT 1, created_at INTEGER NOT NULL DEFAULT " NOW ", PRIMARY KEY (group_jid, device_jid, device_id));"     \
  "CREATE INDEX idx_skdm_recipients_group ON skdm_recipients (group_jid, device_id);"

// Depends on migration 2, since the foreign key points at device.id. SQLite enforces it, and the
// cascade, on connections where foreign keys are switched on. The key is the lid, so several lids
// may hold the same phone number; the index serves lookups by number.
constexpr const char* kUp4 =
    "CREATE TABLE lid_pn_mapping (lid TEXT NOT NULL, phone_number TEXT NOT NULL, created_at BIGINT NOT NULL, "
    "learning_source TEXT NOT NULL, updated_at BIGINT NOT NULL, device_id INTEGER NOT NULL REFERENCES device (id) ON "
    "DELETE CASCADE, PRIMARY KEY (lid, device_id));"
    "CREATE INDEX idx_lid_pn_mapping_phone ON lid_pn_mapping (phone_number, device_id);"
    "ALTER TABLE device ADD COLUMN edge_routing_info BLOB;";
constexpr const char* kDown4 =
    "DROP INDEX IF EXISTS idx_lid_pn_mapping_phone; DROP TABLE IF EXISTS lid_pn_mapping;"
    "ALTER TABLE device DROP COLUMN edge_routing_info;";

// The time defaults apply at insert; an UPDATE leaves updated_at alone unless it sets the column.
// raw_id of device_registry comes with a later migration.
constexpr const char* kUp5 =
    "CREATE TABLE base_keys (address TEXT NOT NULL, message_id TEXT NOT NULL, base_key BLOB NOT NULL, device_id "
    "INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (address, message_id, device_id));"
    "CREATE INDEX idx_base_keys_device ON base_keys (device_id);"
    "CREATE TABLE device_registry (user_id TEXT NOT NULL, devices_json TEXT NOT NULL, timestamp INTEGER NOT NULL, "
    "phash TEXT, device_id INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (user_id, device_id));"
    "CREATE INDEX idx_device_registry_timestamp ON device_registry (timestamp);"
    "CREATE INDEX idx_device_registry_device ON device_registry (device_id);"
    "CREATE INDEX idx_device_registry_updated_at ON device_registry (updated_at);" STATUS_TABLE;
constexpr const char* kDown5 =
    "DROP TABLE IF EXISTS base_keys; DROP TABLE IF EXISTS device_registry; DROP TABLE IF EXISTS sender_key_status;";

constexpr const char* kUp7 =
    "CREATE TABLE tc_tokens (jid TEXT NOT NULL, token BLOB NOT NULL, token_timestamp INTEGER NOT NULL, "
    "sender_timestamp INTEGER, device_id INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (jid, device_id));"
    "CREATE INDEX idx_tc_tokens_timestamp ON tc_tokens (token_timestamp, device_id);";

// store_sent_message relies on the default of created_at, and on this primary key for its REPLACE
// to overwrite. The index covers the two columns delete_expired_sent_messages filters on.
constexpr const char* kUp9 =
    "CREATE TABLE sent_messages (chat_jid TEXT NOT NULL, message_id TEXT NOT NULL, payload BLOB NOT NULL, device_id "
    "INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (chat_jid, message_id, device_id));"
    "CREATE INDEX idx_sent_messages_created ON sent_messages (created_at, device_id);";

// Folds two tables into one. The order matters: recipients go in first with has_key 1, then the
// status rows with 0 by OR REPLACE, so a device found in both ends up with 0. Status rows whose
// participant has no colon aren't carried over and are lost with the dropped table.
constexpr const char* kUp11 =
    "CREATE TABLE sender_key_devices (group_jid TEXT NOT NULL, device_jid TEXT NOT NULL, has_key INTEGER NOT NULL "
    "DEFAULT 0, device_id INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (group_jid, device_jid, device_id));"
    "CREATE INDEX idx_sender_key_devices_group ON sender_key_devices (group_jid, device_id);"
    "INSERT OR IGNORE INTO sender_key_devices (group_jid, device_jid, device_id, has_key, updated_at) "
    "SELECT group_jid, device_jid, device_id, 1, created_at FROM skdm_recipients;"
    "INSERT OR REPLACE INTO sender_key_devices (group_jid, device_jid, device_id, has_key, updated_at) "
    "SELECT group_jid, participant, device_id, 0, marked_at FROM sender_key_status "
    "WHERE participant LIKE '%:%';"
    "DROP TABLE skdm_recipients; DROP TABLE sender_key_status;";
// Splits the rows by has_key again, with updated_at as the time in both tables. This isn't an
// exact reversal: a device that was in both tables comes back just as a status row.
constexpr const char* kDown11 = SKDM_TABLE STATUS_TABLE
    "INSERT INTO skdm_recipients (group_jid, device_jid, device_id, created_at) "
    "SELECT group_jid, device_jid, device_id, updated_at FROM sender_key_devices WHERE has_key = 1;"
    "INSERT INTO sender_key_status (group_jid, participant, device_id, marked_at) "
    "SELECT group_jid, device_jid, device_id, updated_at FROM sender_key_devices WHERE has_key = 0;"
    "DROP TABLE sender_key_devices;";

// put_msg_secrets names these four key columns in its ON CONFLICT clause, and SQLite rejects that
// clause when no unique key matches it, so the two must change together.
constexpr const char* kUp16 =
    "CREATE TABLE msg_secrets (chat TEXT NOT NULL, sender TEXT NOT NULL, msg_id TEXT NOT NULL, secret BLOB NOT NULL, "
    "device_id INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (chat, sender, msg_id, device_id));"
    "CREATE INDEX idx_msg_secrets_created ON msg_secrets (device_id, created_at);";
// The default 0 means no expiry and would keep the old secrets for good, so they get created_at
// plus 2592000 seconds, which is 30 days: 1000000 becomes 3592000. message_ts stays 0 for them.
// The index is swapped because delete_expired_msg_secrets selects by expires_at.
constexpr const char* kUp17 =
    "ALTER TABLE msg_secrets ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE msg_secrets ADD COLUMN message_ts INTEGER NOT NULL DEFAULT 0;"
    "UPDATE msg_secrets SET expires_at = created_at + 2592000 WHERE expires_at = 0;"
    "DROP INDEX IF EXISTS idx_msg_secrets_created;"
    "CREATE INDEX idx_msg_secrets_expires ON msg_secrets (device_id, expires_at);";
// The index must go first: SQLite refuses to drop a column that an index uses.
constexpr const char* kDown17 =
    "DROP INDEX IF EXISTS idx_msg_secrets_expires;"
    "CREATE INDEX idx_msg_secrets_created ON msg_secrets (device_id, created_at);"
    "ALTER TABLE msg_secrets DROP COLUMN message_ts; ALTER TABLE msg_secrets DROP COLUMN expires_at;";

constexpr const char* kUp18 =
    "CREATE TABLE group_metadata (group_jid TEXT NOT NULL, info BLOB NOT NULL, device_id INTEGER NOT NULL DEFAULT 1, "
    "updated_at INTEGER NOT NULL DEFAULT " NOW ", PRIMARY KEY (group_jid, device_id));";
// The primary key lets kPendingReplace overwrite a message stored twice. The index holds device_id
// and inserted_at, the two columns delete_expired_pending_inbound filters on.
constexpr const char* kUp20 =
    "CREATE TABLE pending_inbound_messages (chat TEXT NOT NULL, sender TEXT NOT NULL, id TEXT NOT NULL, message BLOB "
    "NOT NULL, device_id INTEGER NOT NULL DEFAULT 1, inserted_at INTEGER NOT NULL DEFAULT " NOW
    ", PRIMARY KEY (chat, sender, id, device_id));"
    "CREATE INDEX idx_pending_inbound_inserted ON pending_inbound_messages (device_id, inserted_at);";

// position is part of the key, so one name and version can hold several records, told apart and
// ordered by it.
constexpr const char* kUp24 =
    "CREATE TABLE app_state_pending_mutations (name TEXT NOT NULL, version BIGINT NOT NULL, position INTEGER NOT NULL, "
    "operation INTEGER NOT NULL, from_snapshot BOOLEAN NOT NULL, record BLOB NOT NULL, device_id INTEGER NOT NULL "
    "DEFAULT 1, PRIMARY KEY (name, version, position, device_id));";

// payload is nullable for notifications stored without one. refused_at isn't here: the last
// migration in the list adds it.
constexpr const char* kUp25 =
    "CREATE TABLE pending_history_syncs (id TEXT NOT NULL, notification BLOB NOT NULL, payload BLOB NULL, "
    "accepted_at BIGINT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, receipt_sent BOOLEAN NOT NULL DEFAULT 0, "
    "device_id INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (id, device_id));";

// file_sha256 is nullable and not unique, so the same file may be recorded under two ids. The key
// is what lets mark_history_sync_applied replace a record.
constexpr const char* kUp27 =
    "CREATE TABLE applied_history_syncs (id TEXT NOT NULL, file_sha256 BLOB NULL, applied_at BIGINT NOT NULL, "
    "device_id INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (id, device_id));";

// Sessions linked by a build from before the initial-sync duty was stored got the column
// with 0 and so never ran that sync: every linked device (one whose pn holds a phone-number
// JID) owes it. Which of them completed a sync under a later build cannot be told from the
// record; for those the duty means one more sync from the stored versions, which changes
// nothing. There is nothing to undo: the flag clears itself with that sync.
constexpr const char* kUp28 = "UPDATE device SET app_state_bootstrap_owed = 1 WHERE instr(pn, '@') > 1;";

// Calls `put` with each character of the version of the migration named `name`: the name
// up to its first '_', with every '-' left out.
template <class Put>
constexpr void put_version(std::string_view name, Put put) {
  // A name 12-34_ab-c gives 1234. A name without an underscore is used whole, since find then
  // returns npos and substr takes everything.
  for (char c : name.substr(0, name.find('_')))
    if (c != '-') put(c);
}
// Compares character by character without building a string, so that it can run at compile time in
// the static_assert below.
constexpr bool has_version(std::string_view name, std::string_view version) {
  std::size_t i = 0;
  bool same = true;
  put_version(name, [&](char c) {
    // The length is tested before the index is used, so a version shorter than the name's is a
    // mismatch and not a read past its end.
    same = same && i < version.size() && version[i] == c;
    ++i;
  });
  // i has counted all characters of the name's version, so this also turns down a version that
  // begins the same but is longer.
  return same && i == version.size();
}

// Its version is the one the local verbs look for in a linked session.
constexpr std::string_view kOweBootstrapToEarlierLinks = "2026-12-30-090000_owe_app_state_bootstrap_to_earlier_links";
// If the name and the constant drift apart, the build fails; otherwise the lookup would be for a
// version that no database records.
static_assert(has_version(kOweBootstrapToEarlierLinks, kBootstrapOwedToEarlierLinksVersion));

// Both arguments must be string literals, as the parts are joined by the compiler. SQLite adds a
// NOT NULL column to an existing table when it has a non-NULL default, which the existing rows
// then show; hence the DEFAULT in each such declaration.
#define ADD_DEVICE(col, decl) "ALTER TABLE device ADD COLUMN " col " " decl ";"
#define DROP_DEVICE(col) "ALTER TABLE device DROP COLUMN " col ";"

// Name, up script, down script. The version decides the order at run time, not the place in this
// list, so a new entry needs a later version than the ones whose tables and columns it uses.
// Versions must be unique, being the primary key of the migration table, and must not change once
// a script has run: under a new version it would run again and fail, for example, on a CREATE
// TABLE.
const Migration kMigrations[] = {
    {"2025-08-14-035031_initial", kUp1, kDown1},
    {"2025-09-23-032232-0000_add_multi_account_support", kUp2, kDown2},
    {"2025-12-04-000000_add_skdm_recipients", SKDM_TABLE,
     "DROP INDEX IF EXISTS idx_skdm_recipients_group; DROP TABLE IF EXISTS skdm_recipients;"},
    {"2025-12-11-000000_add_lid_pn_mapping", kUp4, kDown4},
    {"2025-12-24-000000_add_dezuzuvu_web_alignment", kUp5, kDown5},
    {"2026-02-05-000000_add_props_hash", ADD_DEVICE("props_hash", "TEXT"), DROP_DEVICE("props_hash")},
    {"2026-02-12-000000_add_tc_tokens", kUp7, "DROP TABLE IF EXISTS tc_tokens;"},
    {"2026-03-12-000000_add_next_pre_key_id", ADD_DEVICE("next_pre_key_id", "INTEGER NOT NULL DEFAULT 0"),
     DROP_DEVICE("next_pre_key_id")},
    {"2026-03-15-000000_add_sent_messages", kUp9, "DROP TABLE IF EXISTS sent_messages;"},
    {"2026-03-23-000000_add_nct_salt", ADD_DEVICE("nct_salt", "BLOB"), DROP_DEVICE("nct_salt")},
    {"2026-03-26-000000_unified_sender_key_devices", kUp11, kDown11},
    {"2026-03-31-000000_add_device_registry_raw_id", "ALTER TABLE device_registry ADD COLUMN raw_id INTEGER;",
     "ALTER TABLE device_registry DROP COLUMN raw_id;"},
    {"2026-04-06-171140_add_server_has_prekeys", ADD_DEVICE("server_has_prekeys", "BOOLEAN NOT NULL DEFAULT 0"),
     DROP_DEVICE("server_has_prekeys")},
    {"2026-04-26-000000_add_server_cert_chain", ADD_DEVICE("server_cert_chain", "BLOB NULL"),
     DROP_DEVICE("server_cert_chain")},
    {"2026-05-13-000000_add_login_counter", ADD_DEVICE("login_counter", "INTEGER NOT NULL DEFAULT 0"),
     DROP_DEVICE("login_counter")},
    {"2026-05-28-000000_add_msg_secrets", kUp16,
     "DROP INDEX IF EXISTS idx_msg_secrets_created; DROP TABLE IF EXISTS msg_secrets;"},
    {"2026-05-31-000000_msg_secret_expires_at", kUp17, kDown17},
    {"2026-06-01-000000_add_group_metadata", kUp18, "DROP TABLE IF EXISTS group_metadata;"},
    {"2026-06-10-000000_add_first_unupload_pk_id",
     ADD_DEVICE("first_unupload_pre_key_id", "INTEGER NOT NULL DEFAULT 0"), DROP_DEVICE("first_unupload_pre_key_id")},
    {"2026-06-26-000000_add_pending_inbound_messages", kUp20,
     "DROP INDEX IF EXISTS idx_pending_inbound_inserted; DROP TABLE IF EXISTS pending_inbound_messages;"},
    {"2026-07-02-000000_add_lid_migrated", ADD_DEVICE("lid_migrated", "BOOLEAN NOT NULL DEFAULT 0"),
     DROP_DEVICE("lid_migrated")},
    {"2026-07-03-000000_add_signed_prekey_rotation",
     ADD_DEVICE("last_signed_pre_key_rotation_ms", "BIGINT NOT NULL DEFAULT 0"),
     DROP_DEVICE("last_signed_pre_key_rotation_ms")},
    {"2026-07-03-000001_add_read_receipts_privacy", ADD_DEVICE("read_receipts_disabled", "BOOLEAN NOT NULL DEFAULT 0"),
     DROP_DEVICE("read_receipts_disabled")},
    {"2026-07-20-000000_add_app_state_pending_mutations", kUp24, "DROP TABLE IF EXISTS app_state_pending_mutations;"},
    {"2026-08-04-000000_add_pending_history_syncs", kUp25, "DROP TABLE IF EXISTS pending_history_syncs;"},
    {"2026-12-28-000000_add_app_state_bootstrap_owed",
     ADD_DEVICE("app_state_bootstrap_owed", "BOOLEAN NOT NULL DEFAULT 0"), DROP_DEVICE("app_state_bootstrap_owed")},
    {"2026-12-29-000000_add_applied_history_syncs", kUp27,
     "DROP TABLE IF EXISTS applied_history_syncs;"},
    {kOweBootstrapToEarlierLinks, kUp28, ""},
    // The collections the service refused (wire names, comma-separated): the initial sync
    // is done once the others synced, and a later start asks for these alone.
    {"2026-12-30-090100_add_app_state_refused", ADD_DEVICE("app_state_refused", "TEXT NOT NULL DEFAULT ''"),
     DROP_DEVICE("app_state_refused")},
    // When the media hosts' last counted refusal of a stored notification's blob was (Unix
    // seconds, 0: none): refusals are counted at most once per spacing.
    {"2026-12-31-000000_add_history_sync_refused_at",
     "ALTER TABLE pending_history_syncs ADD COLUMN refused_at BIGINT NOT NULL DEFAULT 0;",
     "ALTER TABLE pending_history_syncs DROP COLUMN refused_at;"},
};

}  // namespace

// Goes through put_version like has_version, so the recorded string and the compile-time check
// can't disagree.
std::string Migration::version() const {
  std::string out;
  put_version(name, [&](char c) { out.push_back(c); });
  return out;
}

std::span<const Migration> schema_migrations() { return kMigrations; }

// Stops at the first failure. Migrations that committed before it stay applied and recorded, so
// the next call takes up at the failed one.
std::expected<void, MigrationError> run_pending_migrations(SQLite::Database& db,
                                                           std::span<const Migration> migrations) {
  std::set<std::string> recorded;
  try {
    // Created first, so that on a new database the query below finds an empty table and the whole
    // list counts as pending.
    db.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version VARCHAR(50) PRIMARY KEY NOT NULL, run_on TIMESTAMP NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP);",
        kMigrationTable));
    SQLite::Statement q(db, fmt::format("SELECT version FROM {}", kMigrationTable));
    while (q.executeStep()) recorded.insert(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    return std::unexpected(MigrationError(fmt::format("reading the applied migrations failed: {}", e.what())));
  }
  // Holds pointers into the caller's span, so no migration is copied. Recorded versions that the
  // list doesn't have are ignored.
  std::vector<const Migration*> pending;
  for (const auto& m : migrations)
    if (!recorded.contains(m.version())) pending.push_back(&m);
  // Compared as text, which gives date order because the versions begin with year, month, day and
  // time at fixed widths; extra digits at the end don't upset it. A pending migration older than a
  // recorded one still runs.
  std::sort(pending.begin(), pending.end(),
            [](const Migration* a, const Migration* b) { return a->version() < b->version(); });
  for (const Migration* m : pending) {
    try {
      // Without run_in_transaction the script and its record aren't tied together: a failure
      // between them leaves the change made but unrecorded, and the script runs again next time.
      if (m->run_in_transaction) db.exec("BEGIN");
      db.exec(std::string(m->up));
      // Inside a transaction the version is recorded if, and only if, the script's changes are
      // kept.
      SQLite::Statement ins(db, fmt::format("INSERT INTO {} (version) VALUES (?)", kMigrationTable));
      ins.bind(1, m->version());
      ins.exec();
      if (m->run_in_transaction) db.exec("COMMIT");
    } catch (const std::exception& e) {
      std::string text = fmt::format("migration {} failed: {}", m->name, e.what());
      // Called directly because db.exec would throw out of this handler when the rollback fails.
      // It fails, for instance, when BEGIN itself did or when SQLite has already rolled back on
      // its own. The result is dropped, as the first error is the one to report.
      if (m->run_in_transaction) (void)sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(MigrationError(std::move(text)));
    }
  }
  return {};
}

}  // namespace oriel_sqlite_storage
