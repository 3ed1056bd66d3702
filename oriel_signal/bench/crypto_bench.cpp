// XEd25519 against libsodium's Ed25519, X25519 agreement, and AES-256-GCM through the
// provider against raw OpenSSL EVP, all in one run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace {

using namespace oriel_signal;
using crypto::Bytes;

const Bytes kMessage(100, 0x42);

void BM_XEd25519_Sign(benchmark::State& state) {
  crypto::OsRandom rng;
  const KeyPair kp = KeyPair::generate(rng);
  kp.private_key.get_edwards_cache();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kp.private_key.calculate_signature(kMessage, rng));
  }
}
BENCHMARK(BM_XEd25519_Sign);

void BM_Ed25519_Sign_Libsodium(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519_Sign_Libsodium);

void BM_XEd25519_Verify(benchmark::State& state) {
  crypto::OsRandom rng;
  const KeyPair kp = KeyPair::generate(rng);
  const Signature sig = kp.private_key.calculate_signature(kMessage, rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kp.public_key.verify_signature(kMessage, sig));
  }
}
BENCHMARK(BM_XEd25519_Verify);

void BM_XEd25519_VerifyPrepared(benchmark::State& state) {
  crypto::OsRandom rng;
  const KeyPair kp = KeyPair::generate(rng);
  const Signature sig = kp.private_key.calculate_signature(kMessage, rng);
  const PreparedVerifyingKey prepared(kp.public_key);
  const crypto::ByteView parts[] = {kMessage};
  for (auto _ : state) {
    benchmark::DoNotOptimize(prepared.verify(parts, sig));
  }
}
BENCHMARK(BM_XEd25519_VerifyPrepared);

void BM_Ed25519_Verify_Libsodium(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk));
  }
}
BENCHMARK(BM_Ed25519_Verify_Libsodium);

void BM_X25519_Agreement(benchmark::State& state) {
  crypto::OsRandom rng;
  const KeyPair a = KeyPair::generate(rng);
  const KeyPair b = KeyPair::generate(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.private_key.calculate_agreement(b.public_key));
  }
}
BENCHMARK(BM_X25519_Agreement);

constexpr std::size_t kGcmSize = 64 * 1024;

struct GcmInputs {
  crypto::Key32 key{};
  crypto::Nonce12 nonce{};
  Bytes aad = Bytes(16, 0x01);
  Bytes plaintext = Bytes(kGcmSize, 0x5A);
  GcmInputs() {
    key.fill(0x11);
    nonce.fill(0x22);
  }
};

void BM_Gcm64K_Encrypt_Provider(benchmark::State& state) {
  GcmInputs in;
  Bytes out;
  out.reserve(kGcmSize + 16);
  for (auto _ : state) {
    out.clear();
    auto r = crypto::provider().aes_256_gcm_encrypt(in.key, in.nonce, in.aad, in.plaintext, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGcmSize));
}
BENCHMARK(BM_Gcm64K_Encrypt_Provider);

void BM_Gcm64K_Encrypt_RawEvp(benchmark::State& state) {
  GcmInputs in;
  Bytes out(kGcmSize + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, in.key.data(), in.nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, in.aad.data(), static_cast<int>(in.aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, in.plaintext.data(), static_cast<int>(kGcmSize));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kGcmSize);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGcmSize));
}
BENCHMARK(BM_Gcm64K_Encrypt_RawEvp);

void BM_Gcm64K_Decrypt_Provider(benchmark::State& state) {
  GcmInputs in;
  Bytes sealed;
  (void)crypto::provider().aes_256_gcm_encrypt(in.key, in.nonce, in.aad, in.plaintext, sealed);
  Bytes out;
  out.reserve(kGcmSize);
  for (auto _ : state) {
    out.clear();
    auto r = crypto::provider().aes_256_gcm_decrypt(in.key, in.nonce, in.aad, sealed, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGcmSize));
}
BENCHMARK(BM_Gcm64K_Decrypt_Provider);

void BM_Gcm64K_Decrypt_RawEvp(benchmark::State& state) {
  GcmInputs in;
  Bytes sealed;
  (void)crypto::provider().aes_256_gcm_encrypt(in.key, in.nonce, in.aad, in.plaintext, sealed);
  Bytes out(kGcmSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, in.key.data(), in.nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, in.aad.data(), static_cast<int>(in.aad.size()));
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(kGcmSize));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kGcmSize);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + len, &len));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGcmSize));
}
BENCHMARK(BM_Gcm64K_Decrypt_RawEvp);

void BM_Gcm64K_TransportAead_InPlace(benchmark::State& state) {
  GcmInputs in;
  auto aead = crypto::provider().transport_aead(in.key);
  Bytes frame;
  frame.reserve(kGcmSize + 16);
  for (auto _ : state) {
    frame.assign(in.plaintext.begin(), in.plaintext.end());
    crypto::VectorGcmBuffer buf(frame);
    benchmark::DoNotOptimize((*aead)->encrypt_in_place(in.nonce, in.aad, buf));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGcmSize));
}
BENCHMARK(BM_Gcm64K_TransportAead_InPlace);

}  // namespace
