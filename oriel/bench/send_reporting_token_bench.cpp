// The reporting token of a 1 KiB text against its floor: one HKDF and one HMAC over the
// same bytes with OpenSSL's one-shot calls.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "reporting_token/reporting_token.hpp"
#include "oriel_core/messages/codec.hpp"

namespace {

namespace rt = oriel::reporting_token;

struct Fixture {
  oriel_proto::Message message;
  std::vector<std::uint8_t> encoded;
  std::array<std::uint8_t, 32> secret{};
  oriel_binary::Jid own = oriel_binary::Jid::pn("15550001111");
  oriel_binary::Jid to = oriel_binary::Jid::lid("123456789012345");
  Fixture() {
    message.text = std::string(1024, 'a');
    encoded = oriel_core::codec::message_to_vec(message);
    secret.fill(7);
  }
};

void BM_ReportingTokenFromEncoded1KiB(benchmark::State& state) {
  Fixture f;
  const std::span<const std::uint8_t> secret(f.secret);
  for (auto _ : state) {
    auto tok = rt::generate_reporting_token_from_encoded(f.message, f.encoded, "3EB0C0FFEE00112233", f.own, f.to, secret);
    benchmark::DoNotOptimize(tok);
  }
}
BENCHMARK(BM_ReportingTokenFromEncoded1KiB);

void BM_FloorHkdfPlusHmac1KiB(benchmark::State& state) {
  Fixture f;
  std::string info = "3EB0C0FFEE00112233" + f.own.to_string() + f.to.to_string() + "Report Token";
  for (auto _ : state) {
    std::array<std::uint8_t, 32> key{};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_key(ctx, f.secret.data(), static_cast<int>(f.secret.size()));
    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size()));
    std::size_t len = key.size();
    EVP_PKEY_derive(ctx, key.data(), &len);
    EVP_PKEY_CTX_free(ctx);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), f.encoded.data(), f.encoded.size(), mac, &mac_len);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_FloorHkdfPlusHmac1KiB);

}  // namespace
