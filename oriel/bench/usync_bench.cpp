// Reading a 200-user device-list answer: the usync reader plus the projection to device
// lists and LID pairs, from the decoded node, beside the codec's decode of the same frame.
// Each user is a phone number with its LID and three devices, the two companions signed
// by a 120-byte key-index list.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "usync/specs.hpp"
#include "usync_answer.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"

namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

constexpr int kUsers = 200;

Node user(int i) {
  std::vector<Node> devices;
  devices.push_back(NodeBuilder("device").attr("id", "0").build());
  devices.push_back(NodeBuilder("device").attr("id", "1").attr("key-index", std::to_string(i + 1)).build());
  devices.push_back(NodeBuilder("device").attr("id", "2").attr("key-index", std::to_string(i + 2)).build());
  std::vector<Node> devices_children;
  devices_children.push_back(
      NodeBuilder("device-list").attr("hash", "2:" + std::to_string(1000000 + i)).children(std::move(devices)).build());
  const std::vector<std::uint8_t> signed_list(120, static_cast<std::uint8_t>(i));
  devices_children.push_back(NodeBuilder("key-index-list").attr("ts", "1700000000").bytes(std::span(signed_list)).build());
  std::vector<Node> children;
  children.push_back(NodeBuilder("devices").children(std::move(devices_children)).build());
  children.push_back(NodeBuilder("lid").attr("val", Jid::lid(std::to_string(900000000000000LL + i))).build());
  return NodeBuilder("user").attr("jid", Jid::pn(std::to_string(15550000000LL + i))).children(std::move(children)).build();
}

// The node bytes of the answer frame (without the flags byte).
const std::vector<std::uint8_t>& answer_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<Node> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(user(i));
    Node iq = usync_answer_iq(std::move(users));
    auto payload = oriel_binary::marshal::marshal_exact(iq).value();
    return std::vector<std::uint8_t>(payload.begin() + 1, payload.end());
  }();
  return bytes;
}

void BM_DecodeAnswerFrame(benchmark::State& state) {
  const auto buffer = oriel_binary::SharedBytes::from_vector(std::vector<std::uint8_t>(answer_bytes()));
  for (auto _ : state) {
    auto tree = oriel_binary::OwnedNodeRef::decode(buffer);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_DecodeAnswerFrame);

void BM_ReadAndProjectAnswer(benchmark::State& state) {
  auto tree = oriel_binary::OwnedNodeRef::decode(
                  oriel_binary::SharedBytes::from_vector(std::vector<std::uint8_t>(answer_bytes())))
                  .value();
  const oriel::usync::DeviceListSpec spec;
  for (auto _ : state) {
    auto answer = spec.parse_response(tree.root());
    if (!answer || answer->device_lists.size() != kUsers) state.SkipWithError("answer did not project");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kUsers);
}
BENCHMARK(BM_ReadAndProjectAnswer);

}  // namespace
