// Encode and decode of typical messages against libprotobuf records of the same schema, and
// the padding of a 1 KiB plaintext.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "message_oracle.pb.h"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace oriel_core;

oriel_proto::Message poll_message() {
  oriel_proto::Message m;
  auto& poll = m.poll_creation_message_60.emplace();
  poll.field_1 = std::vector<std::uint8_t>(32, 0x42);
  poll.field_2 = "Where shall we meet for lunch on Friday?";
  for (int i = 0; i < 12; ++i) {
    auto& option = poll.option_3.emplace_back();
    option.field_1 = fmt::format("Option number {}", i + 1);
    option.field_2.emplace(44, static_cast<char>('A' + i));
  }
  poll.field_4 = 1;
  m.message_context_info.emplace().message_secret = std::vector<std::uint8_t>(32, 0x07);
  return m;
}

oriel_proto::Message reaction_message() {
  oriel_proto::Message m;
  auto& r = m.reaction_message.emplace();
  auto& key = r.key.emplace();
  key.remote_jid = "120363025246125888@g.dz";
  key.from_me = false;
  key.id = "3EB0C431C26A1916E0A5A4";
  key.participant = "15551234567@s.dezuzuvu.net";
  r.field_2 = "\xf0\x9f\x91\x8d";
  r.field_4 = 1765800000123;
  return m;
}

template <oriel_proto::Message (*Make)()>
void BM_OurEncode(benchmark::State& state) {
  oriel_proto::Message m = Make();
  for (auto _ : state) benchmark::DoNotOptimize(codec::message_to_vec(m));
}

template <oriel_proto::Message (*Make)()>
void BM_OurDecode(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = codec::message_to_vec(Make());
  for (auto _ : state) benchmark::DoNotOptimize(codec::message_decode(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

template <oriel_proto::Message (*Make)()>
oriel_oracle::Message reference() {
  std::vector<std::uint8_t> bytes = codec::message_to_vec(Make());
  oriel_oracle::Message ref;
  ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return ref;
}

template <oriel_proto::Message (*Make)()>
void BM_LibprotobufEncode(benchmark::State& state) {
  oriel_oracle::Message ref = reference<Make>();
  for (auto _ : state) benchmark::DoNotOptimize(ref.SerializeAsString());
}

template <oriel_proto::Message (*Make)()>
void BM_LibprotobufDecode(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = codec::message_to_vec(Make());
  for (auto _ : state) {
    oriel_oracle::Message ref;
    benchmark::DoNotOptimize(ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(BM_OurEncode<poll_message>)->Name("Poll12/Encode/ours");
BENCHMARK(BM_LibprotobufEncode<poll_message>)->Name("Poll12/Encode/libprotobuf");
BENCHMARK(BM_OurDecode<poll_message>)->Name("Poll12/Decode/ours");
BENCHMARK(BM_LibprotobufDecode<poll_message>)->Name("Poll12/Decode/libprotobuf");
BENCHMARK(BM_OurEncode<reaction_message>)->Name("Reaction/Encode/ours");
BENCHMARK(BM_LibprotobufEncode<reaction_message>)->Name("Reaction/Encode/libprotobuf");
BENCHMARK(BM_OurDecode<reaction_message>)->Name("Reaction/Decode/ours");
BENCHMARK(BM_LibprotobufDecode<reaction_message>)->Name("Reaction/Decode/libprotobuf");

// The copy of the 1 KiB plaintext is part of each iteration; BM_Copy1KiB measures it alone.
void BM_Copy1KiB(benchmark::State& state) {
  std::vector<std::uint8_t> plain(1024, 0x41);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy = plain;
    benchmark::DoNotOptimize(copy.data());
  }
}
void BM_PadMessageV2_1KiB(benchmark::State& state) {
  std::vector<std::uint8_t> plain(1024, 0x41);
  for (auto _ : state) benchmark::DoNotOptimize(messages::MessageUtils::pad_message_v2(plain));
}
BENCHMARK(BM_Copy1KiB);
BENCHMARK(BM_PadMessageV2_1KiB);

}  // namespace
