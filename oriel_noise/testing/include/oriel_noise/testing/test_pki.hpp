#pragma once

// A test certificate authority: a root key pair, an intermediate and leaf certificates
// signed with XEdDSA, in the chain encoding the handshake carries.

#include <cstdint>
#include <optional>

#include "oriel_noise/bytes.hpp"
#include "oriel_proto/handshake.pb.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_noise::testing {

using Details = oriel_proto::CertChain::NoiseCertificate::Details;

// One certificate: `details` encoded, signed by `signer` unless `signature` is given.
oriel_proto::CertChain::NoiseCertificate make_certificate(const Details& details,
                                                          const oriel_signal::PrivateKey& signer);

struct TestPki {
  oriel_signal::KeyPair root;
  oriel_signal::KeyPair intermediate;
  std::uint32_t intermediate_serial = 7;

  static TestPki generate();
  // Details of the default intermediate (issuer serial 0) and of a leaf for `leaf_key`.
  Details intermediate_details() const;
  Details leaf_details(const Key32& leaf_key) const;
  // A well-formed chain for `leaf_key`.
  oriel_proto::CertChain chain_for(const Key32& leaf_key) const;
  Bytes chain_bytes_for(const Key32& leaf_key) const;
};

// Installs `pki`'s root as the trusted root for its lifetime.
class ScopedTrustedRoot {
 public:
  explicit ScopedTrustedRoot(const Key32& root_public);
  ~ScopedTrustedRoot();
  ScopedTrustedRoot(const ScopedTrustedRoot&) = delete;
  ScopedTrustedRoot& operator=(const ScopedTrustedRoot&) = delete;
};

}  // namespace oriel_noise::testing
