/*
 * Exercises the SQLite store on real files: opening and refusing databases, storing device and
 * Signal rows, waiting on locks, surviving faults, snapshots, and agreement with the in-memory
 * backend. Store calls are coroutines that run() drives to their result, mostly on the fixture's
 * runtime with a virtual clock, so retry delays can be checked to the millisecond. raw() gives a
 * second connection to the same file, used to inspect or damage rows behind the store's back or to
 * hold a lock against it. Faults enter through SQL triggers, through the connection_init hook, or
 * through a file system layer that counts syncs.
 */
#include "oriel_sqlite_storage/sqlite_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <fstream>

#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_sqlite_storage/migrations.hpp"
#include "oriel_signal/core/curve.hpp"
#include "test_support.hpp"

namespace oriel_sqlite_storage::testing {
namespace {

using oriel::store::Device;
using oriel::store::IdentityKeyBytes;
using StoreKind = oriel_core::store::StoreError::Kind;

// Wrapping the list in a call keeps its commas inside parentheses. A bare Bytes{1, 2} as an
// argument of EXPECT_EQ would be split at the comma by the preprocessor.
Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// ---- construction ----

TEST_F(StoreTest, NewFileIsPrivateWalAndFullyMigrated) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The log and the shared-memory file carry database content too, so all three files need
  // owner-only access. They are checked while the store is open, because SQLite normally deletes
  // the two side files when the last connection closes.
  EXPECT_EQ(file_mode(db_path()), 0600u);
  EXPECT_EQ(file_mode(db_path().string() + "-wal"), 0600u);
  EXPECT_EQ(file_mode(db_path().string() + "-shm"), 0600u);
  auto db = raw();
  SQLite::Statement mode(*db, "PRAGMA journal_mode");
  mode.executeStep();
  EXPECT_EQ(mode.getColumn(0).getString(), "wal");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM __oriel_schema_migrations"),
            static_cast<std::int64_t>(oriel_sqlite_storage::schema_migrations().size()));
  // Opening migrates the schema but adds no device; a row appears with create() or save().
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device"), 0);
  EXPECT_FALSE(run(store->exists()).value());
  EXPECT_EQ(store->database_path(), db_path().string());
  EXPECT_FALSE(store->has_read_pool());
}

TEST_F(StoreTest, SecondOpenChangesNothing) {
  {
    auto store = open_store();
    ASSERT_TRUE(run(store->create()).has_value());
    ASSERT_TRUE(run(store->put_session("a@s", bytes({1, 2}))).has_value());
  }
  auto db = raw();
  // Joining run_on to the version makes a migration that ran again visible even if its version
  // stayed the same.
  SQLite::Statement before(*db, "SELECT group_concat(version || run_on) FROM __oriel_schema_migrations");
  before.executeStep();
  const std::string first = before.getColumn(0).getString();
  // Ends the read this statement still holds open. Without the reset it would go on from its old
  // position instead of reading the table afresh after the second open.
  before.reset();
  auto store = open_store();
  ASSERT_TRUE(store);
  before.executeStep();
  EXPECT_EQ(before.getColumn(0).getString(), first);
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({1, 2}));
  EXPECT_TRUE(run(store->exists()).value());
}

TEST_F(StoreTest, ConnectionSettingsAreApplied) {
  SqliteStoreConfig config;
  // Half a millisecond has to round up to 1 ms; rounded down it would become 0, which turns
  // waiting off.
  config.busy_timeout = std::chrono::microseconds(500);
  // A pool size of 0 still gives one connection, as open_count shows below.
  config.pool_size = 0;
  auto store = open_store(config);
  ASSERT_TRUE(store);
  auto lease = store->pool()->try_acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar((*lease)->db(), "PRAGMA busy_timeout"), 1);
  EXPECT_EQ(scalar((*lease)->db(), "PRAGMA synchronous"), 1);  // NORMAL
  // A negative cache_size counts KiB rather than pages, so this is 512 KiB, the same 524,288 bytes
  // that cap cache_bytes in the resource report.
  EXPECT_EQ(scalar((*lease)->db(), "PRAGMA cache_size"), -512);
  EXPECT_EQ(scalar((*lease)->db(), "PRAGMA temp_store"), 2);  // memory
  EXPECT_EQ(scalar((*lease)->db(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(store->pool()->open_count(), 1u);
  EXPECT_FALSE(store->pool()->try_acquire());  // one connection only
}

TEST(SqliteStorePaths, ParseAndSharedCacheAndTimeouts) {
  // Repeated prefixes are stripped, then the query and the fragment are cut off, which leaves the
  // relative path as it was. The in-memory forms below are recognised after the same stripping.
  EXPECT_EQ(parse_database_path("sqlite://sqlite://rel/s.db?mode=rwc#x").value(), "rel/s.db");
  EXPECT_EQ(parse_database_path("/data/session.db").value(), "/data/session.db");
  for (const char* p : {":memory:", "sqlite://:memory:", "sqlite://sqlite://:memory:?cache=shared"}) {
    auto r = parse_database_path(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), StoreKind::InvalidConfig);
    EXPECT_EQ(r.error().text(), "Snapshot not supported for in-memory databases");
  }
  // Sharing counts only for a file: path. The first cache parameter decides, its value is compared
  // without regard to case, and it must match as a whole, so "sharedx" does not count.
  EXPECT_TRUE(is_shared_cache("file:x.db?mode=rwc&cache=Shared"));
  EXPECT_FALSE(is_shared_cache("file:x.db?cache=private&cache=shared"));
  EXPECT_FALSE(is_shared_cache("x.db?cache=shared"));
  EXPECT_FALSE(is_shared_cache("file:x.db?cache=sharedx"));
  EXPECT_TRUE(is_shared_cache("file:x.db?a=1&flag&cache=sHaReD#frag"));
  // Zero stays zero, fractions round up, and large values stop at the largest 32-bit signed
  // integer: a year is 31,536,000,000 ms and becomes 2,147,483,647.
  EXPECT_EQ(busy_timeout_millis(std::chrono::nanoseconds(0)), 0u);
  EXPECT_EQ(busy_timeout_millis(std::chrono::microseconds(500)), 1u);
  EXPECT_EQ(busy_timeout_millis(std::chrono::seconds(30)), 30'000u);
  EXPECT_EQ(busy_timeout_millis(std::chrono::hours(24 * 365)), 2'147'483'647u);
}

TEST_F(StoreTest, InMemoryPathFailsAfterBuilding) {
  SqliteStoreConfig config;
  config.path = "sqlite://:memory:";
  auto r = run(SqliteStore::open(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::InvalidConfig);
  // message() puts the wording of the error's kind in front of the text that parse_database_path
  // reported.
  EXPECT_EQ(r.error().message(), "store configuration is invalid: Snapshot not supported for in-memory databases");
}

TEST_F(StoreTest, UriPathWithPrefixOpensTheFile) {
  SqliteStoreConfig config;
  config.path = "sqlite://" + db_path().string() + "?mode=rwc";
  auto store = open_store(config);
  ASSERT_TRUE(store);
  // The prefix and the query are not part of the reported path, and the file is created under the
  // plain name with the same private mode as any new one.
  EXPECT_EQ(store->database_path(), db_path().string());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(file_mode(db_path()), 0600u);
}

TEST_F(StoreTest, ReadPoolRules) {
  // Installed before the store opens, since the warning is written during the open.
  LogCapture logs;
  SqliteStoreConfig config;
  config.read_pool_size = 2;
  config.path = "file:" + db_path().string() + "?mode=rwc&cache=shared";
  auto shared = open_store(config);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->has_read_pool());
  EXPECT_EQ(logs.count_containing(
                "sqlite-storage: read_pool_size=2 ignored, the URI opts into shared cache, whose table locks block the "
                "writer"),
            1u);
  // Closes the shared-cache store before the same file is opened in the other cache mode.
  shared.reset();
  // The first cache parameter wins, so this path counts as private and the requested read pool is
  // built.
  config.path = "file:" + db_path().string() + "?cache=private&cache=shared";
  auto store = open_store(config);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->has_read_pool());
}

TEST_F(StoreTest, BadFilesGiveStoreErrors) {
  // Not a database at all: the file is refused and left as it was.
  {
    // 8192 bytes of text without SQLite's file header. The size check below shows that the refused
    // open neither truncated nor extended the file.
    std::ofstream(db_path()) << std::string(8192, 'x');
    auto r = run(SqliteStore::open(db_path().string()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreKind::Connection);
    EXPECT_EQ(r.error().cause()->message(), "file is not a database");
    EXPECT_EQ(std::filesystem::file_size(db_path()), 8192u);
  }
  // A database whose header was overwritten.
  {
    // The store opened next is closed again within its own braces, so that its log is folded into
    // the main file before the header is overwritten. Page 1 could otherwise still be read from
    // the log.
    std::filesystem::remove(db_path());
    { auto s = open_store(); }
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // These 32 bytes cover the 16-byte header string and the fields after it, including the page
    // size.
    f.write("garbage garbage garbage garbage!", 32);
    f.close();
    auto r = run(SqliteStore::open(db_path().string()));
    ASSERT_FALSE(r.has_value());
    // The kind is left open here; what is required is an error that carries its cause.
    EXPECT_NE(r.error().cause(), nullptr);
  }
  // A folder that does not exist.
  {
    // SQLite creates a missing file but not a missing folder.
    auto r = run(SqliteStore::open((dir_.path() / "missing" / "session.db").string()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreKind::Connection);
  }
}

// Opening a read-only file, and creating one in a read-only folder, fail as connection
// errors. Permissions do not bind root (CI runs as root): there the checks run in a child
// that has dropped to an unprivileged user, who owns the folder as the test's user would.
TEST_F(StoreTest, ReadOnlyFileAndFolderAreRefused) {
  { auto s = open_store(); }
  // Leaves the database file alone in the folder. If the close already deleted these two, remove
  // reports false and does not throw.
  std::filesystem::remove(db_path().string() + "-wal");
  std::filesystem::remove(db_path().string() + "-shm");
  const std::string db = db_path().string();
  const std::string dir = dir_.path().string();
  // 0 when both opens are refused as connection errors, else which one was not.
  const auto check = [&db, &dir]() -> int {
    // The function needs a runtime of its own because it may run in a forked child, where only the
    // thread that called fork exists and the worker threads of the parent's runtime do not.
    oriel_core::runtime::ManualClockRuntime rt{1'760'000'000'000};
    int failed = 0;
    ::chmod(db.c_str(), 0400);
    auto r = rt.block_on(SqliteStore::open(db));
    if (r.has_value() || r.error().kind() != StoreKind::Connection) failed |= 1;
    ::chmod(db.c_str(), 0600);
    ::chmod(dir.c_str(), 0500);
    auto r2 = rt.block_on(SqliteStore::open(dir + "/other.db"));
    ::chmod(dir.c_str(), 0700);
    if (r2.has_value() || r2.error().kind() != StoreKind::Connection) failed |= 2;
    return failed;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer lets no forked child of a threaded process start threads";
#endif
  constexpr uid_t kNobody = 65534;
  // The child must own both the folder and the file: after dropping its privileges it could not
  // chmod something owned by root.
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(db.c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change its group.
    // _exit skips the exit handlers and destructors of the copied test process, which could
    // otherwise delete files the parent still uses.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit code exists only if the child ended by itself; a child killed by a signal must not
  // pass as 0.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the read-only file was opened, 2: the read-only folder took a file, "
                                       "100: could not drop privileges";
}

TEST_F(StoreTest, FailingInitHookFailsConstruction) {
  SqliteStoreConfig config;
  // An error from this hook counts as a failed connection. Its own text does not appear in
  // message(), unlike that of the admit hook, whose refusal is a Validation error with the text
  // included.
  config.connection_init = std::make_shared<const ConnectionInit>(
      [](SQLite::Database&) -> std::expected<void, oriel_core::Error> {
        return std::unexpected(oriel_core::Error("no"));
      });
  auto r = run(SqliteStore::open(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Connection);
  EXPECT_EQ(r.error().message(), "database connection error");
}

// The admission hook sees the file as it was found: a refused file keeps its bytes and its
// journal mode and gets no migration; an admitted one is opened as usual.
TEST_F(StoreTest, AdmissionHookSeesTheFileBeforeAnyChange) {
  {
    SQLite::Database foreign(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This database is in SQLite's default rollback-journal mode, "delete", and has a table the
    // store does not know, so both a switch to the write-ahead log and a migration would be
    // noticed.
    foreign.exec("CREATE TABLE meta (k TEXT); INSERT INTO meta VALUES ('x');");
  }
  const auto read_file = [&] {
    std::ifstream in(db_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_file();
  std::vector<std::string> seen;
  // Builds a hook that records what it finds, the table names and the journal mode, before it
  // admits or refuses. The hooks hold seen by reference, so seen has to outlive each store opened
  // with them.
  const auto hook = [&](bool admit) {
    return std::make_shared<const ConnectionInit>(
        [&seen, admit](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
          SQLite::Statement tables(db, "SELECT group_concat(name) FROM sqlite_master");
          tables.executeStep();
          SQLite::Statement mode(db, "PRAGMA journal_mode");
          mode.executeStep();
          seen.push_back(tables.getColumn(0).getString() + " " + mode.getColumn(0).getString());
          if (!admit) return std::unexpected(oriel_core::Error("not ours"));
          return {};
        });
  };
  SqliteStoreConfig refused;
  refused.path = db_path().string();
  refused.admit = hook(false);
  auto r = run(SqliteStore::open(refused));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Validation);
  EXPECT_EQ(r.error().message(), "data validation failed: not ours");
  EXPECT_EQ(read_file(), before);
  EXPECT_FALSE(fs::exists(db_path().string() + "-wal"));

  SqliteStoreConfig admitted;
  admitted.admit = hook(true);
  ASSERT_TRUE(open_store(admitted));
  // Two entries, one per open. The second repeats the first, so the refused open changed nothing,
  // and the admitted one asked its hook before it switched the journal mode or created a table.
  EXPECT_EQ(seen, (std::vector<std::string>{"meta delete", "meta delete"}));
  EXPECT_EQ(scalar(*raw(), "SELECT COUNT(*) FROM __oriel_schema_migrations"),
            static_cast<std::int64_t>(oriel_sqlite_storage::schema_migrations().size()));
}

// ---- device table ----

Device sample_device() {
  // create() fills in the keys, and the values set below sit at the edges of their types: ids
  // above the signed 32-bit range, negative times and counters, and the largest unsigned version
  // part.
  Device d = Device::create();
  d.pn = oriel_binary::Jid::pn("15550001111").with_device(3);
  d.lid = oriel_binary::Jid::lid("99887766");
  d.registration_id = 0x80000001u;
  d.signed_pre_key_id = 0xFFFFFFFFu;
  d.push_name = "Tester";
  d.app_version_primary = 2;
  d.app_version_secondary = 3000;
  d.app_version_tertiary = 4294967295u;
  d.app_version_last_fetched_ms = -5;
  d.edge_routing_info = oriel_core::SharedBytes::from_vector({1, 2, 3});
  d.props_hash = "hash";
  d.next_pre_key_id = 0x90000000u;
  d.first_unupload_pre_key_id = 17;
  d.nct_salt = oriel_core::SharedBytes::from_vector({9});
  d.server_has_prekeys = true;
  oriel::store::CachedServerCertChain chain;
  chain.intermediate.key.fill(4);
  chain.leaf.key.fill(5);
  chain.leaf.not_after = 77;
  d.server_cert_chain = chain;
  d.login_counter = -3;
  d.lid_migrated = true;
  d.last_signed_pre_key_rotation_ms = 1234567890123;
  d.read_receipts_disabled = true;
  d.app_state_bootstrap_owed = true;
  d.app_state_refused = {"critical_unblock_low", "regular"};
  // An account without a field set. It must load as present, while a reset account must load as
  // absent, so the stored forms of the two have to differ.
  auto account = std::make_shared<oriel_proto::ADVSignedDeviceIdentity>();
  d.account = account;
  // This flag has no place in the stored row; the round-trip test expects it to load as false
  // although it is true here.
  d.nct_salt_synced = true;
  return d;
}

TEST_F(StoreTest, DeviceRowRoundTripsEveryField) {
  auto store = open_store();
  // An empty table is a normal answer: load succeeds and returns no device.
  EXPECT_FALSE(run(store->load()).value().has_value());
  const Device d = sample_device();
  ASSERT_TRUE(run(store->save(std::make_shared<const Device>(d))).has_value());
  auto got = run(store->load()).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pn, d.pn);
  EXPECT_EQ(got->lid, d.lid);
  EXPECT_EQ(got->registration_id, d.registration_id);
  EXPECT_EQ(got->noise_key.private_key.serialize(), d.noise_key.private_key.serialize());
  EXPECT_EQ(got->noise_key.public_key, d.noise_key.public_key);
  EXPECT_EQ(got->identity_key.public_key, d.identity_key.public_key);
  EXPECT_EQ(got->signed_pre_key.private_key.serialize(), d.signed_pre_key.private_key.serialize());
  EXPECT_EQ(got->signed_pre_key_id, d.signed_pre_key_id);
  EXPECT_EQ(got->signed_pre_key_signature, d.signed_pre_key_signature);
  EXPECT_EQ(got->adv_secret_key, d.adv_secret_key);
  EXPECT_TRUE(got->account);
  EXPECT_EQ(got->push_name, d.push_name);
  EXPECT_EQ(got->app_version_tertiary, 4294967295u);
  EXPECT_EQ(got->app_version_last_fetched_ms, -5);
  ASSERT_TRUE(got->edge_routing_info);
  EXPECT_EQ(std::vector<std::uint8_t>(got->edge_routing_info->span().begin(), got->edge_routing_info->span().end()),
            bytes({1, 2, 3}));
  EXPECT_EQ(got->props_hash, d.props_hash);
  EXPECT_EQ(got->next_pre_key_id, d.next_pre_key_id);
  EXPECT_EQ(got->first_unupload_pre_key_id, 17u);
  ASSERT_TRUE(got->nct_salt);
  EXPECT_EQ(got->nct_salt->size(), 1u);
  EXPECT_TRUE(got->server_has_prekeys);
  EXPECT_EQ(got->server_cert_chain, d.server_cert_chain);
  EXPECT_EQ(got->login_counter, -3);
  EXPECT_TRUE(got->lid_migrated);
  EXPECT_EQ(got->last_signed_pre_key_rotation_ms, 1234567890123);
  EXPECT_TRUE(got->read_receipts_disabled);
  EXPECT_TRUE(got->app_state_bootstrap_owed);
  EXPECT_EQ(got->app_state_refused, d.app_state_refused);
  EXPECT_FALSE(got->nct_salt_synced);
  EXPECT_EQ(got->client_profile, oriel::store::ClientProfile::web());
  // Unsigned values above 2^31 are stored by bit pattern.
  auto db = raw();
  // The stored number is -2,147,483,647, the signed reading of 0x80000001. Code that queries the
  // table directly has to convert it back.
  EXPECT_EQ(scalar(*db, "SELECT registration_id FROM device WHERE id = 1"), static_cast<std::int32_t>(0x80000001u));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device"), 1);
  // A second save updates the same row.
  Device d2 = d;
  d2.push_name = "Other";
  // Clearing optional fields shows that the update also writes absence. Had it skipped empty
  // fields, the old chain and account would survive.
  d2.server_cert_chain.reset();
  d2.account.reset();
  ASSERT_TRUE(run(store->save(std::make_shared<const Device>(d2))).has_value());
  got = run(store->load()).value();
  EXPECT_EQ(got->push_name, "Other");
  EXPECT_FALSE(got->server_cert_chain);
  EXPECT_FALSE(got->account);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device"), 1);
}

TEST_F(StoreTest, CreateMakesAFreshRowOnceAndItSurvivesARestart) {
  {
    auto store = open_store();
    EXPECT_EQ(run(store->create()).value(), 1);
    // The device row has a fixed id, so the second create fails on the existing row and does not
    // replace the keys in it.
    auto again = run(store->create());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StoreKind::Database);
  }
  auto store = open_store();
  EXPECT_TRUE(run(store->exists()).value());
  auto got = run(store->load()).value();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->pn);
  EXPECT_FALSE(got->lid);
  EXPECT_FALSE(got->account);
  EXPECT_FALSE(got->server_cert_chain);
  EXPECT_FALSE(got->nct_salt);
  EXPECT_EQ(got->login_counter, 0);
}

TEST_F(StoreTest, StoredDeviceValuesThatBreakTheRules) {
  auto store = open_store();
  ASSERT_TRUE(run(store->create()).has_value());
  auto db = raw();
  struct Case {
    const char* update;
    StoreKind kind;
    const char* text;
  };
  // The lengths are one byte off the valid ones: a key pair takes 64 bytes, the signature 64 and
  // the secret 32. The account blob is of any length but must decode, which makes its failure a
  // Serialization error instead.
  const Case cases[] = {
      {"UPDATE device SET noise_key = zeroblob(63)", StoreKind::Validation, "Invalid KeyPair length: 63"},
      {"UPDATE device SET identity_key = zeroblob(65)", StoreKind::Validation, "Invalid KeyPair length: 65"},
      {"UPDATE device SET signed_pre_key_signature = zeroblob(63)", StoreKind::Validation,
       "Invalid signed_pre_key_signature length"},
      {"UPDATE device SET adv_secret_key = zeroblob(31)", StoreKind::Validation, "Invalid adv_secret_key length"},
      {"UPDATE device SET account = x'ff'", StoreKind::Serialization, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // Outside a transaction, SAVEPOINT opens one and the matching RELEASE commits it, so the
    // change is visible to the store's own connection.
    db->exec("SAVEPOINT s");
    db->exec(c.update);
    db->exec("RELEASE s");
    auto r = run(store->load());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    // A fresh row for the next case, so that a damaged column does not cause the next error.
    db->exec("DELETE FROM device");
    ASSERT_TRUE(run(store->create()).has_value());
  }
  // Out-of-range tertiary versions load as 0; a private half loads clamped.
  for (std::int64_t v : {-1LL, 4294967296LL}) {
    // The two values lie just outside an unsigned 32-bit number, one below 0 and one at 2^32. The
    // load succeeds and gives 0, rather than failing or cutting off high bits.
    db->exec(fmt::format("UPDATE device SET app_version_tertiary = {}", v));
    EXPECT_EQ(run(store->load()).value()->app_version_tertiary, 0u);
  }
  // 64 bytes with the private half first: 07, thirty zeros, ff, then the public half. Clamping for
  // Curve25519 clears the low three bits of the first byte, 07 to 00, and in the last byte clears
  // the top bit and sets the next, ff to 7f.
  db->exec("UPDATE device SET noise_key = x'07' || zeroblob(30) || x'ff' || zeroblob(32)");
  auto d = run(store->load()).value();
  EXPECT_EQ(d->noise_key.private_key.serialize()[0], 0);
  EXPECT_EQ(d->noise_key.private_key.serialize()[31], 0x7F);
}

TEST_F(StoreTest, UnparsableJidIsKeptAndBadChainDropped) {
  LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(run(store->save(std::make_shared<const Device>(sample_device()))).has_value());
  auto db = raw();
  // Two kinds of damage with different outcomes: the JID text is well-formed text that might be
  // needed again, and survives a later save; the chain does not decode and is replaced by NULL at
  // that save.
  db->exec("UPDATE device SET lid = '123@unknown.example', server_cert_chain = x'ff01'");
  auto d = run(store->load()).value();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->lid);
  EXPECT_FALSE(d->server_cert_chain);
  EXPECT_TRUE(d->pn);
  EXPECT_EQ(logs.count_containing("server_cert_chain blob (2 bytes) failed to decode"), 1u);
  EXPECT_EQ(logs.count_containing("column lid holds a JID that does not parse"), 1u);
  // Saving the loaded record keeps the stored text instead of writing empty text.
  ASSERT_TRUE(run(store->save(std::make_shared<const Device>(*d))).has_value());
  SQLite::Statement q(*db, "SELECT lid, server_cert_chain IS NULL FROM device");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getString(), "123@unknown.example");
  EXPECT_EQ(q.getColumn(1).getInt(), 1);
  // Ends the read, so that the next step sees the row as the save below leaves it.
  q.reset();
  // A real value replaces it.
  d->lid = oriel_binary::Jid::lid("42");
  ASSERT_TRUE(run(store->save(std::make_shared<const Device>(*d))).has_value());
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getString(), "42@lid");
}

// ---- Signal tables ----

TEST_F(StoreTest, IdentitiesAndSessions) {
  auto store = open_store();
  IdentityKeyBytes k{};
  k.fill(7);
  EXPECT_FALSE(run(store->load_identity("a@s")).value());
  ASSERT_TRUE(run(store->put_identity("a@s", k)).has_value());
  EXPECT_EQ(run(store->load_identity("a@s")).value(), k);
  ASSERT_TRUE(run(store->delete_identity("a@s")).has_value());
  // Deleting a row that is already gone is a success, not an error.
  ASSERT_TRUE(run(store->delete_identity("a@s")).has_value());
  EXPECT_FALSE(run(store->load_identity("a@s")).value());

  // A session with an empty record is still a session: get_session returns empty bytes rather than
  // no value, and has_session is true.
  ASSERT_TRUE(run(store->put_session("a@s", Bytes{})).has_value());
  EXPECT_EQ(run(store->get_session("a@s")).value(), Bytes{});
  EXPECT_TRUE(run(store->has_session("a@s")).value());
  ASSERT_TRUE(
      run(store->put_sessions_batch({{"a@s", bytes({1})}, {"b@s", bytes({2})}, {"a@s", bytes({3})}})).has_value());
  // The batch names a@s twice, with 1 and then 3. Entries are applied in order, so the later one
  // stays.
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({3}));
  ASSERT_TRUE(run(store->delete_session("a@s")).has_value());
  EXPECT_FALSE(run(store->has_session("a@s")).value());
  EXPECT_TRUE(run(store->put_sessions_batch({})).has_value());
  EXPECT_TRUE(run(store->put_identities_batch({})).has_value());

  // A stored key of the wrong length.
  auto db = raw();
  // Written around the store, which takes keys of a fixed size and could not produce this row
  // itself.
  db->exec("INSERT INTO identities (address, key, device_id) VALUES ('x@s', x'0102', 1)");
  auto bad = run(store->load_identity("x@s"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "identity key for 'x@s' has invalid length 2 (expected 32)");
}

TEST_F(StoreTest, RowsOfAnotherDeviceIdAreNeverSeenOrChanged) {
  auto store = open_store();
  auto db = raw();
  // The store works as device 1. These rows use the same addresses under device 2, so a query that
  // forgot the device_id condition would find them.
  db->exec(
      "INSERT INTO sessions VALUES ('a@s', x'09', 2); INSERT INTO identities VALUES ('a@s', zeroblob(32), 2);"
      "INSERT INTO sender_keys VALUES ('g:a', x'09', 2); INSERT INTO prekeys VALUES (50, x'09', 0, 2);"
      "INSERT INTO signed_prekeys VALUES (5, x'09', 2);");
  EXPECT_FALSE(run(store->get_session("a@s")).value());
  EXPECT_FALSE(run(store->has_signal_state_for_user("a")).value());
  EXPECT_FALSE(run(store->get_sender_key("g:a")).value());
  // 0 means there is no prekey; the 50 belongs to device 2.
  EXPECT_EQ(run(store->get_max_prekey_id()).value(), 0u);
  EXPECT_TRUE(run(store->load_all_signed_prekeys()).value().empty());
  ASSERT_TRUE(run(store->put_session("a@s", bytes({1}))).has_value());
  ASSERT_TRUE(run(store->put_sender_keys_batch({{"g:a", bytes({1})}})).has_value());
  ASSERT_TRUE(run(store->delete_sender_key("g:a")).has_value());
  ASSERT_TRUE(run(store->remove_prekey(50)).has_value());
  // The counts also test the record, so an overwritten row is noticed and not just a deleted one.
  // The same address under device 1 must be a row of its own.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sessions WHERE device_id = 2 AND record = x'09'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sender_keys WHERE device_id = 2 AND record = x'09'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM prekeys WHERE device_id = 2"), 1);
}

// The user part has to end at '@' or ':', so "123" does not match the session of 1234, while "5_5"
// matches "5_5:2@lid". A '%' in the user is plain text: as a LIKE wildcard, "5%" would match that
// same identity. Either a session or an identity is enough for a match.
TEST_F(StoreTest, SignalStateForUserMatchesWholeUsersOnly) {
  auto store = open_store();
  IdentityKeyBytes k{};
  ASSERT_TRUE(run(store->put_session("1234@s.dezuzuvu.net", bytes({1}))).has_value());
  ASSERT_TRUE(run(store->put_identity("5_5:2@lid", k)).has_value());
  EXPECT_TRUE(run(store->has_signal_state_for_user("1234")).value());
  EXPECT_FALSE(run(store->has_signal_state_for_user("123")).value());
  EXPECT_TRUE(run(store->has_signal_state_for_user("5_5")).value());
  EXPECT_FALSE(run(store->has_signal_state_for_user("5%")).value());
  EXPECT_FALSE(run(store->has_signal_state_for_user("505")).value());
}

TEST_F(StoreTest, FailedBatchesLeaveNoTrace) {
  auto store = open_store();
  ASSERT_TRUE(run(store->put_session("keep@s", bytes({1}))).has_value());
  auto db = raw();
  // RAISE(ABORT) undoes the one refused statement and leaves the transaction with its earlier rows
  // open. The rows written before the refusal disappear only if the batch itself rolls back.
  for (const char* table : {"sessions", "sender_keys", "identities"})
    db->exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} WHEN NEW.address = 'bad' BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END;",
                         table));
  db->exec(
      "CREATE TRIGGER refuse_prekey BEFORE INSERT ON prekeys WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  // Traced: "one" is inserted, keep@s is overwritten with 2, then "bad" is refused. After the
  // rollback "one" is missing and keep@s is back at 1.
  auto s = run(store->put_sessions_batch({{"one", bytes({1})}, {"keep@s", bytes({2})}, {"bad", bytes({3})}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StoreKind::Database);
  EXPECT_EQ(s.error().cause()->message(), "refused");
  EXPECT_FALSE(run(store->get_session("one")).value());
  EXPECT_EQ(run(store->get_session("keep@s")).value(), bytes({1}));
  IdentityKeyBytes k{};
  EXPECT_FALSE(run(store->put_identities_batch({{"one", k}, {"bad", k}})).has_value());
  EXPECT_FALSE(run(store->load_identity("one")).value());
  EXPECT_FALSE(run(store->put_sender_keys_batch({{"one", bytes({1})}, {"bad", bytes({1})}})).has_value());
  EXPECT_FALSE(run(store->get_sender_key("one")).value());
  // Ids 1 and 2 are stored before the trigger refuses 3, and both must be gone afterwards.
  EXPECT_FALSE(run(store->store_prekeys_batch({{1, bytes({1})}, {2, bytes({2})}, {3, bytes({3})}}, false)).has_value());
  EXPECT_FALSE(run(store->load_prekey(1)).value());
  // The store stays usable.
  EXPECT_TRUE(run(store->put_sessions_batch({{"one", bytes({1})}})).has_value());
}

// A batch whose statements all pass can still fail at its COMMIT (here a deferred foreign
// key left dangling by a trigger): it rolls back whole, and the next batch on the same
// connection begins and commits again.
TEST_F(StoreTest, ABatchRefusedAtItsCommitRollsBackAndTheNextCommits) {
  auto store = open_store();
  // A row from before the failing batches; the count of 1 in both rounds shows that it stays and
  // nothing joins it.
  ASSERT_TRUE(run(store->update_device_list({"kept", {}, 1, std::nullopt, std::nullopt})).has_value());
  auto db = raw();
  // The trigger writes a child row for parent 7, which does not exist. As the key is deferred,
  // SQLite accepts the insert and checks it at COMMIT. A COMMIT refused this way leaves the
  // transaction open, so an explicit rollback is needed.
  db->exec(
      "CREATE TABLE commit_parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE commit_child (parent INTEGER REFERENCES commit_parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER dangle AFTER INSERT ON device_registry WHEN NEW.user_id = 'dangling' BEGIN INSERT INTO "
      "commit_child VALUES (7); END;");
  // The second round would already fail at its BEGIN if the first had left its transaction open.
  // The counts below then tell whether both rounds ended with a rollback.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = run(store->update_device_lists(
        {{"u" + std::to_string(round), {}, 1, std::nullopt, std::nullopt}, {"dangling", {}, 1, std::nullopt, 1u}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreKind::Database);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device_registry"), 1);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM commit_child"), 0);
  }
  ASSERT_TRUE(run(store->update_device_lists(
                      {{"a", {}, 1, std::nullopt, std::nullopt}, {"b", {}, 2, std::nullopt, std::nullopt}}))
                  .has_value());
  // The kept row plus a and b. The delete below removes two of the three.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device_registry"), 3);
  ASSERT_TRUE(run(store->delete_devices_batch({"a", "kept"})).has_value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM device_registry"), 1);
}

TEST_F(StoreTest, PreKeysAndSignedPreKeys) {
  auto store = open_store();
  EXPECT_EQ(run(store->get_max_prekey_id()).value(), 0u);
  std::vector<std::pair<std::uint32_t, Bytes>> many;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 901; ++i) {
    // The payload is the id cut to one byte, so it repeats after 256 ids; the checks of single
    // payloads use small ids.
    many.emplace_back(i, bytes({static_cast<std::uint8_t>(i)}));
    ids.push_back(i);
  }
  // Stored by bit pattern, this id becomes -16. MAX over the stored column therefore passes over
  // it, and the highest id reported further down is 901.
  many.emplace_back(0xFFFFFFF0u, bytes({1}));
  ASSERT_TRUE(run(store->store_prekeys_batch(many, false)).has_value());
  ids.push_back(5000);  // no row
  auto loaded = run(store->load_prekeys_batch(ids)).value();
  // 902 ids are asked for and 901 rows come back: an id without a row is left out and causes no
  // error.
  EXPECT_EQ(loaded.size(), 901u);
  EXPECT_EQ(run(store->get_max_prekey_id()).value(), 901u);  // the high id is stored negative
  EXPECT_EQ(run(store->load_prekey(0xFFFFFFF0u)).value(), bytes({1}));
  {
    // Repeats, gaps, ids on both sides of the sign of their stored form, and another
    // device's row under an asked id.
    ASSERT_TRUE(run(store->store_prekeys_batch({{0x7FFFFFFFu, bytes({7})}, {0x80000000u, bytes({8})}}, false)));
    auto other = raw();
    other->exec("INSERT INTO prekeys (id, key, uploaded, device_id) VALUES (4, x'AA', 0, 2)");
    // Traced: 3 is asked twice and comes back once, 6000 has no row, and 4 gives this device's
    // payload 4, not the AA stored under device 2. The ids around 2^31 turn into numbers of
    // opposite sign in the table and must still be matched and converted back.
    auto some = run(store->load_prekeys_batch({3, 3, 2, 7, 4, 0xFFFFFFF0u, 0x7FFFFFFFu, 0x80000000u, 6000})).value();
    // Sorted because the test does not rely on the order in which a batch is returned.
    std::sort(some.begin(), some.end());
    const std::vector<std::pair<std::uint32_t, Bytes>> expected = {
        {2, bytes({2})}, {3, bytes({3})}, {4, bytes({4})}, {7, bytes({7})},
        {0x7FFFFFFFu, bytes({7})}, {0x80000000u, bytes({8})}, {0xFFFFFFF0u, bytes({1})}};
    EXPECT_EQ(some, expected);
  }
  // ids still contains 5000, which has no row and is passed over. The high id is not in the list,
  // so 901 rows are marked and not 902.
  ASSERT_TRUE(run(store->mark_prekeys_uploaded(ids)).has_value());
  auto db = raw();
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM prekeys WHERE uploaded = 1"), 901);
  ASSERT_TRUE(run(store->store_prekey(1, bytes({42}), false)).has_value());
  // Storing a prekey again replaces its uploaded mark as well, here from 1 back to 0.
  EXPECT_EQ(scalar(*db, "SELECT uploaded FROM prekeys WHERE id = 1"), 0);
  ASSERT_TRUE(run(store->remove_prekey(1)).has_value());
  ASSERT_TRUE(run(store->remove_prekey(1)).has_value());
  EXPECT_FALSE(run(store->load_prekey(1)).value());
  EXPECT_TRUE(run(store->load_prekeys_batch({})).value().empty());
  EXPECT_TRUE(run(store->mark_prekeys_uploaded({})).has_value());

  EXPECT_FALSE(run(store->load_signed_prekey(7)).value());
  ASSERT_TRUE(run(store->store_signed_prekey(7, bytes({1}))).has_value());
  ASSERT_TRUE(run(store->store_signed_prekey(7, bytes({2}))).has_value());
  ASSERT_TRUE(run(store->store_signed_prekey(0x80000000u, bytes({3}))).has_value());
  EXPECT_EQ(run(store->load_signed_prekey(7)).value(), bytes({2}));
  auto all = run(store->load_all_signed_prekeys()).value();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u);
  // The id comes back unsigned, so it sorts after 7; read as a signed number it would be negative.
  EXPECT_EQ(all[1].first, 0x80000000u);
  ASSERT_TRUE(run(store->remove_signed_prekey(7)).has_value());
  EXPECT_FALSE(run(store->load_signed_prekey(7)).value());
}

TEST_F(StoreTest, SenderKeys) {
  auto store = open_store();
  EXPECT_FALSE(run(store->get_sender_key("g:a.0")).value());
  ASSERT_TRUE(run(store->put_sender_key("g:a.0", bytes({1}))).has_value());
  ASSERT_TRUE(run(store->put_sender_key("g:a.0", bytes({2}))).has_value());
  // Addresses are compared with regard to case: "G:a.0" is a second key beside "g:a.0", and both
  // can be read back below.
  ASSERT_TRUE(run(store->put_sender_key("G:a.0", bytes({3}))).has_value());
  EXPECT_EQ(run(store->get_sender_key("g:a.0")).value(), bytes({2}));
  EXPECT_EQ(run(store->get_sender_key("G:a.0")).value(), bytes({3}));
  ASSERT_TRUE(run(store->put_sender_keys_batch({{"x", bytes({1})}, {"x", bytes({4})}})).has_value());
  EXPECT_EQ(run(store->get_sender_key("x")).value(), bytes({4}));
  ASSERT_TRUE(run(store->delete_sender_key("x")).has_value());
  ASSERT_TRUE(run(store->delete_sender_key("x")).has_value());
  EXPECT_FALSE(run(store->get_sender_key("x")).value());
}

// Writes one row of each Signal kind, closes the store at the end of the block, and reads the rows
// through a new store on the same file.
TEST_F(StoreTest, SignalStateSurvivesARestart) {
  IdentityKeyBytes k{};
  k.fill(1);
  {
    auto store = open_store();
    ASSERT_TRUE(run(store->put_identity("a@s", k)).has_value());
    ASSERT_TRUE(run(store->put_session("a@s", bytes({1}))).has_value());
    ASSERT_TRUE(run(store->store_prekey(3, bytes({3}), true)).has_value());
    ASSERT_TRUE(run(store->store_signed_prekey(4, bytes({4}))).has_value());
    ASSERT_TRUE(run(store->put_sender_key("g:a", bytes({5}))).has_value());
  }
  auto store = open_store();
  EXPECT_EQ(run(store->load_identity("a@s")).value(), k);
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({1}));
  EXPECT_EQ(run(store->load_prekey(3)).value(), bytes({3}));
  EXPECT_EQ(run(store->load_signed_prekey(4)).value(), bytes({4}));
  EXPECT_EQ(run(store->get_sender_key("g:a")).value(), bytes({5}));
}

// ---- busy, locked, full ----

using BusyTest = StoreTest;

TEST_F(BusyTest, RetryPathWaitsOutALockHeldByAnotherConnection) {
  LogCapture logs;
  auto store = quick_store();
  auto holder = raw();
  holder->exec("BEGIN IMMEDIATE");
  const std::uint64_t start = rt_.elapsed().as_millis_saturating();
  // The holder lets go after 25 ms of virtual time: attempts 0, 1 and 2 fail (10 + 20 ms).
  auto body = [](std::shared_ptr<SqliteStore> store, SQLite::Database* db) -> StoreTask<void> {
    oriel_core::runtime_impl::DefaultRuntime rt;
    auto release = [](SQLite::Database* db) -> boost::asio::awaitable<void> {
      oriel_core::runtime_impl::DefaultRuntime inner;
      co_await inner.sleep(std::chrono::milliseconds(25));
      db->exec("COMMIT");
    };
    // Started before the batch, so that its 25 ms run alongside the waits of the retry loop. Both
    // use virtual time, which moves while the tasks sleep.
    rt.spawn_detached(release(db));
    std::vector<std::pair<std::string, Bytes>> batch;
    batch.emplace_back("a@s", Bytes{1});
    co_return co_await store->put_sessions_batch(std::move(batch));
  };
  auto r = run(body(store, holder.get()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The waits of 10 and 20 ms put the third attempt at 30 ms, after the release at 25 ms.
  EXPECT_GE(rt_.elapsed().as_millis_saturating() - start, 30u);
  EXPECT_EQ(logs.count_containing("put_sessions_batch busy/locked, retry 2/6 in 20ms: database is locked"), 1u);
  // The first retry is not among the captured messages, unlike the second, so a short collision
  // leaves no warning.
  EXPECT_EQ(logs.count_containing("retry 1/6"), 0u);
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({1}));
}

TEST_F(BusyTest, SixLockedAttemptsEndInDatabaseError) {
  LogCapture logs;
  auto store = quick_store();
  auto holder = raw();
  holder->exec("BEGIN IMMEDIATE");
  const std::uint64_t start = rt_.elapsed().as_millis_saturating();
  auto r = run(store->put_sender_keys_batch({{"g", bytes({1})}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Database);
  EXPECT_EQ(r.error().cause()->message(), "database is locked");
  // Six attempts have five waits between them, each twice the one before: 10 + 20 + 40 + 80 + 160
  // = 310 ms.
  EXPECT_EQ(rt_.elapsed().as_millis_saturating() - start, 310u);
  // Five retries give four messages, as the first one is left out.
  EXPECT_EQ(logs.count_containing("busy/locked, retry"), 4u);
  // The session write's own loop warns from the first retry on.
  auto s = run(store->put_session("a@s", bytes({1})));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(logs.count_containing("Session write failed (attempt 1/6): database is locked. Retrying in 10ms..."), 1u);
  // Five warnings, one for each wait: this loop counts attempts from 1 and leaves out none.
  EXPECT_EQ(logs.count_containing("Session write failed"), 5u);
  // A direct-path write is not retried.
  const std::uint64_t before = rt_.elapsed().as_millis_saturating();
  EXPECT_FALSE(run(store->put_sender_key("g", bytes({1}))).has_value());
  // The clock did not move, so no retry delay was taken: the error went straight to the caller.
  EXPECT_EQ(rt_.elapsed().as_millis_saturating(), before);
  holder->exec("ROLLBACK");
  EXPECT_TRUE(run(store->put_sender_key("g", bytes({1}))).has_value());
}

// A duplicate row fails the same way however often it is tried. The clock standing still shows
// that the store tells such an error apart from a lock.
TEST_F(BusyTest, UniqueViolationIsNotRetried) {
  auto store = quick_store();
  ASSERT_TRUE(run(store->create()).has_value());
  const std::uint64_t before = rt_.elapsed().as_millis_saturating();
  auto r = run(store->create());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rt_.elapsed().as_millis_saturating(), before);
}

TEST_F(BusyTest, ReaderWaitsForThePooledConnectionAndTimesOut) {
  auto store = quick_store();
  // Holds the store's single connection for the rest of the test, so a read has to queue for it
  // and fails when the acquire timeout ends, as a Connection error rather than a Database one.
  auto lease = store->pool()->try_acquire();
  ASSERT_TRUE(lease);
  auto r = run(store->get_sender_key("g"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Connection);
  // The report never waits.
  EXPECT_EQ(run(store->resource_report()).value(), oriel::store::StorageResourceReport{});
}

TEST_F(BusyTest, FullDiskFailsTheWriteAndKeepsWhatWasStored) {
  SqliteStoreConfig config;
  config.connection_init = std::make_shared<const ConnectionInit>(
      [](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
        // With SQLite's default pages of 4096 bytes, 72 pages are 294,912 bytes. The two records
        // below add up to 300,000 and cannot fit, whatever the schema takes.
        db.exec("PRAGMA max_page_count = 72");  // the schema and a few small rows
        return {};
      });
  auto store = open_store(config);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->put_session("keep@s", bytes({7}))).has_value());
  // Both records go into one transaction, so when space runs out the first must vanish as well,
  // which the lookup of big1 checks.
  auto r = run(store->put_sessions_batch({{"big1", Bytes(100'000, 1)}, {"big2", Bytes(200'000, 2)}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Database);
  EXPECT_NE(r.error().cause()->message().find("full"), std::string::npos);
  EXPECT_FALSE(run(store->get_session("big1")).value());
  EXPECT_EQ(run(store->get_session("keep@s")).value(), bytes({7}));
}

// A write that finds the database locked must wait for it off the runtime's thread: the
// holder lets go only from a task of that thread, which never runs if the write waits there.
TEST_F(BusyTest, AWriteThatFindsALockWaitsForItOffTheRuntimeThread) {
  LogCapture logs;
  SqliteStoreConfig config;
  // Far longer than the test should take: if the write blocked the runtime's thread, the holder
  // could not commit and the wait would run to its end and fail.
  config.busy_timeout = std::chrono::seconds(20);
  auto store = open_store(config);
  ASSERT_TRUE(run(store->put_session("old@s", bytes({9}))).has_value());
  auto holder = raw();
  holder->exec("BEGIN IMMEDIATE");
  auto body = [](std::shared_ptr<SqliteStore> store, SQLite::Database* db) -> StoreTask<void> {
    oriel_core::runtime_impl::DefaultRuntime rt;
    // Lets go once the write below waits for the lock: this task's first step runs when
    // the spawning task first waits, at the latest, and the write is its first wait.
    auto release = [](SQLite::Database* db) -> boost::asio::awaitable<void> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      db->exec("COMMIT");
    };
    rt.spawn_detached(release(db));
    // A read needs no lock under the write-ahead log: it runs while the lock is held.
    std::string old_address = "old@s";
    auto old = co_await store->get_session(std::move(old_address));
    // The read has to find its row while the lock is held. Its failure gets an error of its own,
    // so that it is not mistaken for a failed write.
    if (!old || !*old) co_return std::unexpected(oriel::store::StoreError::validation("read failed under the lock"));
    std::string address = "a@s";
    Bytes record(1, 1);
    co_return co_await store->put_session(std::move(address), std::move(record));
  };
  auto r = run(body(store, holder.get()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The write got through in one attempt by waiting inside SQLite; the retry loop with its
  // warnings was not needed.
  EXPECT_EQ(logs.count_containing("Session write failed"), 0u);
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({1}));

  // The connection a job run at once uses does not wait on locks; given back, it waits as
  // configured again.
  auto busy_ms = [](Connection& c) { return scalar(c.db(), "PRAGMA busy_timeout"); };
  {
    // This lease sets the busy timeout to 0 for as long as it lasts, so a statement that meets a
    // lock fails at once. Giving the lease back must restore the configured 20 seconds, or later
    // users of the connection would stop waiting.
    auto now = store->pool()->try_acquire_now();
    ASSERT_TRUE(now);
    EXPECT_EQ(busy_ms(**now), 0);
  }
  auto waiting = store->pool()->try_acquire();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(busy_ms(**waiting), 20'000);
  // The single connection is leased by waiting, so there is nothing to hand out.
  EXPECT_FALSE(store->pool()->try_acquire_now());
}

// A connection that stops answering, between calls or in the middle of one: every call ends
// with its result or the store's error, a failed batch leaves nothing, and once the database
// answers again a fresh connection serves.
TEST_F(BusyTest, AConnectionLostBetweenOrDuringCallsFailsThemAndIsReplaced) {
  // The flags are atomic because SQLite may run the callbacks on a different thread from the one
  // that sets them. lost makes statements fail until it is cleared; lose_on_write is used up by
  // the first row written.
  struct Fault {
    std::atomic<bool> lost{false};
    std::atomic<bool> lose_on_write{false};
  };
  // The callbacks receive a bare pointer. The copy captured by the hook, which the configuration
  // holds, keeps the object alive while connections refer to it.
  auto fault = std::make_shared<Fault>();
  SqliteStoreConfig config;
  config.busy_timeout = std::chrono::milliseconds(0);
  config.acquire_timeout = std::chrono::milliseconds(200);
  config.connection_init = std::make_shared<const ConnectionInit>(
      [fault](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
        // While lost, every statement is interrupted; armed, the first row written loses it.
        sqlite3_progress_handler(
            db.getHandle(), 1, [](void* f) -> int { return static_cast<Fault*>(f)->lost.load() ? 1 : 0; },
            fault.get());
        // The update hook fires as a row is written, before the commit, so the connection is lost
        // in the middle of a batch.
        sqlite3_update_hook(
            db.getHandle(),
            [](void* f, int, const char*, const char*, sqlite3_int64) {
              auto* x = static_cast<Fault*>(f);
              // exchange clears the flag and reads it in one step, so one armed write causes one
              // loss. Clearing lost afterwards is then enough to repair things.
              if (x->lose_on_write.exchange(false)) x->lost = true;
            },
            fault.get());
        return {};
      });
  auto store = open_store(config);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->put_session("a@s", bytes({1}))).has_value());

  fault->lost = true;
  EXPECT_FALSE(run(store->get_session("a@s")).has_value());
  EXPECT_FALSE(run(store->put_session("b@s", bytes({2}))).has_value());
  fault->lost = false;
  // Clearing the flag is all that happens in between: the store has to recover by itself, without
  // being opened again.
  EXPECT_EQ(run(store->get_session("a@s")).value(), bytes({1}));

  for (const bool small : {true, false}) {
    std::vector<std::pair<std::string, Bytes>> batch;
    for (int i = 0; i < (small ? 2 : 40); ++i) batch.emplace_back("m" + std::to_string(i) + "@s", Bytes{7});
    fault->lose_on_write = true;
    auto failed = run(store->put_sessions_batch(batch));
    ASSERT_FALSE(failed.has_value()) << small;
    EXPECT_EQ(failed.error().kind(), StoreKind::Database);
    fault->lost = false;
    // m0 is the first row of the batch and was written before the loss; its absence shows that the
    // partial batch was undone.
    EXPECT_FALSE(run(store->get_session("m0@s")).value()) << small;
    ASSERT_TRUE(run(store->put_sessions_batch(batch)).has_value()) << small;
    EXPECT_EQ(run(store->get_session("m1@s")).value(), bytes({7}));
    // Removes m0 so that the check for its absence means something again in the second round,
    // whose batch uses the same addresses.
    ASSERT_TRUE(run(store->delete_session("m0@s")).has_value());
  }
  // Failed connections were replaced, not added to: the pool still holds one.
  EXPECT_EQ(store->pool()->open_count(), 1u);
}

// Calls queued from many tasks when their runtime shuts down: each ends with its result (or
// the store's error) or is dropped with its task; the shutdown does not hang, and what the
// ended calls wrote is stored.
TEST_F(StoreTest, ShutdownWithCallsQueuedEndsOrDropsEachOne) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // Filled from the threads of the runtime, hence the mutex. It is declared outside the block that
  // holds the runtime, since tasks dropped at shutdown still write to it.
  struct Tally {
    std::mutex m;
    std::vector<int> written;
    int failed = 0;
    int dropped = 0;
  };
  // Counts in its destructor, because a dropped coroutine is destroyed without being resumed. Such
  // a frame takes its Outcome with it while state is still 0, so each call that started is counted
  // once, however it ends.
  struct Outcome {
    Tally* tally;
    int i;
    int state = 0;  // 0: dropped, 1: written, 2: failed
    ~Outcome() {
      std::lock_guard lk(tally->m);
      if (state == 1) tally->written.push_back(i);
      if (state == 2) ++tally->failed;
      if (state == 0) ++tally->dropped;
    }
  };
  constexpr int kCalls = 64;
  Tally tally;
  {
    oriel_core::runtime::MultiThreadRuntime rt(2, 2);
    // The lambda captures nothing and gets all it needs as parameters: a coroutine keeps its
    // parameters in its frame, but captures stay in the lambda object, which may be gone when the
    // coroutine resumes.
    auto one = [](std::shared_ptr<SqliteStore> s, Tally* t, int i) -> boost::asio::awaitable<void> {
      Outcome out{t, i};
      std::vector<std::pair<std::string, Bytes>> batch;
      // Every fourth call writes 50 rows, 16 of the 64 calls, so short and long batches are mixed
      // in the queue.
      for (int k = 0; k < (i % 4 == 0 ? 50 : 1); ++k)
        batch.emplace_back("q" + std::to_string(i) + "-" + std::to_string(k) + "@s", Bytes{1});
      auto r = co_await s->put_sessions_batch(std::move(batch));
      out.state = r ? 1 : 2;
    };
    // Starts the calls without waiting for them. block_on therefore returns while calls can still
    // be queued, and the end of the block, which destroys the runtime, is the shutdown under test.
    auto spawn_all = [](std::shared_ptr<SqliteStore> s, Tally* t, decltype(one) one) -> boost::asio::awaitable<void> {
      oriel_core::runtime_impl::DefaultRuntime d;
      for (int i = 0; i < kCalls; ++i) d.spawn_detached(one(s, t, i));
      co_return;
    };
    rt.block_on(spawn_all(store, &tally, one));
  }
  // Read without the mutex, as the runtime and its threads are gone by now. The sum shows that no
  // call was lost or counted twice.
  EXPECT_EQ(static_cast<int>(tally.written.size()) + tally.failed + tally.dropped, kCalls);
  EXPECT_EQ(tally.failed, 0);
  for (int i : tally.written)
    EXPECT_EQ(run(store->get_session("q" + std::to_string(i) + "-0@s")).value(), bytes({1})) << i;
  // The store outlives the runtime that drove its calls and has to work with another one.
  ASSERT_TRUE(run(store->put_session("after@s", bytes({2}))).has_value());
}

// A file system that counts the syncs of write-ahead logs and of databases, over the
// default one.
struct SyncCounts {
  std::atomic<int> log{0};
  std::atomic<int> db{0};
};
// Global, because SQLite's file methods are plain function pointers without a place for test
// state. The counts run on, so a test has to compare differences.
SyncCounts g_syncs;

// base must be the first member: SQLite handles the file as an sqlite3_file pointer, and the
// callbacks cast that back to this type. real points to the wrapped file, which lies right behind
// this struct in the same block of memory; kind holds the flags the file was opened with.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
  int kind;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

// The entries follow the member order of sqlite3_io_methods. Version 3 covers the shared-memory
// methods, needed for the write-ahead log, and the two fetch methods, so the wrapped file system
// must provide them as well.
const sqlite3_io_methods kCountingMethods = {
    3,
    [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); },
    [](sqlite3_file* f, int flags) {
      // The open flags tell a log from a main database. Other files, such as temporary ones, are
      // passed on uncounted.
      const int kind = reinterpret_cast<CountingFile*>(f)->kind;
      if (kind & SQLITE_OPEN_WAL) ++g_syncs.log;
      if (kind & SQLITE_OPEN_MAIN_DB) ++g_syncs.db;
      return real_of(f)->pMethods->xSync(real_of(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); },
    [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); },
    [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int i, int n, int w, void volatile** p) {
      return real_of(f)->pMethods->xShmMap(real_of(f), i, n, w, p);
    },
    [](sqlite3_file* f, int o, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, flags); },
    [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); },
};

// Starts from a copy of the default file system, so functions that are not replaced stay usable.
// pAppData now points to the original, and the replaced functions call through it with the
// original as their first argument, since a file system may depend on its own pAppData.
sqlite3_vfs make_counting_vfs() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs v = *real;
  v.zName = "sync-counting";
  v.pAppData = real;
  // SQLite allocates this many bytes for a file, so the size has to cover the wrapper and the
  // wrapped file behind it.
  v.szOsFile = static_cast<int>(sizeof(CountingFile)) + real->szOsFile;
  v.xOpen = [](sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
    auto* f = reinterpret_cast<CountingFile*>(file);
    // f + 1 is the first byte after the wrapper, the space that the larger szOsFile reserved.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->kind = flags;
    const int rc = real->xOpen(real, name, f->real, flags, out);
    // SQLite calls xClose after a failed open if pMethods is set. Passing on a null from the
    // wrapped file keeps it from closing a file that was not opened.
    f->base.pMethods = f->real->pMethods != nullptr ? &kCountingMethods : nullptr;
    return rc;
  };
  v.xDelete = [](sqlite3_vfs* self, const char* name, int sync) {
    auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
    return real->xDelete(real, name, sync);
  };
  v.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
    auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
    return real->xAccess(real, name, flags, out);
  };
  v.xFullPathname = [](sqlite3_vfs* self, const char* name, int n, char* out) {
    auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
    return real->xFullPathname(real, name, n, out);
  };
  return v;
}

// SQLite keeps the pointer it is given, so the object must stay in place, and the statics are set
// up once however often this is called. The 0 leaves the default file system as it is; a
// connection has to ask for this one by name.
sqlite3_vfs* counting_vfs() {
  static sqlite3_vfs vfs = make_counting_vfs();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? &vfs : nullptr;
}

// A store whose connections skip the checkpoint at close syncs its log instead, and
// nothing else: the next open reads back what the log holds. A sync ahead of the close
// syncs the log once more, through the idle writer only: a busy one is not waited for.
TEST_F(StoreTest, AConnectionClosedWithoutACheckpointSyncsItsLogFirst) {
  // Registers the file system, which must happen before a path names it.
  ASSERT_NE(counting_vfs(), nullptr);
  SqliteStoreConfig config;
  config.path = "sqlite://" + db_path().string() + "?vfs=sync-counting";
  config.connection_init = std::make_shared<const ConnectionInit>(
      [](SQLite::Database& db) -> std::expected<void, oriel_core::Error> {
        // Turns off the checkpoint that the last connection would run at close. The committed rows
        // then exist in the log alone, which is why the log has to be synced.
        sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return {};
      });
  auto store = open_store(config);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->put_session("kept@s", bytes({7}))).has_value());
  // Taken after the write, so that syncs from opening, migrating and storing are not part of the
  // differences.
  const int log_before = g_syncs.log.load();
  const int db_before = g_syncs.db.load();
  {
    auto busy = store->pool()->try_acquire();
    ASSERT_TRUE(busy);
    run(store->sync_log_ahead());
    EXPECT_EQ(g_syncs.log.load() - log_before, 0) << "the writer was leased";
  }
  run(store->sync_log_ahead());
  EXPECT_EQ(g_syncs.log.load() - log_before, 1);
  store.reset();
  // One sync from sync_log_ahead and one from the close itself.
  EXPECT_EQ(g_syncs.log.load() - log_before, 2);
  EXPECT_EQ(g_syncs.db.load() - db_before, 0) << "no checkpoint at close";
  EXPECT_GT(fs::file_size(db_path().string() + "-wal"), 0u);
  // Opened through the default file system; the session can come back only if the log left on disk
  // is intact and gets read.
  auto reopened = open_store();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(run(reopened->get_session("kept@s")).value(), bytes({7}));
}

TEST_F(StoreTest, AnotherProcessReadsWhileTheStoreWrites) {
  auto store = open_store();
  ASSERT_TRUE(run(store->put_session("a@s", bytes({1}))).has_value());
  ASSERT_TRUE(run(store->put_session("b@s", bytes({2}))).has_value());
  // Hold an uncommitted write in the store's own file, as a client mid-flush would.
  auto writer = raw();
  // The third session is written but not committed. A reader in another process must neither be
  // blocked by it nor see it, so the count expected below is 2.
  writer->exec("BEGIN IMMEDIATE; INSERT INTO sessions VALUES ('c@s', x'03', 1);");
  const std::string cmd = "sqlite3 -readonly '" + db_path().string() + "' 'SELECT COUNT(*) FROM sessions' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  // The shell, not popen, reports a missing program, and 2>&1 brings its message into the buffer.
  // A failure with a different text still fails the test.
  if (status != 0 && std::string(buf, n).find("not found") != std::string::npos) GTEST_SKIP() << "no sqlite3 program";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(buf, n), "2\n");
  writer->exec("COMMIT");
  EXPECT_EQ(run(store->get_session("c@s")).value(), bytes({3}));
}

// ---- snapshots and the report ----

TEST(SnapshotNames, Sanitising) {
  struct Case {
    std::string in, out;
  };
  // Traced: in "../etc/passwd" the slashes become '_', double dots shrink to one, and the dot left
  // at the front is trimmed. A character outside ASCII counts by byte, so the two bytes of the
  // third-last kind of name give one '_' together. That literal is split in two because "\xBC"
  // would otherwise take the following 'b' and 'e' as hex digits. The limit of 100 applies after
  // trimming, so 101 characters pass if one is a leading dot.
  const Case ok[] = {{"nightly", "nightly"},     {"../etc/passwd", "_etc_passwd"}, {"a..b", "a.b"},
                     {".hidden.", "hidden"},      {"two words", "two_words"},      {"\xC3\xBC" "ber1", "_ber1"},
                     {"." + std::string(100, 'a'), std::string(100, 'a')},
                     {std::string(100, 'b'), std::string(100, 'b')}};
  for (const auto& c : ok) EXPECT_EQ(sanitize_snapshot_name(c.in).value(), c.out) << c.in;
  for (const std::string bad : {"", ".", "..", "..."}) {
    auto r = sanitize_snapshot_name(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Snapshot name cannot be empty after sanitization");
  }
  auto r = sanitize_snapshot_name(std::string(101, 'c'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Snapshot name exceeds maximum length of 100 characters");
}

TEST_F(StoreTest, SnapshotWritesAPrivateConsistentCopy) {
  auto store = open_store();
  ASSERT_TRUE(run(store->put_session("a@s", bytes({1}))).has_value());
  ASSERT_TRUE(run(store->snapshot_db("nightly", Bytes{'{', '}'})).has_value());
  // The file name is the database path, the time in whole seconds of the test's clock, and the
  // cleaned name, so it can be predicted here.
  const std::string snap = db_path().string() + ".snapshot-1760000000-nightly";
  ASSERT_TRUE(std::filesystem::exists(snap));
  EXPECT_EQ(file_mode(snap), 0600u);
  EXPECT_EQ(file_mode(snap + ".json"), 0600u);
  std::ifstream side(snap + ".json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(side), {}), "{}");
  {
    SQLite::Database copy(snap, SQLite::OPEN_READONLY);
    // The copy is opened by itself, without the log of the original, so the row must be in the
    // copied file.
    EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM sessions"), 1);
  }
  // The same name in the same second finds the file there.
  auto again = run(store->snapshot_db("nightly", std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StoreKind::Database);
  // The refused second snapshot left the side file of the first alone, still two bytes long.
  EXPECT_EQ(std::filesystem::file_size(snap + ".json"), 2u);
  // Without side bytes no side file appears.
  rt_.advance(std::chrono::seconds(1));
  // One second later the time in the name ends in 1, so a new file is written without colliding
  // with the first.
  ASSERT_TRUE(run(store->snapshot_db("plain", std::nullopt)).has_value());
  EXPECT_TRUE(std::filesystem::exists(db_path().string() + ".snapshot-1760000001-plain"));
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + ".snapshot-1760000001-plain.json"));
  auto bad = run(store->snapshot_db("...", std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "store configuration is invalid: Snapshot name cannot be empty after sanitization");
}

TEST_F(StoreTest, SideFileFailureIsAnIoErrorAndTheCopyStays) {
  auto store = open_store();
  const std::string snap = db_path().string() + ".snapshot-1760000000-side";
  std::filesystem::create_directory(snap + ".json");  // the side file cannot be written
  auto r = run(store->snapshot_db("side", Bytes{1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Io);
  // The copy is written before the side file, and a failure of the latter does not take it back. A
  // caller that gets an Io error may therefore find a complete snapshot on disk.
  EXPECT_TRUE(std::filesystem::is_regular_file(snap));
  // A folder that vanished under the store: the copy fails as a database failure.
  SqliteStoreConfig config;
  config.path = (dir_.path() / "gone" / "x.db").string();
  std::filesystem::create_directory(dir_.path() / "gone");
  auto again = open_store(config);
  ASSERT_TRUE(again);
  // The store's open files stay usable after the move, but the path it writes snapshots to no
  // longer exists, so the failure comes from the copy.
  std::filesystem::rename(dir_.path() / "gone", dir_.path() / "moved");
  auto lost = run(again->snapshot_db("n", std::nullopt));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), StoreKind::Database);
}

TEST_F(StoreTest, SnapshotPathWithAQuote) {
  SqliteStoreConfig config;
  // An apostrophe ends a string literal in SQL, so a path put into a statement unescaped would
  // break it.
  config.path = (dir_.path() / "it's.db").string();
  auto store = open_store(config);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->snapshot_db("q", std::nullopt)).has_value());
  EXPECT_TRUE(std::filesystem::exists(config.path + ".snapshot-1760000000-q"));
}

TEST_F(StoreTest, ResourceReportOfTheDefaultStore) {
  auto store = open_store();
  auto small = run(store->resource_report()).value();
  auto db = raw();
  const auto pages = static_cast<std::uint64_t>(scalar(*db, "PRAGMA page_count"));
  const auto page_size = static_cast<std::uint64_t>(scalar(*db, "PRAGMA page_size"));
  EXPECT_EQ(small.page_count, pages);
  // The cache estimate is the size of the database up to the configured cache of 512 KiB, so a
  // small database reports its own size.
  EXPECT_EQ(small.cache_bytes, std::min<std::uint64_t>(pages * page_size, 524'288));
  EXPECT_FALSE(small.third);
  ASSERT_TRUE(run(store->put_sessions_batch({{"big", Bytes(1'000'000, 1)}})).has_value());
  auto big = run(store->resource_report()).value();
  EXPECT_EQ(big.cache_bytes, 524'288u);
  // One million bytes fill about 244 pages of the default 4096 bytes, which leaves room below that
  // for the exact layout.
  EXPECT_GT(*big.page_count, 200u);
}

}  // namespace
}  // namespace oriel_sqlite_storage::testing

// ---- agreement with the in-memory backend ----


namespace oriel_sqlite_storage::testing {
namespace {

// Runs one script of Signal operations and writes down every answer.
boost::asio::awaitable<std::vector<std::string>> signal_script(oriel::store::Backend& b) {
  std::vector<std::string> out;
  // Answers are kept as text in the order of the calls, so a disagreement between two backends
  // shows up at the position of the call that caused it.
  const auto note = [&](const std::string& s) { out.push_back(s); };
  IdentityKeyBytes k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  note(fmt::format("{}", (co_await b.put_identity("155:3@s.dezuzuvu.net", k1)).has_value()));
  std::vector<std::pair<std::string, IdentityKeyBytes>> ids;
  ids.emplace_back("166@s.dezuzuvu.net", k1);
  // The same address again with another key: the later one must win, which the check for a first
  // byte of 2 records.
  ids.emplace_back("166@s.dezuzuvu.net", k2);
  note(fmt::format("{}", (co_await b.put_identities_batch(std::move(ids))).has_value()));
  auto id = co_await b.load_identity("166@s.dezuzuvu.net");
  note(fmt::format("{}", id && *id && (**id)[0] == 2));
  // value() throws if the call itself failed, so an error in a read ends the script instead of
  // being noted as an answer.
  note(fmt::format("{}", (co_await b.load_identity("nobody")).value().has_value()));
  for (const char* user : {"155", "166", "15", "1"})
    note(fmt::format("{} {}", user, (co_await b.has_signal_state_for_user(user)).value()));
  note(fmt::format("{}", (co_await b.delete_identity("155:3@s.dezuzuvu.net")).has_value()));
  note(fmt::format("{}", (co_await b.has_signal_state_for_user("155")).value()));
  Bytes rec{1, 2, 3};
  note(fmt::format("{}", (co_await b.put_session("177:1@lid", rec)).has_value()));
  note(fmt::format("{}", (co_await b.has_session("177:1@lid")).value()));
  auto got = (co_await b.get_session("177:1@lid")).value();
  // A missing session is noted as 0, apart from the three bytes expected here.
  note(fmt::format("{}", got ? got->size() : 0));
  note(fmt::format("{}", (co_await b.delete_session("177:1@lid")).has_value()));
  note(fmt::format("{}", (co_await b.has_session("177:1@lid")).value()));
  std::vector<std::pair<std::uint32_t, Bytes>> pks;
  for (std::uint32_t i = 1; i <= 5; ++i) pks.emplace_back(i, Bytes{static_cast<std::uint8_t>(i)});
  note(fmt::format("{}", (co_await b.store_prekeys_batch(std::move(pks), false)).has_value()));
  // 9 is not stored, and the ids are out of order. Backends may return rows in different orders,
  // so the result is sorted before it is noted.
  std::vector<std::uint32_t> ask{5, 2, 9};
  auto some = (co_await b.load_prekeys_batch(std::move(ask))).value();
  std::sort(some.begin(), some.end());
  for (const auto& [i, r] : some) note(fmt::format("pk {} {}", i, r.at(0)));
  std::vector<std::uint32_t> mark{1, 2, 77};
  note(fmt::format("{}", (co_await b.mark_prekeys_uploaded(std::move(mark))).has_value()));
  note(fmt::format("{}", (co_await b.get_max_prekey_id()).value()));
  note(fmt::format("{}", (co_await b.remove_prekey(5)).has_value()));
  // Asked before and after removing the highest id, to record whether the maximum falls with the
  // removal in the same way.
  note(fmt::format("{}", (co_await b.get_max_prekey_id()).value()));
  note(fmt::format("{}", (co_await b.load_prekey(5)).value().has_value()));
  Bytes nine{9}, eight{8};
  note(fmt::format("{}", (co_await b.store_signed_prekey(9, std::move(nine))).has_value()));
  // Stores a second record under id 9, so the list below shows whether it replaced the first.
  note(fmt::format("{}", (co_await b.store_signed_prekey(9, std::move(eight))).has_value()));
  auto all = (co_await b.load_all_signed_prekeys()).value();
  for (const auto& [i, r] : all) note(fmt::format("spk {} {}", i, r.at(0)));
  note(fmt::format("{}", (co_await b.remove_signed_prekey(9)).has_value()));
  note(fmt::format("{}", (co_await b.load_signed_prekey(9)).value().has_value()));
  std::vector<std::pair<std::string, Bytes>> sks;
  sks.emplace_back("g@g.us:1@s.dezuzuvu.net.0", Bytes{1});
  sks.emplace_back("g@g.us:1@s.dezuzuvu.net.0", Bytes{2});
  note(fmt::format("{}", (co_await b.put_sender_keys_batch(std::move(sks))).has_value()));
  auto sk = (co_await b.get_sender_key("g@g.us:1@s.dezuzuvu.net.0")).value();
  note(fmt::format("{}", sk ? sk->at(0) : 0));
  note(fmt::format("{}", (co_await b.delete_sender_key("g@g.us:1@s.dezuzuvu.net.0")).has_value()));
  note(fmt::format("{}", (co_await b.get_sender_key("g@g.us:1@s.dezuzuvu.net.0")).value().has_value()));
  co_return out;
}

TEST_F(StoreTest, SignalOperationsAgreeWithTheInMemoryBackend) {
  auto store = open_store();
  oriel::testing::InMemoryBackend memory;
  const auto from_sqlite = run(signal_script(*store));
  const auto from_memory = run(signal_script(memory));
  EXPECT_EQ(from_sqlite, from_memory);
  // The script notes 32 answers when it runs through. Without this check two equally short lists
  // would also count as agreement.
  EXPECT_GT(from_sqlite.size(), 30u);
}

TEST_F(StoreTest, AFailingMigrationFailsConstruction) {
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ASSERT_TRUE(run_pending_migrations(db, schema_migrations().subspan(0, 10)).has_value());
    // Migration 11 creates a table of this name and fails because it exists already. The ten
    // before it are recorded as applied and are not run again.
    db.exec("CREATE TABLE sender_key_devices (x INTEGER)");  // in the way of migration 11
  }
  auto r = run(SqliteStore::open(db_path().string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreKind::Migration);
  EXPECT_EQ(r.error().message(), "migration error");
  // The general message does not say which migration failed; its name is found in the cause.
  EXPECT_NE(r.error().cause()->message().find("2026-03-26-000000_unified_sender_key_devices"), std::string::npos);
  SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
  // The failed open must not record migration 11, so a later open would try it again once the
  // obstacle is gone.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM __oriel_schema_migrations"), 10);
}

}  // namespace
}  // namespace oriel_sqlite_storage::testing
