// The command line's `inbox` maps LID senders to phone numbers through the LID mapping
// table of the session database: run the real program against a database this store wrote,
// also while the store holds a write open.

#include <SQLiteCpp/Database.h>

#include "cli_harness.hpp"
#include "message_db.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace dezuzuvu::testing {
namespace {

namespace fs = std::filesystem;
using oriel::store::LidPnMappingEntry;
using oriel_sqlite_storage::SqliteStore;
using oriel_sqlite_storage::SqliteStoreConfig;

class InboxOverStore : public CliTest {
 protected:
  fs::path session() const { return fleet_ / "var/dezuzuvu/personal/session.db"; }

  std::shared_ptr<SqliteStore> open_store(std::int32_t device_id) {
    fs::create_directories(session().parent_path());
    SqliteStoreConfig config;
    config.path = session().string();
    config.device_id = device_id;
    auto s = rt_.block_on(SqliteStore::open(config));
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    EXPECT_TRUE(rt_.block_on((*s)->create()).has_value());
    return *s;
  }

  void received(const std::vector<std::pair<std::string, std::string>>& from_and_body) {
    auto db = dezuzuvu::open_messages(fleet_ / "var/dezuzuvu/personal/messages.db");
    ASSERT_TRUE(db) << db.error();
    std::int64_t at = 1;
    for (const auto& [from, body] : from_and_body) {
      dezuzuvu::StoredMessage m{"p" + std::to_string(at), from, std::nullopt, false, false, body, at};
      ASSERT_TRUE(dezuzuvu::store_message(**db, m).has_value());
      ++at;
    }
  }

  oriel_core::runtime::ManualClockRuntime rt_;
};

TEST_F(InboxOverStore, LidSendersShowAsTheNumbersTheStoreMapped) {
  auto first = open_store(1);
  auto second = open_store(2);
  ASSERT_TRUE(first && second);
  std::vector<LidPnMappingEntry> batch{{"100000012345678", "559980000001", 10, "usync", 10},
                                       {"100000087654321", "559980000009", 10, "pairing", 10}};
  ASSERT_TRUE(rt_.block_on(first->put_lid_mappings(batch)).has_value());
  // A newer number for a known LID replaces the old one; the reader sees every account.
  LidPnMappingEntry moved{"100000087654321", "559980000002", 20, "usync", 20};
  ASSERT_TRUE(rt_.block_on(first->put_lid_mapping(moved)).has_value());
  LidPnMappingEntry other{"300", "559980000003", 1, "usync", 1};
  ASSERT_TRUE(rt_.block_on(second->put_lid_mapping(other)).has_value());
  write_home_file("config/dezuzuvu-allow.json", R"(["559980000001", "559980000002", "559980000003"])");
  received({{"100000012345678", "one"}, {"100000087654321", "two"}, {"300", "three"}, {"777", "unknown"}});

  // The client is mid-write: an open transaction holds an uncommitted mapping.
  SQLite::Database writer(session().string(), SQLite::OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO lid_pn_mapping VALUES ('777', '559980000007', 0, 'usync', 0, 1)");
  auto r = run({"inbox", "--peek"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "559980000001: one\n559980000002: two\n559980000003: three\n");
  writer.exec("COMMIT");

  write_home_file("config/dezuzuvu-allow.json", R"(["559980000007"])");
  r = run({"inbox", "--peek"});
  EXPECT_EQ(r.out, "559980000007: unknown\n");
}

}  // namespace
}  // namespace dezuzuvu::testing
