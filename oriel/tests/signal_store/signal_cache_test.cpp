// The Signal store cache over a real session database: read-throughs and their negative
// entries, marks of puts and deletes, the pre-wire rule, eviction, named locks, checkouts
// with their restores and cancels (direct and queued), rollbacks of a session change,
// clearing, and the user queries.

#include <gtest/gtest.h>

#include <limits>

#include "oriel/testing/log_capture.hpp"
#include "support.hpp"

namespace oriel::signal_store::testing::signal_cache_test {
namespace {

using Kind = SessionEntry::Kind;

std::vector<std::uint8_t> key_bytes(std::uint8_t fill, std::size_t n = 32) { return std::vector<std::uint8_t>(n, fill); }

// `sessions()` and `identities()` return the cache's live state. Tests use them to see marks that
// the public calls do not report, and to clear marks between steps.
class SignalCacheTest : public SignalStoreTest {
 protected:
  Party p{rt_, db()};
  SignalStoreCache& cache() { return *p.cache; }
  SessionStoreState& sessions() { return p.cache->sessions_state_for_test(); }
  ByteStoreState& identities() { return p.cache->identities_state_for_test(); }
};

TEST_F(SignalCacheTest, ReadThroughsCacheAbsenceAndNeverMarkIt) {
  const auto a = addr("123");
  // A null value in a successful result means that the identity is known to be absent; a failed
  // read would be an error instead.
  EXPECT_EQ(*run(cache().get_identity(a, p.backend())), nullptr);
  EXPECT_EQ(*run(cache().get_identity(a, p.backend())), nullptr);
  EXPECT_EQ(p.faulty->calls("load_identity"), 1u);
  auto known = cache().try_get_identity(a);
  // An engaged optional means that the cache could answer without the store, and the null inside
  // is that answer.
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, nullptr);
  // An absence learned by reading is already what the store holds, so it must leave nothing for a
  // flush to write or delete.
  EXPECT_TRUE(identities().dirty.empty() && identities().deleted.empty());

  EXPECT_FALSE(*run(cache().has_session(a, p.backend())));
  EXPECT_EQ(*run(cache().peek_session(a, p.backend())), nullptr);
  // `has_session` and `peek_session` share the cached absence, so the two calls cost one read.
  EXPECT_EQ(p.faulty->calls("get_session"), 1u);
  EXPECT_EQ(cache().try_has_session(a), TryAnswer::No);
  // For an address that was not looked up before, the cache cannot say No; only the store could
  // tell.
  EXPECT_EQ(cache().try_has_session(addr("999")), TryAnswer::WouldBlock);

  // A store failure is returned and nothing is cached: the next call asks again.
  p.faulty->fail_nth("get_session", 1, store_failure());
  auto failed = run(cache().has_session(addr("456"), p.backend()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()->message(), "database operation error");
  EXPECT_TRUE(*run(cache().has_session(addr("456"), p.backend())) == false);
  // One read for the first address, the failed one, and the one that asked again.
  EXPECT_EQ(p.faulty->calls("get_session"), 3u);
}

TEST_F(SignalCacheTest, UnreadableStoredSessionIsATombstoneWithOneRedactedLine) {
  const auto a = addr("15550001111");
  // The bytes go straight into the database, since a put through the cache takes a decoded record.
  ASSERT_TRUE(run(p.sqlite->put_session(std::string(a.as_str()), {0xff, 0xff, 0xff})).has_value());
  oriel::testing::LogCapture log("oriel_core::store::signal_cache");
  EXPECT_FALSE(*run(cache().has_session(a, p.backend())));
  EXPECT_EQ(*run(cache().peek_session(a, p.backend())), nullptr);
  // The first read left a tombstone that answers the second call, so the bad row is neither read
  // nor logged twice.
  EXPECT_EQ(p.faulty->calls("get_session"), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("error discarding unreadable session row for addr#"));
  // The log line names the address by a substitute and must not contain the number itself.
  EXPECT_EQ(log.lines()[0].find("15550001111"), std::string::npos);
}

TEST_F(SignalCacheTest, PutsAndDeletesMoveKeysBetweenTheSets) {
  const auto a = addr("123");
  run(cache().put_session(a, sample_record()));
  EXPECT_EQ(sessions().dirty.size(), 1u);
  run(cache().delete_session(a));
  // A key is in one set at most. Were it left in both, a flush would have to both write and delete
  // the same row.
  EXPECT_TRUE(sessions().dirty.empty());
  EXPECT_EQ(sessions().deleted.size(), 1u);
  run(cache().put_session(a, sample_record()));
  EXPECT_EQ(sessions().dirty.size(), 1u);
  EXPECT_TRUE(sessions().deleted.empty());
  // One key object serves the entry and the set.
  EXPECT_EQ(sessions().entries.begin()->first.get(), sessions().dirty.begin()->get());

  run(cache().put_identity(a, key_bytes(1)));
  // The mark of the first put is removed by hand; otherwise the next check could not tell whether
  // the second put added one.
  identities().dirty.clear();
  run(cache().put_identity(a, key_bytes(1)));
  EXPECT_TRUE(identities().dirty.empty()) << "equal bytes do not mark";
  run(cache().delete_identity(a));
  EXPECT_EQ(identities().deleted.size(), 1u);
  // The same bytes as before do mark this time. The deletion is still pending, and the put must
  // cancel it and have the value written.
  run(cache().put_identity(a, key_bytes(1)));
  EXPECT_EQ(identities().dirty.size(), 1u);
  EXPECT_TRUE(identities().deleted.empty());
}

TEST_F(SignalCacheTest, PreWireFlagMovesIntoTheSet) {
  SessionRecord record = sample_record();
  record.set_pre_wire_pending(true);
  run(cache().put_session(addr("1"), std::move(record)));
  EXPECT_EQ(sessions().pre_wire.size(), 1u);
  // The record in the cache no longer carries the flag; the set alone now says that this session
  // must be stored before a message goes out.
  EXPECT_FALSE(sessions().entries.begin()->second.record->pre_wire_pending());
  EXPECT_TRUE(run(cache().needs_pre_wire_flush()));
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_FALSE(run(cache().needs_pre_wire_flush()));

  // Sender keys carry the same flag and count towards the same question, so a group record alone
  // is enough to require a flush.
  SenderKeyRecord sk = SenderKeyRecord::new_empty();
  sk.set_pre_wire_pending(true);
  run(cache().put_sender_key("g:1", std::move(sk)));
  EXPECT_TRUE(run(cache().needs_pre_wire_flush()));
}

TEST_F(SignalCacheTest, EvictionKeepsMarkedEntriesAndTakesTombstonesFirst) {
  struct Case {
    std::size_t budget;
    std::size_t threshold;
  };
  // The figures fit a slack of one eighth of the budget but at least 16: 2000 + 250 = 2250, while
  // 100 / 8 = 12 is raised to 16 and gives 116. The largest budget stays as it is and does not
  // overflow.
  for (Case c : {Case{2000, 2250}, Case{100, 116}, Case{0, 16}}) EXPECT_EQ(eviction_threshold(c.budget), c.threshold);
  EXPECT_EQ(eviction_threshold(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());

  auto tombstones = [](SessionStoreState& s, int from, int to) {
    // These entries go in without a mark, as a read-through would leave them, so eviction may take
    // them.
    for (int i = from; i < to; ++i) s.entries.emplace(std::make_shared<const std::string>("t" + std::to_string(i)), SessionEntry{});
  };
  SessionStoreState s;
  // `put` marks the records dirty, so none of the 100 may be evicted before its change is written.
  for (int i = 0; i < 100; ++i) s.put(std::to_string(i), SessionRecord::new_fresh());
  tombstones(s, 0, 20);
  s.evict_if_needed(100);  // 120 > 116: 20 go, none of them dirty
  EXPECT_EQ(s.entries.size(), 100u);
  EXPECT_EQ(s.dirty.size(), 100u);
  // Without marks the records may go too, so the next call shows the order in which entries are
  // taken.
  s.dirty.clear();
  // A checked-out entry must stay, or its hand-back would find nothing to return to. With it there
  // are 100 + 1 + 16 = 117 entries, one over the threshold.
  s.entries.emplace(std::make_shared<const std::string>("x"), SessionEntry{Kind::CheckedOut, nullptr, false, 7});
  tombstones(s, 20, 36);
  s.evict_if_needed(100);  // 117 > 116: 17 go, the 16 tombstones first, then one record
  EXPECT_EQ(s.entries.size(), 100u);
  for (int i = 20; i < 36; ++i) EXPECT_FALSE(s.entries.contains("t" + std::to_string(i)));
  s.evict_if_needed(100);
  EXPECT_EQ(s.entries.size(), 100u) << "within the slack nothing goes";
  // The threshold is 16 even for a budget of 0, but the 100 entries exceed it, and eviction then
  // goes down to the budget itself. The checked-out entry is what remains.
  s.evict_if_needed(0);  // a budget of 0 keeps only what cannot go
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_TRUE(s.entries.contains("x"));
}

TEST_F(SignalCacheTest, NamedLocksAreSharedAndPrunedWhenFull) {
  // The limit of 2 is small enough for the third name to reach it.
  Party small(rt_, db("small.db"), 2);
  auto a = run(small.cache->shared_named_lock("a"));
  auto b = run(small.cache->shared_named_lock("b"));
  EXPECT_EQ(run(small.cache->shared_named_lock("a")), a);
  // A lock in use must not be dropped from the map: a later caller would get a different lock for
  // the same name, and the two would not exclude each other.
  auto c = run(small.cache->shared_named_lock("c"));  // all held: the map grows
  EXPECT_EQ(small.cache->named_lock_count_for_test(), 3u);
  b.reset();
  c.reset();
  auto d = run(small.cache->shared_named_lock("d"));  // b and c are pruned first
  // `a` and `d` remain. `a` is kept because the test still holds it, and the next line gets the
  // same lock again.
  EXPECT_EQ(small.cache->named_lock_count_for_test(), 2u);
  EXPECT_EQ(run(small.cache->shared_named_lock("a")), a);
  // Setup locks and shared named locks are separate name spaces, so the same text gives two
  // different locks.
  EXPECT_NE(run(small.cache->session_setup_lock("a")), a);
  EXPECT_EQ(run(small.cache->session_setup_lock("x")), run(small.cache->session_setup_lock("x")));
}

TEST_F(SignalCacheTest, SecondCheckoutFailsUntilTheFirstEnds) {
  const auto a = addr("123");
  run(cache().put_session(a, sample_record()));
  // The loan carries the record with a token and an epoch, and both have to be given back for a
  // restore to be accepted.
  auto first = run(cache().checkout_session(a, p.backend()));
  ASSERT_TRUE(first.has_value() && first->record.has_value());
  auto second = cache().try_checkout_session(a);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ((*second).error()->message(), "session is already checked out");
  EXPECT_EQ(*run(cache().peek_session(a, p.backend())), nullptr) << "a checked-out session reads as none";
  EXPECT_TRUE(*run(cache().has_session(a, p.backend()))) << "but it had a record";

  // A cancel does not end a checkout that came with a record.
  cache().cancel_session_checkout(a, first->token, first->epoch);
  EXPECT_FALSE(run(cache().checkout_session(a, p.backend())).has_value());
  auto back = cache().restore_session_from_checkout(a, std::move(*first->record), first->token, first->epoch, true);
  EXPECT_EQ(back.outcome, CheckoutRestoreOutcome::Restored);
  EXPECT_TRUE(sessions().dirty.contains(std::string_view(a.as_str())));
  // The restore has ended the first loan, so the session can be lent out again.
  EXPECT_TRUE(run(cache().checkout_session(a, p.backend())).has_value());
}

TEST_F(SignalCacheTest, RestoresAreRefusedWhenTheEntryChangedOrTheCacheWasCleared) {
  const auto a = addr("123");
  // Overwritten by a put: the restore is refused and the put survives.
  run(cache().put_session(a, sample_record()));
  auto loan = run(cache().checkout_session(a, p.backend()));
  // The put replaces the checked-out entry, so the token of the loan no longer matches what is
  // there.
  run(cache().put_session(a, SessionRecord::new_fresh()));
  EXPECT_EQ(cache().restore_session_from_checkout(a, sample_record(), loan->token, loan->epoch, true).outcome,
            CheckoutRestoreOutcome::Rejected);
  // The fresh record has no session state but the sample record offered to the restore has one, so
  // an empty state shows which of the two survived.
  EXPECT_FALSE(sessions().entries.find(std::string_view(a.as_str()))->second.record->session_state());

  // Cleared: the old epoch is stale and nothing comes back.
  loan = run(cache().checkout_session(a, p.backend()));
  // The clear changes the epoch, so the loan is refused by that even though it was valid a moment
  // before.
  run(cache().clear());
  EXPECT_EQ(cache().restore_session_from_checkout(a, sample_record(), loan->token, loan->epoch, true).outcome,
            CheckoutRestoreOutcome::Rejected);
  EXPECT_TRUE(sessions().entries.empty());
}

TEST_F(SignalCacheTest, HandBacksQueueBehindAHeldLockAndApplyOnTheNextLock) {
  const auto a = addr("1");
  const auto b = addr("2");
  const auto c = addr("3");
  run(cache().put_session(a, sample_record()));
  run(cache().put_session(b, sample_record()));
  auto la = run(cache().checkout_session(a, p.backend()));
  auto lb = run(cache().checkout_session(b, p.backend()));
  // A checkout without a record still occupies the entry and has a token, which the cancel below
  // uses to end it.
  auto lc = run(cache().checkout_session(c, p.backend()));  // no row: checked out without record
  ASSERT_FALSE(lc->record.has_value());
  {
    auto held = run(cache().lock_sessions());
    auto qa = cache().restore_session_from_checkout(a, std::move(*la->record), la->token, la->epoch, true);
    // The restore does not wait for the lock. It queues the record and returns a flag that tells
    // later whether it was applied.
    ASSERT_EQ(qa.outcome, CheckoutRestoreOutcome::Queued);
    auto qb = cache().restore_session_from_checkout(b, std::move(*lb->record), lb->token, lb->epoch, true);
    cache().cancel_session_checkout(c, lc->token, lc->epoch);
    EXPECT_EQ(cache().try_has_session(a), TryAnswer::WouldBlock);
    // b is replaced by a writer that holds the state directly, as a put would.
    held->put(b.as_str(), SessionRecord::new_fresh());
    held.unlock();
    auto next = run(cache().lock_sessions());
    // Taking the lock applies the queue before the state is handed over. The restore of `a` finds
    // its checkout still in place; that of `b` finds the newer record and is dropped.
    EXPECT_TRUE(qa.applied->load());
    EXPECT_FALSE(qb.applied->load());
  }
  EXPECT_EQ(sessions().entries.find(std::string_view(a.as_str()))->second.kind, Kind::Present);
  // The queued cancel was applied too, and the entry of `c` went from checked out to a known
  // absence.
  EXPECT_EQ(sessions().entries.find(std::string_view(c.as_str()))->second.kind, Kind::Tombstone);

  // A restore queued before a clear is dropped with its flag false.
  auto again = run(cache().checkout_session(a, p.backend()));
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto held = run(cache().lock_sessions());
    flag = cache().restore_session_from_checkout(a, std::move(*again->record), again->token, again->epoch, true).applied;
  }
  // The clear is the next to take the lock after the block, so it meets the queued restore. The
  // record must not reappear in the emptied cache.
  run(cache().clear());
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(sessions().entries.empty());
}

// A rollback puts the saved session back only over the unflushed record it was given the
// order of: a saved record comes back marked, so that it is written over whatever the store
// holds; no saved record becomes a deletion; only the pre-key removals deferred since the
// save are forgotten.
TEST_F(SignalCacheTest, ARollbackPutsTheSavedSessionBackOnlyOverItsUnflushedAdvance) {
  const auto a = addr("1");
  const std::string a_text(a.as_str());
  // The lambda returns by value, so each call gives a copy of the entry as it is at that moment.
  const auto entry = [&](const ProtocolAddress& x) { return sessions().entries.find(std::string_view(x.as_str()))->second; };
  run(cache().put_session(a, sample_record()));
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  // This removal is deferred before the save, so the rollback must leave it alone.
  run(cache().remove_prekey(a_text, 4));
  auto saved = run(cache().save_session_for_rollback(a, p.backend()));
  ASSERT_TRUE(saved && *saved && (*saved)->record);
  // 0 means that the session has no unflushed change, which is why the advance below must have an
  // order other than 0.
  EXPECT_EQ(run(cache().unflushed_session_order(a)), 0u);
  // The advance: another record, and the removal of the pre-key it consumed.
  run(cache().put_session(a, SessionRecord::new_fresh()));
  run(cache().remove_prekey(a_text, 5));
  const std::uint64_t advance = run(cache().unflushed_session_order(a));
  ASSERT_NE(advance, 0u);
  // An order that is not the one of the current record is refused, and the fresh record stays in
  // place.
  EXPECT_FALSE(run(cache().roll_back_session(a, **saved, advance + 1)));
  EXPECT_FALSE(entry(a).record->session_state());
  EXPECT_TRUE(run(cache().roll_back_session(a, **saved, advance)));
  EXPECT_TRUE(entry(a).record->session_state());
  EXPECT_EQ(entry(a).written, (*saved)->written);
  EXPECT_TRUE(sessions().dirty.contains(std::string_view(a_text)));
  // Pre-key 5 was consumed by the advance that was taken back, so its key must stay usable.
  // Pre-key 4 was due for removal before that and still is.
  EXPECT_EQ(cache().deferred_prekey_removals_for_test(), (std::unordered_map<std::uint32_t, std::string>{{4, a_text}}));

  // An advance flushed since, or changed by another put, is not taken back.
  saved = run(cache().save_session_for_rollback(a, p.backend()));
  run(cache().put_session(a, SessionRecord::new_fresh()));
  const std::uint64_t flushed = run(cache().unflushed_session_order(a));
  // After this flush the advance is in the store and no longer counts as unflushed, so its order
  // matches nothing.
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_FALSE(run(cache().roll_back_session(a, **saved, flushed)));
  run(cache().put_session(a, SessionRecord::new_fresh()));
  const std::uint64_t replaced = run(cache().unflushed_session_order(a));
  // The second put gets an order of its own, and a rollback with the first one must not undo it.
  run(cache().put_session(a, SessionRecord::new_fresh()));
  EXPECT_FALSE(run(cache().roll_back_session(a, **saved, replaced)));
  EXPECT_FALSE(entry(a).record->session_state());

  // No session before: the advance becomes a deletion, written as one.
  const auto b = addr("2");
  saved = run(cache().save_session_for_rollback(b, p.backend()));
  ASSERT_TRUE(saved && *saved);
  // The save succeeds and notes that there was no session, which is different from the empty
  // answer for a checked-out one at the end.
  EXPECT_FALSE((*saved)->record);
  run(cache().put_session(b, sample_record()));
  EXPECT_TRUE(run(cache().roll_back_session(b, **saved, run(cache().unflushed_session_order(b)))));
  EXPECT_EQ(entry(b).kind, Kind::Tombstone);
  // The deletion is marked and not just cached, so that a flush also removes a row written in the
  // meantime.
  EXPECT_TRUE(sessions().deleted.contains(std::string_view(b.as_str())));

  // A checked-out session cannot be saved.
  auto loan = run(cache().checkout_session(b, p.backend()));
  ASSERT_TRUE(loan);
  saved = run(cache().save_session_for_rollback(b, p.backend()));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
}

TEST_F(SignalCacheTest, TokensAreNeverZeroAndMissesUseOneUp) {
  SessionStoreState s;
  // At the largest value the token itself is still handed out, and the counter then goes to 1,
  // skipping 0.
  s.next_checkout_token = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(s.checkout("a").token, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.next_checkout_token, 1u);
  // Even a counter that stands at 0 gives 1 as its next token.
  s.next_checkout_token = 0;
  EXPECT_EQ(s.checkout("a").token, 1u);

  const std::uint64_t before = sessions().next_checkout_token;
  EXPECT_FALSE(cache().try_checkout_session(addr("9")).has_value());
  // An address that is not cached gives no answer but still uses up a token, so gaps between
  // tokens are normal. The miss leaves nothing checked out, as the full checkout below shows.
  EXPECT_EQ(sessions().next_checkout_token, before + 1);
  EXPECT_TRUE(run(cache().checkout_session(addr("9"), p.backend())).has_value());
}

TEST_F(SignalCacheTest, UsersMatchWholeNamesAndPendingWritesCountIdentities) {
  struct Case {
    const char* address;
    bool matches;
  };
  // The user part must match as a whole, with or without a device after the colon. "1234" merely
  // begins with "123", and a bare "123" without the server part is no address.
  for (Case c : {Case{"123@c.dezuzuvu.net.0", true}, Case{"123:4@c.dezuzuvu.net.0", true},
                 Case{"1234@c.dezuzuvu.net.0", false}, Case{"123", false}}) {
    EXPECT_EQ(protocol_address_matches_user(c.address, "123"), c.matches) << c.address;
  }
  run(cache().put_session(addr("1234"), sample_record()));
  run(cache().put_sender_key("g:123@c.dezuzuvu.net.0", SenderKeyRecord::new_empty()));
  // The pending writes so far are a session of another user and a sender key, and neither is a
  // pairwise write for "123".
  EXPECT_FALSE(run(cache().has_pending_pairwise_writes_for_user("123")));
  // A deletion not yet written counts as a pending write, here for an identity on one of the
  // user's other devices.
  run(cache().delete_identity(addr("123", 3)));
  EXPECT_TRUE(run(cache().has_pending_pairwise_writes_for_user("123")));
  // The session was put but not flushed, so the answer has to take in the cache and not just the
  // store.
  EXPECT_TRUE(*run(cache().has_state_for_user("1234", p.backend())));
  EXPECT_FALSE(*run(cache().has_state_for_user("77", p.backend())));
}

TEST_F(SignalCacheTest, ClearForgetsEverythingButTheNamedLocks) {
  run(cache().put_session(addr("1"), sample_record()));
  run(cache().put_identity(addr("1"), key_bytes(2)));
  run(cache().put_sender_key("g:1", SenderKeyRecord::new_empty()));
  run(cache().remove_prekey(std::string(addr("1").as_str()), 5));
  auto lock = run(cache().shared_named_lock("kept"));
  const auto incarnation = sessions().store_incarnation;
  run(cache().clear());
  EXPECT_TRUE(sessions().entries.empty() && sessions().dirty.empty());
  EXPECT_TRUE(identities().entries.empty());
  EXPECT_TRUE(cache().sender_keys_state_for_test().entries.empty());
  EXPECT_TRUE(cache().deferred_prekey_removals_for_test().empty());
  // A new incarnation tells state from before the clear apart from state after it, and the session
  // and sender-key stores move to the same one.
  EXPECT_NE(sessions().store_incarnation, incarnation);
  EXPECT_EQ(sessions().store_incarnation, cache().sender_keys_state_for_test().store_incarnation);
  // Somebody may hold the lock across a clear. Were it forgotten, the next caller would get a
  // second lock under the same name.
  EXPECT_EQ(run(cache().shared_named_lock("kept")), lock);
}

TEST_F(SignalCacheTest, ClearAfterFlushKeepsWhatMustStillBeWritten) {
  run(cache().put_session(addr("1"), sample_record()));
  run(cache().put_identity(addr("1"), key_bytes(2)));
  run(cache().flush(p.backend()));
  // This put comes after the flush, so its record exists in the cache alone and clearing it would
  // lose it.
  run(cache().put_session(addr("2"), sample_record()));
  run(cache().clear_after_flush());
  // The choice is made for a store as a whole: one dirty session keeps the clean one beside it,
  // while the identities have no marks and are dropped.
  EXPECT_EQ(sessions().entries.size(), 2u);
  EXPECT_TRUE(identities().entries.empty());
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  run(cache().clear_after_flush());
  // With the last session written there is nothing left to protect, and the same call now empties
  // the session store too.
  EXPECT_TRUE(sessions().entries.empty());
}

}  // namespace
}  // namespace oriel::signal_store::testing::signal_cache_test
