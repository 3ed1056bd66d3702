// A linked client pulls the stand-in's app-state collections over its connection: the
// request it builds from its stored versions, the answer parsed and each list processed
// by the client's own processor, leaving in the session database exactly the stand-in's
// versions, LTHashes and MAC rows, also after a restart.

#include <optional>
#include <string>
#include <vector>

#include "app_state_party_support.hpp"
#include "oriel/testing/app_state_service_peer.hpp"

namespace oriel::app_state::testing::app_state_pull_test {
namespace {

using oriel::testing::AppStateServicePeer;

class AppStatePullTest : public AppStatePartyTest {
 protected:
  // The request from the stored versions, a snapshot asked for at 0.
  request::InfoQuery request(oriel::testing::StandInParty& p, const std::vector<std::string>& names) {
    std::vector<CollectionRequest> asks;
    for (const auto& n : names) asks.push_back(collection_at(oriel_appstate::patch_name_from_wire(n), stored(p, n).version));
    return build_sync_request(asks);
  }

  // Requests and processes until no collection has more; the first failure is returned.
  std::optional<std::string> pull(oriel::testing::StandInParty& p, const std::vector<std::string>& names) {
    auto& processor = AppStateServicePeer::processor(app_state(p));
    auto fetch = [this](const oriel_proto::ExternalBlobReference& ref) -> std::expected<Bytes, oriel_core::Error> {
      auto b = service->fetch(ref);
      if (!b) return std::unexpected(oriel_core::Error("no such blob"));
      return *b;
    };
    for (int round = 0; round < 100; ++round) {
      auto answer = rt.block_on(p.client->context().send_iq(request(p, names)));
      if (!answer) return "the request failed";
      auto lists = oriel_appstate::patch_decode::parse_patch_lists_ref((*answer)->root());
      if (!lists) return lists.error().message();
      if (lists->size() != names.size()) return "collections missing from the answer";
      bool more = false;
      for (auto& list : *lists) {
        more = more || list.has_more_patches;
        auto r = rt.block_on(processor.process_one_patch_list(std::move(list), fetch, true));
        if (!r) return r.error().error.message();
        if (r->list.error) return "collection error";
      }
      if (!more) return std::nullopt;
    }
    return "too many rounds";
  }
};

TEST_F(AppStatePullTest, FiveCollectionsLandAsTheStandInHoldsThemAndARestartAsksFromThere) {
  const auto& names = oriel_standin::AppStateService::collection_names();
  fill_collections();
  service->set_page_size(2);
  service->set_external_mutations(true);

  auto a2 = connect();
  ASSERT_EQ(pull(*a2, names), std::nullopt);
  std::size_t records = 0;
  for (const auto& n : names) {
    expect_same_state(*a2, n);
    records += pending(*a2, n);
  }
  EXPECT_GT(records, 0u);

  // A restart on the same database: the request carries the stored versions and only the
  // new patch comes.
  rt.block_on(a2->client->disconnect());
  service->set_external_mutations(false);
  service->add_mutation(kA, "regular_high", Operation::SET, R"(["later"])");
  auto again = connect();
  const auto asked = request(*again, names);
  const auto& collections = *std::get<2>(*asked.content)[0].children();
  ASSERT_EQ(collections.size(), names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    EXPECT_EQ(oriel_standin::attr_text(collections[c], "return_snapshot"), "false");
    EXPECT_EQ(oriel_standin::attr_text(collections[c], "version"),
              std::to_string(service->version(kA, names[c]) - (names[c] == "regular_high" ? 1 : 0)));
  }
  ASSERT_EQ(pull(*again, names), std::nullopt);
  for (const auto& n : names) expect_same_state(*again, n);

  // The records those pulls left undispatched (as a run killed between its commit and
  // its dispatch leaves them) go to the dispatch before the next run asks for anything.
  SyncScope scope{again->client->context().current_generation(), std::nullopt};
  auto outcome = rt.block_on(app_state(*again).sync_collections_batched(names, scope));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->synced.size(), names.size());
  for (const auto& n : names) {
    EXPECT_EQ(pending(*again, n), 0u) << n;
    expect_same_state(*again, n);
  }
}

TEST_F(AppStatePullTest, ATamperedPatchOverTheWireIsRefusedWithNothingOfItStored) {
  service->add_mutation(kA, "regular_low", Operation::SET, R"(["a"])");
  auto a2 = connect();
  ASSERT_EQ(pull(*a2, {"regular_low"}), std::nullopt);
  service->add_mutation(kA, "regular_low", Operation::SET, R"(["b"])");
  service->tamper_latest(kA, "regular_low", oriel_standin::AppStateService::Tamper::BreakPatchMac);
  EXPECT_EQ(pull(*a2, {"regular_low"}), "patch MAC mismatch");
  EXPECT_EQ(stored(*a2, "regular_low").version, 1u);
}

}  // namespace
}  // namespace oriel::app_state::testing::app_state_pull_test
