// The decryption paths of a media download beside what they are made of: the streamed path
// in 8 KiB reads and the whole-buffer path in place, each next to one AES-256-CBC
// decryption plus one HMAC-SHA256 of the same body. Counters: the calls of operator new a
// run makes (allocs/op) and its largest one (max_alloc), which for the streamed path stay
// the same whatever the body's size, and for the in-place path show no second buffer.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "oriel_core/download/download_utils.hpp"
#include "oriel_core/download/testing/media_sealer.hpp"
#include "oriel_signal/crypto/hash.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::size_t> g_max_alloc{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = g_max_alloc.load(std::memory_order_relaxed);
  while (n > seen && !g_max_alloc.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using oriel_core::download::DownloadUtils;
using oriel_core::download::MediaType;
using Bytes = std::vector<std::uint8_t>;

const Bytes kMediaKey(32, 0x5a);

// A sealed body of `size` plaintext bytes and its expanded keys, made once per size.
struct Sealed {
  Bytes body;
  Bytes keys;  // IV, cipher key, MAC key
};
const Sealed& sealed(std::size_t size) {
  static std::map<std::size_t, Sealed> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  Bytes plain(size);
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto info = oriel_core::download::media_key_info(MediaType::History);
  Sealed s{oriel_core::download::testing::seal(plain, kMediaKey, info),
           oriel_core::download::testing::openssl_hkdf(kMediaKey, info)};
  return made.emplace(size, std::move(s)).first->second;
}

class SpanReader final : public oriel_core::download::MediaReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::expected<std::size_t, oriel_core::Error> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - at_);
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

class DiscardWriter final : public oriel_core::download::MediaWriter {
 public:
  std::expected<void, oriel_core::Error> write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  std::uint64_t written = 0;
};

void set_alloc_counters(benchmark::State& state, std::uint64_t allocs, std::size_t max_alloc) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["max_alloc"] = static_cast<double>(max_alloc);
}

// (a) The streamed path over 8 KiB reads into a writer that keeps nothing.
void BM_DecryptStreamToWriter(benchmark::State& state) {
  const Sealed& s = sealed(static_cast<std::size_t>(state.range(0)) << 20);
  std::uint64_t allocs = 0;
  std::size_t max_alloc = 0;
  for (auto _ : state) {
    DiscardWriter writer;
    auto reader = std::make_unique<SpanReader>(s.body);
    g_max_alloc = 0;
    const std::uint64_t before = g_allocs;
    auto done = DownloadUtils::decrypt_stream_to_writer(std::move(reader), kMediaKey, MediaType::History, writer);
    allocs += g_allocs - before;
    max_alloc = std::max(max_alloc, g_max_alloc.load());
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(writer.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
  set_alloc_counters(state, allocs, max_alloc);
}
BENCHMARK(BM_DecryptStreamToWriter)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// (b) The whole-buffer path, in place; each run decrypts a fresh copy (not timed).
void BM_VerifyAndDecryptInPlace(benchmark::State& state) {
  const Sealed& s = sealed(static_cast<std::size_t>(state.range(0)) << 20);
  Bytes buffer;
  std::uint64_t allocs = 0;
  std::size_t max_alloc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buffer = s.body;
    state.ResumeTiming();
    g_max_alloc = 0;
    const std::uint64_t before = g_allocs;
    auto done = DownloadUtils::verify_and_decrypt_in_place(buffer, kMediaKey, MediaType::History);
    allocs += g_allocs - before;
    max_alloc = std::max(max_alloc, g_max_alloc.load());
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
  set_alloc_counters(state, allocs, max_alloc);
}
BENCHMARK(BM_VerifyAndDecryptInPlace)->Arg(64)->Unit(benchmark::kMillisecond);

// The baseline: one HMAC-SHA256 of IV and ciphertext, then one AES-256-CBC decryption of
// the ciphertext into a buffer made once.
void BM_BaselineCbcPlusHmac(benchmark::State& state) {
  const Sealed& s = sealed(static_cast<std::size_t>(state.range(0)) << 20);
  const std::span<const std::uint8_t> cipher(s.body.data(), s.body.size() - DownloadUtils::kMacLength);
  const std::span<const std::uint8_t> iv(s.keys.data(), 16);
  Bytes out(cipher.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    auto mac = oriel_signal::crypto::CryptographicMac::create("HmacSha256", std::span(s.keys).subspan(48, 32));
    mac->update(iv);
    mac->update(cipher);
    benchmark::DoNotOptimize(mac->finalize());
    int n = 0;
    int m = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, s.keys.data() + 16, s.keys.data());
    EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), static_cast<int>(cipher.size()));
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &m) != 1) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}
BENCHMARK(BM_BaselineCbcPlusHmac)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
