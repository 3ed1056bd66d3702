// The history blob's parse beside what it is made of, and its memory:
// - Parse: the whole parse of a blob of 10,000 stored messages in 200 chats, half with a
//   secret, into a counting sink; Baseline: zlib inflating the same blob plus the full
//   decode of every stored message (found beforehand, so the baseline walks nothing).
// - FastExtract: the in-place scan of one stored message; allocs/op counts operator new.
// - PeakHeap: the parse of a blob inflating to just under the cap, all small fields; the
//   counter peak_above_input is the most the heap held above what it held before the
//   call (the compressed input is already there), in bytes.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "history_blob_builder.hpp"
#include "oriel_core/history_sync/history_blob.hpp"
#include "oriel_proto/codec/history.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace hs = oriel_core::history_sync;
namespace sh = oriel::standin::history;
using Bytes = std::vector<std::uint8_t>;

struct CountingSink final : hs::HistoryMsgSecretRecordVisitor {
  std::size_t visit(const hs::HistoryMsgSecretRecordRef&) override {
    ++records;
    return 1;
  }
  void reserve(std::size_t) override {}
  std::size_t records = 0;
};

sh::StoredMessage stored(std::size_t n, bool with_secret) {
  sh::StoredMessage m;
  m.id = "3EB0" + std::to_string(100000 + n);
  m.from_me = n % 3 == 0;
  m.timestamp = 1'700'000'000 + n;
  if (with_secret) m.message_secret = sh::secret(static_cast<std::uint8_t>(n));
  m.content.str(1, "a stored text of some ordinary length, number " + std::to_string(n));
  return m;
}

// The blob of the parse benchmark and the encodings of its stored messages.
struct ChatBlob {
  Bytes compressed;
  std::size_t plain_size = 0;
  std::vector<Bytes> messages;
};

const ChatBlob& chat_blob() {
  static const ChatBlob blob = [] {
    ChatBlob out;
    sh::Blob b;
    std::size_t n = 0;
    for (std::size_t c = 0; c < 200; ++c) {
      sh::Conversation chat{"1555" + std::to_string(1000000 + c) + "@s.dezuzuvu.net", {}, std::nullopt, std::nullopt,
                            std::nullopt};
      for (std::size_t i = 0; i < 50; ++i, ++n) {
        chat.messages.push_back(stored(n, n % 2 == 0));
        out.messages.push_back(chat.messages.back().encode().data());
      }
      b.conversation(chat);
    }
    out.plain_size = b.plain().size();
    out.compressed = b.compressed();
    return out;
  }();
  return blob;
}

void Parse(benchmark::State& state) {
  const auto& blob = chat_blob();
  std::size_t records = 0;
  for (auto _ : state) {
    CountingSink sink;
    auto r = hs::process_history_sync_bytes_with_record_sink(oriel_binary::SharedBytes::from_vector(Bytes(blob.compressed)),
                                                             "15550001111", false, sink);
    if (!r) state.SkipWithError("parse failed");
    records = sink.records;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.compressed.size()));
}
BENCHMARK(Parse)->Unit(benchmark::kMillisecond);

void Baseline(benchmark::State& state) {
  const auto& blob = chat_blob();
  for (auto _ : state) {
    Bytes input(blob.compressed);  // the parse gets its own copy too
    Bytes plain(blob.plain_size);
    uLongf n = static_cast<uLongf>(plain.size());
    if (uncompress(plain.data(), &n, input.data(), static_cast<uLong>(input.size())) != Z_OK) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(plain.data());
    for (const auto& m : blob.messages) {
      auto decoded = oriel_proto::codec::history_sync_msg_decode(m);
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.compressed.size()));
}
BENCHMARK(Baseline)->Unit(benchmark::kMillisecond);

void FastExtract(benchmark::State& state) {
  sh::StoredMessage m = stored(7, true);
  m.key_participant = "15550002222@s.dezuzuvu.net";
  m.participant = "15550002222@s.dezuzuvu.net";
  m.content_secret = sh::secret(3);
  const Bytes bytes = m.encode().data();
  bool recorded = false;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = hs::fast_extract(bytes);
    recorded = std::holds_alternative<hs::HistoryMsgSecretRecordRef>(r);
    benchmark::DoNotOptimize(r);
  }
  if (!recorded) state.SkipWithError("not settled in place");
  state.counters["allocs/op"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(FastExtract);

void PeakHeap(benchmark::State& state) {
  // Small fields (a short unknown text each) up to just under the cap.
  static const Bytes compressed = [] {
    sh::Pb pb;
    const std::string filler(20, 'x');
    while (pb.data().size() + 32 < hs::kDecompressedCap) pb.str(99, filler);
    return sh::zlib_compress(pb.data());
  }();
  std::int64_t above = 0;
  const auto allocs_before = g_allocs.load();
  for (auto _ : state) {
    auto input = oriel_binary::SharedBytes::from_vector(Bytes(compressed));
    CountingSink sink;
    const auto start = g_live.load();
    g_peak.store(start);
    auto r = hs::process_history_sync_bytes_with_record_sink(std::move(input), "15550001111", false, sink);
    if (!r) state.SkipWithError("parse failed");
    above = std::max(above, g_peak.load() - start);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - allocs_before);
  state.counters["compressed"] = static_cast<double>(compressed.size());
  state.counters["peak_above_input"] = static_cast<double>(above);
}
BENCHMARK(PeakHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
