#include "oriel_noise/testing/test_pki.hpp"

#include "oriel_noise/test_seams.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise::testing {

oriel_proto::CertChain::NoiseCertificate make_certificate(const Details& details,
                                                          const oriel_signal::PrivateKey& signer) {
  oriel_signal::crypto::OsRandom random;
  oriel_proto::CertChain::NoiseCertificate cert;
  cert.details = oriel_proto::encode(details);
  const auto signature = signer.calculate_signature(*cert.details, random);
  cert.signature = Bytes(signature.begin(), signature.end());
  return cert;
}

TestPki TestPki::generate() {
  oriel_signal::crypto::OsRandom random;
  return TestPki{oriel_signal::KeyPair::generate(random), oriel_signal::KeyPair::generate(random)};
}

Details TestPki::intermediate_details() const {
  Details d;
  d.serial = intermediate_serial;
  d.issuer_serial = 0;
  const auto& key = intermediate.public_key.public_key_bytes();
  d.key = Bytes(key.begin(), key.end());
  return d;
}

Details TestPki::leaf_details(const Key32& leaf_key) const {
  Details d;
  d.serial = intermediate_serial + 1;
  d.issuer_serial = intermediate_serial;
  d.key = Bytes(leaf_key.begin(), leaf_key.end());
  return d;
}

oriel_proto::CertChain TestPki::chain_for(const Key32& leaf_key) const {
  oriel_proto::CertChain chain;
  chain.intermediate = make_certificate(intermediate_details(), root.private_key);
  chain.leaf = make_certificate(leaf_details(leaf_key), intermediate.private_key);
  return chain;
}

Bytes TestPki::chain_bytes_for(const Key32& leaf_key) const { return oriel_proto::encode(chain_for(leaf_key)); }

ScopedTrustedRoot::ScopedTrustedRoot(const Key32& root_public) { test_seams::set_root_key_for_testing(root_public); }
ScopedTrustedRoot::~ScopedTrustedRoot() { test_seams::set_root_key_for_testing(std::nullopt); }

}  // namespace oriel_noise::testing
