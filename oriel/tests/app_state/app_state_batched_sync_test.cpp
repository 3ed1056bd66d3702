// The batched sync of a linked client against the stand-in's app-state service: several
// collections in one request per iteration, paging, snapshots, external blobs, the
// collection errors and omissions sorted into the outcome, the scope and the registry.

#include <set>
#include <string>
#include <vector>

#include "app_state/sync_in_flight.hpp"
#include "app_state_party_support.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace oriel::app_state::testing::app_state_batched_sync_test {
namespace {

using oriel::testing::AppStateServicePeer;

using oriel_appstate::PatchName;

class AppStateBatchedSyncTest : public AppStatePartyTest {
 protected:
  SyncPort::Outcome sync(oriel::testing::StandInParty& p, std::vector<std::string> names) {
    SyncScope scope{p.client->context().current_generation(), std::nullopt};
    return rt.block_on(app_state(p).sync_collections_batched(std::move(names), scope));
  }
};

TEST_F(AppStateBatchedSyncTest, FiveCollectionsPageTogetherFromSnapshotsAndBlobsToTheStandInsState) {
  const auto& names = oriel_standin::AppStateService::collection_names();
  fill_collections();
  service->set_page_size(2);
  service->set_external_mutations(true);
  auto a2 = connect();

  std::vector<std::string> asked = names;
  asked.push_back("regular");  // a repeat is synced once
  auto outcome = sync(*a2, asked);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->request_sent);
  EXPECT_EQ(std::set<std::string>(outcome->synced.begin(), outcome->synced.end()),
            std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(outcome->synced.size(), names.size());
  EXPECT_TRUE(outcome->fatal.empty() && outcome->retryable.empty() && outcome->skipped.empty());
  for (const auto& n : names) {
    expect_same_state(*a2, n);
    // Every mutation was dispatched, so its records were acknowledged.
    EXPECT_EQ(pending(*a2, n), 0u) << n;
  }
  EXPECT_GT(blobs->downloads.load(), 0);

  // Up to date: one more run asks once and changes nothing.
  auto again = sync(*a2, names);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->synced.size(), names.size());
  for (const auto& n : names) expect_same_state(*a2, n);
}

// A record is acknowledged only once the device record its action changed is stored: a
// crash in between would lose the synced push name for good. While the record cannot be
// saved the run fails with the record still pending; the next run dispatches it again and
// stores both.
TEST_F(AppStateBatchedSyncTest, ARecordIsAcknowledgedOnlyOnceTheDeviceRecordItChangedIsStored) {
  oriel_proto::SyncActionValue named;
  named.push_name_setting.emplace().name = "Kim";
  service->add_mutation(kA, "critical_block", Operation::SET, R"(["setting_pushName"])", named);
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> db;
  std::shared_ptr<oriel::testing::FaultyBackend> faulty;
  auto a2 = connect(3, true, [&](oriel::testing::StandInPartyOptions& options) {
    options.backend = [&](std::shared_ptr<oriel_sqlite_storage::SqliteStore> opened) -> std::shared_ptr<store::Backend> {
      db = opened;
      faulty = std::make_shared<oriel::testing::FaultyBackend>(std::move(opened));
      return faulty;
    };
  });
  ASSERT_TRUE(faulty);
  faulty->fail_always("save", store::StoreError::io(oriel_core::Error("disk full")));
  EXPECT_FALSE(sync(*a2, {"critical_block"}));
  EXPECT_EQ(a2->persistence->get_device_snapshot()->device.push_name, "Kim");
  EXPECT_EQ(pending(*a2, "critical_block"), 1u);

  faulty->clear_faults();
  auto again = sync(*a2, {"critical_block"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->synced, (std::vector<std::string>{"critical_block"}));
  EXPECT_EQ(pending(*a2, "critical_block"), 0u);
  const auto stored = rt.block_on(db->load()).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->push_name, "Kim");
}

TEST_F(AppStateBatchedSyncTest, CollectionErrorsAndOmissionsAreSortedIntoTheOutcome) {
  struct Case {
    const char* what;
    int code;  // 0: the collection is left out of the answer
    bool more;
    std::vector<std::string> synced, fatal, retryable;
    std::uint64_t version_after;  // of regular_high, at the stand-in's 2
  };
  const std::vector<std::string> both{"regular_high", "regular_low"};
  const Case cases[] = {
      {"404 is fatal", 404, false, {"regular_low"}, {"regular_high"}, {}, 0},
      {"400 is fatal", 400, false, {"regular_low"}, {"regular_high"}, {}, 0},
      {"500 is retryable", 500, false, {"regular_low"}, {}, {"regular_high"}, 0},
      {"409 without more is complete, nothing written", 409, false, {"regular_high", "regular_low"}, {}, {}, 0},
      {"409 with more asks again from the same version", 409, true, {"regular_low", "regular_high"}, {}, {}, 2},
      {"an omitted collection is retryable", 0, false, {"regular_low"}, {}, {"regular_high"}, 0},
  };
  service->add_mutation(kA, "regular_high", Operation::SET, R"(["h1"])");
  service->add_mutation(kA, "regular_high", Operation::SET, R"(["h2"])");
  service->add_mutation(kA, "regular_low", Operation::SET, R"(["l1"])");
  auto a2 = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to nothing stored for both collections.
    auto& backend = *a2->persistence->backend();
    for (const auto& n : both) {
      ASSERT_TRUE(rt.block_on(backend.set_version(n, store::HashState{})));
      ASSERT_TRUE(rt.block_on(backend.clear_mutation_macs(n)));
    }
    if (c.code == 0) {
      service->omit_next(kA, "regular_high");
    } else {
      service->fail_next(kA, "regular_high", c.code, "refused", c.more);
    }
    auto outcome = sync(*a2, both);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->synced, c.synced);
    EXPECT_EQ(outcome->fatal, c.fatal);
    EXPECT_EQ(outcome->retryable, c.retryable);
    EXPECT_EQ(stored(*a2, "regular_high").version, c.version_after);
    EXPECT_EQ(stored(*a2, "regular_low").version, 1u);
  }
}

TEST_F(AppStateBatchedSyncTest, AFailingListKeepsWhatWasStoredBeforeItAndReturnsTheError) {
  service->add_mutation(kA, "regular_low", Operation::SET, R"(["a"])");
  service->add_mutation(kA, "regular_high", Operation::SET, R"(["b"])");
  service->add_mutation(kA, "regular_high", Operation::SET, R"(["c"])");
  service->tamper_latest(kA, "regular_high", oriel_standin::AppStateService::Tamper::BreakPatchMac);
  auto a2 = connect();
  auto outcome = sync(*a2, {"regular_low", "regular_high"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "patch MAC mismatch");
  // The first list was applied, the failing list's first patch stays stored, and its
  // mutation was dispatched before the error and acknowledged.
  EXPECT_EQ(stored(*a2, "regular_low").version, 1u);
  EXPECT_EQ(stored(*a2, "regular_high").version, 1u);
  EXPECT_EQ(pending(*a2, "regular_high"), 0u);
}

TEST_F(AppStateBatchedSyncTest, AHeldCollectionIsSkippedAndALostScopeSendsNothing) {
  service->add_mutation(kA, "regular", Operation::SET, R"(["r"])");
  auto a2 = connect();
  auto& s = app_state(*a2);
  {
    auto held = AppStateServicePeer::in_flight(s).try_begin_as(PatchName::Regular, SyncHolder::Sync);
    ASSERT_TRUE(held);
    auto outcome = sync(*a2, {"regular"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->skipped, std::vector<std::string>{"regular"});
    EXPECT_FALSE(outcome->request_sent);
  }
  SyncScope retired{a2->client->context().current_generation() + 1, std::nullopt};
  auto outcome = rt.block_on(s.sync_collections_batched({"regular"}, retired));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->retryable, std::vector<std::string>{"regular"});
  EXPECT_FALSE(outcome->request_sent);
  EXPECT_EQ(stored(*a2, "regular").version, 0u);
  // Freed after the run: the next one syncs it.
  auto later = sync(*a2, {"regular"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->synced, std::vector<std::string>{"regular"});
}

TEST_F(AppStateBatchedSyncTest, TheConnectionsEndClearsTheRegistryAndAnOldGuardFreesNothing) {
  auto a2 = connect();
  auto& s = app_state(*a2);
  auto old = AppStateServicePeer::in_flight(s).try_begin_as(PatchName::RegularLow, SyncHolder::Sync);
  ASSERT_TRUE(old);
  rt.block_on(a2->client->disconnect());
  // The pass's own end clears the registry once more: the newer guard comes after it.
  ASSERT_EQ(a2->pass.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(AppStateServicePeer::in_flight(s).holder_of(PatchName::RegularLow), std::nullopt);
  auto newer = AppStateServicePeer::in_flight(s).try_begin_as(PatchName::RegularLow, SyncHolder::Sync);
  ASSERT_TRUE(newer);
  old->release();
  EXPECT_EQ(AppStateServicePeer::in_flight(s).holder_of(PatchName::RegularLow), SyncHolder::Sync);
}

TEST_F(AppStateBatchedSyncTest, AFailedSyncIsReportedByWireName) {
  auto a2 = connect();
  struct Events final : events::EventHandler {
    std::vector<events::AppStateSyncFailed> seen;
    void handle_event(std::shared_ptr<const events::Event> e) override {
      if (const auto* f = e->get<events::AppStateSyncFailed>()) seen.push_back(*f);
    }
    events::InterestMask interest() const override { return events::InterestMask::all(); }
  };
  auto handler = std::make_shared<Events>();
  auto subscription = a2->client->event_bus().subscribe_handler(handler);
  BatchedSyncOutcome outcome;
  outcome.fatal = {"regular_high"};
  outcome.skipped = {"regular"};
  app_state(*a2).dispatch_sync_failed(outcome, true);
  ASSERT_EQ(handler->seen.size(), 1u);
  EXPECT_EQ(handler->seen[0].fatal, std::vector<std::string>{"regular_high"});
  EXPECT_TRUE(handler->seen[0].retryable.empty());
  EXPECT_EQ(handler->seen[0].skipped, std::vector<std::string>{"regular"});
  EXPECT_TRUE(handler->seen[0].after_connected);
}

}  // namespace
}  // namespace oriel::app_state::testing::app_state_batched_sync_test
