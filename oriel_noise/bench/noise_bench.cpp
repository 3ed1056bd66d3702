// Frame encryption and decryption through the transport cipher against raw OpenSSL
// AES-256-GCM of the same sizes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "oriel_noise/noise_state.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace {

using namespace oriel_noise;

NoiseCipher make_cipher() {
  Key32 key{};
  key.fill(7);
  return NoiseCipher(std::move(*oriel_signal::crypto::provider().transport_aead(key)));
}

void BM_CipherEncryptDecrypt(benchmark::State& state) {
  const auto cipher = make_cipher();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes buffer;
  // Room for the 16-byte tag is reserved up front, so encryption need not reallocate inside the
  // timed loop.
  buffer.reserve(n + 16);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    // Restores the plaintext each round; the raw benchmark times an equivalent fill.
    buffer.assign(n, 0x42);
    oriel_signal::crypto::VectorGcmBuffer view(buffer);
    (void)cipher.encrypt_in_place(counter, view);
    (void)cipher.decrypt_in_place(counter, view);
    // Advances only after both calls, because decryption needs the nonce that encryption used.
    ++counter;
    benchmark::DoNotOptimize(buffer.data());
  }
  // Each iteration handles n bytes twice, once per direction, so an argument of 1024 counts as
  // 2048 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 2));
}
BENCHMARK(BM_CipherEncryptDecrypt)->Arg(1024)->Arg(65536);

void BM_RawEvpEncryptDecrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  unsigned char key[32] = {7};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once here without a nonce; the loop then passes only nonces, which keeps key
  // expansion out of the timing.
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
  Bytes buffer(n + 16);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0x42);
    const Nonce12 nonce = make_nonce(counter++);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, buffer.data(), &len, buffer.data(), static_cast<int>(n));
    // GCM emits no further bytes here, but the tag can be read only after this call.
    EVP_EncryptFinal_ex(enc, buffer.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, buffer.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec, buffer.data(), &len, buffer.data(), static_cast<int>(n));
    // The expected tag must be in place before the final call, which compares it and reports the
    // result.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, buffer.data() + n);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, buffer.data() + len, &len));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 2));
}
BENCHMARK(BM_RawEvpEncryptDecrypt)->Arg(1024)->Arg(65536);

}  // namespace
