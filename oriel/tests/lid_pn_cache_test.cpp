// The LID-PN cache, the recording rule and its batch form, the store side of the cache,
// the encryption address and the pairs of a migration mapping sync.

#include <gtest/gtest.h>

#include <unordered_map>

#include "lid_pn_test_support.hpp"
#include "cache_store/memory_cache_store.hpp"
#include "lid_pn_cache/encryption_jid.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/testing/log_capture.hpp"

namespace lid_pn_cache_test {
namespace {

using namespace lid_pn_test;
using oriel::lid_pn_cache::LidPnPair;
using oriel::lid_pn_cache::LidPnRecordOutcome;
using oriel_binary::Jid;
using oriel_binary::Server;
using Kind = LidPnRecordOutcome::Kind;

// Adds (lid, phone, created_at) in order, then checks what each index answers.
TEST(LidPnCache, IndexesFollowTimeAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, std::int64_t>> adds;
    std::vector<std::pair<const char*, const char*>> current;   // phone -> lid
    std::vector<std::pair<const char*, const char*>> phone_of;  // lid -> phone
  };
  const Case cases[] = {
      {"newer moves the number", {{"L1", "P", 100}, {"L2", "P", 200}}, {{"P", "L2"}}, {{"L1", "P"}, {"L2", "P"}}},
      {"older leaves the number", {{"L2", "P", 200}, {"L1", "P", 100}}, {{"P", "L2"}}, {{"L1", "P"}, {"L2", "P"}}},
      {"a tie takes the later", {{"L1", "P", 100}, {"L2", "P", 100}}, {{"P", "L2"}}, {}},
      {"dated 0 loses", {{"L1", "P", 5}, {"L2", "P", 0}}, {{"P", "L1"}}, {{"L2", "P"}}},
      {"a LID moves to another number", {{"L", "P1", 100}, {"L", "P2", 50}}, {{"P1", "L"}, {"P2", "L"}}, {{"L", "P2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    for (auto [l, p, t] : c.adds) cl.add(l, p, t);
    for (auto [p, l] : c.current) EXPECT_EQ(cl.current_lid(p), l) << p;
    for (auto [l, p] : c.phone_of) EXPECT_EQ(cl.phone_of(l), p) << l;
  }
}

TEST(LidPnCache, ContactHashFollowsTheNumberIndex) {
  Client cl;
  cl.add("L2", "P", 200);
  cl.add("L1", "P", 100);
  auto hash = [&](const char* user) { return cl.run(cl.lid_pn->get_lid_by_contact_hash(LidPnCache::contact_hash_key(user))); };
  EXPECT_EQ(hash("P"), "L2");
  EXPECT_EQ(hash("L1"), "L1");
  EXPECT_EQ(hash("L2"), "L2");
  EXPECT_EQ(hash("nobody"), std::nullopt);
}

TEST(LidPnCache, EveryAddRecordsOneChangeOnceATopologyIsAttached) {
  Client cl;
  cl.add("L", "P", 1);
  cl.add("L", "P", 1);  // the same entry again still counts
  EXPECT_EQ(cl.topology->current(), 2u);
  auto log = cl.topology->log_snapshot();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].key, "L");
  EXPECT_EQ(log[1].key, "P");

  auto detached = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  auto other = DeviceTopology::create();
  cl.run(detached->add(LidPnEntry::with_timestamp("L", "P", 1, LearningSource::Usync)));
  detached->attach_topology(other);
  detached->attach_topology(cl.topology);  // set once: ignored
  cl.run(detached->add(LidPnEntry::with_timestamp("L", "P", 1, LearningSource::Usync)));
  EXPECT_EQ(other->current(), 1u);
  EXPECT_EQ(cl.topology->current(), 2u);
}

TEST(LidPnCache, PersistedMarksAndSkippingARelearn) {
  Client cl;
  EXPECT_FALSE(cl.run(cl.lid_pn->is_persisted("P", "L")));
  cl.mark("P", "L");
  EXPECT_TRUE(cl.run(cl.lid_pn->is_persisted("P", "L")));
  EXPECT_FALSE(cl.run(cl.lid_pn->can_skip_relearn("L", "P")));  // marked, but not in the indexes
  cl.add("L", "P", 10);
  EXPECT_TRUE(cl.run(cl.lid_pn->can_skip_relearn("L", "P")));
  cl.add("L2", "P", 20);  // the number now has another LID
  EXPECT_FALSE(cl.run(cl.lid_pn->can_skip_relearn("L", "P")));
  cl.mark("P", "L2");
  EXPECT_FALSE(cl.run(cl.lid_pn->is_persisted("P", "L")));
}

TEST(LidPnCache, BatchReadsAnswerAsSingleReads) {
  Client cl;
  cl.add("L1", "P1", 5);
  cl.mark("P1", "L1");
  cl.add("L2", "P2", 5);  // not stored
  cl.add("L3", "P3", 5);
  cl.mark("P3", "L3");
  cl.add("L4", "P3", 9);  // P3 moved on to L4
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"L1", "P1"}, {"L2", "P2"}, {"L3", "P3"}, {"L4", "P3"}, {"L9", "P9"}, {"L1", "P2"}, {"L1", "P1"}};
  auto skips = cl.run(cl.lid_pn->can_skip_relearn_many(pairs));
  ASSERT_EQ(skips.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(skips[i], cl.run(cl.lid_pn->can_skip_relearn(pairs[i].first, pairs[i].second))) << i;
  }
  EXPECT_EQ(skips, (std::vector<bool>{true, false, false, false, false, false, true}));

  const std::vector<std::string_view> users = {"L1", "L4", "P1", "L9", "P3", "L1"};
  auto phones = cl.run(cl.lid_pn->get_phone_numbers(users));
  auto lids = cl.run(cl.lid_pn->get_current_lids(users));
  ASSERT_EQ(phones.size(), users.size());
  ASSERT_EQ(lids.size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(phones[i], cl.phone_of(std::string(users[i]))) << users[i];
    EXPECT_EQ(lids[i], cl.current_lid(std::string(users[i]))) << users[i];
  }
  EXPECT_EQ(lids[4], "L4");
  EXPECT_TRUE(cl.run(cl.lid_pn->can_skip_relearn_many({})).empty());
}

TEST(LidPnCache, WarmUpMarksTheWinnerOfEachNumber) {
  using Rows = std::vector<oriel::store::LidPnMappingEntry>;
  const Rows forward = {{"L1", "P", 100, "usync", 100}, {"L2", "P", 50, "usync", 50}};
  const Rows reverse = {forward[1], forward[0]};
  for (const auto& rows : {forward, reverse}) {
    Client cl;
    oriel::testing::LogCapture log("oriel::lid_pn_cache");
    cl.run(cl.store->put_lid_mappings(rows));
    ASSERT_TRUE(cl.run(oriel::lid_pn_cache::warm_up_lid_pn_cache(cl.lid_pn, cl.backend)));
    EXPECT_EQ(cl.current_lid("P"), "L1");
    EXPECT_TRUE(cl.run(cl.lid_pn->is_persisted("P", "L1")));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("debug LID-PN cache warmed up with 2 entries in ", 0), 0u);
  }
}

TEST(LidPnCache, WarmUpFromAnEmptyOrFailingStore) {
  Client cl;
  oriel::testing::LogCapture log("oriel::client::lid_pn");
  auto guard = cl.run(cl.lid_pn->lock_mutation());  // an empty store takes no lock
  ASSERT_TRUE(cl.run(oriel::lid_pn_cache::warm_up_lid_pn_cache(cl.lid_pn, cl.backend)));
  EXPECT_TRUE(log.has("debug LID-PN cache warm-up: no entries found in storage"));
  guard.unlock();
  cl.backend->fail_always("get_all_lid_mappings", store_failure("disk gone"));
  auto r = cl.run(oriel::lid_pn_cache::warm_up_lid_pn_cache(cl.lid_pn, cl.backend));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data validation failed: disk gone");
}

TEST(LidPnCache, EntryByUserFallsBackToTheStore) {
  Client cl;
  using oriel::lid_pn_cache::get_lid_pn_entry_by_user;
  cl.run(cl.store->put_lid_mapping({"L", "P", 9, "pairing", 9}));
  auto none = cl.run(get_lid_pn_entry_by_user(cl.lid_pn, cl.backend, Jid::group("L")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(cl.backend->calls("get_lid_mapping") + cl.backend->calls("get_pn_mapping"), 0u);

  auto by_pn = cl.run(get_lid_pn_entry_by_user(cl.lid_pn, cl.backend, Jid::pn("P")));
  ASSERT_TRUE(by_pn && *by_pn);
  EXPECT_EQ(**by_pn, LidPnEntry::with_timestamp("L", "P", 9, LearningSource::Pairing));
  EXPECT_EQ(cl.current_lid("P"), "L");  // added to the cache
  auto by_lid = cl.run(get_lid_pn_entry_by_user(cl.lid_pn, cl.backend, Jid::lid("L")));
  ASSERT_TRUE(by_lid && *by_lid);
  EXPECT_EQ(cl.backend->calls("get_lid_mapping"), 0u);  // answered by the cache

  cl.backend->fail_always("get_lid_mapping", store_failure("locked"));
  auto failed = cl.run(get_lid_pn_entry_by_user(cl.lid_pn, cl.backend, Jid::lid("L9")));
  EXPECT_FALSE(failed);
}

TEST(LidPnCache, FailingExternalStoreLeavesTheMemoryParts) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto store = std::make_shared<oriel::cache_store::MemoryCacheStore>();
  store->set_fault(oriel::cache_store::MemoryCacheStore::Fault::Fail);
  auto cache = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, store);
  rt.block_on(cache->add(LidPnEntry::with_timestamp("L", "P", 1, LearningSource::Usync)));
  EXPECT_EQ(rt.block_on(cache->get_current_lid("P")), std::nullopt);
  rt.block_on(cache->mark_persisted("P", "L"));
  EXPECT_TRUE(rt.block_on(cache->is_persisted("P", "L")));
  EXPECT_EQ(rt.block_on(cache->get_lid_by_contact_hash(LidPnCache::contact_hash_key("P"))), "L");
}

// ---- The recording rule ----

struct Seed {
  const char* lid;
  const char* pn;
  std::int64_t created_at;
  bool persisted;
};

TEST(LidPnRecording, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    const char* lid;
    const char* pn;
    LearningSource source;
    Kind kind;
    bool migrate;
    std::int64_t created_at;  // of the recorded entry
    const char* current_after;
  };
  const std::int64_t now = 1'700'000'000;
  const Case cases[] = {
      {"new number", {}, "L", "P", LearningSource::Usync, Kind::Recorded, true, now, "L"},
      {"known and stored", {{"L", "P", 5, true}}, "L", "P", LearningSource::Usync, Kind::Unchanged, false, 0, "L"},
      {"known, not stored", {{"L", "P", 5, false}}, "L", "P", LearningSource::Other, Kind::Recorded, true, 5, "L"},
      {"number moves to a new LID", {{"L1", "P", 5, true}}, "L2", "P", LearningSource::Usync, Kind::Recorded, false, now,
       "L2"},
      {"weak source re-binding a LID", {{"L", "P1", 5, true}}, "L", "P2", LearningSource::DeviceNotification,
       Kind::NeedsReconcile, false, 0, nullptr},
      {"strong source re-binding a LID", {{"L", "P1", 5, true}}, "L", "P2", LearningSource::PeerPnMessage,
       Kind::Recorded, true, now, "L"},
      {"weak source, LID with a number, number elsewhere", {{"L", "P", 5, true}, {"L9", "P", 6, true}}, "L", "P",
       LearningSource::Pairing, Kind::NeedsReconcile, false, 0, "L9"},
      {"weak source, new LID for a known number", {{"L1", "P", 5, true}}, "L2", "P", LearningSource::Other,
       Kind::Recorded, false, now, "L2"},
      {"backdated source", {}, "L", "P", LearningSource::BlocklistInactive, Kind::Recorded, true, 0, "L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    for (const auto& s : c.seeds) {
      cl.add(s.lid, s.pn, s.created_at);
      if (s.persisted) cl.mark(s.pn, s.lid);
    }
    const auto before = cl.topology->current();
    auto out = cl.run(oriel::lid_pn_cache::record_lid_pn_in_memory(cl.lid_pn, c.lid, c.pn, c.source));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.migrate, c.migrate);
    if (c.kind == Kind::Recorded) {
      ASSERT_TRUE(out.entry);
      EXPECT_EQ(out.entry->created_at, c.created_at);
      EXPECT_EQ(out.entry->lid_view(), c.lid);
    } else {
      EXPECT_EQ(cl.topology->current(), before);  // nothing stored
    }
    if (c.current_after) { EXPECT_EQ(cl.current_lid(c.pn), c.current_after); }
  }
}

TEST(LidPnRecording, LostNumberIndexEntryCountsAsCurrent) {
  // With a 10 s idle limit, reading the LID keeps (L, P) in the LID index while the number
  // index lets it expire; the pair still counts as current and is added again unchanged.
  oriel_core::runtime::ManualClockRuntime rt;
  auto cache = LidPnCache::with_config({100, oriel_core::Duration::from_secs(10)}, nullptr);
  rt.block_on(cache->add(LidPnEntry::with_timestamp("L", "P", 42, LearningSource::Usync)));
  rt.advance(oriel_core::Duration::from_secs(6));
  EXPECT_EQ(rt.block_on(cache->get_phone_number("L")), "P");
  rt.advance(oriel_core::Duration::from_secs(6));
  EXPECT_EQ(rt.block_on(cache->get_current_lid("P")), std::nullopt);
  auto out = rt.block_on(oriel::lid_pn_cache::record_lid_pn_in_memory(cache, "L", "P", LearningSource::Other));
  EXPECT_EQ(out.kind, Kind::Recorded);
  EXPECT_TRUE(out.migrate);
  EXPECT_EQ(out.entry, LidPnEntry::with_timestamp("L", "P", 42, LearningSource::Usync));
  EXPECT_EQ(rt.block_on(cache->get_current_lid("P")), "L");
}

TEST(LidPnRecording, BatchCollapsesByNumberAndCollectsRefusals) {
  Client cl;
  cl.add("LX", "PX", 5);
  cl.mark("PX", "LX");
  std::vector<LidPnPair> pairs = {{"L1", "P"}, {"L2", "P"}, {"LX", "PY"}, {"L3", "P3"}};
  auto rec = cl.run(oriel::lid_pn_cache::record_lid_pn_batch_in_memory(cl.lid_pn, pairs, LearningSource::Other));
  ASSERT_EQ(rec.entries.size(), 2u);
  ASSERT_EQ(rec.migrate_flags, (std::vector<bool>{true, true}));
  EXPECT_EQ(rec.reconcile_phones, std::vector<std::string>{"PY"});
  EXPECT_EQ(cl.current_lid("P"), "L2");
  EXPECT_EQ(cl.phone_of("L1"), std::nullopt);  // the earlier pair of P was never recorded
}

// The batch against the rule applied to its pairs one by one, in the order the batch takes
// them (a map by number built the same way), on two clients seeded alike: the same
// outcomes, the same pairs in the cache and the same number of recorded changes.
TEST(LidPnRecording, BatchAnswersAsThePairsOneByOne) {
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    std::vector<LidPnPair> pairs;
    LearningSource source;
  };
  const Case cases[] = {
      {"all known and stored", {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}, {"L3", "P3", 5, true}},
       {{"L1", "P1"}, {"L2", "P2"}, {"L3", "P3"}}, LearningSource::Usync},
      {"known and stored pairs given twice", {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}},
       {{"L1", "P1"}, {"L2", "P2"}, {"L1", "P1"}}, LearningSource::Usync},
      // The known pair comes first; the number's later pair is the one the batch keeps.
      {"a later pair takes the number of a known one", {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}},
       {{"L1", "P1"}, {"L2", "P2"}, {"L9", "P1"}}, LearningSource::Usync},
      // Whichever comes first, the other must be judged on what the first one recorded.
      {"a recorded pair re-binds the LID a known pair names", {{"L", "P1", 5, true}}, {{"L", "P2"}, {"L", "P1"}},
       LearningSource::PeerPnMessage},
      // Five of them, so that in any order of the batch some known pair comes after its rival.
      {"recorded pairs re-bind the LIDs of five known pairs",
       {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}, {"L3", "P3", 5, true}, {"L4", "P4", 5, true},
        {"L5", "P5", 5, true}},
       {{"L1", "P1"}, {"L2", "P2"}, {"L3", "P3"}, {"L4", "P4"}, {"L5", "P5"}, {"L1", "Q1"}, {"L2", "Q2"}, {"L3", "Q3"},
        {"L4", "Q4"}, {"L5", "Q5"}},
       LearningSource::PeerPnMessage},
      {"a number moving to a LID a known pair names", {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}},
       {{"L2", "P1"}, {"L2", "P2"}, {"L1", "P3"}}, LearningSource::Usync},
      {"new and unstored pairs among known ones", {{"L1", "P1", 5, true}, {"L2", "P2", 5, false}},
       {{"L1", "P1"}, {"L2", "P2"}, {"L3", "P3"}, {"L4", "P4"}}, LearningSource::Usync},
      {"weak refusals among known ones", {{"L1", "P1", 5, true}, {"L2", "P2", 5, true}},
       {{"L2", "P9"}, {"L1", "P1"}, {"L2", "P2"}}, LearningSource::DeviceNotification},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client batch, single;
    for (Client* cl : {&batch, &single}) {
      for (const auto& s : c.seeds) {
        cl->add(s.lid, s.pn, s.created_at);
        if (s.persisted) cl->mark(s.pn, s.lid);
      }
    }
    auto rec = batch.run(oriel::lid_pn_cache::record_lid_pn_batch_in_memory(batch.lid_pn, c.pairs, c.source));

    std::unordered_map<std::string, std::string> by_phone;
    by_phone.reserve(c.pairs.size());
    for (const auto& p : c.pairs) by_phone.insert_or_assign(p.pn, p.lid);
    oriel::lid_pn_cache::LidPnBatchRecord want;
    for (const auto& [phone, lid] : by_phone) {
      auto out = single.run(oriel::lid_pn_cache::record_lid_pn_in_memory(single.lid_pn, lid, phone, c.source));
      if (out.kind == Kind::Recorded) {
        want.entries.push_back(*out.entry);
        want.migrate_flags.push_back(out.migrate);
      } else if (out.kind == Kind::NeedsReconcile) {
        want.reconcile_phones.push_back(phone);
      }
    }
    EXPECT_EQ(rec.entries, want.entries);
    EXPECT_EQ(rec.migrate_flags, want.migrate_flags);
    EXPECT_EQ(rec.reconcile_phones, want.reconcile_phones);
    EXPECT_EQ(batch.topology->current(), single.topology->current());
    for (const auto& p : c.pairs) {
      EXPECT_EQ(batch.current_lid(p.pn), single.current_lid(p.pn)) << p.pn;
      EXPECT_EQ(batch.phone_of(p.lid), single.phone_of(p.lid)) << p.lid;
    }
  }
}

TEST(LidPnRecording, FailedBatchWriteMarksNothingAndRelearnRetries) {
  Client cl;
  std::vector<LidPnPair> pairs = {{"L1", "P1"}, {"L2", "P2"}};
  auto rec = cl.run(oriel::lid_pn_cache::record_lid_pn_batch_in_memory(cl.lid_pn, pairs, LearningSource::Usync));
  cl.backend->fail_nth("put_lid_mappings", 1, store_failure("disk full"));
  auto failed = cl.run(oriel::lid_pn_cache::persist_lid_pn_batch(cl.lid_pn, cl.backend, rec.entries));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persisting LID-PN mapping batch: data validation failed: disk full");
  EXPECT_FALSE(cl.run(cl.lid_pn->is_persisted("P1", "L1")));
  auto again = cl.run(oriel::lid_pn_cache::record_lid_pn_in_memory(cl.lid_pn, "L1", "P1", LearningSource::Usync));
  EXPECT_EQ(again.kind, Kind::Recorded);
  EXPECT_TRUE(again.migrate);

  auto rows = cl.run(oriel::lid_pn_cache::persist_lid_pn_batch(cl.lid_pn, cl.backend, rec.entries));
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_TRUE(cl.run(cl.lid_pn->is_persisted("P2", "L2")));
  EXPECT_EQ(cl.run(oriel::lid_pn_cache::record_lid_pn_in_memory(cl.lid_pn, "L1", "P1", LearningSource::Usync)).kind,
            Kind::Unchanged);
}

TEST(LidPnRecording, FastLearningPairs) {
  using oriel::lid_pn_cache::fast_learning_pair;
  auto p = fast_learning_pair(Jid::lid("L").with_device(2), Jid::pn("P"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pair, (LidPnPair{"L", "P"}));
  EXPECT_EQ(p->source, LearningSource::PeerLidMessage);
  p = fast_learning_pair(Jid("P", Server::Hosted), Jid("L", Server::HostedLid));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pair, (LidPnPair{"L", "P"}));
  EXPECT_EQ(p->source, LearningSource::PeerPnMessage);
  EXPECT_FALSE(fast_learning_pair(Jid::lid("L"), std::nullopt));
  EXPECT_FALSE(fast_learning_pair(Jid::pn("P"), Jid::pn("Q")));
  EXPECT_FALSE(fast_learning_pair(Jid::group("G"), Jid::lid("L")));
}

// ---- Encryption address ----

TEST(EncryptionJid, ResolveAndSwap) {
  Client cl;
  cl.add("L1", "P", 100);
  cl.add("L2", "P", 200);
  auto resolve = [&](Jid j) { return cl.run(oriel::lid_pn_cache::resolve_encryption_jid(cl.lid_pn, j)); };
  auto swap = [&](Jid j) { return cl.run(oriel::lid_pn_cache::swap_pn_lid_namespace(cl.lid_pn, j)); };
  Jid device(oriel_binary::CompactString("P"), Server::Pn, 1, 3, 7);
  EXPECT_EQ(resolve(device), Jid(oriel_binary::CompactString("L2"), Server::Lid, 1, 3, 7));
  EXPECT_EQ(resolve(Jid("P", Server::Hosted).with_device(99)), Jid("L2", Server::HostedLid).with_device(99));
  for (const Jid& same : {Jid::lid("P"), Jid("P", Server::HostedLid), Jid::group("P"), Jid::pn("unknown")}) {
    EXPECT_EQ(resolve(same), same);
  }
  EXPECT_EQ(swap(Jid::lid("L1").with_device(4)), Jid::pn("P").with_device(4));  // an older LID still swaps
  EXPECT_EQ(swap(Jid::pn("P")), Jid::lid("L2"));
  EXPECT_EQ(swap(*swap(Jid::lid("L2"))), Jid::lid("L2"));
  EXPECT_EQ(swap(Jid("P", Server::Hosted)), std::nullopt);
  EXPECT_EQ(swap(Jid::pn("unknown")), std::nullopt);
}

// ---- Migration mapping sync ----

TEST(MigrationSync, PairsPickTheLatestLidAndSkipZeros) {
  oriel::testing::LogCapture log("oriel::client::lid_pn");
  // Field 1 repeated: {1: pn, 2: assigned LID, 3: latest LID}, one-byte varints.
  std::vector<std::uint8_t> bytes;
  auto mapping = [&](std::uint8_t pn, std::uint8_t assigned, std::optional<std::uint8_t> latest) {
    std::vector<std::uint8_t> m = {0x08, pn, 0x10, assigned};
    if (latest) m.insert(m.end(), {0x18, *latest});
    bytes.push_back(0x0A);
    bytes.push_back(static_cast<std::uint8_t>(m.size()));
    bytes.insert(bytes.end(), m.begin(), m.end());
  };
  mapping(11, 5, 7);
  mapping(12, 5, std::nullopt);
  mapping(13, 5, 0);
  mapping(0, 5, 7);
  mapping(14, 0, std::nullopt);
  mapping(15, 0, 8);
  auto pairs = oriel::lid_pn_cache::migration_sync_pairs(bytes);
  EXPECT_EQ(pairs, (std::vector<LidPnPair>{{"7", "11"}, {"5", "12"}, {"5", "13"}, {"8", "15"}}));
  EXPECT_EQ(oriel::lid_pn_cache::migration_sync_pairs(std::vector<std::uint8_t>{}), std::vector<LidPnPair>{});
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "warning Skipping migration mapping with zero pn/lid"));

  EXPECT_FALSE(oriel::lid_pn_cache::migration_sync_pairs(std::nullopt));
  EXPECT_TRUE(log.has("warning lid_migration_mapping_sync without payload"));
  EXPECT_FALSE(oriel::lid_pn_cache::migration_sync_pairs(std::vector<std::uint8_t>{0x0a, 0x05}));
  EXPECT_EQ(log.lines().back().rfind("warning Failed to decode LID migration mapping payload: ", 0), 0u);
}

}  // namespace
}  // namespace lid_pn_cache_test
