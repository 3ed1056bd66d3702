// The write-back of the Signal store cache into a real session database, what survives
// each failing store call, a database held by another connection, and the flush
// controller: batch-safe flushing, the pre-wire rule, the coalescing worker with its
// back-off on virtual time, and the lock registries.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <functional>

#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "support.hpp"

namespace oriel::signal_store::testing::signal_flush_test {
namespace {

using oriel_core::Duration;


std::string text(const ProtocolAddress& a) { return std::string(a.as_str()); }

class SignalFlushTest : public SignalStoreTest {
 protected:
  Party p{rt_, db()};
  SignalStoreCache& cache() { return *p.cache; }
  SessionStoreState& sessions() { return p.cache->sessions_state_for_test(); }

  bool stored_session(const ProtocolAddress& a) { return run(p.sqlite->get_session(text(a)))->has_value(); }
  bool stored_prekey(std::uint32_t id) { return run(p.sqlite->load_prekey(id))->has_value(); }
  void schedule(std::uint64_t g) {
    auto inside = rt_.enter();
    p.controller->schedule_signal_flush(g);
  }
  void mark_dirty(const ProtocolAddress& a) { run(cache().put_session(a, sample_record())); }
};

TEST_F(SignalFlushTest, NothingMarkedMeansNoStoreCall) {
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_EQ(p.faulty->calls(""), 0u);
}

// Every kind marked at once; one named store call fails; what must hold then; and the
// next flush (faults cleared) writes everything and leaves no mark.
TEST_F(SignalFlushTest, FailingStoreCallsKeepTheirMarksForTheNextFlush) {
  struct Case {
    const char* op;
    std::uint64_t nth;
    std::function<void(Party&)> check;
  };
  const auto d1 = addr("1"), d2 = addr("2"), x1 = addr("7"), x2 = addr("8"), x3 = addr("9"), far = addr("40");
  auto stored = [&](Party& q, const ProtocolAddress& a) { return run(q.sqlite->get_session(text(a)))->has_value(); };
  auto prekey = [&](Party& q, std::uint32_t id) { return run(q.sqlite->load_prekey(id))->has_value(); };
  const std::vector<Case> cases = {
      {"put_sessions_batch", 1,
       [&](Party& q) {
         auto& s = q.cache->sessions_state_for_test();
         EXPECT_EQ(s.dirty.size(), 2u);
         EXPECT_EQ(s.deleted.size(), 3u);
         EXPECT_EQ(s.pre_wire.size(), 1u);
         EXPECT_EQ(q.faulty->calls("delete_session"), 0u);
         EXPECT_EQ(q.faulty->calls("put_identities_batch"), 0u);
       }},
      {"delete_session", 2,
       [&](Party& q) {
         auto& s = q.cache->sessions_state_for_test();
         EXPECT_TRUE(s.pre_wire.empty()) << "the batch was written";
         EXPECT_EQ(s.dirty.size(), 2u);
         EXPECT_EQ(s.deleted.size(), 3u);
         EXPECT_EQ(q.faulty->calls("remove_prekey"), 0u);
       }},
      {"get_session", 1,
       [&](Party& q) {
         auto& s = q.cache->sessions_state_for_test();
         EXPECT_TRUE(s.dirty.empty() && s.deleted.empty());
         EXPECT_EQ(q.cache->deferred_prekey_removals_for_test().size(), 2u);
         EXPECT_EQ(q.faulty->calls("remove_prekey"), 0u);
       }},
      {"remove_prekey", 2,
       [&](Party& q) {
         EXPECT_EQ(q.cache->deferred_prekey_removals_for_test().size(), 2u);
         EXPECT_EQ(q.faulty->calls("put_identities_batch"), 0u);
       }},
      {"put_identities_batch", 1,
       [&](Party& q) {
         EXPECT_EQ(q.cache->identities_state_for_test().dirty.size(), 1u);
         EXPECT_EQ(q.cache->identities_state_for_test().deleted.size(), 1u);
         EXPECT_EQ(q.faulty->calls("put_sender_keys_batch"), 0u);
       }},
      {"delete_identity", 1,
       [&](Party& q) {
         EXPECT_EQ(q.cache->identities_state_for_test().dirty.size(), 1u);
         EXPECT_EQ(q.faulty->calls("delete_sender_key"), 0u);
       }},
      {"delete_sender_key", 1,
       [&](Party& q) {
         EXPECT_EQ(q.cache->sender_keys_state_for_test().dirty.size(), 2u);
         EXPECT_EQ(q.faulty->calls("put_sender_keys_batch"), 0u);
       }},
      {"put_sender_keys_batch", 1,
       [&](Party& q) {
         auto& sk = q.cache->sender_keys_state_for_test();
         EXPECT_EQ(sk.dirty.size(), 2u) << "the deleted name stays dirty";
         EXPECT_EQ(sk.pre_wire.size(), 1u) << "only the written deletion left pre_wire";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Party q(rt_, db(std::string(c.op) + ".db"));
    SignalStoreCache& cache = *q.cache;
    // Stored rows for the three deletions and the far session, and two one-time pre-keys.
    for (const auto& a : {x1, x2, x3, far}) {
      store::Bytes bytes;
      sample_record().serialize_into_for_store(bytes, std::nullopt);
      ASSERT_TRUE(run(q.sqlite->put_session(text(a), std::move(bytes))).has_value());
    }
    ASSERT_TRUE(run(q.sqlite->store_prekey(11, {1}, true)).has_value());
    ASSERT_TRUE(run(q.sqlite->store_prekey(12, {2}, true)).has_value());
    SessionRecord pre_wire = sample_record();
    pre_wire.set_pre_wire_pending(true);
    run(cache.put_session(d1, std::move(pre_wire)));
    run(cache.put_session(d2, sample_record()));
    for (const auto& a : {x1, x2, x3}) run(cache.delete_session(a));
    run(cache.remove_prekey(text(d1), 11));   // its session is cached: no lookup
    run(cache.remove_prekey(text(far), 12));  // only stored: looked up
    run(cache.put_identity(d1, std::vector<std::uint8_t>(32, 3)));
    run(cache.delete_identity(d2));
    SenderKeyRecord sk = SenderKeyRecord::new_empty();
    sk.set_pre_wire_pending(true);
    run(cache.put_sender_key("g:gone", sk));
    run(cache.delete_sender_key("g:gone"));
    run(cache.put_sender_key("g:kept", std::move(sk)));

    q.faulty->fail_nth(c.op, c.nth, store_failure());
    auto failed = run(cache.flush(q.backend()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error()->message(), "database operation error");
    c.check(q);

    q.faulty->clear_faults();
    ASSERT_TRUE(run(cache.flush(q.backend())).has_value());
    auto& s = cache.sessions_state_for_test();
    EXPECT_TRUE(s.dirty.empty() && s.deleted.empty() && s.pre_wire.empty());
    EXPECT_TRUE(cache.deferred_prekey_removals_for_test().empty());
    EXPECT_TRUE(cache.identities_state_for_test().dirty.empty());
    EXPECT_TRUE(cache.identities_state_for_test().deleted.empty());
    EXPECT_TRUE(cache.sender_keys_state_for_test().dirty.empty());
    EXPECT_FALSE(run(cache.needs_pre_wire_flush()));
    EXPECT_TRUE(stored(q, d1) && stored(q, d2));
    EXPECT_FALSE(stored(q, x1) || stored(q, x2) || stored(q, x3));
    EXPECT_FALSE(prekey(q, 11) || prekey(q, 12));
    EXPECT_TRUE(run(q.sqlite->load_identity(text(d1)))->has_value());
    EXPECT_FALSE(run(q.sqlite->get_sender_key("g:gone"))->has_value());
    EXPECT_TRUE(run(q.sqlite->get_sender_key("g:kept"))->has_value());
  }
}

TEST_F(SignalFlushTest, CheckedOutSessionsAndUndecidableRemovalsWait) {
  const auto a = addr("1");
  SessionRecord record = sample_record();
  record.set_pre_wire_pending(true);
  run(cache().put_session(a, std::move(record)));
  auto loan = run(cache().checkout_session(a, p.backend()));
  run(cache().remove_prekey(text(a), 5));            // its session is checked out
  run(cache().remove_prekey(text(addr("2")), 6));    // no session anywhere
  ASSERT_TRUE(run(p.sqlite->store_prekey(5, {1}, true)).has_value());
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 0u);
  EXPECT_EQ(sessions().dirty.size(), 1u);
  EXPECT_EQ(sessions().pre_wire.size(), 1u);
  EXPECT_EQ(cache().deferred_prekey_removals_for_test().size(), 2u);
  EXPECT_EQ(p.faulty->calls("get_session"), 1u) << "only the unknown address is looked up";

  cache().restore_session_from_checkout(a, std::move(*loan->record), loan->token, loan->epoch, true);
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_TRUE(stored_session(a));
  EXPECT_FALSE(stored_prekey(5));
  EXPECT_EQ(cache().deferred_prekey_removals_for_test().size(), 1u);
}

TEST_F(SignalFlushTest, CorruptedIdentityFailsEveryFlushUntilReplaced) {
  const auto a = addr("15550001111");
  mark_dirty(addr("1"));
  run(cache().put_identity(a, std::vector<std::uint8_t>(33, 5)));
  run(cache().put_sender_key("g:1", SenderKeyRecord::new_empty()));
  for (int i = 0; i < 2; ++i) {
    auto failed = run(cache().flush(p.backend()));
    ASSERT_FALSE(failed.has_value());
    const std::string& m = failed.error()->message();
    EXPECT_TRUE(m.starts_with("Corrupted identity key for addr#")) << m;
    EXPECT_TRUE(m.ends_with(": expected 32 bytes, got 33")) << m;
    EXPECT_EQ(m.find("15550001111"), std::string::npos);
  }
  EXPECT_TRUE(sessions().dirty.empty()) << "sessions were flushed before";
  EXPECT_EQ(p.faulty->calls("put_identities_batch"), 0u);
  EXPECT_EQ(p.faulty->calls("put_sender_keys_batch"), 0u);
  run(cache().put_identity(a, std::vector<std::uint8_t>(32, 5)));
  EXPECT_TRUE(run(cache().flush(p.backend())).has_value());
}

TEST_F(SignalFlushTest, DatabaseHeldByAnotherConnectionFailsTheFlushAndKeepsTheMarks) {
  const auto a = addr("1");
  mark_dirty(a);
  // The store's own busy wait is left to its retries, which run on virtual time.
  p.sqlite.reset();
  p.faulty.reset();
  oriel_sqlite_storage::SqliteStoreConfig config;
  config.path = db().string();
  config.busy_timeout = std::chrono::milliseconds(0);
  p.sqlite = *run(oriel_sqlite_storage::SqliteStore::open(config));
  p.faulty = std::make_shared<FaultyBackend>(p.sqlite);
  {
    SQLite::Database other(db().string(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA busy_timeout = 0");
    other.exec("BEGIN IMMEDIATE");
    auto failed = run(cache().flush(p.backend()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(oriel_core::find_cause<store::StoreError>(*failed.error()), nullptr);
    EXPECT_EQ(sessions().dirty.size(), 1u);
    other.exec("ROLLBACK");
  }
  ASSERT_TRUE(run(cache().flush(p.backend())).has_value());
  EXPECT_TRUE(stored_session(a));
}

// ---- the controller ----

TEST_F(SignalFlushTest, BatchSafeFlushFailuresReadAsTheirVariants) {
  p.faulty->fail_always("put_sessions_batch", store_failure());
  mark_dirty(addr("1"));
  auto storage = run(p.controller->flush_signal_cache_batch_safe());
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().kind(), SignalMaintenanceError::Kind::Storage);
  EXPECT_EQ(storage.error().message(), "signal storage failure: Failed to flush signal cache");
  EXPECT_NE(oriel_core::find_cause<store::StoreError>(storage.error()), nullptr);

  oriel::testing::LogCapture log("oriel::client::adapters", spdlog::level::debug, "%v");
  run(p.controller->flush_signal_cache_batch_safe_logged("delete_sessions_for_devices", std::nullopt));
  run(p.controller->flush_signal_cache_batch_safe_logged("identity change", std::string("x")));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0],
            "Failed to flush signal cache (delete_sessions_for_devices): Storage(Failed to flush signal cache: "
            "database operation error: disk I/O error)");
  EXPECT_TRUE(log.lines()[1].starts_with("Failed to flush signal cache (identity change x): Storage("));

  // While the inbound commit batches, the flush goes through it or not at all.
  bool durable = false;
  SignalFlushController::Options o;
  o.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  o.cache = p.cache;
  o.persistence = p.persistence;
  o.inbound.is_active = [] { return true; };
  o.inbound.flush_inbound_commits_under_permit = [&](std::shared_ptr<void>) -> boost::asio::awaitable<bool> {
    co_return durable;
  };
  auto batching = SignalFlushController::create(o);
  const auto calls = p.faulty->calls("");
  EXPECT_EQ(run(batching->flush_signal_cache_batch_safe()).error().kind(), SignalMaintenanceError::Kind::DrainShuttingDown);
  batching->set_owner(p.owner);
  EXPECT_EQ(run(batching->flush_signal_cache_batch_safe()).error().message(),
            "inbound drain batch commit failed; Signal cache left unflushed so the server redelivers");
  durable = true;
  EXPECT_TRUE(run(batching->flush_signal_cache_batch_safe()).has_value());
  EXPECT_EQ(p.faulty->calls(""), calls) << "the store is left to the inbound commit";
}

TEST_F(SignalFlushTest, PreWireStateIsStoredBeforeSuccessOtherwiseAFlushIsScheduled) {
  EXPECT_TRUE(run(p.controller->persist_signal_state_pre_wire()).has_value());
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 1) << "a worker was started";
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4);

  SessionRecord record = sample_record();
  record.set_pre_wire_pending(true);
  run(cache().put_session(addr("1"), std::move(record)));
  p.faulty->fail_nth("put_sessions_batch", 1, store_failure());
  EXPECT_FALSE(run(p.controller->persist_signal_state_pre_wire()).has_value()) << "no stanza may go out";
  EXPECT_TRUE(run(cache().needs_pre_wire_flush()));
  EXPECT_TRUE(run(p.controller->persist_signal_state_pre_wire()).has_value());
  EXPECT_TRUE(stored_session(addr("1")));
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4) << "a direct flush schedules nothing";
}

TEST_F(SignalFlushTest, WorkerCoalescesBurstsAndRunsOneMorePassForLateRequests) {
  mark_dirty(addr("1"));
  for (int i = 0; i < 5; ++i) schedule(1);
  rt_.advance(Duration::from_millis(24));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 0u);
  p.faulty->stall("put_sessions_batch");
  rt_.advance(Duration::from_millis(1));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 1u);
  for (int i = 0; i < 3; ++i) schedule(1);
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 3);
  // A put while the flush holds the sessions lock waits for it.
  auto put = [&]() -> boost::asio::awaitable<void> { co_await cache().put_session(addr("2"), sample_record()); };
  oriel_core::runtime::AbortHandle putting;
  {
    auto inside = rt_.enter();
    putting = oriel_core::runtime_impl::DefaultRuntime().spawn(put());
  }
  rt_.run_until_idle();
  p.faulty->release("put_sessions_batch");
  rt_.run_until_idle();
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 1);
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 2u);
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4);
  EXPECT_TRUE(stored_session(addr("2")));
}

TEST_F(SignalFlushTest, WorkerBacksOffDoublingAndResetsAfterSuccess) {
  oriel::testing::LogCapture log("oriel::signal_flush", spdlog::level::debug, "%v");
  mark_dirty(addr("1"));
  p.faulty->fail_always("put_sessions_batch", store_failure());
  schedule(1);
  std::uint64_t at = 0;
  for (std::uint64_t wait : {25, 50, 100, 200}) {
    rt_.advance(Duration::from_millis(wait - 1));
    EXPECT_EQ(p.faulty->calls("put_sessions_batch"), at) << wait;
    rt_.advance(Duration::from_millis(1));
    EXPECT_EQ(p.faulty->calls("put_sessions_batch"), ++at) << wait;
  }
  ASSERT_GE(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0],
            "Coalesced signal flush failed; retrying in 50ms: Storage(Failed to flush signal cache: database operation "
            "error: disk I/O error)");
  EXPECT_TRUE(log.lines()[2].starts_with("Coalesced signal flush failed; retrying in 200ms: "));
  schedule(1);  // sets the rerun bit while failing
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 3);
  p.faulty->clear_faults();
  rt_.advance(Duration::from_millis(400));  // success, then the rerun pass after 25 ms
  EXPECT_TRUE(stored_session(addr("1")));
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4);

  // A failure after a success retries after 50 ms again.
  mark_dirty(addr("2"));
  p.faulty->fail_always("put_sessions_batch", store_failure());
  schedule(1);
  const auto before = p.faulty->calls("put_sessions_batch");
  rt_.advance(Duration::from_millis(25 + 50));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), before + 2);
  EXPECT_TRUE(log.lines().back().starts_with("Coalesced signal flush failed; retrying in 100ms"));
  p.faulty->clear_faults();
  rt_.advance(Duration::from_millis(100));
}

TEST_F(SignalFlushTest, GenerationsAndTheOwnerDecideWhoRuns) {
  mark_dirty(addr("1"));
  schedule(2);  // not the current generation
  EXPECT_EQ(p.controller->signal_flush_state(), 0u);
  schedule(1);
  p.generation->store(2);  // the connection moved on while the worker sleeps
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 0u);
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 1) << "the old worker leaves the word";
  schedule(1);
  EXPECT_EQ(p.controller->signal_flush_state(), 1u * 4 + 1);
  schedule(2);
  EXPECT_EQ(p.controller->signal_flush_state(), 2u * 4 + 1);
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(p.faulty->calls("put_sessions_batch"), 1u);

  // Without an owner nothing starts, and the word stays idle for the generation.
  SignalFlushController::Options o;
  o.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  o.cache = p.cache;
  o.persistence = p.persistence;
  o.connection_generation = p.generation;
  auto unowned = SignalFlushController::create(o);
  {
    auto inside = rt_.enter();
    unowned->schedule_signal_flush(2);
  }
  EXPECT_EQ(unowned->signal_flush_state(), 2u * 4);
  std::shared_ptr<void> owner = std::make_shared<int>(1);
  unowned->set_owner(owner);
  {
    auto inside = rt_.enter();
    unowned->schedule_signal_flush(2);
  }
  EXPECT_EQ(unowned->signal_flush_state(), 2u * 4 + 1);
  owner.reset();  // the client is gone: the worker ends at its wake-up
  rt_.advance(Duration::from_millis(25));
  EXPECT_EQ(unowned->signal_flush_state(), 2u * 4 + 1);
}

TEST_F(SignalFlushTest, LockRegistriesShareHeldLocksAndEvictOnlyFreeOnes) {
  auto a = run(p.controller->session_lock_for("a@c.dezuzuvu.net.0"));
  EXPECT_EQ(run(p.controller->session_lock_for("a@c.dezuzuvu.net.0")), a);

  SignalFlushController::Options o;
  o.runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
  o.cache = p.cache;
  o.persistence = p.persistence;
  o.session_lock_capacity = 0;  // behaves as 1
  auto small = SignalFlushController::create(o);
  auto la = run(small->session_lock_for("A"));
  auto lb = run(small->session_lock_for("B"));  // A is held: nothing can go
  EXPECT_EQ(run(small->session_locks().snapshot()).size(), 2u);
  la.reset();
  lb.reset();
  auto lc = run(small->session_lock_for("C"));
  EXPECT_EQ(run(small->session_locks().snapshot()).size(), 1u);
  EXPECT_FALSE(run(small->session_locks().get("A")).has_value());

  // A held group lock keeps a second taker waiting until the guard goes.
  auto group = *oriel_binary::Jid::from_str("120363000000000000@g.dz");
  auto held = run(p.controller->group_distribution_lock(group));
  bool second = false;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto g = co_await p.controller->group_distribution_lock(group);
    second = true;
  };
  oriel_core::runtime::AbortHandle handle;
  {
    auto inside = rt_.enter();
    handle = oriel_core::runtime_impl::DefaultRuntime().spawn(task());
  }
  rt_.run_until_idle();
  EXPECT_FALSE(second);
  held.unlock();
  rt_.run_until_idle();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace oriel::signal_store::testing::signal_flush_test
