// Handshake records: byte layouts of the messages the client writes, and decoding of
// what the server sends.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_proto/codec/handshake.hpp"

namespace oriel_proto {
namespace {

using testing::concat;
using testing::hex;
using testing::repeat;
using testing::to_hex;

TEST(HandshakeSchema, ClientHelloWithOnlyTheEphemeralKey) {
  HandshakeMessage m;
  m.client_hello.emplace().ephemeral = repeat(0xAB, 32);
  auto bytes = codec::handshake_message_to_vec(m);
  EXPECT_EQ(bytes, concat({hex("12 22 0a 20"), repeat(0xAB, 32)}));
  EXPECT_EQ(bytes.capacity(), 36u);
}

TEST(HandshakeSchema, IkHelloWritesItsFieldsInOrder) {
  HandshakeMessage m;
  auto& hello = m.client_hello.emplace();
  hello.payload = repeat(3, 5);  // set out of order on purpose
  hello.static_key = repeat(2, 48);
  hello.ephemeral = repeat(1, 32);
  EXPECT_EQ(codec::handshake_message_to_vec(m),
            concat({hex("12 5b 0a 20"), repeat(1, 32), hex("12 30"), repeat(2, 48), hex("1a 05"), repeat(3, 5)}));
}

TEST(HandshakeSchema, ClientFinishInsideFieldFour) {
  HandshakeMessage m;
  auto& finish = m.client_finish.emplace();
  finish.static_key = repeat(7, 48);
  finish.payload = hex("01 02");
  EXPECT_EQ(codec::handshake_message_to_vec(m), concat({hex("22 36 0a 30"), repeat(7, 48), hex("12 02 01 02")}));
}

TEST(HandshakeSchema, ServerHelloDecoding) {
  // Unknown field 15 is skipped; the known fields decode.
  auto ok = codec::handshake_message_decode(
      concat({hex("1a 2c 0a 20"), repeat(9, 32), hex("7a 02 aa bb 1a 04 01 02 03 04")}));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->server_hello);
  EXPECT_EQ(ok->server_hello->ephemeral, repeat(9, 32));
  EXPECT_EQ(ok->server_hello->payload, hex("01 02 03 04"));
  EXPECT_FALSE(ok->server_hello->static_key);

  auto bad = codec::handshake_message_decode(hex("1a 02 08 01"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "wire type mismatch on field 1: expected 2, got 0");
}

TEST(HandshakeSchema, ClosedEnumOfTheClientHello) {
  auto in_range = codec::handshake_message_decode(hex("12 02 48 08"));
  ASSERT_TRUE(in_range);
  EXPECT_EQ(in_range->client_hello->field_9, HandshakeMessage::ClientHello::Field9Enum::FIELD_9_VALUE_8);
  auto out_of_range = codec::handshake_message_decode(hex("12 02 48 09"));
  ASSERT_TRUE(out_of_range);
  EXPECT_FALSE(out_of_range->client_hello->field_9);
}

TEST(HandshakeSchema, CertChainAndDetails) {
  auto chain = codec::cert_chain_decode(hex("0a 06 0a 01 aa 12 01 bb"));
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->leaf);
  EXPECT_EQ(chain->leaf->details, hex("aa"));
  EXPECT_EQ(chain->leaf->signature, hex("bb"));
  EXPECT_FALSE(chain->intermediate);

  auto details = codec::noise_certificate_details_decode(hex("20 00 28 80 ae 99 a4 0f"));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->not_before, 0u);
  EXPECT_EQ(details->not_after, 4'102'444'800u);
  EXPECT_FALSE(details->serial);
  EXPECT_FALSE(details->issuer_serial);
  EXPECT_FALSE(details->key);
}

TEST(HandshakeSchema, MalformedInput) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {hex("12 05 0a 20"), "unexpected end of buffer"},
      {hex("00"), "invalid field number"},
      {hex("16"), "invalid wire type: 6"},
      {hex("10 01"), "wire type mismatch on field 2: expected 2, got 0"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = codec::handshake_message_decode(bytes);
    ASSERT_FALSE(r) << to_hex(bytes);
    EXPECT_EQ(r.error().message(), text) << to_hex(bytes);
  }
}

}  // namespace
}  // namespace oriel_proto
