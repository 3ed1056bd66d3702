// A batched sync of five collections (100 mutations, one iteration) by a linked client
// against the loopback stand-in, beside the same lists through the client's processor
// plus one bare round trip of the same request. Each iteration starts from empty
// collections (the reset is not timed).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/standin_party_support.hpp"
#include "app_state/app_state_service.hpp"
#include "app_state/sync_request.hpp"
#include "bench_run.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_appstate/patch_decode.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace {

using oriel::testing::AppStateServicePeer;

using Bytes = std::vector<std::uint8_t>;
using oriel::app_state::AppStateService;
// Names the account on both sides: the service files its key and mutations under it, and the party
// connects with it. The two must match for the client to be served this data.
const std::string kAccount = "15550006666";

struct LinkedAppState {
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::EncryptService encrypt;
  std::shared_ptr<oriel_standin::AppStateService> service = std::make_shared<oriel_standin::AppStateService>();
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "appstate-bench"};
  std::shared_ptr<oriel::testing::StandInParty> party;
  const std::vector<std::string>& names = oriel_standin::AppStateService::collection_names();

  // The services, the login answer and the mutations are in place before connect, so the client
  // finds them once it logs in. Its own copy of the key can only be stored afterwards, as the
  // backend is reached through party.
  LinkedAppState() {
    standin.add_service(oriel_standin::AppStateService::as_service(service));
    standin.add_service(encrypt.as_service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
    // The same id and the same 32 key bytes go to the service here and to the client's store
    // below. Change one side only and the client has no matching key for the mutations.
    const Bytes key_id{0, 0, 0, 0, 0x31, 0x07};
    service->add_key(kAccount, key_id, Bytes(32, 0x42));
    // Above the 20 mutations that each collection gets, so a single collection does not fill a
    // page.
    service->set_page_size(100);
    for (const auto& n : names) {
      // Indexes run from ["k0"] to ["k19"] in each collection; five collections of 20 make the 100
      // mutations of an iteration.
      for (int i = 0; i < 20; ++i) {
        service->add_mutation(kAccount, n, oriel_standin::AppStateService::Operation::SET,
                              "[\"k" + std::to_string(i) + "\"]");
      }
    }
    party = parties.connect(oriel::testing::StandInPartyOptions{.pn = kAccount, .lid = "800000006"});
    oriel::store::AppStateSyncKey k;
    k.key_data = Bytes(32, 0x42);
    (void)rt.block_on(party->persistence->backend()->set_sync_key(key_id, k));
  }

  AppStateService& app_state() { return party->client->service<AppStateService>(); }

  // Every collection back to empty, nothing pending.
  void reset() {
    auto& backend = *party->persistence->backend();
    // The stored state and the mutation MACs describe the same mutations, so they are cleared
    // together. The acknowledgement bound, ~0 >> 1, is 2^63 - 1, the largest signed 64-bit value,
    // so it covers any pending dispatch numbered up to there.
    for (const auto& n : names) {
      (void)rt.block_on(backend.set_version(n, oriel::store::HashState{}));
      (void)rt.block_on(backend.clear_mutation_macs(n));
      (void)rt.block_on(backend.ack_app_state_dispatch(n, ~std::uint64_t{0} >> 1));
    }
  }

  // Asks for each collection at 0, which fits the empty state that reset leaves behind.
  oriel::request::InfoQuery request() {
    std::vector<oriel::app_state::CollectionRequest> asks;
    for (const auto& n : names) asks.push_back(oriel::app_state::collection_at(oriel_appstate::patch_name_from_wire(n), 0));
    return oriel::app_state::build_sync_request(asks);
  }
};

void BM_BatchedSyncFiveCollections(benchmark::State& state) {
  LinkedAppState s;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    // Built afresh in the untimed part, so each sync carries the client's generation as it stands
    // at that moment.
    const oriel::app_state::SyncScope scope{s.party->client->context().current_generation(), std::nullopt};
    state.ResumeTiming();
    auto outcome = s.rt.block_on(s.app_state().sync_collections_batched(s.names, scope));
    // A sync that returns but leaves a collection out also counts as a failure; otherwise the time
    // would cover less work than the baseline does.
    if (!outcome || outcome->synced.size() != s.names.size()) state.SkipWithError("the sync did not complete");
  }
}
// A fixed count, since the library would otherwise choose one from the measured time, which leaves
// out the resets.
BENCHMARK(BM_BatchedSyncFiveCollections)->Unit(benchmark::kMillisecond)->Iterations(oriel_bench::iterations(40));

void BM_ProcessListsPlusBareRoundTrip(benchmark::State& state) {
  LinkedAppState s;
  auto answer = s.rt.block_on(s.party->client->context().send_iq(s.request()));
  if (!answer) {
    state.SkipWithError("no answer");
    return;
  }
  // Keeps one answer for the whole benchmark. Each pass parses this one, while the answer to its
  // own round trip is thrown away.
  auto held = *answer;
  // Fails every blob request, so a list that needed an external blob would surface as an error
  // instead of adding a download to the timing.
  auto fetch = [](const oriel_proto::ExternalBlobReference&) -> std::expected<Bytes, oriel_core::Error> {
    return std::unexpected(oriel_core::Error("no blobs inline"));
  };
  // The client's own processor, so the reset of the client's backend also gives this loop its
  // empty start.
  auto& processor = AppStateServicePeer::processor(s.app_state());
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    auto trip = s.rt.block_on(s.party->client->context().send_iq(s.request()));
    benchmark::DoNotOptimize(trip);
    // Parsed again in each pass because process_one_patch_list below consumes the lists by move.
    auto lists = oriel_appstate::patch_decode::parse_patch_lists_ref(held->root());
    if (!lists) {
      state.SkipWithError("unreadable answer");
      break;
    }
    for (auto& list : *lists) {
      auto r = s.rt.block_on(processor.process_one_patch_list(std::move(list), fetch, true));
      if (!r) state.SkipWithError("a list failed");
    }
  }
}
BENCHMARK(BM_ProcessListsPlusBareRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(oriel_bench::iterations(40));

}  // namespace
