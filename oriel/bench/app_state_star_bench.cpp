// The dispatch of a decoded "star" mutation to its event (index read, chat and message key
// parsed, the action copied, the event raised to one handler), beside what it is made of at
// the least: parsing its chat JID and copying its star action.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/actions/chat_actions.hpp"
#include "event_sink.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/time.hpp"

namespace {

const std::string kChat = "15550002222@s.dezuzuvu.net";

oriel_appstate::Mutation star_mutation() {
  oriel_appstate::Mutation m;
  m.index = {"star", kChat, "3EB0C4D5E6F7A8B9C0D1", "1", "0"};
  auto& v = m.action_value.emplace();
  v.timestamp = 1'765'800'000'000;
  v.star_action.emplace().field_1 = true;
  return m;
}

void BM_StarDispatch(benchmark::State& state) {
  oriel::events::CoreEventBus bus;
  oriel_bench::CountedBus counted{bus};
  const auto m = star_mutation();
  for (auto _ : state) {
    benchmark::DoNotOptimize(oriel::app_state::chat_actions::dispatch_chat_mutation(bus, m, false));
  }
  if (counted.count->seen.load() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("no event per dispatch");
}
BENCHMARK(BM_StarDispatch);

// The same with nobody subscribed: everything but the event's delivery.
void BM_StarDispatchUnheard(benchmark::State& state) {
  oriel::events::CoreEventBus bus;
  const auto m = star_mutation();
  for (auto _ : state) {
    benchmark::DoNotOptimize(oriel::app_state::chat_actions::dispatch_chat_mutation(bus, m, false));
  }
}
BENCHMARK(BM_StarDispatchUnheard);

void BM_StarBaseline(benchmark::State& state) {
  const auto m = star_mutation();
  for (auto _ : state) {
    auto jid = oriel_binary::Jid::from_str(m.index[1]);
    benchmark::DoNotOptimize(jid);
    oriel_proto::StarAction copy = *m.action_value->star_action;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StarBaseline);

// What delivering the star event costs at the least beyond the baseline: its event block (the
// action's block in it, as the event type holds the action shared) built in place, one call of
// the handler, and the frees. No index reading, no bus.
void BM_StarFloor(benchmark::State& state) {
  const auto m = star_mutation();
  auto count = std::make_shared<oriel_bench::EventCount>();
  oriel::events::EventHandler* handler = count.get();
  benchmark::DoNotOptimize(handler);
  for (auto _ : state) {
    auto jid = oriel_binary::Jid::from_str(m.index[1]);
    handler->handle_event(oriel::events::detail::make_pooled_shared<const oriel::events::Event>(
        std::in_place_type<oriel::events::StarUpdate>, std::move(*jid), std::nullopt,
        oriel_binary::CompactString(std::string_view(m.index[2])), true, oriel_core::time::UtcDateTime{},
        oriel::events::detail::make_pooled_shared<const oriel_proto::StarAction>(*m.action_value->star_action), false));
  }
  if (count->seen.load() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("no event per call");
}
BENCHMARK(BM_StarFloor);

}  // namespace
