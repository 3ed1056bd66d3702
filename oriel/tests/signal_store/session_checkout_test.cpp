// The Signal layer's session checkout over the session adapter and the real cache: loads
// of absent sessions, commits, rollbacks and drops, a store cleared meanwhile, and hand-
// backs that meet a held sessions lock (queued, then applied by the next taker).

#include <gtest/gtest.h>

#include "oriel_core/runtime_impl.hpp"
#include "oriel_signal/protocol/session_checkout.hpp"
#include "support.hpp"

namespace oriel::signal_store::testing::session_checkout_test {
namespace {

using oriel_signal::protocol::SessionCheckout;
using Kind = SessionEntry::Kind;

// Records are compared through their store serialization, so a check covers what would be stored
// and not just the one field a test changed.
std::vector<std::uint8_t> bytes_of(const SessionRecord& r) {
  std::vector<std::uint8_t> out;
  r.serialize_into_for_store(out, std::nullopt);
  return out;
}

// `store` is built from `p.handles()`, so `p` has to be declared first. The helpers read the cache
// state directly for the one address `peer`.
class SessionCheckoutTest : public SignalStoreTest {
 protected:
  Party p{rt_, db()};
  SessionAdapter store{p.handles()};
  ProtocolAddress peer = addr("15550004444", 2);

  // Null means that the cache has no entry at all. That differs from a Tombstone, which is an
  // entry recording that no session exists.
  const SessionEntry* entry() {
    auto& e = p.cache->sessions_state_for_test().entries;
    auto it = e.find(std::string_view(peer.as_str()));
    return it == e.end() ? nullptr : &it->second;
  }
  bool dirty() { return p.cache->sessions_state_for_test().dirty.contains(std::string_view(peer.as_str())); }
  // The dirty mark of the put is wiped by hand, so a mark seen later comes from the checkout under
  // test. The record is not flushed here; it is in the cache only.
  void seed() {
    run(p.cache->put_session(peer, sample_record()));
    p.cache->sessions_state_for_test().dirty.clear();
  }
};

TEST_F(SessionCheckoutTest, AbsentSessionsLoadAsNoneOrAFreshRecord) {
  // Two layers are unwrapped: the outer result tells whether the load failed, the inner optional
  // whether there was a session.
  auto none = run(SessionCheckout::load(store, peer));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(entry()->kind, Kind::Tombstone) << "the checkout was cancelled";

  {  // Dropped unchanged: cancelled, nothing stored.
    auto fresh = run(SessionCheckout::load_or_create(store, peer));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->had_record());
    EXPECT_EQ(entry()->kind, Kind::CheckedOut);
  }
  EXPECT_EQ(entry()->kind, Kind::Tombstone);
  EXPECT_FALSE(dirty());

  {  // Filled, then dropped: the new record is put back and stored.
    auto fresh = run(SessionCheckout::load_or_create(store, peer));
    // The temporary sample record lives until the end of the full expression, so its state can be
    // passed on by dereferencing.
    fresh->record_mut().promote_fresh_state(*sample_record().session_state());
  }
  EXPECT_EQ(entry()->kind, Kind::Present);
  EXPECT_TRUE(dirty());
}

TEST_F(SessionCheckoutTest, SecondLoadFailsWhileCheckedOutAndCommitAfterClearIsRefused) {
  seed();
  // `first` stays alive through the test, which keeps the entry checked out and makes the next
  // load fail.
  auto first = run(SessionCheckout::load(store, peer));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = run(SessionCheckout::load(store, peer));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().cause()->message(), "session is already checked out");

  // The clear removes the entry that the checkout was taken from. The commit is then refused, so a
  // cleared cache does not get an old session back, as the null entry at the end shows.
  run(p.cache->clear());
  auto committed = run((*first)->commit());
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(),
            "invalid state for call to SessionCheckout::commit to succeed: session changed during mutation");
  EXPECT_EQ(entry(), nullptr);
}

TEST_F(SessionCheckoutTest, RollbackAndDropPutTheSnapshotBack) {
  seed();
  // Taken before the first checkout, while the entry still holds its record.
  const auto original = bytes_of(*entry()->record);
  // Pass 0 rolls back explicitly and pass 1 only leaves the scope. The first pass puts the
  // original back, so the second starts from the same record.
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "rollback" : "drop");
    {
      auto c = *run(SessionCheckout::load_or_create(store, peer));
      // The snapshot has to come before the change, because it is what both ways of ending put
      // back.
      c.snapshot_for_rollback();
      c.record_mut().set_reserved_sender_chain_index(999);
      if (way == 0) { ASSERT_TRUE(run(c.rollback()).has_value()); }
    }
    ASSERT_EQ(entry()->kind, Kind::Present);
    EXPECT_EQ(bytes_of(*entry()->record), original);
  }
  // Without a snapshot a rollback keeps the changes, as a commit does.
  auto c = *run(SessionCheckout::load_or_create(store, peer));
  c.record_mut().set_reserved_sender_chain_index(999);
  ASSERT_TRUE(run(c.rollback()).has_value());
  EXPECT_EQ(entry()->record->reserved_sender_chain_index(), 999u);

  // A snapshot of a checkout without a stored record rolls back to nothing.
  const auto other = addr("5");
  // Nothing is stored for this address, so the snapshot notes an absence. The state filled in
  // afterwards is thrown away, where a plain drop would have stored it.
  auto fresh = *run(SessionCheckout::load_or_create(store, other));
  fresh.snapshot_for_rollback();
  fresh.record_mut().promote_fresh_state(*sample_record().session_state());
  ASSERT_TRUE(run(fresh.rollback()).has_value());
  EXPECT_EQ(p.cache->sessions_state_for_test().entries.find(std::string_view(other.as_str()))->second.kind,
            Kind::Tombstone);
}

TEST_F(SessionCheckoutTest, CommitWaitsForAHeldSessionsLockAndThenSucceeds) {
  seed();
  auto loaded = run(SessionCheckout::load(store, peer));
  auto c = std::make_shared<SessionCheckout>(std::move(**loaded));
  c->record_mut().set_reserved_sender_chain_index(7);
  auto held = run(p.cache->lock_sessions());
  std::optional<oriel_signal::protocol::Result<void>> result;
  // The coroutine reaches `c` and `result` through the lambda object, so all three must outlive
  // the task. They are locals of the test and last beyond the second run to idle.
  auto commit = [&]() -> boost::asio::awaitable<void> { result = co_await c->commit(); };
  oriel_core::runtime::AbortHandle task;
  {
    auto inside = rt_.enter();
    task = oriel_core::runtime_impl::DefaultRuntime().spawn(commit());
  }
  rt_.run_until_idle();
  EXPECT_FALSE(result.has_value()) << "the hand-back is queued behind the lock";
  held.unlock();
  // Unlocking does not itself resume the commit; the runtime has to run again before `result` is
  // filled.
  rt_.run_until_idle();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(entry()->record->reserved_sender_chain_index(), 7u);
  EXPECT_TRUE(dirty());
}

TEST_F(SessionCheckoutTest, DropBehindAHeldLockIsQueuedAndAppliedByTheNextTaker) {
  seed();
  auto loaded = run(SessionCheckout::load(store, peer));
  // A reference to the optional inside `loaded`, so that `reset()` destroys the checkout in place
  // and runs its hand-back at that point.
  std::optional<SessionCheckout>& c = *loaded;
  c->record_mut().set_reserved_sender_chain_index(11);
  {
    auto held = run(p.cache->lock_sessions());
    c.reset();  // never waits: queued
    EXPECT_EQ(held->entries.find(std::string_view(peer.as_str()))->second.kind, Kind::CheckedOut);
  }
  // True would not by itself prove the hand-back, since a session lent out with a record also
  // answers true. The index 11 read below does.
  EXPECT_TRUE(*run(store.has_session(peer)));
  auto g = run(p.cache->lock_sessions());
  EXPECT_EQ(g->entries.find(std::string_view(peer.as_str()))->second.record->reserved_sender_chain_index(), 11u);
}

}  // namespace
}  // namespace oriel::signal_store::testing::session_checkout_test
