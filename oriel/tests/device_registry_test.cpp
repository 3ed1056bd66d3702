// The device registry: lookup keys, reads in cache-then-store order, writes under the
// canonical key, invalidation, and the move of a user's row to its LID.

#include <gtest/gtest.h>

#include "lid_pn_test_support.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/text/redaction.hpp"

namespace device_registry_test {
namespace {

using namespace lid_pn_test;
using namespace oriel::device_registry;
using oriel_binary::Jid;
using oriel_binary::Server;

TEST(DeviceLookupKeys, PrecedenceAndForms) {
  Client cl;
  cl.add("X", "P", 1);  // X is a LID with number P ...
  cl.add("L", "X", 1);  // ... and also a number with LID L
  auto keys = [&](std::string u) { return cl.run(resolve_lookup_keys(cl.lid_pn, u)); };
  auto for_jid = [&](Jid j) { return cl.run(resolve_lookup_keys_for_jid(cl.lid_pn, j)); };
  EXPECT_EQ(keys("X"), UserLookupKeys::lid_with_pn("X", "P"));  // read as a LID first
  EXPECT_EQ(keys("P"), UserLookupKeys::pn_with_lid("X", "P"));
  // A string that is neither a mapped LID nor a mapped number still yields a usable single key,
  // itself.
  EXPECT_EQ(keys("Z"), UserLookupKeys::unknown("Z"));
  EXPECT_EQ(for_jid(Jid::pn("X")), UserLookupKeys::pn_with_lid("L", "X"));  // a number JID reads as a number only
  // P is mapped only as a number, and a LID JID is not retried as one, so nothing is found.
  EXPECT_EQ(for_jid(Jid::lid("P")), UserLookupKeys::unknown("P"));
  // A Hosted JID does not pin the reading to numbers as a Pn JID does: X is tried as a LID first,
  // as with the bare string.
  EXPECT_EQ(for_jid(Jid("X", Server::Hosted)), UserLookupKeys::lid_with_pn("X", "P"));

  // With both forms known the LID is the canonical key and also comes first in all_keys. Reads try
  // the keys in that order, so it decides which row wins.
  auto k = UserLookupKeys::pn_with_lid("L", "P");
  EXPECT_EQ(k.canonical_key(), "L");
  const auto all = k.all_keys();
  EXPECT_EQ(std::vector<std::string_view>(all.begin(), all.end()),
            (std::vector<std::string_view>{"L", "P"}));
  // Here the number leads and the hosted LID comes fourth, the reverse of the order in all_keys.
  const auto ns = k.signal_namespaces();
  EXPECT_EQ(ns[0], std::make_pair(std::string_view("P"), Server::Pn));
  EXPECT_EQ(ns[3], std::make_pair(std::string_view("L"), Server::HostedLid));
  // The LID is printed as it is, but the number goes through phone_token. An unknown user is
  // masked too, since nothing shows that it is not a number.
  EXPECT_EQ(k.debug_text(), "PnWithLid { lid: \"L\", pn: \"" + oriel_core::text::phone_token("P") + "\" }");
  EXPECT_EQ(UserLookupKeys::unknown("U").debug_text(), "Unknown { user: \"" + oriel_core::text::phone_token("U") + "\" }");
}

TEST(DeviceRegistryReads, CacheBeforeStoreAndStoreHitsFillTheCache) {
  Client cl;
  cl.add("L", "P", 1);
  auto g = cl.run(cl.topology->lock_registry());
  cl.run(cl.store->update_device_list(record("L", {0, 9})));
  // The cached list {0, 2} under P differs from the stored list {0, 9} under L, so the result
  // tells which source was read. The insert needs the guard, hence the lock taken above.
  cl.run(cl.registry->insert(g, {"P"}, "P", std::make_shared<const DeviceListRecord>(record("P", {0, 2}))));
  g.unlock();
  // P resolves to the keys L and P. L misses in the cache, and P is tried there before the store
  // is asked for L.
  auto r = cl.run(load_device_record(cl.parts(), "P"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user, "P");  // the cached record under the number, though the LID has a stored row
  EXPECT_EQ(cl.backend->calls("get_devices"), 0u);

  // This miss must not be remembered: the row is put straight into the store next, with no
  // invalidation, and the second read has to find it.
  auto devices = cl.run(get_devices_from_registry(cl.parts(), Jid::lid("L2")));
  EXPECT_FALSE(devices);
  cl.run(cl.store->update_device_list(record("L2", {0, 4})));
  devices = cl.run(get_devices_from_registry(cl.parts(), Jid::lid("L2")));
  ASSERT_TRUE(devices);
  // Device 0 comes back as the bare user JID, and device 4 as the same user with a device number.
  EXPECT_EQ(*devices, (std::vector<Jid>{Jid::lid("L2"), Jid::lid("L2").with_device(4)}));
  const auto reads = cl.backend->calls("get_devices");
  EXPECT_TRUE(cl.run(get_devices_from_registry(cl.parts(), Jid::lid("L2"))));
  EXPECT_EQ(cl.backend->calls("get_devices"), reads);  // now answered by the cache
}

TEST(DeviceRegistryReads, StoreErrorsAndUnusableRecords) {
  Client cl;
  cl.add("L", "P", 1);
  oriel::testing::LogCapture log("oriel::client::device_registry");
  cl.run(cl.store->update_device_list(record("P", {0, 3})));
  // Only P has a row, and the first get_devices call is the one for L. A failed key is logged and
  // passed over, so one bad read does not hide a list held under the other key.
  cl.backend->fail_nth("get_devices", 1, store_failure("busy"));
  auto r = cl.run(load_device_record(cl.parts(), "L"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user, "P");  // the first key failed, the second was read
  EXPECT_TRUE(log.has("warning load_device_record: DB lookup failed for " + oriel_core::text::phone_token("L") +
                      ": data validation failed: busy"));

  // An empty list under the LID is no device list for a send, but it is a record.
  cl.run(cl.store->update_device_list(record("L9", {})));
  EXPECT_TRUE(cl.run(load_device_record(cl.parts(), "L9")));
  // The two readers differ on purpose: load_device_record returns the empty record, while
  // get_devices_from_registry reports nothing, because a list without devices gives a sender no
  // address.
  EXPECT_FALSE(cl.run(get_devices_from_registry(cl.parts(), Jid::lid("L9"))));
  EXPECT_FALSE(cl.run(has_device(cl.parts(), "L9", 3)));
  // Device 0 counts as present even for a user with no record. Other device numbers have to be
  // listed, as device 3 of L9 is not.
  EXPECT_TRUE(cl.run(has_device(cl.parts(), "nobody", 0)));
  // P's row is {0, 3}, so device 3 is known and device 4 is not.
  EXPECT_TRUE(cl.run(is_from_known_device(cl.parts(), Jid::pn("P").with_device(3))));
  EXPECT_FALSE(cl.run(is_from_known_device(cl.parts(), Jid::pn("P").with_device(4))));
}

TEST(DeviceRegistryReads, ReconstructedJids) {
  oriel::testing::LogCapture log("oriel::client::device_registry");
  // 70000 does not fit the 16-bit device number of a JID, whose largest value is 65535. It has to
  // be skipped, as narrowing it would name a different device, 4464.
  auto rec = record("L", {0, 3, 70000});
  rec.devices.push_back({5, std::nullopt, true});
  // The results take their user, server and last field (9) from the JID asked about, not from the
  // record, whose user is L. The 2 and the 7 are replaced for each device.
  Jid asked(oriel_binary::CompactString("P"), Server::Pn, 2, 7, 9);
  auto jids = reconstruct_device_jids(asked, rec);
  Jid base(oriel_binary::CompactString("P"), Server::Pn, 0, 0, 9);
  EXPECT_EQ(jids, (std::vector<Jid>{base, base.with_device(3), base.with_device_hosting(5, true)}));
  // A device flagged as hosted changes server within the namespace that was asked for: Pn becomes
  // Hosted, and Lid becomes HostedLid below.
  EXPECT_EQ(jids[2].server, Server::Hosted);
  EXPECT_TRUE(log.has("warning reconstruct_device_jids: device_id 70000 exceeds u16; skipping"));
  EXPECT_EQ(reconstruct_device_jids(Jid::lid("L"), rec)[2].server, Server::HostedLid);
  // From {0, 3, 70000, 5} device 0 and the oversized number fall out, while the hosted device 5
  // stays.
  EXPECT_EQ(companion_removal_list(rec), (std::vector<std::uint16_t>{3, 5}));
}

TEST(DeviceRegistryWrites, RecordUnderANumberMovesToTheLid) {
  Client cl;
  cl.add("L", "P", 1);
  // This leaves an old row under the number, which the update must remove once the list lives
  // under the LID.
  cl.run(cl.store->update_device_list(record("P", {0})));
  oriel::testing::LogCapture log("oriel::client::device_registry");
  const auto before = cl.topology->current();
  ASSERT_TRUE(cl.run(update_device_list(cl.parts(), record("P", {0, 1}))));
  // The store under L is one change and P is dropped from the cache twice, each drop being a
  // change of its own: 1 + 2 = 3.
  EXPECT_EQ(cl.topology->current(), before + 3);  // one store, two drops
  auto stored = cl.run(cl.store->get_devices("L"));
  ASSERT_TRUE(stored && *stored);
  // The user field inside the record is rewritten along with the key, so a row never names a
  // different user from the one it is filed under.
  EXPECT_EQ((*stored)->user, "L");
  EXPECT_FALSE(*cl.run(cl.store->get_devices("P")));
  EXPECT_FALSE(cl.run(cl.registry->get("P")));
  EXPECT_EQ((*cl.run(cl.registry->get("L")))->devices.size(), 2u);
  EXPECT_TRUE(log.has("debug Device registry: stored under LID L (resolved from " + oriel_core::text::phone_token("P") +
                      ")"));
}

TEST(DeviceRegistryWrites, FailuresKeepTheCacheAhead) {
  Client cl;
  cl.add("L", "P", 1);
  oriel::testing::LogCapture log("oriel::client::device_registry");
  cl.backend->fail_nth("update_device_list", 1, store_failure("disk full"));
  auto r = cl.run(update_device_list(cl.parts(), record("P", {0, 1})));
  ASSERT_FALSE(r);
  // message() gives the outer context only, and chain_text() appends the causes. Code that needs
  // the reason for a failure has to use the chain.
  EXPECT_EQ(r.error().message(), "Failed to update device list in backend");
  EXPECT_EQ(r.error().chain_text(), "Failed to update device list in backend: data validation failed: disk full");
  EXPECT_TRUE(cl.run(cl.registry->get("L")));  // the cache runs ahead of the store
  // The old row is deleted only after the new one has been written. Deleting it here could lose
  // the last stored copy of the list.
  EXPECT_EQ(cl.backend->calls("delete_devices"), 0u);
  // The change to P is on record although the write failed, so a result computed from P at
  // generation 0 no longer counts as current.
  EXPECT_FALSE(cl.topology->unchanged_for(0, [](std::string_view k) { return k == "P"; }));
  { auto released = cl.run(cl.topology->lock_registry()); }  // the failed write let the lock go

  // The record already carries the canonical key, so there is no stale key to drop and the count
  // rises by the store alone.
  const auto before = cl.topology->current();
  ASSERT_TRUE(cl.run(update_device_list(cl.parts(), record("L", {0}))));
  EXPECT_EQ(cl.topology->current(), before + 1);
  auto log_keys = cl.topology->log_snapshot();
  // The size check keeps the unsigned index arithmetic below from wrapping. Positions are counted
  // from the end because one change may log several keys, repeats included.
  ASSERT_GE(log_keys.size(), 3u);
  EXPECT_EQ(log_keys[log_keys.size() - 3].key, "L");
  EXPECT_EQ(log_keys[log_keys.size() - 2].key, "P");
  EXPECT_EQ(log_keys[log_keys.size() - 1].key, "L");

  // By the time the old row is deleted the new one is stored, so a failure there is only logged
  // and the update still succeeds.
  cl.backend->fail_nth("delete_devices", 1, store_failure("locked"));
  ASSERT_TRUE(cl.run(update_device_list(cl.parts(), record("P", {0}))));
  EXPECT_TRUE(log.has("warning Failed to delete stale device row under " + oriel_core::text::phone_token("P") +
                      " after canonical flip: data validation failed: locked"));
}

TEST(DeviceRegistryWrites, BatchWritesOnceAndDropsStaleRows) {
  Client cl;
  cl.add("L", "P", 1);
  cl.run(cl.store->update_device_list(record("P", {0})));
  // The guard is held to the end of the test, because each batch call below is passed the same
  // one.
  auto g = cl.run(cl.topology->lock_registry());
  std::vector<DeviceListRecord> batch = {record("P", {0, 1}), record("Q", {0})};
  const auto before = cl.topology->current();
  ASSERT_TRUE(cl.run(update_device_lists_guarded(cl.parts(), batch, g)));
  EXPECT_EQ(cl.backend->calls("update_device_lists"), 1u);
  // P is filed under L, while Q has no mapping and keeps its own key, so only P leaves a stale
  // key: 2 stores + 2 drops = 4.
  EXPECT_EQ(cl.topology->current(), before + 4);  // two stores, two drops of P
  EXPECT_FALSE(*cl.run(cl.store->get_devices("P")));
  EXPECT_TRUE(*cl.run(cl.store->get_devices("L")));
  EXPECT_TRUE(*cl.run(cl.store->get_devices("Q")));
  // An empty batch succeeds without reaching the backend, so the call count stays at 1.
  EXPECT_TRUE(cl.run(update_device_lists_guarded(cl.parts(), {}, g)));
  EXPECT_EQ(cl.backend->calls("update_device_lists"), 1u);

  // The stale row is put back directly, so that the failing write below has something it could
  // wrongly delete.
  cl.run(cl.store->update_device_list(record("P", {0})));
  cl.backend->fail_nth("update_device_lists", 1, store_failure("full"));
  auto r = cl.run(update_device_lists_guarded(cl.parts(), {record("P", {0, 1})}, g));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to update device lists in backend");
  EXPECT_TRUE(*cl.run(cl.store->get_devices("P")));  // stale rows stay when the write failed

  // Several stale keys go in one store call; a failed one is logged for each key.
  cl.add("M", "R", 2);
  cl.run(cl.store->update_device_list(record("R", {0})));
  oriel::testing::LogCapture log("oriel::client::device_registry");
  cl.backend->fail_nth("delete_devices_batch", 1, store_failure("locked"));
  const auto single_deletes = cl.backend->calls("delete_devices");
  const auto failed_from = cl.topology->current();
  ASSERT_TRUE(cl.run(update_device_lists_guarded(cl.parts(), {record("P", {0}), record("R", {0})}, g)));
  // Failed deletes do not lower the count, since changes follow the cache: 2 stores + 2 keys x 2
  // drops = 6.
  EXPECT_EQ(cl.topology->current(), failed_from + 6);  // two stores, two drops of each stale key
  for (const char* key : {"P", "R"}) {
    EXPECT_TRUE(log.has("warning Failed to delete stale device row under " + oriel_core::text::phone_token(key) +
                        " after canonical flip: data validation failed: locked"));
    // After the failed delete the row is still stored but the cache entry is gone. The next write
    // of the same record tries the delete again.
    EXPECT_TRUE(*cl.run(cl.store->get_devices(key)));
    EXPECT_FALSE(cl.run(cl.registry->get(key)));
  }
  ASSERT_TRUE(cl.run(update_device_lists_guarded(cl.parts(), {record("P", {0}), record("R", {0})}, g)));
  // Failed calls are counted too, so these two are the failed delete and the repeat. The first
  // batch of this test, with P as its only stale key, therefore did not use delete_devices_batch.
  EXPECT_EQ(cl.backend->calls("delete_devices_batch"), 2u);
  EXPECT_EQ(cl.backend->calls("delete_devices"), single_deletes);
  for (const char* key : {"P", "R"}) EXPECT_FALSE(*cl.run(cl.store->get_devices(key)));
  EXPECT_TRUE(*cl.run(cl.store->get_devices("M")));
}

TEST(DeviceRegistryInvalidation, DropsEveryKeyTwice) {
  struct Case {
    const char* name;
    bool mapped;
    std::uint64_t generations;
  };
  // Each key is dropped twice and each drop is one generation: two keys give 4, one key gives 2.
  // Without the mapping P resolves to itself alone, and L is not among its keys.
  for (const Case c : {Case{"LID and number", true, 4}, Case{"one key", false, 2}}) {
    SCOPED_TRACE(c.name);
    Client cl;
    if (c.mapped) cl.add("L", "P", 1);
    cl.run(cl.store->update_device_list(record("L", {0})));
    cl.run(cl.store->update_device_list(record("P", {0})));
    oriel::testing::LogCapture log("oriel::client::device_registry");
    cl.backend->fail_nth("delete_devices", 1, store_failure("busy"));
    const auto before = cl.topology->current();
    cl.run(invalidate_device_cache(cl.parts(), "P"));
    EXPECT_EQ(cl.topology->current(), before + c.generations);
    // The failed delete counts as a call. With a mapping the second key is still tried, so an
    // error on one key does not leave the other row in place.
    EXPECT_EQ(cl.backend->calls("delete_devices"), c.mapped ? 2u : 1u);
    if (c.mapped) {
      EXPECT_FALSE(*cl.run(cl.store->get_devices("P")));  // the second key after a failed first
    }
    // One line reports the failed delete and the second reports the invalidation, which is logged
    // in spite of the failure. Searching with rfind from position 0 makes this a prefix test.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].rfind("debug Invalidated device cache for user: " + oriel_core::text::phone_token("P"), 0),
              0u);
  }
}

TEST(DeviceRegistryMigration, TheNumbersRowWins) {
  Client cl;
  // The number's row has fewer devices and a lower last argument (500 against 900) than the LID's
  // row, so neither a longer list nor a higher value can explain why it wins.
  auto pn_row = record("P", {0, 4}, 500);
  pn_row.phash = "h";
  pn_row.raw_id = 7;
  cl.run(cl.store->update_device_list(pn_row));
  cl.run(cl.store->update_device_list(record("L", {0, 1, 2}, 900)));
  oriel::testing::LogCapture log("oriel::client::device_registry");
  cl.run(migrate_device_registry_on_lid_discovery(cl.parts(), "P", "L"));
  auto moved = *cl.run(cl.store->get_devices("L"));
  ASSERT_TRUE(moved);
  // Only the user changes in the move. phash and raw_id have to arrive intact, which the
  // comparison of whole records checks.
  auto want = pn_row;
  want.user = "L";
  EXPECT_EQ(*moved, want);
  EXPECT_EQ(**cl.run(cl.registry->get("L")), want);
  EXPECT_FALSE(*cl.run(cl.store->get_devices("P")));
  EXPECT_FALSE(cl.run(cl.registry->get("P")));
  EXPECT_TRUE(log.has("info Migrating device registry entry from PN " + oriel_core::text::phone_token("P") +
                      " to LID L (2 devices)"));
  // The row under P is gone, so a repeat finds nothing and records no change. Running the move
  // again for a known pair does not outdate other results.
  const auto after = cl.topology->current();
  cl.run(migrate_device_registry_on_lid_discovery(cl.parts(), "P", "L"));  // nothing left to move
  EXPECT_EQ(cl.topology->current(), after);
}

TEST(DeviceRegistryMigration, StoreFailures) {
  struct Case {
    const char* op;
    const char* line;
    bool pn_row_stays;
    bool lid_cached;
  };
  // The cases follow the order of the steps: read the number's row, write it under the LID, delete
  // the old one. A failed read or write leaves nothing cached under L. A failed delete comes after
  // the move has taken hold, so L is cached while P's row remains.
  const Case cases[] = {
      {"get_devices", "warning Failed to check for PN device registry entry: data validation failed: x", true, false},
      {"update_device_list", "warning Failed to migrate device registry to LID: data validation failed: x", true,
       false},
      {"delete_devices", "warning Failed to delete PN-keyed device row during LID migration: data validation failed: x",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Client cl;
    cl.run(cl.store->update_device_list(record("P", {0})));
    oriel::testing::LogCapture log("oriel::client::device_registry");
    cl.backend->fail_nth(c.op, 1, store_failure("x"));
    cl.run(migrate_device_registry_on_lid_discovery(cl.parts(), "P", "L"));
    EXPECT_TRUE(log.has(c.line));
    // An armed fault fires once, so this read works even in the get_devices case.
    EXPECT_EQ(cl.run(cl.store->get_devices("P"))->has_value(), c.pn_row_stays);
    EXPECT_EQ(cl.run(cl.registry->get("L")).has_value(), c.lid_cached);
    EXPECT_FALSE(cl.run(cl.registry->get("P")));
    // The cache entry for L is taken back after the failed write, but its change stays logged, so
    // a result that used L in between is seen as outdated.
    if (std::string(c.op) == "update_device_list") {
      EXPECT_FALSE(cl.topology->unchanged_for(0, [](std::string_view k) { return k == "L"; }));
    }
  }
}

TEST(DeviceRegistryMigration, PersistAndMigrateAPair) {
  Client cl;
  cl.run(cl.store->update_device_list(record("P", {0})));
  std::vector<std::pair<std::string, std::string>> signal_moves;
  // The callback notes each pair, which shows whether and when the Signal part of the move was
  // requested.
  SignalMigration signal = [&](std::string pn, std::string lid) -> boost::asio::awaitable<void> {
    signal_moves.emplace_back(pn, lid);
    co_return;
  };
  auto entry = LidPnEntry::with_timestamp("L", "P", 77, LearningSource::Usync);

  // Saving the mapping comes first. When it fails the pair is not marked as persisted and nothing
  // is moved, so the whole call can be repeated.
  cl.backend->fail_nth("put_lid_mapping", 1, store_failure("gone"));
  auto failed = cl.run(persist_and_migrate_lid_pn(cl.parts(), entry, true, signal));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persisting LID-PN mapping: data validation failed: gone");
  EXPECT_FALSE(cl.run(cl.lid_pn->is_persisted("P", "L")));
  EXPECT_TRUE(signal_moves.empty());

  // With the flag false the mapping is saved but no device row is read and the callback is not
  // run.
  ASSERT_TRUE(cl.run(persist_and_migrate_lid_pn(cl.parts(), entry, false, signal)));
  EXPECT_TRUE(cl.run(cl.lid_pn->is_persisted("P", "L")));
  EXPECT_EQ(cl.backend->calls("get_devices"), 0u);
  // The entry's single timestamp, 77, fills both time fields of the stored row.
  EXPECT_EQ(**cl.run(cl.store->get_lid_mapping("L")), (oriel::store::LidPnMappingEntry{"L", "P", 77, "usync", 77}));

  // Being persisted already does not stop the move: the flag alone decides, and the row goes from
  // P to L now.
  ASSERT_TRUE(cl.run(persist_and_migrate_lid_pn(cl.parts(), entry, true, signal)));
  EXPECT_TRUE(*cl.run(cl.store->get_devices("L")));
  EXPECT_EQ(signal_moves, (std::vector<std::pair<std::string, std::string>>{{"P", "L"}}));

  // A batch moves only the rows whose flag is set, after all are marked.
  std::vector<LidPnEntry> entries = {LidPnEntry::with_timestamp("L1", "P1", 1, LearningSource::Other),
                                     LidPnEntry::with_timestamp("L2", "P2", 1, LearningSource::Other)};
  // This runs while the first pair is being moved and looks at the second. It passes only if the
  // whole batch was marked before the first move began.
  signal = [&](std::string pn, std::string lid) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await cl.lid_pn->is_persisted("P2", "L2"));
    signal_moves.emplace_back(pn, lid);
  };
  // Flags pair with entries by position, so P1 moves and P2 is only saved. Together with the
  // earlier move that makes two callbacks.
  ASSERT_TRUE(cl.run(persist_and_migrate_lid_pn_batch(cl.parts(), entries, {true, false}, signal)));
  EXPECT_EQ(signal_moves.back(), std::make_pair(std::string("P1"), std::string("L1")));
  EXPECT_EQ(signal_moves.size(), 2u);
}

TEST(SenderKeyDeviceTexts, OwnDevicesAreLeftOut) {
  const std::vector<Jid> devices = {Jid::pn("1"), Jid::pn("1").with_device(2), Jid::lid("9").with_device(5),
                                    Jid::pn("own").with_device(3), Jid::lid("ownlid"), Jid::pn("1")};
  // An account device is left out whichever form its user has and whatever its device number.
  // Order and duplicates are kept, so user 1 appears twice.
  EXPECT_EQ(sender_key_device_texts(devices, true, "ownlid", "own"),
            (std::vector<std::string>{"1@s.dezuzuvu.net", "1:2@s.dezuzuvu.net", "9:5@lid", "1@s.dezuzuvu.net"}));
  EXPECT_EQ(sender_key_device_texts(devices, false, "ownlid", "own").size(), devices.size());
  // Both account names may be absent, as before they are known.
  EXPECT_TRUE(sender_key_device_texts({}, true, std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace device_registry_test
