// The collections the service refuses (400, 404) on the fake context: the device record
// keeps them while they stay refused and drops each once it syncs; the stored duty of the
// initial sync ends once every other collection synced, while the gate in memory stays
// armed as the refusal leaves it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app_state_fake_support.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::app_state::app_state_refused_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Names = std::vector<std::string>;

const Names kCritical{"critical_block", "critical_unblock_low"};
const Names kRest{"regular_low", "regular_high", "regular"};

class AppStateRefusedTest : public ::testing::Test, protected testing::ServiceOnFakeContext {
 protected:
  AppStateRefusedTest() {
    // Every asked collection answers with the error code `errors` gives it, else empty at
    // version 0 (synced).
    ctx.answer_iqs("w:sync:app:state", "set", [this](const Node& iq) {
      std::vector<Node> lists;
      const Node* sync = iq.get_optional_child("sync");
      for (const auto& asked : sync && sync->children() ? *sync->children() : std::vector<Node>{}) {
        const std::string name = oriel_standin::attr_text(asked, "name");
        auto b = NodeBuilder("collection").attr("name", name);
        if (auto e = errors.find(name); e != errors.end()) {
          b = std::move(b).attr("type", "error").children(
              {NodeBuilder("error").attr("code", std::to_string(e->second)).build()});
        } else {
          b = std::move(b).attr("version", "0");
        }
        lists.push_back(std::move(b).build());
      }
      return oriel_standin::iq_result(iq, {NodeBuilder("sync").children(std::move(lists)).build()});
    });
  }

  BatchedSyncOutcome sync(Names names) {
    auto r = ctx.run(service.sync_collections_batched(std::move(names), SyncScope{ctx.current_generation(), std::nullopt}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : BatchedSyncOutcome{};
  }
  store::Device device() const { return ctx.persistence_manager()->get_device_snapshot()->device; }
  // The record as the store holds it.
  store::Device stored() {
    auto d = ctx.run(ctx.backend()->load());
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : store::Device();
  }

  std::map<std::string, int> errors;
};

TEST_F(AppStateRefusedTest, ARefusedCollectionIsStoredUntilItSyncs) {
  errors = {{"regular_low", 404}};
  EXPECT_EQ(sync({"regular", "regular_low", "critical_block"}).fatal, Names{"regular_low"});
  EXPECT_EQ(device().app_state_refused, Names{"regular_low"});
  EXPECT_EQ(stored().app_state_refused, Names{"regular_low"});

  // Kept in the collections' order; a 400 counts as a 404 does.
  errors = {{"regular_low", 404}, {"critical_block", 400}};
  (void)sync({"regular_low", "critical_block"});
  EXPECT_EQ(stored().app_state_refused, (Names{"critical_block", "regular_low"}));

  // A retryable error, or a name the client does not know, changes nothing.
  errors = {{"critical_block", 500}};
  EXPECT_EQ(sync({"critical_block", "bogus"}).fatal, Names{"bogus"});
  EXPECT_EQ(stored().app_state_refused, (Names{"critical_block", "regular_low"}));

  // Served at last: out of the list.
  errors.clear();
  EXPECT_EQ(sync({"regular_low"}).synced, Names{"regular_low"});
  EXPECT_EQ(stored().app_state_refused, Names{"critical_block"});
}

TEST_F(AppStateRefusedTest, TheStoredDutyEndsWhenOnlyRefusedCollectionsAreLeftAndTheGateStaysArmed) {
  struct Case {
    const char* what;
    std::map<std::string, int> errors;
    bool owed_after;
    Names refused_after;
  } cases[] = {
      {"one of each pair refused", {{"critical_unblock_low", 404}, {"regular", 400}}, false,
       {"critical_unblock_low", "regular"}},
      {"a refused and a retryable one", {{"critical_unblock_low", 404}, {"regular", 500}}, true,
       {"critical_unblock_low"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh link, and the connection after it: the duty stored, nothing synced yet.
    ctx.inside([&] { service.arm_bootstrap(); });
    const std::uint64_t next = oriel::testing::AppStateServicePeer::bootstrap_gate_word(service) >> 1;
    ctx.state().connection_generation = next;
    ctx.state().login_generation = next;
    ctx.run(ctx.persistence_manager()->modify_device([](store::Device& d) {
      d.app_state_bootstrap_owed = true;
      d.app_state_refused.clear();
    }));
    errors = c.errors;
    (void)sync(kCritical);
    (void)sync(kRest);
    ctx.inside([&] { service.settle_bootstrap(SyncScope{ctx.current_generation(), std::nullopt}, true); });
    EXPECT_TRUE(service.bootstrap_armed());
    EXPECT_EQ(device().app_state_bootstrap_owed, c.owed_after);
    EXPECT_EQ(stored().app_state_bootstrap_owed, c.owed_after);
    EXPECT_EQ(stored().app_state_refused, c.refused_after);
  }
}

}  // namespace
}  // namespace oriel::app_state::app_state_refused_test
