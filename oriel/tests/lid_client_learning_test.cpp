// LID learning on a client over a real session database: two Signal parties whose session
// follows the contact to its LID across a restart, the single and fast learners with their
// store failures, the usync reconcile, batch learning, and the migration sync's latch.

#include "device_registry/device_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "post_login/post_login_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include <functional>

#include <gtest/gtest.h>

#include "lid_client_test_support.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/text/redaction.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace lid_client_test::lid_client_learning_test {
namespace {

namespace sc = oriel_signal::protocol::session_cipher;
using oriel::signal_store::testing::Party;
using oriel::signal_store::testing::sample_record;
using oriel::signal_store::testing::store_failure;
using oriel::testing::LogCapture;
using oriel_signal::protocol::CiphertextMessage;
using oriel_signal::protocol::PreKeySignalMessage;
using oriel_signal::protocol::SignalMessage;
using oriel_signal::protocol::state::PreKeyId;
using oriel_signal::protocol::state::PreKeyRecord;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Rebuilds the message from its serialized bytes, so the receiver works only with what would cross
// the wire. Both results are dereferenced unchecked, so this must be given a message the cipher
// has just produced.
CiphertextMessage reparse(const CiphertextMessage& sent) {
  if (const auto* pre = std::get_if<PreKeySignalMessage>(&sent)) return *PreKeySignalMessage::try_from(pre->serialized());
  return *SignalMessage::try_from(std::get<SignalMessage>(sent).serialized());
}

class LidClientLearning : public LidClientTest {
 protected:
  // A contact (phone number P, LID L) whose device 3 is party A.
  const std::string P = "15550003333";
  const std::string L = "88001";
  Party a{rt_, db("a.db")};
  oriel_signal::crypto::OsRandom random;

  oriel_signal::protocol::state::PreKeyBundle publish_a() {
    const auto& d = a.persistence->get_device_snapshot()->device;
    auto pair = oriel_signal::KeyPair::generate(random);
    auto adapter = a.adapter();
    // The private half has to be in A's store under the same id, 5, that the bundle hands out; A
    // needs it to open the first message of the new session.
    EXPECT_TRUE(run(adapter.pre_key_store.save_pre_key(PreKeyId{5}, PreKeyRecord(PreKeyId{5}, pair))).has_value());
    oriel_signal::protocol::state::PreKeyBundle bundle;
    bundle.registration_id = d.registration_id;
    bundle.pre_key_id = PreKeyId{5};
    bundle.pre_key_public = pair.public_key;
    bundle.signed_pre_key_id = d.signed_pre_key_id;
    bundle.signed_pre_key_public = d.signed_pre_key.public_key;
    bundle.signed_pre_key_signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
    bundle.identity_key = d.identity_key.public_key;
    return bundle;
  }

  // The client's Signal stores, over its cache.
  oriel::signal_store::SignalProtocolStoreAdapter b_stores() {
    // The handles are fetched on each call, so a use after restart() works on the cache the client
    // has then. Sharing that cache also means the tests encrypt with the very sessions the
    // migration moves.
    return oriel::signal_store::SignalProtocolStoreAdapter(oriel::signal_store::AdapterHandles{
        party.persistence->device(), client->service<oriel::signal_store::SignalStoreService>().cache(), nullptr});
  }

  // The client encrypts for `to` and makes the state durable before it "sends".
  CiphertextMessage b_sends(const Jid& to, std::string_view text) {
    const auto to_address = address(to);
    const auto plaintext = bytes(text);
    auto b = b_stores();
    auto m = run(sc::message_encrypt(plaintext, to_address, b.session_store, b.identity_store));
    EXPECT_TRUE(m.has_value()) << m.error().message();
    // Encrypting advances the ratchet in the cache only. Without this flush a restart would bring
    // back the older state, and the next message would reuse a message key A has already spent.
    EXPECT_TRUE(run(client->service<oriel::signal_store::SignalStoreService>().flush_signal_cache()).has_value());
    return std::move(*m);
  }

  std::string a_receives(const CiphertextMessage& m) {
    auto adapter = a.adapter();
    // The sender is the client's phone address even after the client has switched to A's LID. Only
    // the client's name for A changes, so A goes on using one session.
    const auto from = address(Jid::pn(kOwnPhone).with_device(1));
    auto got = run(sc::message_decrypt(reparse(m), from, adapter.session_store, adapter.identity_store,
                                       adapter.pre_key_store, adapter.signed_pre_key_store, random));
    // A failure comes back as text, so the comparison in the test prints the reason in place of
    // the expected plaintext.
    if (!got) return "error: " + got.error().message();
    EXPECT_TRUE(run(a.controller->flush_signal_cache()).has_value());
    return std::string(got->plaintext.begin(), got->plaintext.end());
  }
};

TEST_F(LidClientLearning, SessionFollowsTheContactToItsLidAcrossARestart) {
  const Jid a_pn = Jid::pn(P).with_device(3);
  const Jid a_lid = Jid::lid(L).with_device(3);
  const auto bundle = publish_a();
  {
    auto b = b_stores();
    const auto to = address(a_pn);
    // This sets up the client's session from the bundle alone, with no answer from A. It is filed
    // under the phone address, which is where the reconcile must later find it.
    ASSERT_TRUE(run(oriel_signal::protocol::session::process_prekey_bundle(to, b.session_store, b.identity_store,
                                                                          bundle, random)));
  }
  EXPECT_EQ(a_receives(b_sends(a_pn, "one")), "one");
  // Device 3 has to be listed under the number as well, so that the reconcile has both a device
  // list and a session to move.
  ASSERT_TRUE(run(client->service<oriel::device_registry::DeviceService>().update_device_list(record(P, {0, 3}))));

  // The client asks the server for the number's LID, which answers (P, L).
  fakes().lid_answer = {{P, L}};
  on_runtime([&] { client->service<oriel::lid_pn_cache::LidMappingService>().spawn_usync_reconcile({P}); });
  ASSERT_EQ(fakes().lid_queries.size(), 1u);
  // The query names the bare number, without the device.
  EXPECT_EQ(fakes().lid_queries[0], std::vector<Jid>{Jid::pn(P)});
  EXPECT_EQ(stored_lid_of(P), L);
  // Learning the pair moves everything kept under the number: the device list and the session now
  // exist under the LID and are gone from the phone side.
  EXPECT_TRUE(stored_devices(L).has_value());
  EXPECT_FALSE(stored_devices(P).has_value());
  EXPECT_TRUE(stored_session(a_lid));
  EXPECT_FALSE(stored_session(a_pn));

  // Sends now go to the LID address; A's ratchet carries on.
  EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().resolve_encryption_jid(a_pn)), a_lid);
  EXPECT_EQ(a_receives(b_sends(a_lid, "two")), "two");

  restart();
  {
    LogCapture log("oriel::client::lifecycle");
    // The fault hits one call only, so the first warm-up fails, logs a warning and leaves the
    // cache without the pair, while the second one below succeeds.
    store().fail_nth("get_all_lid_mappings", 1, store_failure());
    on_runtime([&] { client->service<oriel::lid_pn_cache::LidMappingService>().spawn_warm_up(); });
    EXPECT_TRUE(log.has("warning Failed to warm up LID-PN cache: database operation error"));
    EXPECT_FALSE(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->is_persisted(P, L)));
  }
  on_runtime([&] { client->service<oriel::lid_pn_cache::LidMappingService>().spawn_warm_up(); });
  EXPECT_TRUE(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->is_persisted(P, L)));
  EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().resolve_encryption_jid(a_pn)), a_lid);
  // The new client has not touched this session yet, so finding it proves that the moved session
  // reached the database before the restart.
  EXPECT_TRUE(*run(b_stores().session_store.has_session(address(a_lid))));
  EXPECT_EQ(a_receives(b_sends(a_lid, "three")), "three");
  // A relearning of the stored pair changes nothing.
  const auto writes = store().calls("put_lid_mapping");
  // The warm-up marked the pair as persisted, so adding it again succeeds without another store
  // write.
  ASSERT_TRUE(
      run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(L, P, LearningSource::PeerLidMessage)));
  EXPECT_EQ(store().calls("put_lid_mapping"), writes);
}

TEST_F(LidClientLearning, AFailedWriteLeavesThePairForTheNextLearner) {
  ASSERT_TRUE(run(client->service<oriel::device_registry::DeviceService>().update_device_list(record(P, {0, 3}))));
  // The fault count starts when it is set, not when the test starts: the same call further down,
  // with 1 again, fails the next write although others have already gone through.
  store().fail_nth("put_lid_mapping", 1, store_failure());
  auto failed = run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(L, P, LearningSource::Usync));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persisting LID-PN mapping: database operation error");
  EXPECT_TRUE(stored_devices(P).has_value()) << "nothing moves without the stored pair";

  // An offline message keeps it in memory; a live one stores and migrates it.
  const auto writes = store().calls("put_lid_mapping");
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::lid(L), Jid::pn(P), true));
  idle();
  // Waiting for idle first gives the comparison its meaning, since a background write would have
  // been counted by then.
  EXPECT_EQ(store().calls("put_lid_mapping"), writes);
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::lid(L), Jid::pn(P), false));
  idle();
  // The pair was already in memory from the offline message, yet the live one still writes it.
  // Being known and being persisted are tracked apart, and only the second makes a write needless.
  EXPECT_EQ(stored_lid_of(P), L);
  EXPECT_TRUE(stored_devices(L).has_value());
  EXPECT_FALSE(stored_devices(P).has_value());

  // A failing background write is logged.
  LogCapture log("oriel::client::lid_pn");
  store().fail_nth("put_lid_mapping", 1, store_failure());
  // Here the phone number comes first and the LID second, the reverse of the calls above; the
  // learner takes the pair in either order.
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::pn("15550004444"), Jid::lid("88002"),
                                                                           false));
  idle();
  EXPECT_TRUE(log.has("warning Background LID-PN persist failed: persisting LID-PN mapping: database operation error"));
  // The failed pair must not count as persisted, or a later learner would skip the write and the
  // mapping would be lost at the next restart.
  EXPECT_FALSE(
      run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->is_persisted("15550004444", "88002")));
}

TEST_F(LidClientLearning, RefusedPairsAreReconciledThroughTheServer) {
  ASSERT_TRUE(run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(L, P, LearningSource::Usync)));
  LogCapture log("oriel::client::lid_pn");
  // One answer of the server with what must follow from it. An empty line means that no log text
  // is checked, not that nothing was logged.
  struct Case {
    std::vector<UsyncLidMapping> answer;
    bool fails;
    bool write_fails;
    std::optional<std::string> learned;  // the LID stored for "15550005555"
    std::string line;
  };
  const std::string Q = "15550005555";
  // The order matters: the cases share one store, and the first three expect no LID for the
  // number, so the one that stores 88005 has to come last.
  const std::vector<Case> cases = {
      {{}, true, false, std::nullopt, "debug LID reconcile usync query failed: client is not connected"},
      {{{"15550006666", "88006"}}, false, false, std::nullopt, ""},  // the number is not in the answer
      {{{Q, "88005"}}, false, true, std::nullopt,
       "warning LID reconcile persist failed for " + oriel_core::text::phone_token(Q) +
           " -> 88005: persisting LID-PN mapping: database operation error"},
      {{{Q, "88005"}}, false, false, "88005", ""},
  };
  for (const auto& c : cases) {
    // The fake adds to this list with each query, so it is emptied to let every case expect
    // exactly one.
    fakes().lid_queries.clear();
    fakes().lid_answer = c.answer;
    fakes().lid_query_fails = c.fails;
    // The refused add_mapping below writes nothing, so the fault is left for the reconcile's own
    // write. Had the refusal tried to write, the assertion on its success would fail.
    if (c.write_fails) store().fail_nth("put_lid_mapping", 1, store_failure());
    // A device notification may not re-bind L, which has a number already.
    ASSERT_TRUE(run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(
        L, Q, LearningSource::DeviceNotification)));
    idle();
    ASSERT_EQ(fakes().lid_queries.size(), 1u);
    EXPECT_EQ(fakes().lid_queries[0], std::vector<Jid>{Jid::pn(Q)});
    EXPECT_EQ(stored_lid_of(Q), c.learned);
    if (!c.line.empty()) { EXPECT_TRUE(log.has(c.line)) << c.line; }
  }
  EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_phone_number(L)), P)
      << "the refusal changed nothing";
  // Nothing to ask: no query.
  fakes().lid_queries.clear();
  on_runtime([&] { client->service<oriel::lid_pn_cache::LidMappingService>().spawn_usync_reconcile({}); });
  EXPECT_TRUE(fakes().lid_queries.empty());
}

TEST_F(LidClientLearning, BatchesStoreInTheBackgroundAndReconcileTheirRefusals) {
  ASSERT_TRUE(run(client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(L, P, LearningSource::Usync)));
  using oriel::lid_pn_cache::LidPnPair;
  // The first two pairs are new and get stored. The third would give L, already bound to P, to
  // another number, so it is refused, and its number is the only one the server is asked about.
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_batch(
      {LidPnPair{"88011", "15550001101"}, LidPnPair{"88012", "15550001102"}, LidPnPair{L, "15550001103"}},
      LearningSource::Other));
  idle();
  ASSERT_EQ(fakes().lid_queries.size(), 1u);
  EXPECT_EQ(fakes().lid_queries[0], std::vector<Jid>{Jid::pn("15550001103")});
  EXPECT_EQ(stored_lid_of("15550001101"), "88011");
  EXPECT_EQ(stored_lid_of("15550001102"), "88012");

  LogCapture log("oriel::client::lid_pn");
  // Batches go through put_lid_mappings, a different store call from the single learner's
  // put_lid_mapping, so the fault has to name the plural one.
  store().fail_nth("put_lid_mappings", 1, store_failure());
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_batch({LidPnPair{"88013", "15550001104"}},
                                                                            LearningSource::Other));
  idle();
  EXPECT_TRUE(log.has("warning Background LID-PN batch persist failed: persisting LID-PN mapping batch: database "
                      "operation error"));
  // As with a single pair, a failed batch leaves its pairs unpersisted in the cache, so they can
  // still be written later.
  EXPECT_FALSE(
      run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->is_persisted("15550001104", "88013")));
  EXPECT_EQ(stored_lid_of("15550001104"), std::nullopt);
}

// A bare server address names no user: neither learner records, stores or reconciles a
// pair with an empty side, and a usable pair in the same batch is still learned.
TEST_F(LidClientLearning, PairsWithAnEmptyUserAreNeverLearned) {
  using oriel::lid_pn_cache::LidPnPair;
  const std::string Q = "15550007777";
  // Each entry brings in an empty side by another route: both sides, the LID alone, the LID alone
  // with the number given first, and a batch with all three forms. The same checks run after each
  // one.
  const std::vector<std::function<void()>> learners = {
      [&] {
        run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::lid(""), Jid::pn(""), false));
      },
      [&] {
        run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::lid(""), Jid::pn(Q), false));
      },
      [&] {
        run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_fast(Jid::pn(Q), Jid::lid(""), false));
      },
      [&] {
        run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_batch(
            {LidPnPair{"", Q}, LidPnPair{"88020", ""}, LidPnPair{"", ""}}, LearningSource::Usync));
      },
  };
  for (std::size_t i = 0; i < learners.size(); ++i) {
    learners[i]();
    idle();
    // Both store calls are counted from the start of the test, so the sum has to stay 0 through
    // all four rounds; a learner that wrote would fail its own round and the later ones.
    EXPECT_EQ(store().calls("put_lid_mapping") + store().calls("put_lid_mappings"), 0u) << "learner " << i;
    EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_current_lid(Q)), std::nullopt)
        << "learner " << i;
    // Looking up the empty string catches a pair filed under an empty key, which a lookup by Q
    // alone would miss.
    EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_current_lid("")), std::nullopt)
        << "learner " << i;
    EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_phone_number("")),
              std::nullopt)
        << "learner " << i;
    // 88020 came in the batch with an empty number, so it must have no number here, not even an
    // empty one.
    EXPECT_EQ(run(client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_phone_number("88020")),
              std::nullopt)
        << "learner " << i;
  }
  EXPECT_TRUE(fakes().lid_queries.empty());
  // The unusable pair comes first and names the same number, so this also shows that it neither
  // stops the batch nor blocks the good pair for Q.
  run(client->service<oriel::lid_pn_cache::LidMappingService>().learn_batch({LidPnPair{"", Q}, LidPnPair{"88021", Q}},
                                                                            LearningSource::Usync));
  idle();
  EXPECT_EQ(stored_lid_of(Q), "88021");
}

TEST_F(LidClientLearning, MigrationSyncLatchReadsTheClientsProperties) {
  // {1: 21, 2: 31}: one mapping.
  const std::vector<std::uint8_t> payload = {0x0A, 0x04, 0x08, 21, 0x10, 31};
  run(client->service<oriel::lid_pn_cache::LidMappingService>().handle_migration_mapping_sync(payload));
  idle();
  // The numeric fields of the payload are stored as decimal text, 21 as the number and 31 as its
  // LID.
  EXPECT_EQ(stored_lid_of("21"), "31");
  EXPECT_FALSE(party.persistence->get_device_snapshot()->device.lid_migrated) << "no properties: the flag is off";

  auto props = std::make_shared<oriel_core::store::AbPropsCache>();
  std::vector<std::pair<std::uint32_t, std::string>> on = {{9435, "1"}};
  run(props->apply_props(std::move(on), false));
  // From here on the latch reads these properties through the hook; before, with nothing supplied,
  // the same payload stored its mapping but left the flag off.
  fakes().ab_props = props;
  // The pair is already stored by now, so the flag does not depend on the sync bringing anything
  // new. It is read without idle(), which means it must be set before the call returns.
  run(client->service<oriel::lid_pn_cache::LidMappingService>().handle_migration_mapping_sync(payload));
  EXPECT_TRUE(party.persistence->get_device_snapshot()->device.lid_migrated);
}

// Without a hook of its own the latch reads the properties the client fetched.
TEST_F(LidClientLearning, MigrationSyncLatchReadsTheFetchedProperties) {
  std::vector<std::pair<std::uint32_t, std::string>> on = {{9435, "1"}};
  // The property goes into the cache owned by the client's own post-login service and the fake's
  // hook stays unset, so the flag below can only come from there.
  run(client->service<oriel::post_login::PostLoginService>().ab_props()->apply_props(std::move(on), false));
  const std::vector<std::uint8_t> payload = {0x0A, 0x04, 0x08, 21, 0x10, 31};
  run(client->service<oriel::lid_pn_cache::LidMappingService>().handle_migration_mapping_sync(payload));
  idle();
  EXPECT_EQ(stored_lid_of("21"), "31");
  EXPECT_TRUE(party.persistence->get_device_snapshot()->device.lid_migrated);
}

}  // namespace
}  // namespace lid_client_test::lid_client_learning_test
