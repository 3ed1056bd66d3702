// Pre-key and signed pre-key records: key pairs back out of stored records.

#include "oriel_signal/protocol/state/prekey.hpp"

#include <gtest/gtest.h>

#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol::state {
namespace {

using Kind = SignalProtocolError::Kind;

// 4294967295 is the largest 32-bit unsigned value, so an id that passed through a signed type
// would print as -1 here. Both key halves are compared, because a record that swapped or rebuilt
// one half could still return a pair.
TEST(PreKeyRecordTest, KeyPairRoundTripsAndIdDisplays) {
  crypto::OsRandom random;
  const KeyPair pair = KeyPair::generate(random);
  const PreKeyRecord record(PreKeyId{4294967295u}, pair);
  auto back = record.key_pair();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key, pair.public_key);
  EXPECT_EQ(back->private_key.serialize(), pair.private_key.serialize());
  EXPECT_EQ(PreKeyId{4294967295u}.to_string(), "4294967295");

  // Ten bytes of 3 are no real signature, yet the record keeps them unchanged and still gives the
  // key pair back, so reading it does not verify the signature.
  const SignedPreKeyRecord signed_record(7, 1700000000, pair, Bytes(10, 3));
  EXPECT_EQ(signed_record.structure().signature, Bytes(10, 3));
  EXPECT_EQ(signed_record.key_pair()->public_key, pair.public_key);
}

TEST(PreKeyRecordTest, StoredKeyChecks) {
  crypto::OsRandom random;
  const KeyPair pair = KeyPair::generate(random);
  const auto& raw = pair.public_key.public_key_bytes();
  // Puts one type byte in front of the 32 raw key bytes, which makes the 33-byte typed form.
  auto with_prefix = [&](std::uint8_t type) {
    Bytes b{type};
    b.insert(b.end(), raw.begin(), raw.end());
    return b;
  };
  const Bytes priv(pair.private_key.serialize().begin(), pair.private_key.serialize().end());
  struct Case {
    const char* name;
    std::optional<Bytes> public_key;
    std::optional<Bytes> private_key;
    bool ok;
    Kind kind;
    // Compared with the error's length in the BadKeyLength rows.
    std::size_t length_or_type;
  };
  const std::vector<Case> cases = {
      {"33 bytes with type", with_prefix(0x05), priv, true, Kind::InvalidArgument, 0},
      {"33 bytes wrong type", with_prefix(0x06), priv, false, Kind::BadKeyType, 6},
      {"31 bytes", Bytes(31, 1), priv, false, Kind::BadKeyLength, 31},
      {"34 bytes", Bytes(34, 5), priv, false, Kind::BadKeyLength, 34},
      {"short private", Bytes(raw.begin(), raw.end()), Bytes(31, 1), false, Kind::BadKeyLength, 31},
      {"no public", std::nullopt, priv, false, Kind::InvalidProtobufEncoding, 0},
      {"no private", Bytes(raw.begin(), raw.end()), std::nullopt, false,
       Kind::InvalidProtobufEncoding, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oriel_proto::PreKeyRecordStructure pb;
    // An empty optional leaves the protobuf field absent, which is how the two missing-key rows
    // reach the record.
    pb.public_key = c.public_key;
    pb.private_key = c.private_key;
    auto pair_back = PreKeyRecord(pb).key_pair();
    ASSERT_EQ(pair_back.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(pair_back->public_key, pair.public_key);
      // A successful result holds no error to read, so the row's kind is just a filler here.
      continue;
    }
    EXPECT_EQ(pair_back.error().kind(), c.kind);
    if (c.kind == Kind::BadKeyLength) {
      EXPECT_EQ(pair_back.error().length(), c.length_or_type);
    }
  }
  // The two kinds check in different orders: a bad public key without a private key.
  oriel_proto::PreKeyRecordStructure one_time;
  // The one-time record parses the public key before it looks for the private one, so the 31-byte
  // length is reported.
  one_time.public_key = Bytes(31, 1);
  EXPECT_EQ(PreKeyRecord(one_time).key_pair().error().kind(), Kind::BadKeyLength);
  oriel_proto::SignedPreKeyRecordStructure signed_pb;
  // The signed record first needs both fields to be present, so the absent private key hides the
  // same bad length.
  signed_pb.public_key = Bytes(31, 1);
  EXPECT_EQ(SignedPreKeyRecord(signed_pb).key_pair().error().kind(),
            Kind::InvalidProtobufEncoding);
}

TEST(PreKeyRecordTest, PrivateKeyIsClamped) {
  // X25519 clamping clears the low three bits of the first byte, 0xFF to 0xF8, and the top bit of
  // the last, 0xFF to 0x7F. The public key is an unrelated 32 bytes, so the pair is built without
  // checking that its halves match.
  Bytes priv(32, 0xFF);
  auto pair = key_pair_from_record_public_and_private(Bytes(32, 9), priv);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->private_key.serialize().front(), 0xF8);
  EXPECT_EQ(pair->private_key.serialize().back(), 0x7F);
}

}  // namespace
}  // namespace oriel_signal::protocol::state
