// Two Signal parties on their own session databases through the store adapters: a session
// from a pre-key bundle, messages both ways, and restarts that lose every unflushed change
// without reusing a message key. Then the adapters' own rules: identities (trust on first
// use, replaced keys reported), pre-keys and signed pre-keys, sender keys and named locks,
// the error names, and the pre-key record helpers.

#include <gtest/gtest.h>

#include "signal_store/record_helpers.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "support.hpp"

namespace oriel::signal_store::testing::signal_adapters_test {
namespace {

namespace sc = oriel_signal::protocol::session_cipher;
using oriel_signal::protocol::CiphertextMessage;
using oriel_signal::protocol::IdentityChange;
using oriel_signal::protocol::PreKeySignalMessage;
using oriel_signal::protocol::SignalMessage;
using oriel_signal::protocol::state::PreKeyId;
using oriel_signal::protocol::state::PreKeyRecord;
using ErrKind = oriel_signal::SignalProtocolError::Kind;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A pre-key message wraps an ordinary one, and the counter is that of the inner message. Other
// kinds of ciphertext make `std::get` throw.
std::uint32_t counter_of(const CiphertextMessage& m) {
  if (const auto* pre = std::get_if<PreKeySignalMessage>(&m)) return pre->message().counter();
  return std::get<SignalMessage>(m).counter();
}

// What the receiver parses from the wire bytes.
CiphertextMessage reparse(const CiphertextMessage& sent) {
  if (const auto* pre = std::get_if<PreKeySignalMessage>(&sent)) return *PreKeySignalMessage::try_from(pre->serialized());
  return *SignalMessage::try_from(std::get<SignalMessage>(sent).serialized());
}

// The parties share the runtime but have separate databases, so state passes between them only as
// a bundle or as messages. The helpers ask for a new adapter on each call, so none is carried over
// a restart.
class TwoPartiesTest : public SignalStoreTest {
 protected:
  Party alice{rt_, db("alice.db")};
  Party bob{rt_, db("bob.db")};
  ProtocolAddress alice_at = addr("15550001111");
  ProtocolAddress bob_at = addr("15550002222", 3);
  oriel_signal::crypto::OsRandom random;

  // Saves a new one-time key pair in the party's own store and returns the public halves with the
  // device's signed pre-key and identity. Without the save, the party could not find the private
  // key for the id that the first message names.
  oriel_signal::protocol::state::PreKeyBundle publish(Party& p, std::uint32_t one_time) {
    const auto& d = p.persistence->get_device_snapshot()->device;
    auto pair = oriel_signal::KeyPair::generate(random);
    auto a = p.adapter();
    EXPECT_TRUE(run(a.pre_key_store.save_pre_key(PreKeyId{one_time}, PreKeyRecord(PreKeyId{one_time}, pair))).has_value());
    oriel_signal::protocol::state::PreKeyBundle bundle;
    bundle.registration_id = d.registration_id;
    bundle.device_id = oriel_signal::DeviceId{0};
    bundle.pre_key_id = PreKeyId{one_time};
    bundle.pre_key_public = pair.public_key;
    bundle.signed_pre_key_id = d.signed_pre_key_id;
    bundle.signed_pre_key_public = d.signed_pre_key.public_key;
    bundle.signed_pre_key_signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
    bundle.identity_key = d.identity_key.public_key;
    return bundle;
  }

  // Encrypts and, as a sender must, makes the pre-wire state durable before "sending".
  CiphertextMessage send(Party& from, const ProtocolAddress& to, std::string_view text) {
    auto a = from.adapter();
    const auto plaintext = bytes(text);
    auto m = run(sc::message_encrypt(plaintext, to, a.session_store, a.identity_store));
    // GoogleTest evaluates the streamed text only when the check fails, so `error()` is not called
    // on a successful result.
    EXPECT_TRUE(m.has_value()) << m.error().message();
    // The ratchet step must be stored before the message leaves this helper. If it were lost in a
    // restart, the next message would be encrypted under the same key again.
    EXPECT_TRUE(run(from.controller->persist_signal_state_pre_wire()).has_value());
    return std::move(*m);
  }

  // A failed decryption is returned as text, so a caller's single comparison with the expected
  // plaintext also shows the error.
  std::string receive(Party& at, const ProtocolAddress& from, const CiphertextMessage& m) {
    auto a = at.adapter();
    auto got = run(sc::message_decrypt(reparse(m), from, a.session_store, a.identity_store, a.pre_key_store,
                                       a.signed_pre_key_store, random));
    if (!got) return "error: " + got.error().message();
    // The consumed one-time key is only noted here; its row is removed by the flush that stores
    // the new session. Deleting it earlier could lose the key while the session is not yet
    // durable, and the message could not be decrypted again.
    if (got->pre_key_id) run(a.pre_key_store.buffer_consumed_prekey(*got->pre_key_id, from));
    // As the receive pipeline does, the state is stored before the message is acknowledged.
    EXPECT_TRUE(run(at.controller->flush_signal_cache()).has_value());
    return std::string(got->plaintext.begin(), got->plaintext.end());
  }
};

TEST_F(TwoPartiesTest, RatchetGoesOnAcrossRestartsWithoutReusingAKey) {
  const auto bundle = publish(bob, 5);
  {
    auto a = alice.adapter();
    ASSERT_EQ(*run(oriel_signal::protocol::session::process_prekey_bundle(bob_at, a.session_store, a.identity_store,
                                                                          bundle, random)),
              IdentityChange::NewOrUnchanged);
  }
  auto opening = send(alice, bob_at, "hello");
  // Alice has no answer from Bob yet, so her message still carries the data he needs to set up his
  // side.
  ASSERT_TRUE(std::holds_alternative<PreKeySignalMessage>(opening));
  EXPECT_EQ(receive(bob, alice_at, opening), "hello");
  // Read from the database directly, past the cache, so the check is about the row itself.
  EXPECT_FALSE(run(bob.sqlite->load_prekey(5))->has_value()) << "consumed once its session is stored";
  EXPECT_EQ(receive(alice, bob_at, send(bob, alice_at, "hi")), "hi");

  // Alice receives nothing between "one" and "three", so the three messages belong to one sending
  // chain and their counters can be compared.
  std::uint32_t last = 0;
  for (const char* text : {"one", "two"}) {
    auto m = send(alice, bob_at, text);
    last = counter_of(m);
    EXPECT_EQ(receive(bob, alice_at, m), text);
  }
  // Alice's process ends without a final flush: what was not pre-wire is lost.
  alice.restart();
  auto after = send(alice, bob_at, "three");
  // Greater is enough: the counter may skip values after a restart, but may not repeat one.
  EXPECT_GT(counter_of(after), last) << "a message key would be used twice";
  EXPECT_EQ(receive(bob, alice_at, after), "three");

  // Bob restarts too; both sides go on ratcheting.
  const auto bob_identity = bob.persistence->get_device_snapshot()->device.identity_key.public_key;
  bob.restart();
  // The identity has to be read back from the database; a newly made one would not fit the session
  // that Alice holds.
  EXPECT_EQ(bob.persistence->get_device_snapshot()->device.identity_key.public_key, bob_identity);
  EXPECT_EQ(receive(bob, alice_at, send(alice, bob_at, "four")), "four");
  EXPECT_EQ(receive(alice, bob_at, send(bob, alice_at, "five")), "five");
  alice.restart();
  // Alice restarted after receiving "five", whose state `receive` had flushed, so she can follow
  // Bob's chain to "six" and then answer with "seven".
  EXPECT_EQ(receive(alice, bob_at, send(bob, alice_at, "six")), "six");
  EXPECT_EQ(receive(bob, alice_at, send(alice, bob_at, "seven")), "seven");
}

// `p.faulty` counts backend calls by name and can make them fail, while `p.sqlite` plants and
// reads rows without passing through the adapters.
class AdapterTest : public SignalStoreTest {
 protected:
  Party p{rt_, db()};
  oriel_signal::crypto::OsRandom random;
};

TEST_F(AdapterTest, IdentitiesAreTrustedOnFirstUseAndReplacementsReported) {
  std::vector<std::string> changed;
  // The hook holds `changed` by reference, so the vector must outlive the calls made through
  // `ids`.
  auto hook = std::make_shared<const IdentityChangeHook>([&](const ProtocolAddress& a) { changed.emplace_back(a.as_str()); });
  IdentityAdapter ids(AdapterHandles{p.persistence->device(), p.cache, hook});
  const auto peer = addr("15550003333");
  const auto k1 = oriel_signal::KeyPair::generate(random).public_key;
  const auto k2 = oriel_signal::KeyPair::generate(random).public_key;
  for (auto dir : {oriel_signal::protocol::Direction::Sending, oriel_signal::protocol::Direction::Receiving}) {
    EXPECT_TRUE(*run(ids.is_trusted_identity(peer, k1, dir)));
    // A second, different key is trusted as well. The `try_` form needs two dereferences: one for
    // an answer given without waiting, one for the result in it.
    EXPECT_TRUE(**ids.try_is_trusted_identity(peer, k2, dir));
  }
  // Asking about trust stored nothing, so there is no identity before the first save.
  EXPECT_EQ(*run(ids.get_identity(peer)), std::nullopt);
  EXPECT_EQ(*run(oriel_signal::protocol::traits::save_identity(ids, peer, k1)), IdentityChange::NewOrUnchanged);
  // The flush empties the dirty set, so a mark found after the next save could only come from that
  // save.
  ASSERT_TRUE(run(p.controller->flush_signal_cache()).has_value());
  EXPECT_EQ(*run(ids.save_identity(peer, k1)), IdentityChange::NewOrUnchanged);
  EXPECT_TRUE(p.cache->identities_state_for_test().dirty.empty()) << "an unchanged key writes nothing";

  // The capture starts before the replacement and takes debug lines too, so the count of one below
  // shows that nothing else is logged. The pattern puts the level first, hence the leading
  // "warning".
  oriel::testing::LogCapture log("oriel::signal_store", spdlog::level::debug, "%l %v");
  EXPECT_EQ(*run(ids.save_identity(peer, k2)), IdentityChange::ReplacedExisting);
  EXPECT_EQ(**run(ids.get_identity(peer)), k2);
  // One call in all: neither the first save nor the repeated one ran the hook.
  EXPECT_EQ(changed, std::vector<std::string>{std::string(peer.as_str())});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning identity key of addr#"));
  EXPECT_EQ(log.lines()[0].find("15550003333"), std::string::npos);

  // A stored value that is not 32 bytes fails both ways and is left as it is.
  const auto odd = addr("44");
  // The value of 33 bytes is put in the cache directly, since a public key passed to
  // `save_identity` could not have that length.
  run(p.cache->put_identity(odd, std::vector<std::uint8_t>(33, 1)));
  auto got = run(ids.get_identity(odd));
  auto save = run(ids.save_identity(odd, k1));
  for (const oriel_signal::SignalProtocolError& e : {got.error(), save.error()}) {
    EXPECT_EQ(e.kind(), ErrKind::BadKeyLength);
    EXPECT_EQ(e.length(), 33u);
  }
  // The save reads the old value before it writes, so the bad length stops it and `k1` does not
  // replace the entry.
  EXPECT_EQ(p.cache->identities_state_for_test().entries.find(std::string_view(odd.as_str()))->second->size(), 33u);
}

TEST_F(AdapterTest, FailuresBelowAreBackendErrorsWithTheirOperationNames) {
  SignalProtocolStoreAdapter a = p.adapter();
  // The faults are set by backend method name and stay until `clear_faults()`, so each adapter
  // call below meets its own failing read.
  p.faulty->fail_always("load_identity", store_failure());
  p.faulty->fail_always("get_session", store_failure());
  p.faulty->fail_always("load_prekey", store_failure());
  p.faulty->fail_always("get_sender_key", store_failure());
  const auto peer = addr("9");
  auto identity = run(a.identity_store.get_identity(peer));
  EXPECT_EQ(identity.error().kind(), ErrKind::BackendError);
  EXPECT_EQ(identity.error().operation(), "get_identity");
  auto saved = run(a.identity_store.save_identity(peer, oriel_signal::KeyPair::generate(random).public_key));
  // A save first looks up the old key and fails there, so the error carries the name of the read.
  // The write is not reached.
  EXPECT_EQ(saved.error().operation(), "get_identity");
  EXPECT_TRUE(p.cache->identities_state_for_test().entries.empty()) << "a failed operation leaves the cache";
  EXPECT_EQ(run(a.session_store.has_session(peer)).error().operation(), "backend");
  EXPECT_EQ(run(a.session_store.load_session_for_update(peer)).error().operation(), "backend");
  EXPECT_EQ(run(a.pre_key_store.get_pre_key(PreKeyId{1})).error().operation(), "backend");
  auto sk = run(a.sender_key_store.load_sender_key(oriel_signal::protocol::SenderKeyName::from_parts("g", "s")));
  EXPECT_EQ(sk.error().operation(), "backend");
  // The adapter's error keeps the store's error in its cause chain, so a caller can still tell
  // what failed below.
  EXPECT_NE(oriel_core::find_cause<store::StoreError>(sk.error()), nullptr);

  // The cache's refusal of a second checkout is a backend error too.
  p.faulty->clear_faults();
  run(p.cache->put_session(peer, sample_record()));
  // `first` has to stay in scope, because dropping it would hand the session back and the second
  // checkout would succeed.
  auto first = run(a.session_store.load_session_for_update(peer));
  ASSERT_TRUE(first.has_value());
  auto second = a.session_store.try_load_session_for_update(peer);
  // The outer optional is set because the cache could answer at once; the answer it holds is the
  // refusal.
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().operation(), "backend");
  EXPECT_EQ(second->error().cause()->message(), "session is already checked out");
}

TEST_F(AdapterTest, PreKeysAndSignedPreKeys) {
  SignalProtocolStoreAdapter a = p.adapter();
  // A key that does not exist is reported as an invalid id, not as a backend failure.
  EXPECT_EQ(run(a.pre_key_store.get_pre_key(PreKeyId{77})).error().kind(), ErrKind::InvalidPreKeyId);
  EXPECT_EQ(run(a.signed_pre_key_store.get_signed_pre_key(77)).error().kind(), ErrKind::InvalidSignedPreKeyId);
  // The save reports success but does not make the key readable: the look-up after it fails just
  // as the one before did.
  ASSERT_TRUE(run(a.signed_pre_key_store.save_signed_pre_key(77, {77, 1, oriel_signal::KeyPair::generate(random), {}}))
                  .has_value());
  EXPECT_EQ(run(a.signed_pre_key_store.get_signed_pre_key(77)).error().kind(), ErrKind::InvalidSignedPreKeyId);

  // The current signed pre-key comes from the device record, stamped now.
  const auto& d = p.persistence->get_device_snapshot()->device;
  // The count is taken first, because the look-ups above may already have read rows. An unchanged
  // count then shows that the current key needed no database read.
  const auto reads = p.faulty->calls("load_signed_prekey");
  auto current = run(a.signed_pre_key_store.get_signed_pre_key(d.signed_pre_key_id));
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(p.faulty->calls("load_signed_prekey"), reads);
  EXPECT_EQ(current->key_pair()->public_key, d.signed_pre_key.public_key);
  EXPECT_EQ(*current->structure().timestamp, 1'760'000'000u);

  // A row holding only a bare private key loads with its public key derived; one that is
  // neither a record nor a key is absent.
  const auto pair = oriel_signal::KeyPair::generate(random);
  const auto& raw = pair.private_key.serialize();
  // The row is written through the database because `save_pre_key` takes a whole record and not
  // just the private bytes.
  ASSERT_TRUE(run(p.sqlite->store_prekey(8, store::Bytes(raw.begin(), raw.end()), true)).has_value());
  auto bare = run(a.pre_key_store.get_pre_key(PreKeyId{8}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->key_pair()->public_key, pair.public_key);
  ASSERT_TRUE(run(p.sqlite->store_prekey(9, {1, 2, 3}, true)).has_value());
  EXPECT_EQ(run(a.pre_key_store.get_pre_key(PreKeyId{9})).error().kind(), ErrKind::InvalidPreKeyId);

  ASSERT_TRUE(run(a.pre_key_store.save_pre_key(PreKeyId{10}, PreKeyRecord(PreKeyId{10}, pair))).has_value());
  EXPECT_EQ(run(a.pre_key_store.get_pre_key(PreKeyId{10}))->key_pair()->public_key, pair.public_key);
  ASSERT_TRUE(run(a.pre_key_store.remove_pre_key(PreKeyId{10})).has_value());
  // Unlike a consumed key, which waits for a flush, a key removed this way is gone from the
  // database at once.
  EXPECT_FALSE(run(p.sqlite->load_prekey(10))->has_value());

  run(a.pre_key_store.buffer_consumed_prekey(PreKeyId{3}, addr("1")));
  run(a.pre_key_store.buffer_consumed_prekey(PreKeyId{3}, addr("2")));
  // Removals are keyed by pre-key id, so the second call for id 3 replaces the address noted by
  // the first.
  EXPECT_EQ(p.cache->deferred_prekey_removals_for_test().at(3), std::string(addr("2").as_str()));
}

TEST_F(AdapterTest, SenderKeysAndLocks) {
  SignalProtocolStoreAdapter a = p.adapter();
  const auto name = oriel_signal::protocol::SenderKeyName::from_parts("120363@g.dz", "1@c.dezuzuvu.net.0");
  EXPECT_EQ(*run(a.sender_key_store.load_sender_key(name)), std::nullopt);
  EXPECT_EQ(*run(a.sender_key_store.load_sender_key(name)), std::nullopt);
  // Two loads but one backend call: the first left an entry for the absence, and the second was
  // answered from it.
  EXPECT_EQ(p.faulty->calls("get_sender_key"), 1u) << "the absence is cached";
  ASSERT_TRUE(run(a.sender_key_store.store_sender_key(name, SenderKeyRecord::new_empty())).has_value());
  // The store has replaced the cached absence, so an older "none" does not hide the new record.
  EXPECT_TRUE(run(a.sender_key_store.load_sender_key(name))->has_value());

  // An undecodable stored row fails and caches nothing.
  ASSERT_TRUE(run(p.sqlite->put_sender_key("g:bad", {0xff, 0xff})).has_value());
  const auto bad = oriel_signal::protocol::SenderKeyName::from_parts("g", "bad");
  EXPECT_FALSE(run(a.sender_key_store.load_sender_key(bad)).has_value());
  // Caching a failed decode as an absence would make later loads report "none" instead of the
  // error.
  EXPECT_FALSE(p.cache->sender_keys_state_for_test().entries.contains(std::string_view("g:bad")));

  // The comparison is of the returned lock objects: one name gives the same lock each time,
  // another name a different one.
  EXPECT_EQ(run(a.sender_key_store.session_setup_lock("x")), run(a.sender_key_store.session_setup_lock("x")));
  EXPECT_NE(run(a.sender_key_store.session_setup_lock("x")), run(a.sender_key_store.session_setup_lock("y")));
  // The adapter and the cache hand out the same lock for a name, so callers that reach it by
  // either way exclude each other.
  EXPECT_EQ(run(a.sender_key_store.sender_key_lock(name.as_str())), run(p.cache->shared_named_lock(name.as_str())));

  // A session checked out reads as none, yet has_session tells it had one.
  const auto peer = addr("5");
  run(p.cache->put_session(peer, sample_record()));
  // `loan` keeps the session checked out for the two reads below.
  auto loan = a.session_store.try_load_session_for_update(peer);
  ASSERT_TRUE(loan && loan->has_value());
  EXPECT_EQ(*run(a.session_store.load_session(peer)), std::nullopt);
  EXPECT_TRUE(*run(a.session_store.has_session(peer)));
}

TEST(RecordHelpersTest, StoredPublicKeyFormsAndMissingFields) {
  oriel_signal::crypto::OsRandom random;
  const auto pair = oriel_signal::KeyPair::generate(random);
  const auto& pub = pair.public_key.public_key_bytes();
  struct Case {
    std::vector<std::uint8_t> public_key;
    std::optional<ErrKind> error;
    // For BadKeyType `detail` is the offending first byte, for BadKeyLength the length that was
    // found. It is not read in the cases that succeed.
    std::size_t detail;
  };
  // The typed form is the byte 5 followed by the 32 key bytes, 33 in all.
  std::vector<std::uint8_t> typed{5};
  typed.insert(typed.end(), pub.begin(), pub.end());
  std::vector<std::uint8_t> wrong_type = typed;
  wrong_type[0] = 6;
  // The bare 32 bytes and the typed 33 are both accepted. A first byte of 6 is a wrong type,
  // reported as 6, and 31 bytes are a wrong length, reported as 31.
  const std::vector<Case> cases = {{{pub.begin(), pub.end()}, std::nullopt, 0},
                                   {typed, std::nullopt, 0},
                                   {wrong_type, ErrKind::BadKeyType, 6},
                                   {std::vector<std::uint8_t>(31, 1), ErrKind::BadKeyLength, 31}};
  for (const Case& c : cases) {
    // Each case starts from a complete structure and replaces just the public key, so a failure
    // can come from nothing else.
    auto s = record_helpers::new_pre_key_record(4, pair);
    s.public_key = c.public_key;
    auto r = record_helpers::prekey_structure_to_record(s);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->key_pair()->public_key, pair.public_key);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.error);
    EXPECT_EQ(*c.error == ErrKind::BadKeyType ? r.error().first() : r.error().length(), c.detail);
  }
  auto no_id = record_helpers::new_pre_key_record(4, pair);
  no_id.id.reset();
  // The two directions differ: a structure without an id becomes a record with id 0, but a record
  // that itself lacks the id cannot be turned into a structure.
  EXPECT_EQ(record_helpers::prekey_structure_to_record(no_id)->structure().id, 0u);
  EXPECT_EQ(record_helpers::prekey_record_to_structure(PreKeyRecord(no_id)).error().kind(), ErrKind::InvalidProtobufEncoding);
  auto no_private = record_helpers::new_pre_key_record(4, pair);
  no_private.private_key.reset();
  EXPECT_EQ(record_helpers::prekey_structure_to_record(no_private).error().kind(), ErrKind::InvalidProtobufEncoding);

  // The private key comes back clamped.
  auto loose = record_helpers::new_pre_key_record(4, pair);
  (*loose.private_key)[0] |= 0x07;
  (*loose.private_key)[31] |= 0x80;
  // The three low bits of the first byte and the top bit of the last were set above, and clamping
  // must clear them.
  const auto clamped = record_helpers::prekey_structure_to_record(loose)->key_pair()->private_key.serialize();
  EXPECT_EQ(clamped[0] & 0x07, 0);
  // X25519 clamping clears bit 7 of the last byte and sets bit 6, so the mask 0xc0 leaves 0x40. A
  // last byte of 0x80, for example, becomes 0x40.
  EXPECT_EQ(clamped[31] & 0xc0, 0x40);
}

TEST(RecordHelpersTest, EncodingSizesAndTimestamps) {
  oriel_signal::crypto::OsRandom random;
  const auto pair = oriel_signal::KeyPair::generate(random);
  // Each 32-byte key takes 34 bytes with its tag and length, and the id takes a tag and a varint:
  // 34 + 34 + 2 = 70. 127 is the largest id whose varint fits in one byte, so 128 gives 71. Id 0
  // is written too, not left out as a default.
  for (auto [id, size] : {std::pair<std::uint32_t, std::size_t>{0, 70}, {127, 70}, {128, 71}}) {
    // The buffer starts with one byte to show that the encoder appends. The size is therefore one
    // more than the record's, and decoding skips that byte.
    std::vector<std::uint8_t> out{0xee};
    record_helpers::encode_pre_key_record_to(id, pair, out);
    EXPECT_EQ(out.size(), 1 + size) << id;
    auto decoded = oriel_proto::decode<oriel_proto::PreKeyRecordStructure>(std::span(out).subspan(1));
    EXPECT_EQ(*decoded, record_helpers::new_pre_key_record(id, pair)) << id;
  }
  using namespace std::chrono;
  const oriel_signal::Signature sig{};
  struct Case {
    system_clock::time_point when;
    std::uint64_t stored;
  };
  // Stored times are whole seconds: 1'700'000'000'999 ms loses its 999 ms. A time before the
  // epoch, here -1.5 s, is stored as 0 and does not wrap to a huge unsigned value.
  for (Case c : {Case{system_clock::time_point(milliseconds(1'700'000'000'999)), 1'700'000'000},
                 Case{system_clock::time_point(milliseconds(-1500)), 0}}) {
    EXPECT_EQ(*record_helpers::new_signed_pre_key_record(1, pair, sig, c.when).timestamp, c.stored);
  }
  auto s = record_helpers::new_signed_pre_key_record(1, pair, sig, system_clock::time_point{});
  // The signature is required: a structure without one is refused although its other fields are
  // set.
  s.signature.reset();
  EXPECT_EQ(record_helpers::signed_prekey_structure_to_record(s).error().kind(), ErrKind::InvalidProtobufEncoding);
}

}  // namespace
}  // namespace oriel::signal_store::testing::signal_adapters_test
