// The stand-in's app-state service against the client's processing: its answers parse,
// apply and leave in the store exactly the versions, LTHashes and MAC rows it holds;
// tampered and unauthenticated patches are refused with nothing of them stored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_appstate/app_state_processor.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {
namespace {

using oriel_appstate::AppStateProcessor;
using oriel_appstate::PatchList;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;
using Operation = AppStateService::Operation;

const std::string kAccount = "15550001";

struct Party {
  oriel_core::runtime::CurrentThreadRuntime rt{1};
  std::shared_ptr<oriel::testing::InMemoryBackend> store = std::make_shared<oriel::testing::InMemoryBackend>();
  std::shared_ptr<AppStateService> service = std::make_shared<AppStateService>();
  std::unique_ptr<AppStateProcessor> processor;
  Bytes key_id{0, 0, 0, 0, 0x11, 0x22};

  Party() {
    Bytes data(32, 0x42);
    service->add_key(kAccount, key_id, data);
    oriel::store::AppStateSyncKey k;
    k.key_data = data;
    EXPECT_TRUE(rt.block_on(store->set_sync_key(key_id, k)));
    restart();
  }
  void restart() { processor = std::make_unique<AppStateProcessor>(store, rt.handle()); }

  // The request a client sends: each collection with its stored version, a snapshot at 0.
  Node request(const std::vector<std::string>& names) {
    std::vector<Node> collections;
    for (const auto& n : names) {
      const auto v = rt.block_on(store->get_version(n)).value().version;
      auto b = NodeBuilder("collection").attr("name", n).attr("return_snapshot", v == 0 ? "true" : "false");
      if (v != 0) b = std::move(b).attr("version", v);
      collections.push_back(std::move(b).build());
    }
    return NodeBuilder("iq")
        .attr("id", "1")
        .attr("type", "set")
        .attr("xmlns", "w:sync:app:state")
        .children({NodeBuilder("sync").children(std::move(collections)).build()})
        .build();
  }
  oriel_appstate::FetchBlob fetch() {
    return [this](const oriel_proto::ExternalBlobReference& ref) -> std::expected<Bytes, oriel_core::Error> {
      auto b = service->fetch(ref);
      if (!b) return std::unexpected(oriel_core::Error("no such blob"));
      return *b;
    };
  }
  // Pulls the collections until none has more patches; the first failure is returned.
  std::optional<std::string> pull(const std::vector<std::string>& names) {
    for (int round = 0; round < 100; ++round) {
      auto answer = service->answer(kAccount, request(names));
      EXPECT_TRUE(answer);
      auto lists = oriel_appstate::patch_decode::parse_patch_lists_ref((*answer)[0].as_node_ref());
      if (!lists) return lists.error().message();
      bool more = false;
      for (auto& list : *lists) {
        more = more || list.has_more_patches;
        auto r = rt.block_on(processor->process_one_patch_list(std::move(list), fetch(), true));
        if (!r) return r.error().error.message();
        if (r->list.error) return "collection error";
      }
      if (!more) return std::nullopt;
    }
    return "too many rounds";
  }
  void expect_same_state(const std::string& name) {
    SCOPED_TRACE(name);
    const auto stored = rt.block_on(store->get_version(name)).value();
    EXPECT_EQ(stored.version, service->version(kAccount, name));
    EXPECT_EQ(stored.hash, service->hash(kAccount, name));
    const auto live = service->live(kAccount, name);
    std::vector<Bytes> idx;
    for (const auto& [i, v] : live) idx.push_back(i);
    EXPECT_EQ(rt.block_on(store->get_mutation_macs(name, idx)).value(),
              (std::vector<std::pair<Bytes, Bytes>>(live.begin(), live.end())));
    std::array<std::uint8_t, 128> sum{};
    for (const auto& [i, v] : live) oriel_appstate::testing::CollectionBuilder::apply(sum, v, false);
    EXPECT_EQ(stored.hash, sum);
  }
};

TEST(AppStateStandIn, FiveCollectionsArePulledPageByPageAndAfterARestart) {
  Party p;
  const auto& names = AppStateService::collection_names();
  for (std::size_t c = 0; c < names.size(); ++c) {
    for (int i = 0; i < 4 + static_cast<int>(c); ++i)
      p.service->add_mutation(kAccount, names[c], Operation::SET, "[\"k" + std::to_string(i % 3) + "\"]");
    if (c % 2 == 0) p.service->take_snapshot(kAccount, names[c]);
    p.service->add_mutation(kAccount, names[c], Operation::REMOVE, R"(["k1"])");
  }
  p.service->set_page_size(2);
  p.service->set_external_mutations(true);
  ASSERT_EQ(p.pull(names), std::nullopt);
  for (const auto& n : names) p.expect_same_state(n);

  // After a restart the request carries the stored versions and only the new patches come.
  p.restart();
  p.service->set_external_mutations(false);
  p.service->add_mutation(kAccount, "regular", Operation::SET, R"(["later"])");
  const Node asked = p.request({"regular"});
  EXPECT_EQ(attr_text((*(*asked.children())[0].children())[0], "version"), "9");
  ASSERT_EQ(p.pull({"regular"}), std::nullopt);
  p.expect_same_state("regular");
  EXPECT_EQ(p.rt.block_on(p.store->pending_app_state_mutations("regular")).value().size(), 3u + 1u + 1u);
}

TEST(AppStateStandIn, TamperedPatchesAreRefusedAndNothingOfThemIsStored) {
  struct Case {
    AppStateService::Tamper how;
    std::string error;
  };
  const Case cases[] = {
      {AppStateService::Tamper::BreakPatchMac, "patch MAC mismatch"},
      {AppStateService::Tamper::BreakValueMac, "patch MAC mismatch"},
      {AppStateService::Tamper::DropPatchMac, "patch MAC mismatch"},
      {AppStateService::Tamper::DropKeyId, "missing key ID in record"},
      {AppStateService::Tamper::SkipVersion, "patch version mismatch: expected 3, got 4"},
      {AppStateService::Tamper::RepeatIndex, "duplicate index within a single patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Party p;
    p.service->add_mutation(kAccount, "regular_low", Operation::SET, R"(["a"])");
    p.service->add_mutation(kAccount, "regular_low", Operation::SET, R"(["b"])");
    ASSERT_EQ(p.pull({"regular_low"}), std::nullopt);
    p.service->add_mutation(kAccount, "regular_low", Operation::SET, R"(["c"])");
    p.service->tamper_latest(kAccount, "regular_low", c.how);
    EXPECT_EQ(p.pull({"regular_low"}), c.error);
    const auto stored = p.rt.block_on(p.store->get_version("regular_low")).value();
    EXPECT_EQ(stored.version, 2u);
    EXPECT_EQ(p.rt.block_on(p.store->pending_app_state_mutations("regular_low")).value().size(), 2u);
  }
}

}  // namespace
}  // namespace oriel_standin
