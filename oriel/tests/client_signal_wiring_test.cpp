// The client's Signal store on a session database (flushes through the client, one lock
// registry, the teardown's flush and clear), the socket accessor over a real connection,
// and the client's accessors and send context.

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "groups/group_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/forwarding_ports.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/log_capture.hpp"
#include "signal_store/support.hpp"
#include "oriel/send/send_context.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::client::client_signal_wiring_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using signal_store::testing::addr;
using signal_store::testing::Party;
using signal_store::testing::sample_record;

// Runs the client's Signal store against a real session database and checks what reaches it. The
// first fixture assembles a client on the database of a Party without connecting it; the tests put
// sessions into the client's cache, flush by one of several paths and read the database back
// directly. The later tests use the connection harness instead, for the socket accessor, own-JID
// matching, the send context and the logging of sync errors.
class ClientSignalStoreTest : public signal_store::testing::SignalStoreTest {
 protected:
  void SetUp() override {
    testing::LinkedRecord record{nullptr, party.persistence};
    client = Client::assemble(testing::linked_client_parts(record, nullptr, rt_.handle()));
  }
  void TearDown() override {
    // Signalling first tells the client's background tasks to stop. The last run lets them finish
    // while the runtime and the database still exist.
    client->signal_shutdown_sync();
    client.reset();
    rt_.run_until_idle();
  }
  bool stored(const oriel_signal::ProtocolAddress& a) {
    // Asks the database and not the client's cache, so a session that was only cached does not
    // count.
    return run(party.sqlite->get_session(std::string(a.as_str())))->has_value();
  }

  Party party{rt_, db()};
  std::shared_ptr<Client> client;
};

TEST_F(ClientSignalStoreTest, FlushesThroughTheClientReachTheDatabase) {
  // In the drain (a new client's mode until offline delivery ends) the batch-safe flush goes
  // through the batch's commit; live it writes the store directly.
  struct Case {
    const char* name;
    bool live;
    signal_store::SignalMaintenanceError::Kind failure;
  };
  // Both cases use the same client and nothing here turns the drain back on, so the drain case has
  // to come first.
  const Case cases[] = {
      {"drain", false, signal_store::SignalMaintenanceError::Kind::DrainCommitFailed},
      {"live", true, signal_store::SignalMaintenanceError::Kind::Storage},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.live) client->receive_pipeline()->batcher().deactivate();
    // Every step takes a new address, so a session stored earlier cannot satisfy a later check:
    // the drain case uses 1, 2 and 3, the live case 4, 5 and 6.
    const auto a = addr(std::to_string(++n)), b = addr(std::to_string(++n));
    run(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(a, sample_record()));
    ASSERT_TRUE(run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache()).has_value());
    EXPECT_TRUE(stored(a));

    run(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(b, sample_record()));
    ASSERT_TRUE(
        run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache_batch_safe()).has_value());
    EXPECT_TRUE(stored(b));

    // A failing store leaves the session for the next flush.
    const auto c = addr(std::to_string(++n));
    run(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(c, sample_record()));
    // Makes only the next batch write fail, so the flush_and_clear() further down reaches a
    // working store.
    party.faulty->fail_nth("put_sessions_batch", 1, signal_store::testing::store_failure());
    auto failed = run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache_batch_safe());
    ASSERT_FALSE(failed.has_value());
    // The same store failure shows up differently by path: as a failed drain commit when it went
    // through the batch, as a storage error when written directly.
    EXPECT_EQ(failed.error().kind(), k.failure);
    EXPECT_FALSE(stored(c));
    // Writes `c` without a new put_session, which shows that the failed flush left it pending in
    // the cache.
    run(client->service<oriel::signal_store::SignalStoreService>().flush_and_clear());
    EXPECT_TRUE(stored(c));
  }
}

TEST_F(ClientSignalStoreTest, ScheduledFlushRunsOnTheClientsGeneration) {
  const auto a = addr("5");
  run(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(a, sample_record()));
  {
    auto inside = rt_.enter();
    // Passes the client's current generation, so the flush belongs to the connection state that is
    // in force when it runs.
    client->service<oriel::signal_store::SignalStoreService>().schedule_signal_flush(
        client->state().connection_generation.load());
  }
  // The flush is delayed, not immediate; 25 ms of virtual time is enough for it to start, and the
  // idle run completes it.
  rt_.advance(oriel_core::Duration::from_millis(25));
  rt_.run_until_idle();
  EXPECT_TRUE(stored(a));
}

TEST_F(ClientSignalStoreTest, OneSessionLockRegistry) {
  auto mine = run(client->service<oriel::signal_store::SignalStoreService>().session_lock_for("x.0"));
  // Asked for through the controller, the same address must give the same lock object. With two
  // registries, two tasks could each hold "their" lock on one session.
  auto again = run(client->service<oriel::signal_store::SignalStoreService>().controller()->session_lock_for("x.0"));
  EXPECT_EQ(mine, again);
  EXPECT_NE(mine, run(client->service<oriel::signal_store::SignalStoreService>().session_lock_for("y.0")));
  // Two devices that share an encryption key take one lock; an empty set takes none.
  auto ctx = client->send_context();
  // No value at all, as opposed to an empty list of guards.
  EXPECT_FALSE(run(ctx->lock_device_sessions({})).has_value());
  const Jid d = Jid::pn("155").with_device(2);
  // `d` is listed twice but locked once, giving two guards for three entries. A second lock on it
  // would wait for one that this same call holds.
  auto guards = run(ctx->lock_device_sessions({d, Jid::pn("144"), d}));
  ASSERT_TRUE(guards.has_value());
  EXPECT_EQ(guards->size(), 2u);
}

TEST(ClientSocketAccessorTest, FollowsTheConnection) {
  testing::ClientHarness h;
  auto before = h.run(testing::ConnectionCorePeer::get_noise_socket(h.client->core()));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind(), ClientError::Kind::NotConnected);
  // Refused before anything reaches the transport, as the write count of 0 confirms.
  EXPECT_FALSE(h.run(h.client->core().send_raw_bytes({1, 2, 3})).has_value());
  EXPECT_EQ(h.writes(), 0u);

  ASSERT_TRUE(h.connect().has_value());
  auto first = h.run(testing::ConnectionCorePeer::get_noise_socket(h.client->core()));
  ASSERT_TRUE(first.has_value());
  // Repeated reads on one connection return the same socket, not a new wrapper.
  EXPECT_EQ(*first, *h.run(testing::ConnectionCorePeer::get_noise_socket(h.client->core())));

  // Takes the socket away from the accessor without a new connect, so the next read fails as it
  // did before the first connection.
  h.run(h.client->core().cleanup_connection_state());
  EXPECT_FALSE(h.run(testing::ConnectionCorePeer::get_noise_socket(h.client->core())).has_value());
  EXPECT_NE(*first, nullptr);  // an earlier reference still holds its socket
}

TEST(ClientAccessorsTest, OwnJidsSendContextAndSyncErrors) {
  // Refuses each fetch with code 406 and records the reason it was asked with.
  auto refused_fetches = std::make_shared<oriel::testing::RefusedPreKeyFetches>(406);
  testing::ClientHarness h([&](ClientParts& parts) { parts.ports.slot<prekeys::SessionPort>() = refused_fetches; });
  struct Case {
    Jid jid;
    bool own;
  };
  const std::vector<Case> cases = {
      {Jid::pn("15550001111"), true},
      {Jid::pn("15550001111").with_device(9), true},
      {Jid::lid("15550001111"), true},  // user text alone decides
      {Jid::pn("15550002222"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.client->is_own_jid(c.jid), c.own) << c.jid.to_string();

  // The group cache is built once.
  {
    testing::LogCapture log("oriel::client::accessors");
    auto first = h.run(h.client->service<oriel::groups::GroupService>().get_group_cache());
    EXPECT_EQ(first, h.run(h.client->service<oriel::groups::GroupService>().get_group_cache()));
    // The first call builds the cache and logs one line. The second returns the same object and
    // must add none.
    EXPECT_EQ(log.lines().size(), 1u);
  }

  // A server refusal of the identity-check fetch comes back as the bare server code.
  auto ctx = h.client->send_context();
  auto refused = h.run(ctx->fetch_prekeys_for_identity_check({Jid::pn("1").with_device(1)}));
  ASSERT_EQ(refused_fetches->reasons.size(), 1u);
  EXPECT_TRUE(refused_fetches->reasons[0].has_value());
  ASSERT_FALSE(refused.has_value());
  const auto* code = request::ServerErrorCode::from_error_chain(refused.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code(), 406);
  // The code is the direct cause of the returned error, with no further layer in between; callers
  // that look for it in the chain find it at the first step.
  EXPECT_EQ(refused.error().cause(), code);
  EXPECT_FALSE(h.run(ctx->resolve_devices({Jid::pn("1")})).has_value());
  EXPECT_FALSE(h.run(ctx->get_lid_for_phone("1")).has_value());

  // Opened after the earlier capture has ended, so it holds only the two lines logged below.
  testing::LogCapture log("oriel::client::accessors");
  h.client->log_sync_error("app state sync", oriel_core::Error("boom"));
  // Here a not-connected error sits beneath "ctx". That cause lowers the line from a warning to a
  // debug note about shutdown, and only the outer message is printed.
  h.client->log_sync_error("app state sync", oriel_core::Error("ctx", request::IqError::not_connected()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning Failed app state sync: boom",
                                                   "debug Skipping app state sync during shutdown: ctx"}));
}

}  // namespace
}  // namespace oriel::client::client_signal_wiring_test
