// One collection's sync and the sync worker on the fake context in virtual time, the
// answers coming from the stand-in's app-state service: paging from a snapshot request on,
// the collection errors (a conflict asks again, a refusal fails the task, a retryable
// error defers it), no request without a usable connection, and a deferred task rerun by
// its retry a second later; a deadline that passes while the answer is awaited.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_state_fake_support.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::app_state {
namespace {

using oriel_appstate::PatchName;
using oriel_binary::Node;
using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_standin::AppStateService::Operation;

const std::string kAccount = "15550001111";

class AppStateSyncTaskTest : public ::testing::Test, protected testing::ServiceOnFakeContext {
 protected:
  AppStateSyncTaskTest() {
    const Bytes key_id{0, 0, 0, 1};
    standin->add_key(kAccount, key_id, Bytes(32, 0x42));
    store::AppStateSyncKey k;
    k.key_data = Bytes(32, 0x42);
    EXPECT_TRUE(ctx.run(ctx.backend()->set_sync_key(key_id, k)));
    ctx.answer_iqs("w:sync:app:state", "set", [this](const Node& iq) {
      const Node& asked = (*iq.get_optional_child("sync")->children())[0];
      requests.push_back({oriel_standin::attr_text(asked, "return_snapshot"), oriel_standin::attr_text(asked, "version"),
                          ctx.rt.elapsed().as_millis_saturating() / 1000});
      ctx.rt.clock().advance(answer_takes);
      return (*standin->answer(kAccount, iq))[0];
    });
  }

  std::uint64_t stored_version() { return ctx.run(ctx.backend()->get_version("regular_high")).value().version; }

  struct Asked {
    std::string return_snapshot, version;
    std::uint64_t at_s;
    bool operator==(const Asked&) const = default;
  };

  std::shared_ptr<oriel_standin::AppStateService> standin = std::make_shared<oriel_standin::AppStateService>();
  std::vector<Asked> requests;
  oriel_core::Duration answer_takes{};  // virtual time each answer takes to come
};

TEST_F(AppStateSyncTaskTest, OneCollectionPagesFromASnapshotRequestAndSortsItsErrors) {
  struct Case {
    const char* what;
    int code;  // the first answer's error, 0 for none
    bool more;
    std::string result;  // "Completed", "Deferred" or the error
    std::vector<std::pair<std::string, std::string>> asked;
    std::uint64_t version;
  };
  const Case cases[] = {
      {"pages of two", 0, false, "Completed", {{"true", ""}, {"false", "2"}}, 3},
      {"a conflict with more asks again", 409, true, "Completed", {{"true", ""}, {"true", ""}, {"false", "2"}}, 3},
      {"a conflict without more ends it", 409, false, "Completed", {{"true", ""}}, 0},
      {"a refusal fails the task", 404, false, "collection RegularHigh fatal error 404: refused", {{"true", ""}}, 0},
      {"a retryable error defers it", 503, false, "Deferred", {{"true", ""}}, 0},
  };
  for (int i = 0; i < 3; ++i) standin->add_mutation(kAccount, "regular_high", Operation::SET, "[\"k" + std::to_string(i) + "\"]");
  standin->set_page_size(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ctx.run(ctx.backend()->set_version("regular_high", store::HashState{})));
    ASSERT_TRUE(ctx.run(ctx.backend()->clear_mutation_macs("regular_high")));
    requests.clear();
    if (c.code != 0) standin->fail_next(kAccount, "regular_high", c.code, "refused", c.more);
    auto r = ctx.run(service.process_app_state_sync_task(PatchName::RegularHigh, false));
    EXPECT_EQ(r ? std::string(debug_text(*r)) : r.error().message(), c.result);
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& a : requests) asked.emplace_back(a.return_snapshot, a.version);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(stored_version(), c.version);
  }
  // Without a usable connection nothing is asked.
  requests.clear();
  ctx.state().logged_in = false;
  auto r = ctx.run(service.process_app_state_sync_task(PatchName::RegularHigh, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SyncOutcome::Deferred);
  EXPECT_TRUE(requests.empty());
}

TEST_F(AppStateSyncTaskTest, TheWorkerRunsAQueuedTaskAndItsRetryRerunsItASecondLater) {
  standin->add_mutation(kAccount, "regular_high", Operation::SET, R"(["a"])");
  standin->fail_next(kAccount, "regular_high", 500, "busy");
  bool queued = false;
  ctx.inside([&] {
    ctx.runtime()->spawn_detached([](AppStateService& s, bool& out) -> boost::asio::awaitable<void> {
      out = co_await s.enqueue_sync_task(AppStateSyncTask{PatchName::RegularHigh, false});
    }(service, queued));
  });
  ctx.rt.advance(oriel_core::Duration::from_secs(10));
  EXPECT_TRUE(queued);
  EXPECT_EQ(requests, (std::vector<Asked>{{"true", "", 0}, {"true", "", 1}}));
  EXPECT_EQ(stored_version(), 1u);
  EXPECT_EQ(service.in_flight().holder_of(PatchName::RegularHigh), std::nullopt);
}

TEST_F(AppStateSyncTaskTest, ADeadlinePassingWhileTheAnswerIsAwaitedAppliesNothingAndLeavesTheBatchRetryable) {
  standin->add_mutation(kAccount, "regular_high", Operation::SET, R"(["a"])");
  standin->add_mutation(kAccount, "regular_low", Operation::SET, R"(["b"])");
  answer_takes = oriel_core::Duration::from_secs(200);
  const SyncScope scope{ctx.current_generation(), oriel_core::time::Instant::now() + oriel_core::Duration::from_secs(180)};
  auto outcome = ctx.run(service.sync_collections_batched({"regular_high", "regular_low"}, scope));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->request_sent);
  EXPECT_TRUE(outcome->synced.empty());
  EXPECT_EQ(outcome->retryable, (std::vector<std::string>{"regular_high", "regular_low"}));
  EXPECT_EQ(stored_version(), 0u);
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
}  // namespace oriel::app_state
