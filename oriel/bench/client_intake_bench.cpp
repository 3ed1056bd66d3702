// (a) The intake's work for one received "receipt": the ack rule and the ack's bytes
// written straight from the decoded node, beside the codec's decode of the same frame body.

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "oriel/service/ack.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"

namespace {

using oriel_binary::Jid;
using oriel_binary::NodeBuilder;

oriel_core::SharedBytes receipt_body() {
  auto node = NodeBuilder("receipt")
                  .attr("id", "3EB0A1B2C3D4E5F6A7B8C9")
                  .attr("from", Jid::pn("15551234567").with_device(2))
                  .attr("participant", Jid::pn("15551234567").with_device(2))
                  .attr("type", "read")
                  .attr("t", "1700000000")
                  .build();
  return *oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
}

void BM_DecodeReceiptFrame(benchmark::State& state) {
  const auto body = receipt_body();
  for (auto _ : state) {
    auto node = oriel_binary::OwnedNodeRef::decode(body);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_DecodeReceiptFrame);

void BM_ReceiptToAckBytes(benchmark::State& state) {
  const auto node = *oriel_binary::OwnedNodeRef::decode(receipt_body());
  const std::optional<Jid> own = Jid::pn("15550001111").with_device(3);
  for (auto _ : state) {
    bool ack = oriel::client::should_ack(node.root());
    auto bytes = oriel::client::encode_ack_bytes(node.root(), own, true);
    benchmark::DoNotOptimize(ack);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReceiptToAckBytes);

}  // namespace
