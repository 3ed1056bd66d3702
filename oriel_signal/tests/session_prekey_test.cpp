// Sessions opened from a pre-key bundle and answered through the decryption entry points:
// two in-process devices with their own stores, the checks of the set-up, the responder
// path of pre-key messages, and the rule that a failed call leaves the store as it was.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "oriel_core/text/hex.hpp"
#include "oriel_core/text/redaction.hpp"

#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "run_awaitable.hpp"
#include "session_store_doubles.hpp"

namespace oriel_signal::protocol::session_prekey_test {
namespace {

using testing::run;
using Kind = SignalProtocolError::Kind;
using session_cipher::DecryptInput;
using session_cipher::OwnedCiphertext;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One side of a conversation with all its stores. publish hands out a bundle, open consumes a
// peer's bundle, and send and receive then work on the session stored under the peer's address.
struct Device {
  // The identity store is built from identity, which is declared earlier and so already generated
  // when the initializer list gets there.
  explicit Device(std::string name, std::uint32_t registration_id)
      : address(name, DeviceId{1}), identities(identity, registration_id) {}

  crypto::OsRandom random;
  KeyPair identity = KeyPair::generate(random);
  ProtocolAddress address;
  testing::MemorySessionStore sessions;
  testing::MemoryIdentityStore identities;
  testing::MemoryPreKeyStore pre_keys;
  testing::MemorySignedPreKeyStore signed_pre_keys;
  // Each publish takes the next id, so earlier signed pre-keys stay in the store and messages
  // based on older bundles can still be answered.
  std::uint32_t next_signed_id = 1;

  // A fresh signed pre-key (kept) and, when `one_time` is given, a one-time pre-key with
  // that id (kept), as the server would hand them out.
  state::PreKeyBundle publish(std::optional<std::uint32_t> one_time) {
    const std::uint32_t signed_id = next_signed_id++;
    const KeyPair signed_pair = KeyPair::generate(random);
    const auto serialized = signed_pair.public_key.serialize();
    // The signature covers the serialized public key and is made with the identity key. Opening
    // the bundle checks it, so changing either one leads to a refusal.
    const Signature signature = identity.private_key.calculate_signature(serialized, random);
    // The private half has to be kept under this id, because the opening message names the signed
    // pre-key by id alone.
    signed_pre_keys.records.insert_or_assign(
        signed_id, state::SignedPreKeyRecord(signed_id, 1700000000, signed_pair, signature));
    state::PreKeyBundle bundle;
    bundle.registration_id = identities.registration_id;
    bundle.device_id = address.device_id();
    bundle.signed_pre_key_id = signed_id;
    bundle.signed_pre_key_public = signed_pair.public_key;
    bundle.signed_pre_key_signature.assign(signature.begin(), signature.end());
    bundle.identity_key = identity.public_key;
    // Id and public key are set together or not at all, so a bundle without a one-time pre-key
    // carries neither.
    if (one_time) {
      const KeyPair pair = KeyPair::generate(random);
      // Publishing the same id again replaces the earlier pair, so the tests pass a new id for
      // each bundle of a device.
      pre_keys.records.insert_or_assign(*one_time, state::PreKeyRecord(state::PreKeyId{*one_time}, pair));
      bundle.pre_key_id = state::PreKeyId{*one_time};
      bundle.pre_key_public = pair.public_key;
    }
    return bundle;
  }

  // On success the session is stored under the peer's address, and the result tells whether a
  // different identity was replaced.
  Result<IdentityChange> open(const Device& peer, const state::PreKeyBundle& bundle) {
    return run(session::process_prekey_bundle(peer.address, sessions, identities, bundle, random));
  }

  CiphertextMessage send(const Device& to, std::string_view plaintext) {
    auto message = run(session_cipher::message_encrypt(text(plaintext), to.address, sessions, identities));
    EXPECT_TRUE(message.has_value()) << message.error().message();
    return std::move(*message);
  }

  // Takes the full entry point, which gets both pre-key stores because an opening message must
  // find its keys there. The message is parsed from bytes first, so nothing of the sender's object
  // is shared.
  Result<session_cipher::PreKeyDecrypt> receive(const Device& from, const CiphertextMessage& sent) {
    return run(session_cipher::message_decrypt(reparse(sent), from.address, sessions, identities,
                                               pre_keys, signed_pre_keys, random));
  }

  // What the receiver parses from the wire bytes.
  static CiphertextMessage reparse(const CiphertextMessage& sent) {
    if (const auto* pre_key = std::get_if<PreKeySignalMessage>(&sent)) {
      return *PreKeySignalMessage::try_from(pre_key->serialized());
    }
    return *SignalMessage::try_from(std::get<SignalMessage>(sent).serialized());
  }
};

// Both devices have device id 1. The registration ids 11 and 22 differ so that a mix-up of the two
// sides shows in the checks.
struct Pair {
  Device alice{"alice", 11};
  Device bob{"15550009999", 22};
};

// Runs the conversation with and without a one-time pre-key; apart from the reported pre-key id,
// both must behave alike.
TEST(SessionFromBundleTest, BothWaysWithAndWithoutOneTimePreKey) {
  for (bool one_time : {false, true}) {
    SCOPED_TRACE(one_time);
    Pair p;
    const auto bundle = p.bob.publish(one_time ? std::optional<std::uint32_t>(5) : std::nullopt);
    ASSERT_EQ(p.alice.open(p.bob, bundle), IdentityChange::NewOrUnchanged);
    EXPECT_EQ(p.alice.identities.saved.at("15550009999.1"), p.bob.identity.public_key);
    // The record is taken out of the store while it is worked on. A checkout left open would mean
    // that it was never handed back.
    EXPECT_FALSE(p.alice.sessions.checked_out_now());

    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 2; ++i) {
        const std::string a = "a" + std::to_string(round) + std::to_string(i);
        const auto message = p.alice.send(p.bob, a);
        const auto* opening = std::get_if<PreKeySignalMessage>(&message);
        // Until Bob answers, every message of Alice opens the session.
        ASSERT_EQ(opening != nullptr, round == 0);
        if (opening) {
          EXPECT_EQ(opening->registration_id(), 11u);
          EXPECT_EQ(opening->signed_pre_key_id(), bundle.signed_pre_key_id);
          // Both messages of round 0 name pre-key 5, since Alice cannot know yet whether the first
          // one arrived.
          EXPECT_EQ(opening->pre_key_id(), one_time ? std::optional<std::uint32_t>(5) : std::nullopt);
        }
        auto received = p.bob.receive(p.alice, message);
        ASSERT_TRUE(received.has_value()) << received.error().message();
        EXPECT_EQ(received->plaintext, text(a));
        // Only the message that built the session consumed the one-time pre-key.
        const bool consumes = one_time && round == 0 && i == 0;
        // The second opening message also names id 5 but finds the session already built, so it
        // reports no consumed key.
        EXPECT_EQ(received->pre_key_id, consumes ? std::optional(state::PreKeyId{5}) : std::nullopt);
      }
      const std::string b = "b" + std::to_string(round);
      const auto reply = p.bob.send(p.alice, b);
      ASSERT_TRUE(std::holds_alternative<SignalMessage>(reply));
      auto received = p.alice.receive(p.bob, reply);
      ASSERT_TRUE(received.has_value()) << received.error().message();
      EXPECT_EQ(received->plaintext, text(b));
    }
    const auto& bob_state = *p.bob.sessions.at(p.alice.address).session_state();
    EXPECT_EQ(bob_state.local_registration_id(), 22u);
    // Bob did not open the session himself, so Alice's registration id 11 can only have come from
    // her opening message.
    EXPECT_EQ(bob_state.structure().remote_registration_id, 11u);
    EXPECT_EQ(p.bob.identities.saved.at("alice.1"), p.alice.identity.public_key);
    EXPECT_FALSE(p.bob.sessions.checked_out_now());
  }
}

TEST(SessionFromBundleTest, RefusedBundlesTakeNothingOutOfTheStore) {
  Pair p;
  const auto good = p.bob.publish(7);
  auto flipped = good;
  // One flipped bit keeps the length right, so this case fails in the verification itself.
  flipped.signed_pre_key_signature[10] ^= 0x01;
  auto short_signature = good;
  // One byte less than the 64 of a whole signature; it must be refused with the same error as a
  // wrong one.
  short_signature.signed_pre_key_signature.pop_back();
  struct Case {
    const char* name;
    state::PreKeyBundle bundle;
    bool trusted;
    std::string message;
  };
  // The untrusted case uses the good bundle and the other two a trusting store, so each case has a
  // single reason to fail.
  for (const auto& c : {Case{"untrusted", good, false, "untrusted identity for address 15550009999.1"},
                        Case{"flipped signature", flipped, true, "invalid signature detected"},
                        Case{"63-byte signature", short_signature, true, "invalid signature detected"}}) {
    SCOPED_TRACE(c.name);
    p.alice.identities.trusted = c.trusted;
    auto result = p.alice.open(p.bob, c.bundle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(p.alice.sessions.has(p.bob.address));
    // No load and no cancel means the session was not checked out at all: trust and signature are
    // checked before the store is touched.
    EXPECT_EQ(p.alice.sessions.async_loads, 0);
    EXPECT_EQ(p.alice.sessions.cancels, 0);
    EXPECT_TRUE(p.alice.identities.saved.empty());
  }
}

TEST(SessionFromBundleTest, FailedInnerSetUpKeepsWhatTheStoreHeld) {
  Pair p;
  const auto bundle = p.bob.publish(std::nullopt);
  // Makes reading the own key pair fail. Bundle and peer are fine, so the error strikes after the
  // session has been checked out.
  p.alice.identities.identity_error = SignalProtocolError::invalid_state("get_identity_key_pair", "locked");

  // No stored session: the empty record is discarded, the checkout cancelled.
  auto none = p.alice.open(p.bob, bundle);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(p.alice.sessions.has(p.bob.address));
  // Here the checkout did begin and had to be cancelled, in contrast to the refused bundles above.
  // An empty record written back would look like a stored session.
  EXPECT_EQ(p.alice.sessions.cancels, 1);
  EXPECT_FALSE(p.alice.sessions.checked_out_now());

  // A stored session goes back unchanged.
  p.alice.identities.identity_error.reset();
  ASSERT_TRUE(p.alice.open(p.bob, bundle).has_value());
  const Bytes before = p.alice.sessions.bytes(p.bob.address);
  p.alice.identities.identity_error = SignalProtocolError::invalid_state("get_identity_key_pair", "locked");
  // The second bundle would archive the current state. As the set-up fails, that change must not
  // reach the store either.
  ASSERT_FALSE(p.alice.open(p.bob, p.bob.publish(3)).has_value());
  EXPECT_EQ(p.alice.sessions.bytes(p.bob.address), before);
  EXPECT_FALSE(p.alice.sessions.checked_out_now());
}

TEST(SessionFromBundleTest, NewBundleArchivesTheSessionAndReportsAChangedIdentity) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "one")).has_value());
  // Bob's answer has to reach Alice, since it ends the run of opening messages; the next line
  // checks that it did.
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "answer")).has_value());
  EXPECT_TRUE(std::holds_alternative<SignalMessage>(p.alice.send(p.bob, "answered")));

  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(2)).has_value());
  // The answered state is archived and not overwritten, so messages still on their way in the old
  // session remain readable.
  EXPECT_EQ(p.alice.sessions.at(p.bob.address).previous_session_count(), 1u);
  // The new state has not been answered, so Alice is back to sending opening messages.
  EXPECT_TRUE(std::holds_alternative<PreKeySignalMessage>(p.alice.send(p.bob, "again")));

  // Bob reinstalled: a different identity key replaces the saved one.
  Device reinstalled{"15550009999", 23};
  // Same name and device id, hence the same address, but another identity key. Opening succeeds
  // and reports the replacement to the caller.
  EXPECT_EQ(p.alice.open(reinstalled, reinstalled.publish(std::nullopt)),
            IdentityChange::ReplacedExisting);
}

// --- the responder path ------------------------------------------------------------------

TEST(PreKeyDecryptTest, BaseKeyOfAnArchivedStateReusesItWithoutAPreKey) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(5)).has_value());
  const auto first = p.alice.send(p.bob, "first");
  const auto late = p.alice.send(p.bob, "late");  // same base key, still unanswered
  ASSERT_EQ(p.bob.receive(p.alice, first)->pre_key_id, std::optional(state::PreKeyId{5}));

  // The second bundle gives a new base key, so Bob builds a second state and archives the first.
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(6)).has_value());
  ASSERT_EQ(p.bob.receive(p.alice, p.alice.send(p.bob, "second"))->pre_key_id,
            std::optional(state::PreKeyId{6}));
  ASSERT_EQ(p.bob.sessions.at(p.alice.address).previous_session_count(), 1u);

  // The consumed pre-key is gone; the archived state with the base key serves.
  p.bob.pre_keys.records.erase(5);
  // Looking up pre-key 5 would now fail with InvalidPreKeyId, so success shows that the archived
  // state was found by its base key.
  auto reused = p.bob.receive(p.alice, late);
  ASSERT_TRUE(reused.has_value()) << reused.error().message();
  EXPECT_EQ(reused->plaintext, text("late"));
  EXPECT_FALSE(reused->pre_key_id.has_value());
  // One current and one archived state, as before: no third state was built for the late message.
  EXPECT_EQ(p.bob.sessions.at(p.alice.address).previous_session_count(), 1u);
}

TEST(PreKeyDecryptTest, ReplayedOpeningIsADuplicateAndChangesNothing) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(3)).has_value());
  // Kept to be delivered twice, the second time after both sides have moved on.
  const auto opening = p.alice.send(p.bob, "opening");
  ASSERT_TRUE(p.bob.receive(p.alice, opening).has_value());
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "reply")).has_value());
  // With reply and normal message the ratchet has gone on, so the opening no longer belongs to the
  // newest chain.
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "normal")).has_value());
  const Bytes before = p.bob.sessions.bytes(p.alice.address);
  auto replay = p.bob.receive(p.alice, opening);
  ASSERT_FALSE(replay.has_value());
  // The test does not remove pre-key 3, so the refusal rests on the known base key and the spent
  // message key. Building a new state from the replay would displace the live session.
  EXPECT_EQ(replay.error().kind(), Kind::DuplicatedMessage);
  EXPECT_EQ(p.bob.sessions.bytes(p.alice.address), before);
}

TEST(PreKeyDecryptTest, FailuresLeaveTheStoreAsLoaded) {
  // Each case runs once on a device without a session and once on one whose session is
  // stored; the store must hold exactly what it held before.
  enum class Fault { UnknownPreKey, UnknownSignedPreKey, Untrusted, InnerMac, SaveFails };
  struct Case {
    const char* name;
    Fault fault;
    Kind kind;
  };
  // Each fault breaks one step of the responder path, and the expected kind names that step, so a
  // case cannot pass because of some other failure.
  for (const auto& c : {Case{"unknown one-time pre-key", Fault::UnknownPreKey, Kind::InvalidPreKeyId},
                        Case{"unknown signed pre-key", Fault::UnknownSignedPreKey, Kind::InvalidSignedPreKeyId},
                        Case{"untrusted identity", Fault::Untrusted, Kind::UntrustedIdentity},
                        Case{"inner message MAC", Fault::InnerMac, Kind::BadMac},
                        Case{"identity save fails", Fault::SaveFails, Kind::InvalidState}}) {
    for (bool stored : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stored ? ", stored session" : ", no session"));
      Pair p;
      if (stored) {
        ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
        ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "earlier")).has_value());
      }
      Device other_alice{"alice", 12};  // a reinstall: new identity, new base key
      // Publishing with id 9 gives the attempt its own one-time pre-key, apart from id 1 of the
      // stored session. The first fault removes exactly this one.
      ASSERT_TRUE(other_alice.open(p.bob, p.bob.publish(9)).has_value());
      auto message = std::get<PreKeySignalMessage>(Device::reparse(other_alice.send(p.bob, "x")));
      switch (c.fault) {
        case Fault::UnknownPreKey: p.bob.pre_keys.records.erase(9); break;
        // Clears all signed pre-keys, the one behind the stored session included; its record must
        // still come out unchanged.
        case Fault::UnknownSignedPreKey: p.bob.signed_pre_keys.records.clear(); break;
        case Fault::Untrusted: p.bob.identities.trusted = false; break;
        case Fault::SaveFails:
          // The fault concerns the identity alone, yet the session must not be stored either: both
          // are kept or neither is.
          p.bob.identities.save_error = SignalProtocolError::invalid_state("save_identity", "full");
          break;
        case Fault::InnerMac: {
          // The last byte belongs to the inner MAC. The outer message is then rebuilt around the
          // altered one with its other fields unchanged, so it parses and the lookups succeed
          // before the MAC fails.
          Bytes inner(message.message().serialized().begin(), message.message().serialized().end());
          inner.back() ^= 0x01;
          message = PreKeySignalMessage::create(
              message.message_version(), message.registration_id(), message.pre_key_id(),
              message.signed_pre_key_id(), message.base_key(), message.identity_key(),
              *SignalMessage::try_from(SharedBytes(inner)));
          break;
        }
      }
      // Without a stored session there are no bytes to compare, so that case later checks that no
      // record exists.
      const std::optional<Bytes> before =
          stored ? std::optional(p.bob.sessions.bytes(p.alice.address)) : std::nullopt;
      const auto saved_before = p.bob.identities.saved;
      // The message was made by other_alice but is received as from p.alice; both have the address
      // alice.1, as after a reinstall.
      auto result = p.bob.receive(p.alice, message);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
      if (stored) {
        EXPECT_EQ(p.bob.sessions.bytes(p.alice.address), *before);
      } else {
        // Not even an empty record may stay behind, because a later lookup would find it.
        EXPECT_FALSE(p.bob.sessions.has(p.alice.address));
      }
      EXPECT_EQ(p.bob.identities.saved, saved_before);
      EXPECT_FALSE(p.bob.sessions.checked_out_now());
    }
  }
}

TEST(PreKeyDecryptTest, RefusedCommitFailsADecryptionThatSucceeded) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(4)).has_value());
  const auto opening = p.alice.send(p.bob, "opening");
  // The store now rejects the hand-back, so the decryption runs to its end and the call fails at
  // the last step.
  p.bob.sessions.refuse_commits = true;
  auto refused = p.bob.receive(p.alice, opening);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid state for call to SessionCheckout::commit to succeed: session changed during mutation");
  EXPECT_FALSE(p.bob.sessions.has(p.alice.address));

  p.bob.sessions.refuse_commits = false;
  // The same message works once commits are accepted. The refused call kept neither a session nor
  // a spent message key.
  ASSERT_TRUE(p.bob.receive(p.alice, opening).has_value());
  const auto normal = p.alice.receive(p.bob, p.bob.send(p.alice, "reply"));
  ASSERT_TRUE(normal.has_value());
  const auto next = p.alice.send(p.bob, "normal");
  // Bob's reply ended the opening phase, so the rest of the test takes the path of plain messages
  // with a stored session.
  ASSERT_TRUE(std::holds_alternative<SignalMessage>(next));
  const Bytes before = p.bob.sessions.bytes(p.alice.address);
  p.bob.sessions.refuse_commits = true;
  auto whisper = p.bob.receive(p.alice, next);
  ASSERT_FALSE(whisper.has_value());
  EXPECT_EQ(whisper.error().kind(), Kind::InvalidState);
  // Returning the plaintext here would leave the store behind what the caller has read, and the
  // message could be accepted again. So the call fails and the old record stays.
  EXPECT_EQ(p.bob.sessions.bytes(p.alice.address), before);
}

TEST(SignalDecryptTest, QueuedHandBackCountsOnlyWhenApplied) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  // Hand-backs are now queued by the store and not applied at once; the call may report success
  // only when the queued one has taken effect.
  p.bob.sessions.queue_commits = true;
  const auto first = p.alice.send(p.bob, "first");
  ASSERT_TRUE(p.bob.receive(p.alice, first).has_value());
  EXPECT_TRUE(p.bob.sessions.has(p.alice.address));

  const Bytes before = p.bob.sessions.bytes(p.alice.address);
  // The queued hand-back is now dropped. The caller must see the same error as for a refused
  // commit, although queueing itself raised no objection.
  p.bob.sessions.drop_queued = true;
  auto dropped = p.bob.receive(p.alice, p.alice.send(p.bob, "second"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(),
            "invalid state for call to SessionCheckout::commit to succeed: session changed during mutation");
  EXPECT_EQ(p.bob.sessions.bytes(p.alice.address), before);
}

TEST(SignalDecryptTest, UntrustedPeerOnTheCurrentStateChangesNothing) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "hi")).has_value());
  // The first reply makes Alice build the receiver chain, so the second one is in order on it and
  // needs no ratchet step. That is the shortest path, and the trust check must hold there too.
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "first reply")).has_value());
  const auto in_order = p.bob.send(p.alice, "second reply");
  const Bytes before = p.alice.sessions.bytes(p.bob.address);
  const auto saved = p.alice.identities.saved;
  p.alice.identities.trusted = false;
  auto refused = p.alice.receive(p.bob, in_order);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::UntrustedIdentity);
  EXPECT_EQ(p.alice.sessions.bytes(p.bob.address), before);
  EXPECT_EQ(p.alice.identities.saved, saved);
  p.alice.identities.trusted = true;
  // The same message is accepted once trust is back, so the refused attempt did not spend its key.
  EXPECT_EQ(p.alice.receive(p.bob, in_order)->plaintext, text("second reply"));
}

// --- the normal path and the dispatchers -------------------------------------------------

TEST(SignalDecryptTest, MissingOrEmptyRecordIsSessionNotFound) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "hi")).has_value());
  // Bob has already received a message, so this is a plain SignalMessage, which cannot open a
  // session by itself.
  const auto reply = Device::reparse(p.bob.send(p.alice, "reply"));
  Device stranger{"carol", 3};

  auto missing = stranger.receive(p.bob, reply);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session with 15550009999.1 not found");
  // Nothing was found, yet the checkout was begun and must be closed again.
  EXPECT_EQ(stranger.sessions.cancels, 1);

  // A record exists now but holds no state. The caller gets the same error kind as for a missing
  // record.
  stranger.sessions.records.insert_or_assign("15550009999.1", state::SessionRecord::new_fresh());
  const Bytes empty = stranger.sessions.bytes(p.bob.address);
  auto unusable = stranger.receive(p.bob, reply);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().kind(), Kind::SessionNotFound);
  // The empty record goes back as it was, neither removed nor filled.
  EXPECT_EQ(stranger.sessions.bytes(p.bob.address), empty);
  EXPECT_FALSE(stranger.sessions.checked_out_now());
}

TEST(SignalDecryptTest, StoresThatCannotAnswerAtOnceAreAwaited) {
  Pair p;
  p.alice.sessions.answer_later = true;
  p.bob.sessions.answer_later = true;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(2)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "hi")).has_value());
  EXPECT_EQ(p.alice.receive(p.bob, p.bob.send(p.alice, "yo"))->plaintext, text("yo"));
  // Alice opens, sends and receives, which takes at least three loads; Bob receives and sends, at
  // least two. The counts show that the waiting path was really taken.
  EXPECT_GE(p.alice.sessions.async_loads, 3);
  EXPECT_GE(p.bob.sessions.async_loads, 2);
}

TEST(SignalDecryptTest, DispatchersRefuseOtherKindsAndConsumedEnvelopes) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  const auto opening = Device::reparse(p.alice.send(p.bob, "owned"));

  auto& b = p.bob;
  // The owning entry point must give the same result as the borrowing one, including the consumed
  // pre-key 1.
  auto owned = run(session_cipher::message_decrypt_owned(OwnedCiphertext(opening), p.alice.address,
                                                         b.sessions, b.identities, b.pre_keys,
                                                         b.signed_pre_keys, b.random));
  ASSERT_TRUE(owned.has_value()) << owned.error().message();
  EXPECT_EQ(owned->plaintext, text("owned"));
  EXPECT_EQ(owned->pre_key_id, std::optional(state::PreKeyId{1}));

  // Raw bytes are the alternative reported as Plaintext. Both dispatchers refuse it, each naming
  // itself in the error.
  const CiphertextMessage plaintext = Bytes{1, 2, 3};
  auto refused = run(session_cipher::message_decrypt(plaintext, p.alice.address, b.sessions,
                                                     b.identities, b.pre_keys, b.signed_pre_keys,
                                                     b.random));
  EXPECT_EQ(refused.error().message(),
            "invalid argument: message_decrypt cannot be used to decrypt Plaintext messages");
  auto refused_owned = run(session_cipher::message_decrypt_owned(
      OwnedCiphertext(plaintext), p.alice.address, b.sessions, b.identities, b.pre_keys,
      b.signed_pre_keys, b.random));
  EXPECT_EQ(refused_owned.error().message(),
            "invalid argument: message_decrypt_owned cannot decrypt Plaintext messages");

  OwnedCiphertext used(Device::reparse(p.alice.send(p.bob, "again")));
  // An envelope counts as used from here on, although its message was not decrypted. It must be
  // refused before any store is asked.
  used.mark_consumed();
  auto consumed = run(session_cipher::message_decrypt_owned(std::move(used), p.alice.address,
                                                            b.sessions, b.identities, b.pre_keys,
                                                            b.signed_pre_keys, b.random));
  EXPECT_EQ(consumed.error().message(), "invalid argument: owned ciphertext was already consumed");
}

TEST(SessionLogTest, PhoneNumberAddressesAndKeysStayOutOfLogLines) {
  Device alice{"alice", 11};
  // The name starts with a phone number and goes on with a device part and a server. Only the
  // digits may be replaced in the logs.
  Device bob{"15550009999:2@c.dezuzuvu.net", 22};
  ASSERT_TRUE(alice.open(bob, bob.publish(1)).has_value());
  // This exchange comes before the sink is attached, so both modules have already run when their
  // loggers are looked up.
  ASSERT_TRUE(bob.receive(alice, alice.send(bob, "hi")).has_value());

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  // Prints the message text alone, so the searches below see nothing but what the code logged.
  sink->set_pattern("%v");
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> watched;
  for (const char* target : {"oriel_signal::protocol::session_cipher", "oriel_signal::protocol::session"}) {
    auto logger = spdlog::get(target);
    // spdlog::get returns null for a name that is not registered; without this check the next line
    // would dereference it.
    ASSERT_NE(logger, nullptr) << target;
    // The loggers are shared by the whole process, so the old level is kept here and put back
    // after the exchange.
    watched.emplace_back(logger, logger->level());
    logger->sinks().push_back(sink);
    // Trace lets lines of all levels through, because the details most likely to hold keys or
    // addresses sit at the low ones.
    logger->set_level(spdlog::level::trace);
  }
  // A new session (set-up line), a forged reply (attempt, MAC and failure lines), a good one.
  ASSERT_TRUE(alice.open(bob, bob.publish(2)).has_value());
  ASSERT_TRUE(bob.receive(alice, alice.send(bob, "again")).has_value());
  const auto reply = std::get<SignalMessage>(Device::reparse(bob.send(alice, "reply")));
  Bytes forged(reply.serialized().begin(), reply.serialized().end());
  forged.back() ^= 0x01;
  // A changed last byte breaks the MAC and brings out the failure lines. The genuine reply must
  // still decrypt afterwards.
  EXPECT_FALSE(alice.receive(bob, *SignalMessage::try_from(SharedBytes(forged))).has_value());
  EXPECT_TRUE(alice.receive(bob, reply).has_value());
  for (auto& [logger, level] : watched) {
    // Removes the last sink, which is the one added above as long as nothing else has added a sink
    // in between.
    logger->sinks().pop_back();
    logger->set_level(level);
  }

  const auto lines = sink->last_formatted();
  // With no captured lines the loops below would check nothing and the test would pass without
  // meaning.
  ASSERT_FALSE(lines.empty());
  bool redacted = false;
  const std::string token = oriel_core::text::phone_token("15550009999");
  // The keys are searched for in lower-case hex, so this check covers that spelling only.
  const std::string secrets[] = {oriel_core::text::hex_lower(alice.identity.private_key.serialize()),
                                 oriel_core::text::hex_lower(bob.identity.private_key.serialize())};
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("15550009999"), std::string::npos) << line;
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // At least one line must show the token followed by the unchanged rest of the address and
    // device id 1. This proves that the address is logged in redacted form and not just left out.
    redacted = redacted || line.find(token + ":2@c.dezuzuvu.net.1") != std::string::npos;
  }
  EXPECT_TRUE(redacted);
}

TEST(SignalDecryptTest, OwnedInputFailingAfterItsMacIsNotTriedAgain) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "hi")).has_value());
  // The reply gives Alice a new sending chain, which is the chain the handmade message below is
  // built on.
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "reply")).has_value());
  // A message with a valid MAC whose ciphertext has bad padding: the first block of a
  // two-block ciphertext of 16 'x' bytes.
  const auto& s = *p.alice.sessions.at(p.bob.address).session_state();
  const auto chain = *s.get_sender_chain_key();
  // The keys are derived from a copy of the chain key, so Alice's stored chain does not advance.
  // They are the keys her next message would use.
  const auto keys = chain.step_with_message_keys()->first.generate_keys();
  Bytes ciphertext;
  ASSERT_TRUE(crypto::aes_cbc::aes_256_cbc_encrypt_into(Bytes(16, 'x'), keys.cipher_key, keys.iv,
                                                        ciphertext));
  // Encryption gave 32 bytes, 16 of text and a block of padding. The block that is left decrypts
  // to sixteen 'x', and the last byte, 120, is no valid padding length for 16-byte blocks.
  ciphertext.resize(16);
  // The MAC is computed over the shortened ciphertext with the right key, so verification passes
  // and the failure comes later, in the padding.
  const auto bad_padding = *SignalMessage::create(3, keys.mac_key, *s.sender_ratchet_key(),
                                                  chain.index, s.previous_counter(), ciphertext,
                                                  p.alice.identity.public_key, p.bob.identity.public_key);
  const Bytes before = p.bob.sessions.bytes(p.alice.address);
  auto& b = p.bob;
  auto owned = run(session_cipher::message_decrypt_owned(OwnedCiphertext(bad_padding), p.alice.address,
                                                         b.sessions, b.identities, b.pre_keys,
                                                         b.signed_pre_keys, b.random));
  ASSERT_FALSE(owned.has_value());
  // The two entry points word this failure differently, which lets the test tell which path has
  // answered.
  EXPECT_EQ(owned.error().message(), "invalid Whisper message: failed to decrypt");
  auto borrowed = b.receive(p.alice, bad_padding);
  ASSERT_FALSE(borrowed.has_value());
  EXPECT_EQ(borrowed.error().message(), "invalid Whisper message: decryption failed");
  // Checked after both attempts: a valid MAC alone does not move Bob's chain, the text has to
  // decrypt as well.
  EXPECT_EQ(b.sessions.bytes(p.alice.address), before);
}

// --- the transaction itself --------------------------------------------------------------

TEST(RecordDecryptTest, DropRollsBackAndCommitKeeps) {
  Pair p;
  ASSERT_TRUE(p.alice.open(p.bob, p.bob.publish(1)).has_value());
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "hi")).has_value());
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "reply")).has_value());
  // Bob receives one message on Alice's newest chain, so the next one is in order and needs no
  // ratchet step.
  ASSERT_TRUE(p.bob.receive(p.alice, p.alice.send(p.bob, "new chain")).has_value());
  const auto in_order = std::get<SignalMessage>(Device::reparse(p.alice.send(p.bob, "in order")));
  // A copy of the stored record. The transactions below work on it alone, while Bob's store keeps
  // its own state.
  state::SessionRecord record = p.bob.sessions.at(p.alice.address);
  Bytes before;
  record.serialize_into_for_store(before, std::nullopt);
  // Gives the stored form of a record, so a change in any serialized part shows up as a
  // difference.
  const auto bytes_of = [](const state::SessionRecord& r) {
    Bytes out;
    r.serialize_into_for_store(out, std::nullopt);
    return out;
  };

  // In order: nothing changes until commit.
  {
    // The result is an open transaction on the record. The braces end its life without a commit,
    // and the bytes are compared both inside and after them.
    auto decrypted = session_cipher::decrypt_message_with_record(
        p.alice.address, record, DecryptInput::borrowed(in_order), CiphertextMessageType::Whisper,
        p.bob.random);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(bytes_of(record), before);
  }
  EXPECT_EQ(bytes_of(record), before);
  {
    auto decrypted = session_cipher::decrypt_message_with_record(
        p.alice.address, record, DecryptInput::borrowed(in_order), CiphertextMessageType::Whisper,
        p.bob.random);
    ASSERT_TRUE(decrypted.has_value());
    // Commit hands out the plaintext and makes the chain advance final.
    EXPECT_EQ(decrypted->commit(), text("in order"));
  }
  EXPECT_NE(bytes_of(record), before);
  auto again = session_cipher::decrypt_message_with_record(
      p.alice.address, record, DecryptInput::borrowed(in_order), CiphertextMessageType::Whisper,
      p.bob.random);
  ASSERT_FALSE(again.has_value());
  // The committed message key is spent, whereas after the dropped transaction the same message
  // could still be read.
  EXPECT_EQ(again.error().kind(), Kind::DuplicatedMessage);

  // A new ratchet key from the peer: new chains exist only after commit.
  ASSERT_TRUE(p.alice.receive(p.bob, p.bob.send(p.alice, "step")).has_value());
  // Bob's "step" came from the store's record, not from the copy. The copy was taken after "new
  // chain" and so holds the same ratchet key, which lets it follow Alice's next step.
  const auto stepped = std::get<SignalMessage>(Device::reparse(p.alice.send(p.bob, "stepped")));
  // A new baseline, because the commit above has changed the record.
  Bytes at_step = bytes_of(record);
  const auto chains = record.session_state()->structure().receiver_chains.size();
  {
    auto decrypted = session_cipher::decrypt_message_with_record(
        p.alice.address, record, DecryptInput::borrowed(stepped), CiphertextMessageType::Whisper,
        p.bob.random);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_TRUE(decrypted->ratchet_stepped());
    // Unlike the in-order case, a ratchet step already shows in the record while the transaction
    // is open: there is one receiver chain more before any commit.
    EXPECT_EQ(record.session_state()->structure().receiver_chains.size(), chains + 1);
  }
  // Dropping the transaction must take the added chain out again and restore the rest of the state
  // to the exact bytes.
  EXPECT_EQ(bytes_of(record), at_step);
}

}  // namespace
}  // namespace oriel_signal::protocol::session_prekey_test
