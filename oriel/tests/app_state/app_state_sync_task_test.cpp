// One collection's sync and the sync worker on the fake context in virtual time, the
// answers coming from the stand-in's app-state service: paging from a snapshot request on,
// the collection errors (a conflict asks again, a refusal fails the task, a retryable
// error defers it), no request without a usable connection, and a deferred task rerun by
// its retry a second later; a deadline that passes while the answer is awaited; a sync
// waiting for a held collection at most 450 s or until its deadline; history tasks beside
// the worker, two at a time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_state_fake_support.hpp"
#include "history_sync/history_sync_port.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel_standin/app_state_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::app_state::app_state_sync_task_test {
namespace {

using oriel::testing::AppStateServicePeer;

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
      // Only the first collection of a request is logged. A batch of two collections therefore
      // still adds a single entry, so the size of `requests` counts requests, not collections.
      const Node& asked = (*iq.get_optional_child("sync")->children())[0];
      requests.push_back({oriel_standin::attr_text(asked, "return_snapshot"), oriel_standin::attr_text(asked, "version"),
                          ctx.rt.elapsed().as_millis_saturating() / 1000});
      // Moving the clock inside the handler places the delay between the sending of the request
      // and the arrival of its answer. With the default of zero no time passes.
      ctx.rt.clock().advance(answer_takes);
      return (*standin->answer(kAccount, iq))[0];
    });
  }

  std::uint64_t stored_version() { return ctx.run(ctx.backend()->get_version("regular_high")).value().version; }

  // One request as the handler saw it, with the virtual time rounded down to whole seconds. The
  // defaulted comparison lets a test check a whole sequence of requests at once.
  struct Asked {
    std::string return_snapshot, version;
    std::uint64_t at_s;
    bool operator==(const Asked&) const = default;
  };

  std::shared_ptr<oriel_standin::AppStateService> standin = std::make_shared<oriel_standin::AppStateService>();
  std::vector<Asked> requests;
  oriel_core::Duration answer_takes{};  // virtual time each answer takes to come
};

// Every case starts again from version 0 against the same three mutations and compares the result,
// the exact requests and the version left in the store. An error is queued for the first answer
// only, so any further request in a case gets a normal answer.
TEST_F(AppStateSyncTaskTest, OneCollectionPagesFromASnapshotRequestAndSortsItsErrors) {
  struct Case {
    const char* what;
    int code;  // the first answer's error, 0 for none
    bool more;
    std::string result;  // "Completed", "Deferred" or the error
    // Pairs of return_snapshot and version in the order asked; a snapshot request is expected with
    // an empty version text.
    std::vector<std::pair<std::string, std::string>> asked;
    std::uint64_t version;
  };
  // Three mutations give version 3, and a page holds two patches. The first answer thus brings the
  // store to 2, and the next request asks from "2" without a snapshot and reaches 3. A conflict
  // with more applies nothing, so the snapshot request is repeated before the same two pages,
  // three requests in all. A conflict without more still counts as Completed although the version
  // stays 0.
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
    // The backend is shared by all cases. Without this reset the case after "pages of two" would
    // start at version 3 and ask for no snapshot, and the MAC rows of the earlier run would remain
    // beside a version of 0.
    ASSERT_TRUE(ctx.run(ctx.backend()->set_version("regular_high", store::HashState{})));
    ASSERT_TRUE(ctx.run(ctx.backend()->clear_mutation_macs("regular_high")));
    requests.clear();
    if (c.code != 0) standin->fail_next(kAccount, "regular_high", c.code, "refused", c.more);
    auto r = ctx.run(AppStateServicePeer::process_app_state_sync_task(service, PatchName::RegularHigh, false));
    EXPECT_EQ(r ? std::string(debug_text(*r)) : r.error().message(), c.result);
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& a : requests) asked.emplace_back(a.return_snapshot, a.version);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(stored_version(), c.version);
  }
  // Without a usable connection nothing is asked.
  requests.clear();
  // Nothing logs the context in again, so this check has to stay behind the cases that need
  // answers.
  ctx.state().logged_in = false;
  auto r = ctx.run(AppStateServicePeer::process_app_state_sync_task(service, PatchName::RegularHigh, true));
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
  // Ten seconds leave room for more retries than the one expected, so the two entries below also
  // show that the retry stops once the collection has synced.
  ctx.rt.advance(oriel_core::Duration::from_secs(10));
  EXPECT_TRUE(queued);
  // The failed attempt at second 0 stored nothing, so the rerun at second 1 asks for a snapshot
  // again.
  EXPECT_EQ(requests, (std::vector<Asked>{{"true", "", 0}, {"true", "", 1}}));
  EXPECT_EQ(stored_version(), 1u);
  EXPECT_EQ(AppStateServicePeer::in_flight(service).holder_of(PatchName::RegularHigh), std::nullopt);
}

TEST_F(AppStateSyncTaskTest, ADeadlinePassingWhileTheAnswerIsAwaitedAppliesNothingAndLeavesTheBatchRetryable) {
  standin->add_mutation(kAccount, "regular_high", Operation::SET, R"(["a"])");
  standin->add_mutation(kAccount, "regular_low", Operation::SET, R"(["b"])");
  // The request leaves before the 180 s deadline and its answer arrives at 200 s. The answer
  // itself carries good mutations for both collections, so a stored version of 0 can only come
  // from the deadline.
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

TEST_F(AppStateSyncTaskTest, AWaitForAHeldCollectionEndsWithItsReleaseOr450SecondsOrTheDeadline) {
  using oriel_core::Duration;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> deadline_s;  // the scope's deadline from now
    std::optional<std::uint64_t> release_s;   // when the holder lets go
    std::uint64_t ends_s;                     // when the wait ends
    bool reserved;                            // with the guard, else given up
  };
  const Case cases[] = {
      {"released after 200 s", std::nullopt, 200, 200, true},
      {"held past 450 s", std::nullopt, std::nullopt, 450, false},
      {"a deadline sooner than 450 s", 100, std::nullopt, 100, false},
      {"released after the deadline", 100, 300, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = AppStateServicePeer::in_flight(service).try_begin_as(PatchName::Regular, SyncHolder::PatchSend);
    ASSERT_TRUE(held);
    // Held in an optional so that the loop can destroy the guard, and with it release the
    // collection, at a chosen second.
    std::optional<SyncInFlight::Guard> holder(std::move(*held));
    SyncScope scope{ctx.current_generation(), std::nullopt};
    if (c.deadline_s) scope.deadline = oriel_core::time::Instant::now() + Duration::from_secs(*c.deadline_s);
    // The outer optional tells whether the wait has ended; the inner value is the guard, or true
    // when the wait was given up.
    std::optional<std::expected<SyncInFlight::Guard, bool>> got;
    const std::uint64_t start_s = ctx.rt.elapsed().as_millis_saturating() / 1000;
    std::optional<std::uint64_t> ended_s;
    ctx.inside([&] {
      // The coroutine takes what it uses as parameters: a lambda's captures would not
      // outlive the spawn.
      ctx.runtime()->spawn_detached(
          [](AppStateService& s, SyncScope sc, oriel_core::runtime::ManualClockRuntime& rt, std::uint64_t from,
             std::optional<std::expected<SyncInFlight::Guard, bool>>& out,
             std::optional<std::uint64_t>& at) -> boost::asio::awaitable<void> {
            out.emplace(co_await AppStateServicePeer::reserve_for_sync(s, PatchName::Regular, sc, true));
            at = rt.elapsed().as_millis_saturating() / 1000 - from;
          }(service, scope, ctx.rt, start_s, got, ended_s));
    });
    // Time moves one second per step so that the end of the wait is seen to the second. The bound
    // of 500 lies past the longest wait of 450, so a wait that never ends fails the assertion
    // below instead of looping forever.
    for (std::uint64_t t = 1; t <= 500 && !got; ++t) {
      ctx.rt.advance(Duration::from_secs(1));
      if (c.release_s && t == *c.release_s) holder.reset();
      // Lets the waiter run right after a release, so that a release at 200 s is recorded as 200
      // and not a second later.
      ctx.idle();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(ended_s, c.ends_s);
    EXPECT_EQ(got->has_value(), c.reserved);
    if (!c.reserved) {
      EXPECT_TRUE(got->error());
    }
    // A successful wait left its own guard in `got`, so both guards must go before the check that
    // nobody holds the collection. In the last case the loop stopped at 100 s, before the release
    // at 300 s, and the holder is still there too.
    got.reset();
    holder.reset();
    EXPECT_EQ(AppStateServicePeer::in_flight(service).holder_of(PatchName::Regular), std::nullopt);
  }
}

// History tasks whose runs end one at a time when the test lets them.
struct HeldHistory final : history_sync::HistorySyncPort {
  oriel_core::sync::Notify release;
  std::vector<std::string> started;
  int finished = 0;
  boost::asio::awaitable<bool> accept(std::string, oriel_core::messages::DetachedHistorySync) override {
    co_return false;
  }
  // A task is listed in `started` before it waits and counted in `finished` only after its
  // release, so the difference between the two is the number of runs still held.
  boost::asio::awaitable<void> run_task(history_sync::HistorySyncTask task) override {
    started.push_back(task.message_id);
    auto listener = release.listen();
    co_await listener.wait();
    ++finished;
  }
};

TEST_F(AppStateSyncTaskTest, HistoryTasksRunBesideTheWorkerTwoAtATimeAndAThirdHoldsUpTheIntake) {
  auto held = std::make_shared<HeldHistory>();
  history = held;
  auto activity = history_sync::HistorySyncActivity::create();
  standin->add_mutation(kAccount, "regular_high", Operation::SET, R"(["a"])");
  ctx.inside([&] {
    auto queue = [](AppStateService& s, MajorSyncTask t) -> boost::asio::awaitable<void> {
      (void)co_await s.enqueue_sync_task(std::move(t));
    };
    // The history tasks are queued ahead of the app-state task, so the third one, finding both
    // places taken, blocks the intake in front of it.
    for (const char* id : {"H1", "H2", "H3"}) {
      ctx.runtime()->spawn_detached(
          queue(service, history_sync::HistorySyncTask{id, oriel_core::messages::DetachedHistorySync{}, activity->begin(0)}));
    }
    ctx.runtime()->spawn_detached(queue(service, AppStateSyncTask{PatchName::RegularHigh, false}));
  });
  EXPECT_EQ(held->started, (std::vector<std::string>{"H1", "H2"}));
  EXPECT_TRUE(requests.empty());  // the app-state task waits behind the third history task
  // A tracker begins when its task is created, so H3 counts as active although it has not started.
  EXPECT_EQ(activity->counts().active_tasks, 3u);
  // Ending one run frees one place: H3 starts, and the intake moves on to the app-state task,
  // which completes while two history runs are still held.
  held->release.notify_one();
  ctx.idle();
  EXPECT_EQ(held->started, (std::vector<std::string>{"H1", "H2", "H3"}));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(stored_version(), 1u);
  // Releases both runs still waiting, which with the one released before makes three finished.
  held->release.notify_waiters();
  ctx.idle();
  EXPECT_EQ(held->finished, 3);
  // Each task's tracker ended with its run.
  EXPECT_EQ(activity->counts().active_tasks, 0u);
}

}  // namespace
}  // namespace oriel::app_state::app_state_sync_task_test
