#include <gtest/gtest.h>

#include <functional>

#include "oriel_noise/handshake.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise {
namespace {

using oriel_proto::CertChain;
using testing::Details;
using testing::make_certificate;
using testing::TestPki;

const char* const kPrefix = "Server certificate verification failed: ";

class CertChainTest : public ::testing::Test {
 protected:
  CertChainTest()
      : pki(TestPki::generate()), root(pki.root.public_key.public_key_bytes()), leaf(TestPki::generate().root) {}
  Key32 leaf_key() const { return leaf.public_key.public_key_bytes(); }

  TestPki pki;
  testing::ScopedTrustedRoot root;
  KeyPair leaf;
};

TEST_F(CertChainTest, AWellFormedChainVerifies) {
  auto chain = HandshakeUtils::verify_server_cert(pki.chain_bytes_for(leaf_key()), leaf_key());
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(chain->leaf_key, leaf_key());
  EXPECT_EQ(chain->intermediate_not_after, 0u);
}

TEST_F(CertChainTest, EachCheckFailsWithItsText) {
  struct Case {
    const char* name;
    std::function<void(CertChain&)> damage;
    std::string expected;  // after the common prefix
  };
  auto resign_intermediate = [this](CertChain& c, const std::function<void(Details&)>& edit) {
    Details d = pki.intermediate_details();
    edit(d);
    c.intermediate = make_certificate(d, pki.root.private_key);
  };
  auto resign_leaf = [this](CertChain& c, const std::function<void(Details&)>& edit) {
    Details d = pki.leaf_details(leaf_key());
    edit(d);
    c.leaf = make_certificate(d, pki.intermediate.private_key);
  };
  const std::vector<Case> cases = {
      {"no intermediate", [](CertChain& c) { c.intermediate.reset(); }, "Missing intermediate cert"},
      {"no leaf", [](CertChain& c) { c.leaf.reset(); }, "Missing leaf cert"},
      {"no intermediate details", [](CertChain& c) { c.intermediate->details.reset(); },
       "Missing intermediate details"},
      {"intermediate issuer serial 1",
       [&](CertChain& c) { resign_intermediate(c, [](Details& d) { d.issuer_serial = 1; }); },
       "Unexpected intermediate issuer serial: got 1, expected 0"},
      {"intermediate without key", [&](CertChain& c) { resign_intermediate(c, [](Details& d) { d.key.reset(); }); },
       "Intermediate details missing key"},
      {"intermediate key of 31 bytes",
       [&](CertChain& c) { resign_intermediate(c, [](Details& d) { d.key->pop_back(); }); },
       "Intermediate details key is not 32 bytes"},
      {"intermediate unsigned", [](CertChain& c) { c.intermediate->signature.reset(); },
       "Missing intermediate signature"},
      {"intermediate signed by another key",
       [&](CertChain& c) { c.intermediate = make_certificate(pki.intermediate_details(), leaf.private_key); },
       "intermediate signature failed XEdDSA verify"},
      {"no leaf details", [](CertChain& c) { c.leaf->details.reset(); }, "Missing leaf details"},
      {"leaf issuer under an intermediate without serial",
       [&](CertChain& c) {
         resign_intermediate(c, [](Details& d) { d.serial.reset(); });
         resign_leaf(c, [](Details& d) { d.issuer_serial = 7; });
       },
       "Leaf issuer serial mismatch: got Some(7), expected None"},
      {"leaf key differs", [&](CertChain& c) { resign_leaf(c, [](Details& d) { (*d.key)[0] ^= 1; }); },
       "Cert key does not match decrypted static key"},
      {"leaf unsigned", [](CertChain& c) { c.leaf->signature.reset(); }, "Missing leaf signature"},
      {"leaf signature flipped", [](CertChain& c) { (*c.leaf->signature)[5] ^= 0x10; },
       "leaf signature failed XEdDSA verify"},
  };
  for (const auto& c : cases) {
    CertChain chain = pki.chain_for(leaf_key());
    c.damage(chain);
    auto r = HandshakeUtils::verify_server_cert(oriel_proto::encode(chain), leaf_key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), kPrefix + c.expected) << c.name;
  }
}

TEST_F(CertChainTest, IssuerSerialZeroEqualsAbsent) {
  CertChain chain = pki.chain_for(leaf_key());
  Details d = pki.intermediate_details();
  d.issuer_serial.reset();
  chain.intermediate = make_certificate(d, pki.root.private_key);
  EXPECT_TRUE(HandshakeUtils::verify_server_cert(oriel_proto::encode(chain), leaf_key()));
}

// The signature covers the details as received, not a re-encoding of the same fields.
TEST_F(CertChainTest, SignatureOverReorderedDetailsFails) {
  CertChain chain = pki.chain_for(leaf_key());
  const Bytes as_signed = *chain.leaf->details;
  // Same fields, key (field 3) moved to the front.
  Details d = *oriel_proto::decode<Details>(as_signed);
  Details only_key;
  only_key.key = d.key;
  Details rest = d;
  rest.key.reset();
  Bytes reordered = oriel_proto::encode(only_key);
  const Bytes tail = oriel_proto::encode(rest);
  reordered.insert(reordered.end(), tail.begin(), tail.end());
  ASSERT_EQ(*oriel_proto::decode<Details>(reordered), d);
  chain.leaf->details = reordered;
  auto r = HandshakeUtils::verify_server_cert(oriel_proto::encode(chain), leaf_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kPrefix) + "leaf signature failed XEdDSA verify");
}

TEST_F(CertChainTest, UndecodableChainIsADecodeError) {
  auto r = HandshakeUtils::verify_server_cert(Bytes{0x0A, 0x05, 0x01}, leaf_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HandshakeError::Kind::ProtobufDecode);
  EXPECT_EQ(r.error().message().rfind("Protobuf decoding error: ", 0), 0u);
}

}  // namespace
}  // namespace oriel_noise
