// Encode and decode of a login payload and of a stored session record with 40 archived
// states, our records against the reference library's generated code of the same schema.
#include <benchmark/benchmark.h>

#include "login_payload.hpp"
#include "oriel_proto/runtime.hpp"
#include "payload.oracle.hpp"
#include "signal.oracle.hpp"

namespace {

using namespace oriel_proto;

// Compares the two codecs on a small login payload and a large session record, and also times our
// view decoder followed by a copy to owned records. Fixture holds our record, the reference record
// converted from it field by field, and our encoding, which is the input of all decode loops. Thin
// BM_ functions bind a fixture to one of four generic loops. Throughput is computed from the size
// of our encoding for both libraries, so the rates share one scale.
std::vector<std::uint8_t> fill(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

SessionStructure session(int receiver_chains, int keys_per_chain) {
  SessionStructure s;
  s.version = 3;
  s.local_identity_key = fill(1, 33);
  s.remote_identity_key = fill(2, 33);
  s.root_key = fill(3, 32);
  s.previous_counter = 12;
  auto& sender = s.sender_chain.emplace();
  sender.sender_ratchet_key = fill(4, 33);
  sender.sender_ratchet_private_key = fill(5, 32);
  auto& ck = sender.chain_key.emplace();
  ck.index = 40;
  ck.key = SharedBytes(fill(6, 32));
  for (int c = 0; c < receiver_chains; ++c) {
    auto& chain = s.receiver_chains.emplace_back();
    chain.sender_ratchet_key = fill(7, 33);
    // For an optional member, an assigned empty vector counts as present and is encoded with
    // length zero, unlike a member left unset.
    chain.sender_ratchet_private_key = std::vector<std::uint8_t>{};
    auto& key = chain.chain_key.emplace();
    key.index = static_cast<std::uint32_t>(c * 10);
    key.key = SharedBytes(fill(8, 32));
    // One message key carries 32 + 32 + 16 + 32 = 112 bytes of key data, so this inner loop
    // decides most of the record's size.
    for (int k = 0; k < keys_per_chain; ++k) {
      auto& mk = chain.message_keys.emplace_back();
      mk.index = static_cast<std::uint32_t>(k);
      mk.cipher_key = SharedBytes(fill(9, 32));
      mk.mac_key = SharedBytes(fill(10, 32));
      mk.iv = SharedBytes(fill(11, 16));
      mk.seed = SharedBytes(fill(12, 32));
    }
  }
  auto& pending = s.pending_pre_key.emplace();
  pending.pre_key_id = 77;
  pending.base_key = fill(13, 33);
  pending.signed_pre_key_id = 5;
  s.remote_registration_id = 123456;
  s.local_registration_id = 654321;
  s.alice_base_key = fill(14, 33);
  return s;
}

// The current session has 5 * 4 = 20 message keys and the 40 archived ones have 2 * 2 = 4 each,
// 180 in total, or 20160 bytes of message key data before field overhead.
RecordStructure record() {
  RecordStructure r;
  r.current_session = session(5, 4);
  for (int i = 0; i < 40; ++i) r.previous_sessions.push_back(session(2, 2));
  return r;
}

template <class Ours, class Theirs>
struct Fixture {
  // The body must read the member ours, since value has already been moved from. The conversion to
  // the reference record goes through the generated glue, not through our encoding.
  explicit Fixture(Ours value) : ours(std::move(value)) {
    oriel_oracle::to_oracle(ours, theirs);
    bytes = encode(ours);
  }
  Ours ours;
  Theirs theirs;
  std::vector<std::uint8_t> bytes;
};

// The deduced return type requires this definition to come before its callers. The static lives
// until the program exits, so the returned reference stays valid throughout the runs.
const auto& payload_fixture() {
  static const Fixture<ClientPayload, oriel_oracle::ClientPayload> f(testing::web_login_payload());
  return f;
}
const auto& record_fixture() {
  static const Fixture<RecordStructure, oriel_oracle::RecordStructure> f(record());
  return f;
}

template <class F>
void ours_encode(benchmark::State& state, const F& f) {
  // The result is a new buffer in each iteration, so allocation is part of the measured time; the
  // reference loop likewise returns a new string.
  for (auto _ : state) benchmark::DoNotOptimize(encode(f.ours));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
template <class F>
void theirs_encode(benchmark::State& state, const F& f) {
  for (auto _ : state) benchmark::DoNotOptimize(f.theirs.SerializeAsString());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
// Ours appears in no parameter, so callers must name it explicitly, while F is deduced from the
// fixture.
template <class Ours, class F>
void ours_decode(benchmark::State& state, const F& f) {
  for (auto _ : state) {
    auto r = decode<Ours>(f.bytes);
    // Marks the run as failed, so that an early decode error is not reported as a fast decode.
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
template <class Theirs, class F>
void theirs_decode(benchmark::State& state, const F& f) {
  for (auto _ : state) {
    // A fresh message per iteration makes the parser allocate again; a reused one would keep its
    // memory from the previous parse and look faster than our decode, which builds a new record.
    Theirs m;
    if (!m.ParseFromArray(f.bytes.data(), static_cast<int>(f.bytes.size()))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}

// The fixture argument is evaluated before the loop function starts, so its construction on first
// use is not timed.
void BM_ClientPayload_Encode_Ours(benchmark::State& s) { ours_encode(s, payload_fixture()); }
void BM_ClientPayload_Encode_Reference(benchmark::State& s) { theirs_encode(s, payload_fixture()); }
void BM_ClientPayload_Decode_Ours(benchmark::State& s) { ours_decode<ClientPayload>(s, payload_fixture()); }
void BM_ClientPayload_Decode_Reference(benchmark::State& s) {
  theirs_decode<oriel_oracle::ClientPayload>(s, payload_fixture());
}
void BM_SessionRecord_Encode_Ours(benchmark::State& s) { ours_encode(s, record_fixture()); }
void BM_SessionRecord_Encode_Reference(benchmark::State& s) { theirs_encode(s, record_fixture()); }
void BM_SessionRecord_Decode_Ours(benchmark::State& s) { ours_decode<RecordStructure>(s, record_fixture()); }
void BM_SessionRecord_Decode_Reference(benchmark::State& s) {
  theirs_decode<oriel_oracle::RecordStructure>(s, record_fixture());
}
// The store's read path: a view over the stored bytes, then owned states.
void BM_SessionRecord_ViewToOwned_Ours(benchmark::State& state) {
  // The view's byte fields point into f.bytes, which the static fixture keeps alive and unchanged;
  // the bytes are copied only in the conversion to owned records.
  const auto& f = record_fixture();
  for (auto _ : state) {
    auto view = RecordStructureView::decode_view(f.bytes);
    if (!view) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(view->to_owned_message());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}

// Without a Name call the function name becomes the reported name, so renaming a function also
// renames its result.
BENCHMARK(BM_ClientPayload_Encode_Ours);
BENCHMARK(BM_ClientPayload_Encode_Reference);
BENCHMARK(BM_ClientPayload_Decode_Ours);
BENCHMARK(BM_ClientPayload_Decode_Reference);
BENCHMARK(BM_SessionRecord_Encode_Ours);
BENCHMARK(BM_SessionRecord_Encode_Reference);
BENCHMARK(BM_SessionRecord_Decode_Ours);
BENCHMARK(BM_SessionRecord_Decode_Reference);
BENCHMARK(BM_SessionRecord_ViewToOwned_Ours);

}  // namespace
