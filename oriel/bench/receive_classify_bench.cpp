// Classifying a received group stanza with a 200-byte pkmsg, a 300-byte skmsg and a
// "participants" list of 50 "to" entries of other devices (each with a pkmsg, all
// compared with this device and skipped), from the decoded frame,
// beside the codec's decode of the same frame. The classification loop runs inside one
// coroutine so the runtime's entry cost is not measured. The counter "copied" is 1 when a
// payload's bytes do not lie inside the frame buffer.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "oriel/message/classify.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace oriel::message;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

constexpr int kParticipants = 50;
// The participants are users 15551000 to 15551049, so none of them equals this number and each
// entry is compared in vain.
const Jid kOwn = Jid::pn("15550001");

// The payload is one byte value repeated. It is no real ciphertext and need not be, since the
// benchmarks stop before decryption.
Node enc_node(const char* type, std::size_t size, std::uint8_t fill) {
  return NodeBuilder("enc").attr("v", "2").attr("type", type).bytes(std::vector<std::uint8_t>(size, fill)).build();
}

// Returns the frame in the form OwnedNodeRef::decode is given, without the first byte of marshal's
// output. Entry i of the list is user 15551000 + i on device i % 3, for example 15551004 on device
// 1, with a payload filled with i.
std::vector<std::uint8_t> frame_body() {
  std::vector<Node> to;
  for (int i = 0; i < kParticipants; ++i) {
    const Jid jid = Jid::pn(std::to_string(15551000 + i)).with_device(static_cast<std::uint16_t>(i % 3));
    std::vector<Node> encs;
    encs.push_back(enc_node("pkmsg", 200, static_cast<std::uint8_t>(i)));
    to.push_back(NodeBuilder("to").attr("jid", jid).children(std::move(encs)).build());
  }
  std::vector<Node> children;
  // These two direct children are what classify_loop expects back, one in each payload list. The
  // entries under "participants" must add nothing to them.
  children.push_back(enc_node("pkmsg", 200, 0xcd));
  children.push_back(enc_node("skmsg", 300, 0xab));
  children.push_back(NodeBuilder("participants").children(std::move(to)).build());
  Node msg = NodeBuilder("message")
                 .attr("id", "3EB0C0FFEE")
                 .attr("from", Jid::group("120363000000000001"))
                 .attr("participant", Jid::pn("15552000").with_device(2))
                 .attr("t", "1700000000")
                 .attr("type", "text")
                 .children(std::move(children))
                 .build();
  auto bytes = oriel_binary::marshal::marshal(msg);
  return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());
}

// Answers everything at once and records nothing.
class QuietHost final : public ClassifyHost {
 public:
  // The one answer here that carries data: the phone-number and LID addresses of this device,
  // which classification needs for its comparisons.
  OwnAddresses own_addresses() override { return {kOwn, Jid::lid("90001")}; }
  void spawn_parsing_error_nack(std::shared_ptr<const OwnedNodeRef>) override {}
  boost::asio::awaitable<void> dispatch_parsed_message(oriel_proto::Message, std::shared_ptr<const MessageInfo>) override {
    co_return;
  }
  boost::asio::awaitable<void> learn_lid_pn(LearnedLidPn, bool) override { co_return; }
  boost::asio::awaitable<std::optional<std::string>> current_lid(std::string) override { co_return std::nullopt; }
  bool spawn_custom_enc_handler(std::string_view, const NodeRef&, std::shared_ptr<const MessageInfo>) override {
    return false;
  }
  boost::asio::awaitable<bool> dispatch_undecryptable_event(std::shared_ptr<const MessageInfo>, UnavailableType, bool,
                                                            bool) override {
    co_return false;
  }
  boost::asio::awaitable<bool> run_pdo_request(std::shared_ptr<const MessageInfo>) override { co_return false; }
  boost::asio::awaitable<void> send_transport_ack(std::shared_ptr<const MessageInfo>) override { co_return; }
  void spawn_node_transport_ack(std::shared_ptr<const OwnedNodeRef>) override {}
  void flush_scope_spawn(oriel_core::runtime::Task) override {}
};

void BM_CodecDecodeFrame(benchmark::State& state) {
  const auto body = frame_body();
  for (auto _ : state) {
    // from_vector takes the vector over, so each iteration decodes a fresh copy of the frame. The
    // time therefore includes copying body once.
    auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::vector<std::uint8_t>(body)));
    benchmark::DoNotOptimize(owned);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CodecDecodeFrame);

boost::asio::awaitable<void> classify_loop(benchmark::State& state, std::shared_ptr<ClassifyHost> host,
                                           std::shared_ptr<const OwnedNodeRef> stanza, bool* copied) {
  // The bounds of the frame buffer, with hi one past its last byte. They stay valid for the whole
  // loop because the coroutine holds its own shared pointer to the stanza.
  const auto* lo = stanza->buffer().data();
  const auto* hi = lo + stanza->buffer().size();
  for (auto _ : state) {
    auto c = co_await classify_incoming_message(host, stanza);
    // Guards the figure: a stanza that was refused, or sorted into other lists, would take a
    // different path and its time would mean nothing. SkipWithError does not leave the loop by
    // itself, so the break is needed.
    if (!c || c->session_payloads.size() != 1 || c->group_payloads.size() != 1) {
      state.SkipWithError("unexpected classification");
      break;
    }
    for (const auto* list : {&c->session_payloads, &c->group_payloads}) {
      for (const auto& p : *list) {
        // A payload that ends exactly at hi is still inside: in a 1000-byte buffer, 300 bytes from
        // offset 700 pass. One payload outside is enough, as the flag is not cleared again.
        if (p.ciphertext.data() < lo || p.ciphertext.data() + p.ciphertext.size() > hi) *copied = true;
      }
    }
    benchmark::DoNotOptimize(c);
  }
}

void BM_ClassifyGroupStanza(benchmark::State& state) {
  // The frame is decoded once, ahead of the loop, so only classification is timed;
  // BM_CodecDecodeFrame gives the decode's cost for comparison.
  auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(frame_body()));
  auto stanza = std::make_shared<const OwnedNodeRef>(std::move(*owned));
  std::shared_ptr<ClassifyHost> host = std::make_shared<QuietHost>();
  oriel_core::runtime::CurrentThreadRuntime rt;
  bool copied = false;
  rt.block_on(classify_loop(state, host, stanza, &copied));
  state.counters["copied"] = copied ? 1 : 0;
}
BENCHMARK(BM_ClassifyGroupStanza);

}  // namespace
