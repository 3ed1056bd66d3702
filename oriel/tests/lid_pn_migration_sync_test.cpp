// The account's LID migration mapping sync: pairs learned and stored, migrations in the
// background, and the one-time LID-migrated mark.

#include <gtest/gtest.h>

#include "lid_pn_test_support.hpp"
#include "lid_pn_cache/lid_migration_sync.hpp"
#include "oriel/testing/log_capture.hpp"

namespace lid_pn_migration_sync_test {
namespace {

using namespace lid_pn_test;
using oriel_core::store::AbPropsCache;

// Field 1 repeated: {1: pn, 2: assigned LID}, one-byte varints.
std::vector<std::uint8_t> payload(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> mappings) {
  // Each pair becomes six bytes: 0x0A opens field 1 as a nested message, 0x04 is its length, then
  // 0x08 and 0x10 tag the two varints. {11, 5} gives 0A 04 08 0B 10 05. Values must stay below
  // 128, because a larger varint takes a second byte and the fixed length of 4 would then be
  // wrong.
  std::vector<std::uint8_t> out;
  for (auto [pn, lid] : mappings) out.insert(out.end(), {0x0A, 0x04, 0x08, pn, 0x10, lid});
  return out;
}

// The base Client is built first, so make_persistence() can already use its runtime and store. The
// persistence manager sits on the plain store while handle() passes parts(), whose backend is the
// failing decorator, so an injected failure hits the mapping write and not the manager.
struct Sync : Client {
  std::shared_ptr<oriel::store::PersistenceManager> persistence = make_persistence();
  std::shared_ptr<AbPropsCache> ab_props = std::make_shared<AbPropsCache>();
  std::vector<std::pair<std::string, std::string>> signal_moves;

  std::shared_ptr<oriel::store::PersistenceManager> make_persistence() {
    auto pm = rt.block_on(oriel::store::PersistenceManager::create(store));
    if (!pm) throw std::runtime_error(pm.error().chain_text());
    return *pm;
  }
  void enable(bool on) {
    std::vector<std::pair<std::uint32_t, std::string>> props = {{9435, on ? "1" : "0"}};
    run(ab_props->apply_props(std::move(props), false));
  }
  void handle(std::optional<std::vector<std::uint8_t>> bytes) {
    // Stands in for the move of signal sessions and records its arguments, so a test can tell
    // whether that step ran and for how many pairs.
    oriel::device_registry::SignalMigration signal = [this](std::string pn,
                                                            std::string lid) -> boost::asio::awaitable<void> {
      signal_moves.emplace_back(pn, lid);
      co_return;
    };
    run(oriel::lid_pn_cache::handle_lid_migration_mapping_sync(parts(), persistence, ab_props, rt.handle(),
                                                               std::move(bytes), signal));
    // The handler can return while spawned migrations are still queued on the runtime; draining
    // them here lets the tests assert right after handle().
    rt.run_until_idle();
  }
  bool migrated() { return persistence->get_device_snapshot()->device.lid_migrated; }
};

TEST(LidMigrationSync, LearnsStoresMigratesAndMarks) {
  Sync t;
  t.enable(true);
  // Stored under the phone-number user before the sync, so that there is a registry row to move to
  // "5".
  t.run(t.store->update_device_list(record("11", {0, 2})));
  oriel::testing::LogCapture log("oriel::client::lid_pn");
  t.handle(payload({{11, 5}, {12, 6}}));
  EXPECT_EQ(t.current_lid("11"), "5");
  EXPECT_TRUE(t.run(t.lid_pn->is_persisted("12", "6")));
  auto row = *t.run(t.store->get_lid_mapping("5"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->learning_source, "migration_sync_latest");
  EXPECT_TRUE(*t.run(t.store->get_devices("5")));  // the registry row moved in the background
  // Both pairs are moved, although a device list exists for "11" alone.
  EXPECT_EQ(t.signal_moves.size(), 2u);
  EXPECT_TRUE(t.migrated());
  EXPECT_TRUE(log.has("info Account is 1:1-LID-migrated (primary mapping sync)"));
}

TEST(LidMigrationSync, TheMarkNeedsThePropertyAndASuccessfulWrite) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;
    bool property;
    bool fail_write;
    bool migrated;
  };
  // The second case shows that a payload which decodes but holds nothing usable still sets the
  // mark, while an absent payload does not.
  const Case cases[] = {
      {"no payload", std::nullopt, true, false, false},
      {"only skipped mappings", payload({{0, 5}}), true, false, true},
      {"property off", payload({{11, 5}}), false, false, false},
      {"write fails", payload({{11, 5}}), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sync t;
    t.enable(c.property);
    oriel::testing::LogCapture log("oriel::client::lid_pn");
    // Armed before handle(), so the first batch write of mappings is the one that fails.
    if (c.fail_write) t.backend->fail_nth("put_lid_mappings", 1, store_failure("full"));
    t.handle(c.bytes);
    EXPECT_EQ(t.migrated(), c.migrated);
    if (c.fail_write) {
      // The failed write stops the sync before the signal moves, and the pair is not counted as
      // persisted.
      EXPECT_TRUE(t.signal_moves.empty());
      EXPECT_FALSE(t.run(t.lid_pn->is_persisted("11", "5")));
      EXPECT_TRUE(log.has("warning Failed to persist migration mappings: persisting LID-PN mapping batch: "
                          "data validation failed: full"));
    }
  }
}

}  // namespace
}  // namespace lid_pn_migration_sync_test
