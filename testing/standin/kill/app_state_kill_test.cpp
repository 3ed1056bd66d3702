// A child applying an app-state step is killed with SIGKILL inside the step's transaction,
// at each of its statements (a trigger on the session database calls the child's
// kill_here()): nothing of the killed step is stored, the earlier step stays whole, and the
// step goes through afterwards.

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "app_state_steps.hpp"
#include "fork_server.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel_standin::kill {
namespace {

namespace fs = std::filesystem;
using oriel_sqlite_storage::SqliteStore;

class AppStateKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ForkServer(ORIEL_APP_STATE_KILL_CHILD); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "oriel-app-state-kill-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }
  std::shared_ptr<SqliteStore> open(const fs::path& db) {
    auto r = rt_.block_on(SqliteStore::open(db.string()));
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }

  static ForkServer* server_;
  fs::path dir_;
  oriel_core::runtime::MultiThreadRuntime rt_{1, 1};
};

ForkServer* AppStateKillTest::server_ = nullptr;

TEST_F(AppStateKillTest, AChildKilledInsideAStepLeavesNothingOfItAndTheEarlierStepWhole) {
  struct Case {
    const char* trigger;  // the statement of the step the child dies in
    bool snapshot;
  };
  const Case table[] = {
      {"AFTER DELETE ON app_state_mutation_macs", true},  // the snapshot's clear
      {"AFTER DELETE ON app_state_mutation_macs", false},
      {"AFTER INSERT ON app_state_mutation_macs", false},
      {"AFTER UPDATE ON app_state_versions", false},
      {"AFTER INSERT ON app_state_pending_mutations", false},  // the last one before the commit
  };
  const auto first = app_state::first();
  int n = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.trigger) + (c.snapshot ? " (snapshot)" : ""));
    const fs::path db = dir_ / ("session-" + std::to_string(++n) + ".db");
    {
      auto store = open(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(run(store->create()).has_value());
      ASSERT_TRUE(run(store->apply_app_state_step("c", first)).has_value());
    }
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE)
        .exec(std::string("CREATE TRIGGER kill_in_step ") + c.trigger + " BEGIN SELECT kill_here(); END");

    Child child(*server_, {"--db", db.string(), "--snapshot", c.snapshot ? "1" : "0"}, dir_ / "out");
    ASSERT_TRUE(child.started());
    (void)child.finish(30'000);
    EXPECT_TRUE(child.killed_itself()) << child.text();

    SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec("DROP TRIGGER kill_in_step");
    auto store = open(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(run(store->get_version("c")).value(), *first.state);
    EXPECT_EQ(run(store->get_mutation_mac("c", app_state::index_mac(1))).value(), (app_state::Bytes{1, 1}));
    EXPECT_EQ(run(store->get_mutation_mac("c", app_state::index_mac(2))).value(), (app_state::Bytes{2, 2}));
    EXPECT_FALSE(run(store->get_mutation_mac("c", app_state::index_mac(3))).value());
    EXPECT_EQ(run(store->pending_app_state_mutations("c")).value(), first.records);
    // The database is sound after the kill: the step goes through now.
    ASSERT_TRUE(run(store->apply_app_state_step("c", app_state::second(c.snapshot))).has_value());
    EXPECT_EQ(run(store->get_version("c")).value().version, 2u);
    EXPECT_EQ(run(store->get_mutation_mac("c", app_state::index_mac(3))).value(), (app_state::Bytes{3, 3}));
  }
}

}  // namespace
}  // namespace oriel_standin::kill
