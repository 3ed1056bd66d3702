// The app-state core against plain baselines in the same run:
// (a) the LTHash update of 1,000 value MACs beside the same HKDF and word adds written
//     directly on libsodium's HMAC (keyed afresh for every MAC);
// (b) decode_record of a record with a 256-byte value beside one HMAC-SHA512, one
//     AES-256-CBC decryption and one HMAC-SHA256 over the same bytes;
// (c) a 1,000-mutation patch through process_patch_list into a WAL session database beside
//     the same records' raw MAC, decryption and LTHash work plus raw sqlite3 writing their
//     rows (MACs, received records, version) in one transaction.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/keys.hpp"
#include "oriel_appstate/lthash.hpp"
#include "oriel_appstate/testing/collection_builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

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

// The LTHash addition of one value MAC, HKDF and word adds written on libsodium's HMAC.
void sodium_lthash_add(std::array<std::uint8_t, 128>& hash, std::span<const std::uint8_t> m) {
  static const char kInfo[] = "DezuzUvu Patch Integrity";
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

void BM_LtHashBaselineSodium1000(benchmark::State& state) {
  const auto macs = value_macs();
  std::array<std::uint8_t, 128> hash{};
  for (auto _ : state) {
    for (const auto& m : macs) sodium_lthash_add(hash, m);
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

// One record's raw work: its value MAC (HMAC-SHA512 over operation, key id, IV and
// ciphertext, and the key id's length), the AES-256-CBC decryption and the index MAC.
void raw_record_work(const oriel_appstate::ExpandedAppStateKeys& keys, const Bytes& key_id, const Bytes& blob,
                     const std::string& index, Bytes& plain) {
  const std::span<const std::uint8_t> iv(blob.data(), 16);
  const std::span<const std::uint8_t> ciphertext(blob.data() + 16, blob.size() - 48);
  std::uint8_t mac512[64];
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, keys.value_mac_key.data(), 32);
  const std::uint8_t op = 1;
  crypto_auth_hmacsha512_update(&st, &op, 1);
  crypto_auth_hmacsha512_update(&st, key_id.data(), key_id.size());
  crypto_auth_hmacsha512_update(&st, blob.data(), blob.size() - 32);
  const std::uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(key_id.size() + 1)};
  crypto_auth_hmacsha512_update(&st, tail, sizeof tail);
  crypto_auth_hmacsha512_final(&st, mac512);
  benchmark::DoNotOptimize(mac512);
  benchmark::DoNotOptimize(
      oriel_signal::crypto::aes_cbc::aes_256_cbc_decrypt_into(ciphertext, keys.value_encryption_key, iv, plain));
  std::uint8_t mac256[32];
  crypto_auth_hmacsha256(mac256, reinterpret_cast<const std::uint8_t*>(index.data()), index.size(),
                         keys.index_key.data());
  benchmark::DoNotOptimize(mac256);
}

void BM_DecodeRecordBaseline256(benchmark::State& state) {
  RecordFixture f;
  Bytes plain;
  for (auto _ : state) raw_record_work(f.keys, f.key_id, *f.record.value->blob, f.index, plain);
}
BENCHMARK(BM_DecodeRecordBaseline256);

// ---- (c) a 1,000-mutation patch into a WAL database ----

constexpr int kPatchSize = 1000;

std::string patch_index(int i) { return R"(["mute","1555000)" + std::to_string(10000 + i) + R"(@s.dezuzuvu.net"])"; }

struct PatchFixture {
  std::filesystem::path dir;
  oriel_appstate::testing::TestKey key{Bytes{0, 0, 0, 1}, Bytes(32, 0x42)};
  oriel_appstate::testing::CollectionBuilder builder{"regular_high", key};
  oriel_appstate::ExpandedAppStateKeys keys = oriel_appstate::keys::expand_app_state_keys(key.data);
  oriel_proto::SyncdPatch patch;
  std::vector<std::string> indexes;
  PatchFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oriel-appstate-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::vector<oriel_proto::SyncdMutation> mutations;
    for (int i = 0; i < kPatchSize; ++i) {
      indexes.push_back(patch_index(i));
      mutations.push_back(builder.mutation(oriel_proto::SyncdMutation::Operation::SET, indexes.back(), i + 1));
    }
    patch = builder.patch(std::move(mutations));
  }
  ~PatchFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ProcessPatch1000(benchmark::State& state) {
  PatchFixture f;
  oriel_core::runtime::MultiThreadRuntime rt{1, 1};
  auto store = rt.block_on(oriel_sqlite_storage::SqliteStore::open((f.dir / "session.db").string()));
  if (!store || !rt.block_on((*store)->create())) {
    state.SkipWithError("cannot open the session database");
    return;
  }
  oriel::store::AppStateSyncKey k;
  k.key_data = f.key.data;
  (void)rt.block_on((*store)->set_sync_key(f.key.id, k));
  auto processor = std::make_shared<oriel_appstate::AppStateProcessor>(*store, rt.handle());
  for (auto _ : state) {
    state.PauseTiming();
    (void)rt.block_on((*store)->set_version("regular_high", oriel::store::HashState{}));
    (void)rt.block_on((*store)->clear_mutation_macs("regular_high"));
    (void)rt.block_on((*store)->ack_app_state_dispatch("regular_high", 1));
    oriel_appstate::PatchList list;
    list.name = oriel_appstate::PatchName::RegularHigh;
    list.patches = {f.patch};
    state.ResumeTiming();
    auto r = rt.block_on(processor->process_patch_list(std::move(list), true));
    if (!r) state.SkipWithError(r.error().error.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kPatchSize);
}
BENCHMARK(BM_ProcessPatch1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void BM_ProcessPatchBaseline1000(benchmark::State& state) {
  PatchFixture f;
  sqlite3* db = nullptr;
  if (sqlite3_open((f.dir / "raw.db").string().c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open the raw database");
    return;
  }
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  exec(db,
       "CREATE TABLE macs (name TEXT, index_mac BLOB, value_mac BLOB, version INTEGER, device_id INTEGER, "
       "PRIMARY KEY (name, index_mac, device_id));"
       "CREATE TABLE pending (name TEXT, version INTEGER, position INTEGER, operation INTEGER, from_snapshot INTEGER, "
       "record BLOB, device_id INTEGER, PRIMARY KEY (name, version, position, device_id));"
       "CREATE TABLE versions (name TEXT, state_data BLOB, device_id INTEGER, PRIMARY KEY (name, device_id));");
  sqlite3_stmt* mac = nullptr;
  sqlite3_stmt* pending = nullptr;
  sqlite3_stmt* version = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO macs VALUES ('regular_high', ?, ?, 1, 1)", -1, &mac, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO pending VALUES ('regular_high', 1, ?, 0, 0, ?, 1)", -1, &pending, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO versions VALUES ('regular_high', ?, 1)", -1, &version, nullptr);
  std::vector<Bytes> records;
  for (const auto& m : f.patch.mutations) records.push_back(oriel_proto::encode(*m.record));
  Bytes plain;
  for (auto _ : state) {
    state.PauseTiming();
    exec(db, "DELETE FROM macs; DELETE FROM pending;");
    state.ResumeTiming();
    std::array<std::uint8_t, 128> hash{};
    exec(db, "BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < f.patch.mutations.size(); ++i) {
      const auto& record = *f.patch.mutations[i].record;
      const Bytes& blob = *record.value->blob;
      raw_record_work(f.keys, f.key.id, blob, f.indexes[i], plain);
      sodium_lthash_add(hash, std::span(blob).last(32));
      const Bytes& index_mac = *record.index->index_mac;
      sqlite3_bind_blob(mac, 1, index_mac.data(), static_cast<int>(index_mac.size()), SQLITE_STATIC);
      sqlite3_bind_blob(mac, 2, blob.data() + blob.size() - 32, 32, SQLITE_STATIC);
      sqlite3_step(mac);
      sqlite3_reset(mac);
      sqlite3_bind_int64(pending, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_blob(pending, 2, records[i].data(), static_cast<int>(records[i].size()), SQLITE_STATIC);
      sqlite3_step(pending);
      sqlite3_reset(pending);
    }
    sqlite3_bind_blob(version, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_step(version);
    sqlite3_reset(version);
    exec(db, "COMMIT");
  }
  sqlite3_finalize(mac);
  sqlite3_finalize(pending);
  sqlite3_finalize(version);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kPatchSize);
}
BENCHMARK(BM_ProcessPatchBaseline1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
