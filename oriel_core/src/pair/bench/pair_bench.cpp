// The linking helpers against the primitives they are built on: the pair-success check
// and signing against its HMAC, XEd25519 verify and sign alone, and the pair-code key
// against a direct PBKDF2 call.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>

#include "oriel_core/pair/pair_utils.hpp"
#include "oriel_core/pair_code/pair_code_utils.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using oriel_signal::ByteView;

oriel_signal::KeyPair key_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Fixture {
  oriel_core::pair::DeviceState device{{}, key_pair(), key_pair()};
  oriel_signal::KeyPair account = key_pair();
  Bytes details;
  Bytes signed_identity;
  Bytes container;
  oriel_signal::Signature account_signature{};

  Fixture() {
    oriel_signal::crypto::random_bytes(device.adv_secret_key);
    oriel_proto::ADVDeviceIdentity inner;
    inner.field_1 = 1234;
    inner.field_2 = 1700000000;
    inner.key_index = 3;
    details = oriel_proto::encode(inner);
    const std::array<std::uint8_t, 2> prefix{0x06, 0x00};
    oriel_signal::crypto::OsRandom random;
    account_signature = account.private_key.calculate_signature(
        join({prefix, details, device.identity_key.public_key.public_key_bytes()}), random);
    oriel_proto::ADVSignedDeviceIdentity id;
    id.details = details;
    const auto& k = account.public_key.public_key_bytes();
    id.account_signature_key = Bytes(k.begin(), k.end());
    id.account_signature = Bytes(account_signature.begin(), account_signature.end());
    signed_identity = oriel_proto::codec::adv_signed_device_identity_to_vec(id);
    oriel_proto::ADVSignedDeviceIdentityHMAC c;
    c.details = signed_identity;
    const auto mac =
        oriel_signal::crypto::provider().hmac_sha256(device.adv_secret_key, signed_identity);
    c.hmac = Bytes(mac.begin(), mac.end());
    container = oriel_proto::encode(c);
  }
};

void BM_DoPairCrypto(benchmark::State& state) {
  const Fixture f;
  for (auto _ : state) {
    auto r = oriel_core::pair::PairUtils::do_pair_crypto(f.device, f.container);
    if (!r) state.SkipWithError("pair crypto failed");
    benchmark::DoNotOptimize(r->signed_identity.data());
  }
}
BENCHMARK(BM_DoPairCrypto);

// The same three primitive steps without decoding, copying or encoding.
void BM_PrimitivesAlone(benchmark::State& state) {
  const Fixture f;
  const std::array<std::uint8_t, 2> p0{0x06, 0x00};
  const std::array<std::uint8_t, 2> p1{0x06, 0x01};
  const auto& own = f.device.identity_key.public_key.public_key_bytes();
  const auto& acc = f.account.public_key.public_key_bytes();
  oriel_signal::crypto::OsRandom random;
  for (auto _ : state) {
    auto mac =
        oriel_signal::crypto::provider().hmac_sha256(f.device.adv_secret_key, f.signed_identity);
    benchmark::DoNotOptimize(mac);
    const bool ok =
        f.account.public_key.verify_signature(join({p0, f.details, own}), f.account_signature);
    if (!ok) state.SkipWithError("verify failed");
    const std::array<ByteView, 4> parts{ByteView(p1), ByteView(f.details), ByteView(own),
                                        ByteView(acc)};
    auto sig =
        f.device.identity_key.private_key.calculate_signature_for_multipart_message(parts, random);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_PrimitivesAlone);

void BM_DeriveKey(benchmark::State& state) {
  std::array<std::uint8_t, 32> salt{};
  salt.fill(7);
  const std::string code = "ABCD2345";
  const Bytes code_bytes(code.begin(), code.end());
  for (auto _ : state) {
    auto key = oriel_core::pair_code::PairCodeUtils::derive_key(code_bytes, salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Direct(benchmark::State& state) {
  std::array<std::uint8_t, 32> salt{};
  salt.fill(7);
  const std::string code = "ABCD2345";
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), 32, 131072,
                      EVP_sha256(), 32, out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Direct)->Unit(benchmark::kMillisecond);

}  // namespace
