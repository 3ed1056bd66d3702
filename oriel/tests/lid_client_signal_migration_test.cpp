// Moving a number's Signal sessions and identity keys to its LID on a client over a real
// session database: what moves and what wins, the gate, the flush decision, and the
// failures that leave an address as it was.

#include "oriel/signal_store/signal_store_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lid_client_test_support.hpp"
#include "oriel/testing/log_capture.hpp"

namespace lid_client_test::lid_client_signal_migration_test {
namespace {

using oriel::signal_store::testing::sample_record;
using oriel::signal_store::testing::store_failure;
using oriel::testing::LogCapture;
using oriel_binary::Server;
using Flush = oriel::lid_pn_cache::LidMappingPort::MigrationFlush;

std::vector<std::uint8_t> key(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }

class LidClientSignalMigration : public LidClientTest {
 protected:
  const std::string P = "15550003333";
  const std::string L = "88001";
  Jid pn(std::uint16_t d, Server s = Server::Pn) { return Jid(P, s).with_device(d); }
  Jid lid(std::uint16_t d, Server s = Server::Lid) { return Jid(L, s).with_device(d); }

  void put_session(const Jid& j) { run(cache().put_session(address(j), sample_record())); }
  void put_identity(const Jid& j, std::uint8_t b) { run(cache().put_identity(address(j), key(b))); }
  void flush() { ASSERT_TRUE(run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache())); }
  bool migrate(Flush f = Flush::BatchSafe) {
    return run(client->service<oriel::lid_pn_cache::LidMappingService>().migrate_signal_sessions(P, L, f));
  }
  std::optional<std::uint8_t> stored_identity(const Jid& j) {
    auto k = run(party.sqlite->load_identity(std::string(address(j).as_str())));
    if (!k || !*k) return std::nullopt;
    return (**k)[1];
  }
};

TEST_F(LidClientSignalMigration, NumbersStateMovesToTheLidAddresses) {
  put_session(pn(3));
  put_identity(pn(3), 1);
  put_session(pn(4));
  put_session(lid(4));
  put_identity(pn(7), 1);  // both hold a key, no session: the LID's stays
  put_identity(lid(7), 2);
  put_session(pn(5, Server::Hosted));
  put_session(pn(150));  // beyond the probed device numbers
  flush();

  LogCapture log("oriel::client::lid_pn");
  EXPECT_TRUE(migrate());
  for (std::uint16_t d : {3, 4}) {
    EXPECT_TRUE(stored_session(lid(d))) << d;
    EXPECT_FALSE(stored_session(pn(d))) << d;
  }
  EXPECT_TRUE(stored_session(lid(5, Server::HostedLid)));
  EXPECT_FALSE(stored_session(pn(5, Server::Hosted)));
  EXPECT_TRUE(stored_session(pn(150)));
  EXPECT_EQ(stored_identity(lid(3)), 1);
  EXPECT_EQ(stored_identity(pn(3)), std::nullopt);
  EXPECT_EQ(stored_identity(lid(7)), 2);
  EXPECT_EQ(stored_identity(pn(7)), std::nullopt);

  // Lines name the LID address and a token in place of the number.
  const auto lines = log.lines();
  const std::string moved_3 = " -> 88001:3@lid.0 (PN wins on conflict)";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("info Migrated session addr#") && l.ends_with(moved_3);
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("info Migrated identity addr#") && l.ends_with(" -> 88001:3@lid.0");
  }));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("warning"); }),
            0);
  for (const auto& l : lines) EXPECT_EQ(l.find(P), std::string::npos) << l;

  // Done once: a second run finds nothing to move.
  EXPECT_FALSE(migrate());
}

TEST_F(LidClientSignalMigration, ASessionMovedUnderADifferentKeyIsReported) {
  put_session(pn(2));
  put_identity(pn(2), 1);
  put_identity(lid(2), 2);
  flush();
  LogCapture log("oriel::client::lid_pn");
  EXPECT_TRUE(migrate());
  EXPECT_EQ(stored_identity(lid(2)), 2);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("warning Migrated session addr#") &&
                                   l.ends_with(" -> 88001:2@lid.0 under a different identity key than the LID address holds");
                          }),
            1);
}

// A session at the LID address written after the number's (the peer moved to it meanwhile,
// as the account's other device does once it knows the LID) is kept and the number's is
// dropped; otherwise the number's session wins.
TEST_F(LidClientSignalMigration, ASessionTheLidAddressGotLaterIsKept) {
  struct Case {
    std::uint16_t device;
    const char* what;
    bool lid_kept;
  };
  const Case cases[] = {
      {10, "the number's from the store, the LID's made this run (own-device race)", true},
      {11, "both from the store", false},
      {12, "the number's written after the LID's", false},
      {13, "the LID's written after the number's", true},
  };
  put_session(pn(10));
  put_session(pn(11));
  put_session(lid(11));
  flush();
  run(cache().clear_after_flush());  // as after a restart: the cache knows no order
  put_session(lid(10));
  put_session(lid(12));
  put_session(pn(12));
  put_session(pn(13));
  put_session(lid(13));
  flush();
  auto bytes = [&](const Jid& j) { return *run(party.sqlite->get_session(std::string(address(j).as_str()))); };
  std::map<std::uint16_t, std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::vector<std::uint8_t>>>>
      before;
  for (const auto& c : cases) before[c.device] = {bytes(pn(c.device)), bytes(lid(c.device))};

  LogCapture log("oriel::client::lid_pn");
  migrate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(stored_session(pn(c.device)));
    const auto& [pn_bytes, lid_bytes] = before[c.device];
    EXPECT_EQ(bytes(lid(c.device)), c.lid_kept ? lid_bytes : pn_bytes);
    const std::string kept = "info Kept the newer session at 88001:" + std::to_string(c.device) + "@lid.0;";
    const auto lines = log.lines();
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(kept); }),
              c.lid_kept);
  }
}

TEST_F(LidClientSignalMigration, GateAndFlushDecisions) {
  // No state anywhere: one query, no probe.
  const auto reads = store().calls("get_session");
  EXPECT_FALSE(migrate());
  EXPECT_EQ(store().calls("get_session"), reads);

  // A failing gate counts as state, silently.
  {
    LogCapture log("oriel::client::lid_pn");
    store().fail_nth("has_signal_state_for_user", 1, store_failure());
    EXPECT_FALSE(migrate());
    EXPECT_GT(store().calls("get_session"), reads);
    EXPECT_TRUE(log.lines().empty());
  }

  // Only a key moves: no session moved, the move is still written.
  put_identity(pn(1), 1);
  flush();
  EXPECT_FALSE(migrate());
  EXPECT_EQ(stored_identity(lid(1)), 1);

  // Nothing moves, but the number still has an unwritten change: written.
  put_session(pn(150));
  EXPECT_FALSE(migrate());
  EXPECT_TRUE(stored_session(pn(150)));

  // A caller that commits itself gets no flush.
  put_session(pn(3));
  flush();
  EXPECT_TRUE(migrate(Flush::LeaveToCaller));
  EXPECT_FALSE(stored_session(lid(3)));
  flush();
  EXPECT_TRUE(stored_session(lid(3)));

  // A failed flush is logged; the answer stands and the moves wait in the cache.
  put_session(pn(6));
  flush();
  LogCapture log("oriel::client::lid_pn");
  store().fail_always("put_sessions_batch", store_failure());
  EXPECT_TRUE(migrate());
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("warning Failed to flush signal cache after migration: ");
  }));
  store().clear_faults();
  flush();
  EXPECT_TRUE(stored_session(lid(6)));
}

TEST_F(LidClientSignalMigration, CheckedOutAndUnreadableStateStaysWhereItIs) {
  put_session(pn(3));
  put_identity(pn(3), 1);
  flush();
  auto loan = run(cache().checkout_session(address(pn(3)), party.faulty));
  ASSERT_TRUE(loan && loan->record);
  // The number's key at device 0 is cached, so the first store read is the LID's.
  put_identity(pn(0), 4);
  store().fail_nth("load_identity", 1, store_failure());

  LogCapture log("oriel::client::lid_pn");
  EXPECT_FALSE(migrate());
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("warning Skipping session migration for addr#") &&
           l.ends_with(": session is already checked out");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("warning Skipping identity migration addr#") &&
           l.find(" -> 88001@lid.0: failed to read LID identity: ") != std::string::npos;
  }));
  // The checked-out session stays; its device's key still moved. The unreadable LID key
  // left the number's key in place.
  EXPECT_EQ(stored_identity(lid(3)), 1);
  cache().cancel_session_checkout(address(pn(3)), loan->token, loan->epoch);
  flush();
  EXPECT_TRUE(stored_session(pn(3)));
  EXPECT_EQ(stored_identity(pn(0)), 4);
  EXPECT_EQ(stored_identity(lid(0)), std::nullopt);
}

}  // namespace
}  // namespace lid_client_test::lid_client_signal_migration_test
