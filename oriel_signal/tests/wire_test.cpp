// Signal wire messages: layouts, MACs, signatures and the checks on received bytes.

#include "oriel_signal/protocol/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol {
namespace {

using Kind = SignalProtocolError::Kind;

// Lets a test spell a message as version byte, fields and trailer, and swap out one piece per
// case.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a length-delimited protobuf field whose payload is a type byte followed by 1, 2, 3 and so
// on. key_field(0x0A, 33) gives 35 bytes: 0x0A, 0x21, 0x05, then 1 to 32. The length goes into a
// single byte, so len must stay below 128 to be a valid varint. A len of 0 gives just the tag and
// a zero length.
Bytes key_field(std::uint8_t tag, std::size_t len, std::uint8_t type = 0x05) {
  Bytes out{tag, static_cast<std::uint8_t>(len)};
  if (len > 0) out.push_back(type);
  for (std::size_t i = 1; i < len; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Eight filler bytes are enough where a case only parses, since try_from does not check the MAC.
Bytes mac8() { return Bytes(8, 0xEE); }

// Members initialise in declaration order, so random has to stay above the key pairs that draw
// from it. The pairs are new in each Keys, so no test can expect fixed key bytes.
struct Keys {
  crypto::OsRandom random;
  KeyPair alice = KeyPair::generate(random);
  KeyPair bob = KeyPair::generate(random);
  KeyPair ratchet = KeyPair::generate(random);
  Bytes mac_key = Bytes(32, 0x42);
};

template <class T>
void expect_error(const Result<T>& result, Kind kind, const std::string& text) {
  // Stops this helper before error() is called on a result that holds a value; the calling test
  // itself goes on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  // The whole text is compared, so rewording an error message breaks these tests.
  EXPECT_EQ(result.error().message(), text);
}

TEST(SignalMessageTest, EmptyMessageIsFiftyBytesAndParsesBack) {
  Keys k;
  auto built = SignalMessage::create(3, k.mac_key, k.ratchet.public_key, 0, 0, {},
                                     k.alice.public_key, k.bob.public_key);
  ASSERT_TRUE(built.has_value());
  // 1 version byte, 35 for the ratchet key field (tag, length, 33 key bytes), 2 for each of the
  // two zero counters, 2 for the empty ciphertext and 8 for the MAC make 50. Zero and empty values
  // are therefore written out, not left off.
  EXPECT_EQ(built->serialized().size(), 50u);
  // The high nibble is the version given to create. The low nibble is also 3 here, though the
  // parser does not look at it.
  EXPECT_EQ(built->serialized()[0], 0x33);
  auto parsed = SignalMessage::try_from(built->serialized());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->counter(), 0u);
  EXPECT_TRUE(parsed->ciphertext().empty());
  EXPECT_EQ(parsed->sender_ratchet_key(), k.ratchet.public_key);
}

TEST(SignalMessageTest, MacBindsBothIdentitiesInOrder) {
  Keys k;
  const Bytes ciphertext(48, 0x17);
  // A counter of 300 needs a two-byte varint (0xAC 0x02), so this also covers counters longer than
  // one byte.
  auto built = SignalMessage::create(3, k.mac_key, k.ratchet.public_key, 300, 7, ciphertext,
                                     k.alice.public_key, k.bob.public_key);
  ASSERT_TRUE(built.has_value());
  auto parsed = SignalMessage::try_from(built->serialized());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->counter(), 300u);
  EXPECT_EQ(Bytes(parsed->ciphertext().begin(), parsed->ciphertext().end()), ciphertext);
  // The outer result reports whether the check could be made, the inner bool whether the MAC
  // matched. A mismatch is a plain false; a key of the wrong length is an error.
  EXPECT_TRUE(*parsed->verify_mac(k.alice.public_key, k.bob.public_key, k.mac_key));
  EXPECT_FALSE(*parsed->verify_mac(k.bob.public_key, k.alice.public_key, k.mac_key));
  expect_error(parsed->verify_mac(k.alice.public_key, k.bob.public_key, Bytes(16, 1)),
               Kind::InvalidMacKeyLength, "invalid MAC key length <16>");

  Bytes flipped(built->serialized().begin(), built->serialized().end());
  // The last byte belongs to the MAC, so the fields still parse. Parsing alone proves nothing
  // about the sender: verify_mac has to be called as well.
  flipped.back() ^= 0x01;
  auto tampered = SignalMessage::try_from(SharedBytes(flipped));
  ASSERT_TRUE(tampered.has_value());
  EXPECT_FALSE(*tampered->verify_mac(k.alice.public_key, k.bob.public_key, k.mac_key));
}

TEST(SignalMessageTest, CreateRefusesShortMacKey) {
  Keys k;
  // One byte below the required 32, so the length is refused when building as well as when
  // verifying.
  expect_error(SignalMessage::create(3, Bytes(31, 0), k.ratchet.public_key, 0, 0, {},
                                     k.alice.public_key, k.bob.public_key),
               Kind::InvalidMacKeyLength, "invalid MAC key length <31>");
}

TEST(SignalMessageTest, ParseChecks) {
  // A valid set of fields without version byte or MAC: ratchet key, counter 5, previous counter 0
  // and two ciphertext bytes. A protobuf tag is the field number times 8 plus the wire type, so
  // 0x10 is field 2 as a varint and 0x22 is field 4 as bytes.
  const Bytes body = cat({key_field(0x0A, 33), {0x10, 0x05, 0x18, 0x00, 0x22, 0x02, 0xAB, 0xCD}});
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // Read only when ok is false; accepted cases carry InvalidArgument and an empty text as
    // filler.
    Kind kind;
    std::string text;
  };
  // Nine bytes, a version and a MAC, is the shortest input that gets past the length check; its
  // body is empty, so it then fails for want of fields. The truncated body claims 9 ciphertext
  // bytes but has 1: the 8 MAC bytes would fill the gap exactly, so the case passes only if the
  // MAC is cut off before decoding. A ratchet key may be longer than 33 bytes but not shorter. Tag
  // 0x12 is the counter's field number with the wire type for bytes.
  const std::vector<Case> cases = {
      {"eight bytes", Bytes(8, 0x33), false, Kind::CiphertextMessageTooShort,
       "ciphertext serialized bytes were too short <8>"},
      {"nine bytes, no ratchet key", Bytes{0x33, 1, 2, 3, 4, 5, 6, 7, 8}, false,
       Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"version 2", cat({{0x23}, body, mac8()}), false, Kind::UnrecognizedCiphertextVersion,
       "ciphertext version was unrecognized <2>"},
      {"version 5", cat({{0x53}, body, mac8()}), false, Kind::UnrecognizedCiphertextVersion,
       "ciphertext version was unrecognized <5>"},
      {"version 4", cat({{0x43}, body, mac8()}), true, Kind::InvalidArgument, ""},
      {"low nibble ignored", cat({{0x30}, body, mac8()}), true, Kind::InvalidArgument, ""},
      {"40-byte ratchet key", cat({{0x33}, key_field(0x0A, 40), {0x10, 0x01, 0x22, 0x00},
                                   mac8()}),
       true, Kind::InvalidArgument, ""},
      {"32-byte ratchet key", cat({{0x33}, key_field(0x0A, 32), {0x10, 0x01, 0x22, 0x00},
                                   mac8()}),
       false, Kind::BadKeyLength, "bad key length <32> for key with type <Djb>"},
      {"empty ratchet key", cat({{0x33}, {0x0A, 0x00, 0x10, 0x01, 0x22, 0x00}, mac8()}), false,
       Kind::NoKeyTypeIdentifier, "no key type identifier"},
      {"wrong key type", cat({{0x33}, key_field(0x0A, 33, 0x07), {0x10, 0x01, 0x22, 0x00},
                              mac8()}),
       false, Kind::BadKeyType, "bad key type <0x07>"},
      {"no counter", cat({{0x33}, key_field(0x0A, 33), {0x22, 0x00}, mac8()}), false,
       Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"no ciphertext", cat({{0x33}, key_field(0x0A, 33), {0x10, 0x01}, mac8()}), false,
       Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"truncated body", cat({{0x33}, key_field(0x0A, 33), {0x10, 0x01, 0x22, 0x09, 0x01},
                              mac8()}),
       false, Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"counter as bytes", cat({{0x33}, key_field(0x0A, 33), {0x12, 0x00, 0x22, 0x00}, mac8()}),
       false, Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same lines below, so the name is what tells them apart in the output.
    SCOPED_TRACE(c.name);
    auto parsed = SignalMessage::try_from(SharedBytes(c.input));
    if (c.ok) {
      // An accepted case that fails here ends the whole test, and the cases after it do not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->message_version(), c.input[0] >> 4);
    } else {
      expect_error(parsed, c.kind, c.text);
    }
  }
}

TEST(PreKeySignalMessageTest, EmbeddedMessageSharesTheBufferAndRoundTrips) {
  Keys k;
  auto inner = SignalMessage::create(3, k.mac_key, k.ratchet.public_key, 2, 1, Bytes(32, 9),
                                     k.alice.public_key, k.bob.public_key);
  ASSERT_TRUE(inner.has_value());
  // The one-time pre-key id is optional, so both forms must survive the trip: absent, and 70000,
  // which takes a three-byte varint.
  for (std::optional<std::uint32_t> pre_key_id : {std::optional<std::uint32_t>{},
                                                  std::optional<std::uint32_t>{70000}}) {
    auto built = PreKeySignalMessage::create(3, 1234, pre_key_id, 77, k.ratchet.public_key,
                                             k.alice.public_key, *inner);
    const auto* outer = built.serialized().data();
    const auto* embedded = built.message().serialized().data();
    // The embedded message must lie inside the outer buffer: strictly after its start, since the
    // version byte comes first, and ending no later than its end. A separate copy of the bytes
    // would not meet both bounds.
    EXPECT_GT(embedded, outer);
    EXPECT_LE(embedded + built.message().serialized().size(), outer + built.serialized().size());
    EXPECT_TRUE(*built.message().verify_mac(k.alice.public_key, k.bob.public_key, k.mac_key));
    auto parsed = PreKeySignalMessage::try_from(built.serialized());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->pre_key_id(), pre_key_id);
    EXPECT_EQ(parsed->registration_id(), 1234u);
    EXPECT_EQ(parsed->signed_pre_key_id(), 77u);
    EXPECT_EQ(parsed->base_key(), k.ratchet.public_key);
    EXPECT_EQ(parsed->identity_key(), k.alice.public_key);
    // The inner message has to come back byte for byte, because its MAC was made over exactly
    // those bytes.
    const auto a = parsed->message().serialized().span();
    const auto b = inner->serialized().span();
    EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()));
    EXPECT_EQ(parsed->message().counter(), 2u);
    EXPECT_TRUE(*parsed->message().verify_mac(k.alice.public_key, k.bob.public_key, k.mac_key));
  }
}

TEST(PreKeySignalMessageTest, ParseChecks) {
  Keys k;
  auto inner = SignalMessage::create(3, k.mac_key, k.ratchet.public_key, 0, 0, {},
                                     k.alice.public_key, k.bob.public_key);
  ASSERT_TRUE(inner.has_value());
  const Bytes inner_bytes(inner->serialized().begin(), inner->serialized().end());
  // One length byte is enough because an inner message with empty ciphertext is 50 bytes; from 128
  // on the length would need a second varint byte.
  const Bytes message_field = cat({{0x22, static_cast<std::uint8_t>(inner_bytes.size())},
                                   inner_bytes});
  // Tags 0x12, 0x1A and 0x22 are fields 2, 3 and 4: base key, identity key and embedded message.
  // In the cases below 0x28 is the registration id and 0x30 the signed pre-key id.
  const Bytes base = key_field(0x12, 33);
  const Bytes identity = key_field(0x1A, 33);
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    Kind kind;
    std::string text;
  };
  // The outer message has no MAC of its own, so no case ends in mac8(). A missing registration id
  // is accepted, a missing signed pre-key id is not. The embedded bytes go through the
  // SignalMessage checks: three bytes are too short, while nine bytes starting with 0x13 pass the
  // length check and fail on version 1.
  const std::vector<Case> cases = {
      {"empty", {}, false, Kind::CiphertextMessageTooShort,
       "ciphertext serialized bytes were too short <0>"},
      {"version 2", cat({{0x23}, base, identity, message_field, {0x30, 0x01}}), false,
       Kind::UnrecognizedCiphertextVersion, "ciphertext version was unrecognized <2>"},
      {"no registration id", cat({{0x33}, base, identity, message_field, {0x30, 0x01}}), true,
       Kind::InvalidArgument, ""},
      {"no signed pre-key id", cat({{0x33}, base, identity, message_field, {0x28, 0x01}}), false,
       Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"no base key", cat({{0x33}, identity, message_field, {0x30, 0x01}}), false,
       Kind::InvalidProtobufEncoding, "protobuf encoding was invalid"},
      {"bad identity key type", cat({{0x33}, base, key_field(0x1A, 33, 0x06), message_field,
                                     {0x30, 0x01}}),
       false, Kind::BadKeyType, "bad key type <0x06>"},
      {"embedded too short", cat({{0x33}, base, identity, {0x22, 0x03, 0x33, 0x00, 0x00},
                                  {0x30, 0x01}}),
       false, Kind::CiphertextMessageTooShort, "ciphertext serialized bytes were too short <3>"},
      {"embedded version 1", cat({{0x33}, base, identity,
                                  {0x22, 0x09, 0x13, 0, 0, 0, 0, 0, 0, 0, 0}, {0x30, 0x01}}),
       false, Kind::UnrecognizedCiphertextVersion, "ciphertext version was unrecognized <1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PreKeySignalMessage::try_from(SharedBytes(c.input));
    if (c.ok) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      // Fits the single accepted case, which leaves out both ids: the registration id reads as 0
      // and the pre-key id as absent. Another accepted case that sets either one needs its own
      // expectations.
      EXPECT_EQ(parsed->registration_id(), 0u);
      EXPECT_FALSE(parsed->pre_key_id().has_value());
    } else {
      expect_error(parsed, c.kind, c.text);
    }
  }
}

TEST(SenderKeyMessageTest, SignedMessageRoundTripsAndForgeriesFail) {
  Keys k;
  const Bytes ciphertext(40, 0x5A);
  // 0x7FFFFFFF fills 31 bits and so needs a five-byte varint, the longest form a 32-bit id takes.
  auto built = SenderKeyMessage::create(3, 0x7FFFFFFF, 12, ciphertext, k.random,
                                        k.alice.private_key);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(Bytes(built->ciphertext()->begin(), built->ciphertext()->end()), ciphertext);
  const PreparedVerifyingKey verifier(k.alice.public_key);
  auto parsed = SenderKeyMessage::try_from(built->serialized());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->chain_id(), 0x7FFFFFFFu);
  EXPECT_EQ(parsed->iteration(), 12u);
  EXPECT_TRUE(*parsed->verify_signature_prepared(verifier));
  // A signature by another key gives false, not an error, just as a failed MAC does.
  EXPECT_FALSE(*parsed->verify_signature_prepared(PreparedVerifyingKey(k.bob.public_key)));
  // One byte near the start of the signed part and the last byte of the signature. Flipping 0x04
  // leaves a byte's top bit alone, so a varint keeps its length and the forged message still
  // parses; only the signature check can catch it.
  for (std::size_t at : {std::size_t{3}, built->serialized().size() - 1}) {
    // Starts again from the intact message, so each turn has a single changed byte.
    Bytes forged = built->serialized();
    forged[at] ^= 0x04;
    auto p = SenderKeyMessage::try_from(forged);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(*p->verify_signature_prepared(verifier));
  }
}

TEST(SenderKeyMessagesTest, VersionAndLengthChecks) {
  Keys k;
  auto skm = SenderKeyMessage::create(3, 1, 2, Bytes(16, 1), k.random, k.alice.private_key);
  auto skdm = SenderKeyDistributionMessage::create(3, 1, 2, crypto::Key32{}, k.alice.public_key);
  struct Case {
    std::uint8_t first;
    Kind kind;
    std::string text;
  };
  // Group messages take version 3 alone and call 2 too old. SignalMessage differs on both points:
  // it accepts 4 and reports 2 as unrecognized.
  const std::vector<Case> cases = {
      {0x23, Kind::LegacyCiphertextVersion, "ciphertext version was too old <2>"},
      {0x43, Kind::UnrecognizedCiphertextVersion, "ciphertext version was unrecognized <4>"},
  };
  for (const auto& c : cases) {
    Bytes a = skm->serialized();
    // Changing the first byte also spoils the signature of a, but parsing does not check
    // signatures, so the version error is what comes back.
    a[0] = c.first;
    expect_error(SenderKeyMessage::try_from(a), c.kind, c.text);
    Bytes b = skdm.serialized();
    b[0] = c.first;
    expect_error(SenderKeyDistributionMessage::try_from(b), c.kind, c.text);
  }
  // 0x33 is a valid version byte, so the length is what refuses this input. A sender key message
  // needs at least 65 bytes: the version byte and a 64-byte signature.
  expect_error(SenderKeyMessage::try_from(Bytes(64, 0x33)), Kind::CiphertextMessageTooShort,
               "ciphertext serialized bytes were too short <64>");
  expect_error(SenderKeyDistributionMessage::try_from(Bytes(64, 0x33)),
               Kind::CiphertextMessageTooShort,
               "ciphertext serialized bytes were too short <64>");
}

TEST(SenderKeyDistributionMessageTest, RoundTripAndKeyFieldChecks) {
  Keys k;
  crypto::Key32 chain_key;
  chain_key.fill(0x31);
  auto built = SenderKeyDistributionMessage::create(3, 99, 1000, chain_key, k.alice.public_key);
  auto parsed = SenderKeyDistributionMessage::try_from(built.serialized());
  ASSERT_TRUE(parsed.has_value());
  // Parsing keeps the bytes as received, so a parsed message can be passed on unchanged.
  EXPECT_EQ(parsed->serialized(), built.serialized());
  EXPECT_EQ(parsed->chain_id(), 99u);
  EXPECT_EQ(parsed->iteration(), 1000u);
  EXPECT_EQ(parsed->chain_key(), chain_key);
  EXPECT_EQ(parsed->signing_key(), k.alice.public_key);

  // Version byte, chain id 1 and iteration 2. With a full chain key and a 33-byte signing key the
  // input is 5 + 34 + 35 = 74 bytes, above the length limit, so the failures below come from the
  // fields.
  const Bytes head = {0x33, 0x08, 0x01, 0x10, 0x02};
  const Bytes chain = cat({{0x1A, 0x20}, Bytes(32, 7)});
  // One byte too many is refused here, while SignalMessage accepts an overlong ratchet key.
  expect_error(SenderKeyDistributionMessage::try_from(cat({head, chain, key_field(0x22, 34)})),
               Kind::InvalidProtobufEncoding, "protobuf encoding was invalid");
  // The chain key must be exactly 32 bytes; a shorter one is refused, not padded.
  expect_error(SenderKeyDistributionMessage::try_from(
                   cat({head, {0x1A, 0x1F}, Bytes(31, 7), key_field(0x22, 33)})),
               Kind::InvalidProtobufEncoding, "protobuf encoding was invalid");
  expect_error(
      SenderKeyDistributionMessage::try_from(cat({head, chain, key_field(0x22, 33, 0x08)})),
      Kind::BadKeyType, "bad key type <0x08>");
}

}  // namespace
}  // namespace oriel_signal::protocol
