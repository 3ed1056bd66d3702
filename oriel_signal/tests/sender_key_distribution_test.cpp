/*
 * Checks the reading of a sender-key distribution that may arrive in two forms: the versioned wire
 * form that the message type itself serializes, or a bare protobuf without that framing. The
 * decoder falls back to the bare form when the first reader refuses the bytes, and then checks the
 * fields itself in a fixed order. The tests cover a success through each form, then the first
 * error reported for incomplete or wrongly sized fields. Last come bytes that neither reader
 * takes, where the error must carry both reasons.
 */
#include "oriel_signal/protocol/sender_key_distribution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oriel_proto/runtime.hpp"
#include "oriel_proto/signal.pb.hpp"

namespace oriel_signal::protocol {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// The defaults form a complete message, so a case changes just what it is about. Resetting an
// optional leaves its field out of the encoded bytes.
struct Bare {
  std::optional<std::uint32_t> id = 7;
  std::optional<std::uint32_t> iteration = 9;
  std::optional<std::vector<std::uint8_t>> chain_key = filled(32, 0x11);
  std::optional<std::vector<std::uint8_t>> signing_key = filled(32, 0x22);

  std::vector<std::uint8_t> encode() const {
    oriel_proto::SenderKeyDistributionMessage m;
    m.id = id;
    m.iteration = iteration;
    m.chain_key = chain_key;
    m.signing_key = signing_key;
    std::vector<std::uint8_t> out;
    oriel_proto::encode_into(m, out);
    return out;
  }
};

TEST(DecodeSenderKeyDistribution, WireFormIsReturnedAsParsed) {
  crypto::Key32 chain{};
  chain.fill(0x33);
  crypto::Key32 signing{};
  signing.fill(0x44);
  // The arguments are version 3, chain id 5 and iteration 6, all different, so a mix-up between
  // them would show in the checks below.
  const auto sent = SenderKeyDistributionMessage::create(3, 5, 6, chain, PublicKey(signing));
  auto got = decode_sender_key_distribution(sent.serialized());
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->serialized(), sent.serialized());
  EXPECT_EQ(got->chain_id(), 5u);
  EXPECT_EQ(got->iteration(), 6u);
}

TEST(DecodeSenderKeyDistribution, BareProtobufBecomesVersionThree) {
  auto got = decode_sender_key_distribution(Bare{}.encode());
  ASSERT_TRUE(got) << got.error().debug();
  // The bare bytes carry no version, so the decoder supplies 3.
  EXPECT_EQ(got->message_version(), 3);
  EXPECT_EQ(got->chain_id(), 7u);
  EXPECT_EQ(got->iteration(), 9u);
  EXPECT_EQ(got->chain_key(), [] { crypto::Key32 k{}; k.fill(0x11); return k; }());
  EXPECT_EQ(got->signing_key().public_key_bytes()[0], 0x22);
}

TEST(DecodeSenderKeyDistribution, FallbackChecksInOrder) {
  struct Case {
    const char* name;
    Bare bare;
    std::string text;
  };
  // Two fields are missing at once, and the error names signing_key, which shows that it is
  // checked before the id.
  Bare no_signing_no_id;
  no_signing_no_id.signing_key.reset();
  no_signing_no_id.id.reset();
  Bare no_iteration;
  no_iteration.iteration.reset();
  Bare no_chain;
  no_chain.chain_key.reset();
  Bare short_chain;
  short_chain.chain_key = filled(31, 1);
  Bare long_signing;
  // The leading 5 does not make this a typed key: the fallback wants the 32 raw bytes and refuses
  // 33 whatever the first one is.
  long_signing.signing_key = filled(33, 5);
  const Case cases[] = {
      {"signing key before id", no_signing_no_id, "sender-key distribution is missing signing_key"},
      {"iteration", no_iteration, "sender-key distribution is missing iteration"},
      {"chain key", no_chain, "sender-key distribution is missing chain_key"},
      {"short chain key", short_chain, "sender-key distribution chain_key must be 32 bytes, got 31"},
      {"33-byte signing key", long_signing,
       "sender-key distribution signing_key is invalid: bad key length <33> for key with type <Djb>"},
  };
  for (const Case& c : cases) {
    auto got = decode_sender_key_distribution(c.bare.encode());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), SignalError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
}

TEST(DecodeSenderKeyDistribution, BytesNeitherReaderTakesNameBothFailures) {
  // As a protobuf tag, 0x32 is (6 << 3) | 2, field 6 with a length; it announces 5 bytes and none
  // follow.
  const std::vector<std::uint8_t> garbage = {0x32, 0x05};  // a field running past the end
  auto got = decode_sender_key_distribution(garbage);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // wording of the two inner reasons is left open.
  EXPECT_EQ(got.error().message().rfind("sender-key distribution decode failed: primary=", 0), 0u)
      << got.error().message();
  EXPECT_NE(got.error().message().find("; fallback="), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace oriel_signal::protocol
