// Encode and decode of three typical payloads, each against memcpy of the same size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

using namespace oriel_binary;

namespace {
// A plain tally that orders no other memory, so relaxed access is enough. BM_Decode reads it
// before and after each decode and uses only the difference.
std::atomic<std::size_t> g_allocs{0};
}  // namespace

// Counts heap allocations; malloc and free stand behind both operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A request for zero bytes must still give a non-null pointer, which malloc(0) does not promise,
  // so at least one byte is asked for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that memory from malloc goes back through free whichever
// form the compiler picks.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A small stanza with a few attributes and a 200-byte body. The filler wraps at 256: i = 9 gives
// 279, stored as 23.
Node message_stanza() {
  std::vector<std::uint8_t> enc(200);
  for (std::size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<std::uint8_t>(i * 31);
  return NodeBuilder("message")
      .attr("to", Jid::pn("447700900123"))
      .attr("id", "3EB0A1B2C3D4E5F60718")
      .attr("type", "text")
      .attr("t", std::int64_t{1700000000})
      .children(std::array<Node, 1>{NodeBuilder("enc").attr("v", "2").attr("type", "msg").bytes(std::move(enc)).build()})
      .build();
}

// Many small nodes with JIDs, so the cost lies in structure rather than bytes. Users differ by
// 7919 and devices cycle through 0 to 4: child 1 is user 100007919 on device 1.
Node iq_result() {
  std::vector<Node> kids;
  for (int i = 0; i < 50; ++i) {
    kids.push_back(NodeBuilder("user")
                       .attr("jid", Jid::lid(std::to_string(100000000 + i * 7919)).with_device(static_cast<std::uint16_t>(i % 5)))
                       .attr("t", std::int64_t{1700000000 + i})
                       .build());
  }
  return NodeBuilder("iq")
      .attr("from", Jid::pn(""))
      .attr("id", "1234.5678-90")
      .attr("type", "result")
      .children(std::move(kids))
      .build();
}

Node binary_node() {
  std::vector<std::uint8_t> blob(64 * 1024, 0x5A);
  return NodeBuilder("media").attr("type", "image").bytes(std::move(blob)).build();
}

Node make(int which) { return which == 0 ? message_stanza() : which == 1 ? iq_result() : binary_node(); }

void BM_Encode(benchmark::State& state) {
  Node n = make(static_cast<int>(state.range(0)));
  // Encoded once outside the timed loop just to learn the size for the throughput figure.
  std::size_t bytes = marshal::marshal_exact(n)->size();
  for (auto _ : state) {
    auto out = marshal::marshal_exact(n);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Decode(benchmark::State& state) {
  auto payload = *marshal::marshal_exact(make(static_cast<int>(state.range(0))));
  // The encoder puts one byte before the node that unmarshal_ref does not take, so the body starts
  // at offset 1. It is a view into payload, which must outlive it.
  std::span<const std::uint8_t> body(payload.data() + 1, payload.size() - 1);
  alignas(std::max_align_t) static std::byte arena[256 * 1024];
  std::size_t allocs = 0;
  for (auto _ : state) {
    // Rebuilt on each turn, so every decode starts at the front of the arena. With the null
    // resource behind it, outgrowing 256 KiB throws instead of quietly falling back to the heap.
    // The tree is declared later and so is destroyed before the resource it uses.
    std::pmr::monotonic_buffer_resource mr(arena, sizeof arena, std::pmr::null_memory_resource());
    std::size_t before = g_allocs.load(std::memory_order_relaxed);
    auto tree = marshal::unmarshal_ref(body, &mr);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(tree->tag.view().data());
  }
  state.counters["heap_allocs_per_decode"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Decoding with the default allocator, as an OwnedNodeRef does.
void BM_DecodeDefaultAllocator(benchmark::State& state) {
  auto payload = *marshal::marshal_exact(make(static_cast<int>(state.range(0))));
  std::span<const std::uint8_t> body(payload.data() + 1, payload.size() - 1);
  for (auto _ : state) {
    // Without a resource argument the tree's memory comes from the default allocator, so the gap
    // to BM_Decode is the price of allocation.
    auto tree = marshal::unmarshal_ref(body);
    benchmark::DoNotOptimize(tree->tag.view().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Memcpy(benchmark::State& state) {
  std::size_t n = marshal::marshal_exact(make(static_cast<int>(state.range(0))))->size();
  std::vector<std::uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("payload")->Arg(0)->Arg(1)->Arg(2);  // 0 message+enc, 1 iq with 50 children, 2 64 KiB bytes
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(Args);
BENCHMARK(BM_Decode)->Apply(Args);
BENCHMARK(BM_DecodeDefaultAllocator)->Apply(Args);
BENCHMARK(BM_Memcpy)->Apply(Args);
