// The "call" handler on a live offer, from the frame to the offer receipt's bytes and the
// delivered event, beside the decode of the same frame and the encoding of that receipt, and
// beside those two with the full parse of the call node that the event carries, and the
// floor: all the handler must do, without the router, its task or the send.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "call/call_service.hpp"
#include "event_sink.hpp"
#include "frame_support.hpp"
#include "oriel/events/block_pool.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/stanza/call.hpp"

namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_bench::decode_shared;

// A one-to-one audio and video offer from a contact's phone, as it arrives live.
std::vector<std::uint8_t> offer_frame() {
  const Jid caller = Jid::pn("15550002222").with_device(0);
  std::vector<Node> kids;
  kids.push_back(NodeBuilder("audio").attr("enc", "opus").attr("rate", "16000").build());
  kids.push_back(NodeBuilder("audio").attr("enc", "opus").attr("rate", "8000").build());
  kids.push_back(NodeBuilder("video").attr("enc", "vp8").attr("dec", "vp8").build());
  kids.push_back(NodeBuilder("net").attr("medium", "3").build());
  kids.push_back(NodeBuilder("capability").attr("ver", "1").bytes(std::vector<std::uint8_t>{1, 4, 255, 131, 207, 4}).build());
  Node offer = NodeBuilder("offer")
                   .attr("call-id", "5F3A1B2C3D4E5F60718293A4B5C6D7E8")
                   .attr("call-creator", caller)
                   .children(std::move(kids))
                   .build();
  Node call = NodeBuilder("call")
                  .attr("from", caller)
                  .attr("id", "1700000000123456")
                  .attr("t", "1700000000")
                  .attr("notify", "Bob")
                  .children(std::vector<Node>{std::move(offer)})
                  .build();
  return oriel_bench::frame_of(call);
}

struct Calls {
  Calls() {
    oriel_core::log::logger("oriel::handlers::call")->set_level(spdlog::level::off);
    service.register_handlers(router);
  }
  oriel::testing::FakeClientContext ctx;
  oriel_bench::CountedBus events{ctx.event_bus()};
  oriel::call::CallService service{ctx};
  oriel::client::StanzaRouter router;
};

asio::awaitable<void> handler_loop(benchmark::State* state, Calls* calls, std::vector<std::uint8_t> frame,
                                   std::size_t* receipts) {
  auto* handler = calls->router.find_handler("call");
  const auto writer = calls->ctx.frame_writer();
  for (auto _ : *state) {
    bool suppressed = false;
    co_await handler->handle(calls->ctx, decode_shared(frame), &suppressed);
    for (const Node& sent : calls->ctx.take_sent()) {
      auto bytes = writer->marshal_node_for_send(sent);
      benchmark::DoNotOptimize(bytes);
      ++*receipts;
    }
  }
}

void count_receipts_and_events(benchmark::State& state, const Calls& calls, std::size_t receipts) {
  state.counters["receipts/op"] = benchmark::Counter(static_cast<double>(receipts), benchmark::Counter::kAvgIterations);
  state.counters["events/op"] =
      benchmark::Counter(static_cast<double>(calls.events.count->seen.load()), benchmark::Counter::kAvgIterations);
}

void BM_CallOfferToReceiptAndEvent(benchmark::State& state) {
  Calls calls;
  std::size_t receipts = 0;
  calls.ctx.run(handler_loop(&state, &calls, offer_frame(), &receipts));
  count_receipts_and_events(state, calls, receipts);
}
BENCHMARK(BM_CallOfferToReceiptAndEvent);

// The decode of the offer and the encoding of the receipt the handler sends for it (taken
// from one pass), with the full parse of the call node too when `parse` is set.
void decode_and_receipt_encode(benchmark::State& state, bool parse) {
  Calls calls;
  const auto frame = offer_frame();
  bool suppressed = false;
  calls.ctx.run(calls.router.find_handler("call")->handle(calls.ctx, decode_shared(frame), &suppressed));
  auto sent = calls.ctx.take_sent();
  if (sent.size() != 1) {
    state.SkipWithError("the offer gave no single receipt");
    return;
  }
  const Node receipt = std::move(sent.front());
  const auto writer = calls.ctx.frame_writer();
  for (auto _ : state) {
    auto tree = oriel_bench::decode_frame(frame);
    if (parse) {
      oriel_core::types::call::IncomingCall call;
      auto parsed = oriel_core::stanza::call::parse_call_stanza_into(tree->root(), call);
      benchmark::DoNotOptimize(parsed);
      benchmark::DoNotOptimize(call);
    }
    auto bytes = writer->marshal_node_for_send(receipt);
    benchmark::DoNotOptimize(tree);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_CallOfferDecodePlusReceiptEncode(benchmark::State& state) { decode_and_receipt_encode(state, false); }
BENCHMARK(BM_CallOfferDecodePlusReceiptEncode);

void BM_CallOfferDecodeParsePlusReceiptEncode(benchmark::State& state) { decode_and_receipt_encode(state, true); }
BENCHMARK(BM_CallOfferDecodeParsePlusReceiptEncode);

// The floor of the handler on the offer: the decode, the parse into the event's pooled
// block, the receipt built by the handler's own function (with the account's id read from
// the context, as each offer reads it) and encoded by the same writer, and the event built
// from the block and delivered to the one counted handler.
void BM_CallOfferFloor(benchmark::State& state) {
  Calls calls;
  const auto frame = offer_frame();
  const auto writer = calls.ctx.frame_writer();
  const auto bus = calls.ctx.event_bus();
  std::size_t receipts = 0;
  for (auto _ : state) {
    auto tree = oriel_bench::decode_frame(frame);
    auto block = oriel::events::detail::make_pooled_shared<oriel_core::types::call::IncomingCall>();
    auto parsed = oriel_core::stanza::call::parse_call_stanza_into(tree->root(), *block);
    if (!parsed || !*parsed) {
      state.SkipWithError("the offer did not parse");
      break;
    }
    if (auto receipt = oriel_core::stanza::call::build_offer_ack_receipt(*block, calls.ctx.pn())) {
      auto bytes = writer->marshal_node_for_send(*receipt);
      benchmark::DoNotOptimize(bytes);
      ++receipts;
    }
    if (bus.has_handler_for(oriel::events::IncomingCall::kKind)) {
      const auto& call = *block;
      bus.dispatch(oriel::events::IncomingCall{call.from, call.action.call_id(), call.timestamp, std::move(block)});
    }
  }
  count_receipts_and_events(state, calls, receipts);
}
BENCHMARK(BM_CallOfferFloor);

}  // namespace
