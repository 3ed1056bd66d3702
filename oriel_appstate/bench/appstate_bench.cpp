// The app-state core against plain baselines in the same run:
// (a) the LTHash update of 1,000 value MACs beside the same HKDF and word adds written
//     directly on libsodium's HMAC (keyed afresh for every MAC);
// (b) decode_record of a record with a 256-byte value beside one HMAC-SHA512, one
//     AES-256-CBC decryption and one HMAC-SHA256 over the same bytes.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/keys.hpp"
#include "oriel_appstate/lthash.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::array<std::uint8_t, 32>> value_macs() {
  std::vector<std::array<std::uint8_t, 32>> out(1000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t b = 0; b < 32; ++b) out[i][b] = static_cast<std::uint8_t>(i * 31 + b * 7 + (i >> 8));
  }
  return out;
}

void BM_LtHashApply1000(benchmark::State& state) {
  const auto macs = value_macs();
  oriel_appstate::lthash::Hash hash{};
  for (auto _ : state) {
    for (const auto& m : macs) oriel_appstate::lthash::apply_value_mac(hash, m, false);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LtHashApply1000);

void BM_LtHashBaselineSodium1000(benchmark::State& state) {
  const auto macs = value_macs();
  static const char kInfo[] = "DezuzUvu Patch Integrity";
  std::array<std::uint8_t, 128> hash{};
  for (auto _ : state) {
    for (const auto& m : macs) {
      const std::uint8_t salt[32] = {};
      std::uint8_t prk[32];
      crypto_auth_hmacsha256_state st;
      crypto_auth_hmacsha256_init(&st, salt, sizeof salt);
      crypto_auth_hmacsha256_update(&st, m.data(), m.size());
      crypto_auth_hmacsha256_final(&st, prk);
      std::uint8_t out[128];
      std::uint8_t block[32];
      for (std::uint8_t counter = 1; counter <= 4; ++counter) {
        crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
        if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
        crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(kInfo), sizeof kInfo - 1);
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block);
        std::copy_n(block, 32, out + 32 * (counter - 1));
      }
      for (std::size_t i = 0; i < 128; i += 2) {
        const auto r = static_cast<std::uint16_t>((hash[i] | hash[i + 1] << 8) + (out[i] | out[i + 1] << 8));
        hash[i] = static_cast<std::uint8_t>(r);
        hash[i + 1] = static_cast<std::uint8_t>(r >> 8);
      }
    }
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LtHashBaselineSodium1000);

struct RecordFixture {
  Bytes key_id{0, 0, 0, 1};
  Bytes key_data = Bytes(32, 0x42);
  oriel_appstate::testing::CollectionBuilder builder{"regular", oriel_appstate::testing::TestKey(key_id, key_data)};
  oriel_appstate::ExpandedAppStateKeys keys = oriel_appstate::keys::expand_app_state_keys(key_data);
  std::string index = R"(["mute","15550001111@s.dezuzuvu.net"])";
  oriel_proto::SyncdRecord record;
  RecordFixture() {
    oriel_proto::SyncActionData data;
    data.index = Bytes(index.begin(), index.end());
    data.value.emplace().timestamp = 1;
    data.field_3 = Bytes(256 - 64, 0x11);
    data.field_4 = 2;
    record = builder.raw_record(oriel_proto::encode(data), index, oriel_proto::SyncdMutation::Operation::SET);
  }
};

void BM_DecodeRecord256(benchmark::State& state) {
  RecordFixture f;
  for (auto _ : state) {
    auto r = oriel_appstate::decode::decode_record(oriel_proto::SyncdMutation::Operation::SET, f.record, f.keys,
                                                   f.key_id, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeRecord256);

void BM_DecodeRecordBaseline256(benchmark::State& state) {
  RecordFixture f;
  const Bytes& blob = *f.record.value->blob;
  const std::span<const std::uint8_t> iv(blob.data(), 16);
  const std::span<const std::uint8_t> ciphertext(blob.data() + 16, blob.size() - 48);
  Bytes plain;
  for (auto _ : state) {
    std::uint8_t mac512[64];
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, f.keys.value_mac_key.data(), 32);
    const std::uint8_t op = 1;
    crypto_auth_hmacsha512_update(&st, &op, 1);
    crypto_auth_hmacsha512_update(&st, f.key_id.data(), f.key_id.size());
    crypto_auth_hmacsha512_update(&st, blob.data(), blob.size() - 32);
    const std::uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(f.key_id.size() + 1)};
    crypto_auth_hmacsha512_update(&st, tail, sizeof tail);
    crypto_auth_hmacsha512_final(&st, mac512);
    benchmark::DoNotOptimize(mac512);
    benchmark::DoNotOptimize(
        oriel_signal::crypto::aes_cbc::aes_256_cbc_decrypt_into(ciphertext, f.keys.value_encryption_key, iv, plain));
    std::uint8_t mac256[32];
    crypto_auth_hmacsha256(mac256, reinterpret_cast<const std::uint8_t*>(f.index.data()), f.index.size(),
                           f.keys.index_key.data());
    benchmark::DoNotOptimize(mac256);
  }
}
BENCHMARK(BM_DecodeRecordBaseline256);

}  // namespace
