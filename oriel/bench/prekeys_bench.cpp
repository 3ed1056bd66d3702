// (a) Minting and encoding a batch of 812 one-time pre-keys against the 812 bare X25519
// base-point multiplications it cannot avoid. (b) The direct encoding of an 812-key upload
// against building its node tree and marshalling it (growable and exact-size writers).

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "prekeys/prekey_specs.hpp"
#include "prekeys/upload_plan.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel_binary/marshal.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation count for the "allocs" counters; weak like the other benches' counters of
// this program, so whichever definition the linker keeps counts (the others read 0).
namespace {
std::atomic<std::uint64_t> g_prekey_allocs{0};
}
__attribute__((weak)) void* operator new(std::size_t n) {
  g_prekey_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace oriel::prekeys;

constexpr std::uint32_t kBatch = 812;

void BM_GenerateAndEncodePreKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = generate_pre_keys(1, kBatch);
    benchmark::DoNotOptimize(keys.buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GenerateAndEncodePreKeys)->Unit(benchmark::kMillisecond);

void BM_BareScalarmultBase(benchmark::State& state) {
  std::vector<std::array<std::uint8_t, 32>> scalars(kBatch);
  for (auto& s : scalars) randombytes_buf(s.data(), s.size());
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    for (const auto& s : scalars) {
      benchmark::DoNotOptimize(crypto_scalarmult_base(out.data(), s.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareScalarmultBase)->Unit(benchmark::kMillisecond);

PreKeyUploadSpec upload_spec() {
  PreKeyUploadSpec s;
  s.signed_pre_key_signature.assign(64, 0x5A);
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    UploadPreKey k;
    k.id = i + 1;
    k.public_key.fill(static_cast<std::uint8_t>(i));
    s.pre_keys.push_back(k);
  }
  s.identity_key.fill(0xA1);
  s.signed_pre_key_public.fill(0xB2);
  s.registration_id = 12345;
  s.signed_pre_key_id = 7;
  return s;
}

void BM_UploadEncodeDirect(benchmark::State& state) {
  const PreKeyUploadSpec spec = upload_spec();
  const std::uint64_t before = g_prekey_allocs.load();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    auto ok = spec.encode_iq_direct("37.201-12", out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_prekey_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UploadEncodeDirect)->Unit(benchmark::kMicrosecond);

template <bool kExact>
void BM_UploadEncodeNodePath(benchmark::State& state) {
  const PreKeyUploadSpec spec = upload_spec();
  const oriel::request::RequestUtils utils("37.201", oriel::request::RequestUtils::new_counter());
  const std::uint64_t before = g_prekey_allocs.load();
  for (auto _ : state) {
    auto node = utils.build_iq_node(spec.build_iq(), std::string("37.201-12"));
    auto bytes = kExact ? oriel_binary::marshal::marshal_exact(node) : oriel_binary::marshal::marshal(node);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_prekey_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UploadEncodeNodePath<false>)->Name("BM_UploadEncodeNodePath/marshal")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadEncodeNodePath<true>)->Name("BM_UploadEncodeNodePath/marshal_exact")->Unit(benchmark::kMicrosecond);

}  // namespace
