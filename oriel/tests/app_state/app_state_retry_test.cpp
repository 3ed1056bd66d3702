// The batched retry of the app-state service on the fake context in virtual time: the
// backoff from 1 s to 128 s, eight attempts and then the warning and a last event, the
// end of a retry once its collections sync, and a report dropped after its connection.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_state_fake_support.hpp"
#include "oriel/events/event_bus.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel::app_state::app_state_retry_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::Duration;

struct Failures final : events::EventHandler {
  std::vector<events::AppStateSyncFailed> seen;
  void handle_event(std::shared_ptr<const events::Event> e) override {
    if (const auto* f = e->get<events::AppStateSyncFailed>()) seen.push_back(*f);
  }
  events::InterestMask interest() const override { return events::InterestMask::all(); }
};

class AppStateRetryTest : public ::testing::Test, protected testing::ServiceOnFakeContext {
 protected:
  AppStateRetryTest() {
    // "regular" answers a retryable error until `failures` are used up, then nothing new.
    ctx.answer_iqs("w:sync:app:state", "set", [this](const Node& iq) {
      asked_at.push_back(ctx.rt.elapsed().as_millis_saturating() / 1000);
      auto b = NodeBuilder("collection").attr("name", "regular");
      if (failures > 0) {
        --failures;
        b = std::move(b).attr("type", "error").children({NodeBuilder("error").attr("code", "500").build()});
      } else {
        b = std::move(b).attr("version", "0");
      }
      return oriel_standin::iq_result(iq, {NodeBuilder("sync").children({std::move(b).build()}).build()});
    });
    subscription = ctx.event_bus().subscribe_handler(events);
  }

  // A server_sync run of "regular" that stayed retryable, as the caller reports it.
  void report_retryable(std::uint64_t generation) {
    BatchedSyncOutcome outcome;
    outcome.retryable = {"regular"};
    ctx.inside([&] {
      service.report_background_sync_stranded("app state sync from server_sync", SyncScope{generation, std::nullopt},
                                              {"regular"}, false, outcome);
    });
  }

  std::shared_ptr<Failures> events = std::make_shared<Failures>();
  events::Subscription subscription;
  int failures = 0;
  std::vector<std::uint64_t> asked_at;  // whole seconds of virtual time
};

TEST_F(AppStateRetryTest, EightAttemptsBackOffFromOneToOneHundredTwentyEightSecondsThenAWarningAndALastEvent) {
  failures = 100;
  oriel::testing::LogCapture log("Client/AppState", spdlog::level::warn, "%v");
  report_retryable(2);
  ctx.rt.advance(Duration::from_secs(600));
  EXPECT_EQ(asked_at, (std::vector<std::uint64_t>{1, 3, 7, 15, 31, 63, 127, 255}));
  EXPECT_TRUE(
      log.has("App state [Regular] still unsynced after 8 attempts; leaving them to the next sync trigger"));
  // The report's event, one per failed attempt, and the last one.
  ASSERT_EQ(events->seen.size(), 1u + 8u + 1u);
  for (const auto& e : events->seen) EXPECT_EQ(e.retryable, std::vector<std::string>{"regular"});
}

TEST_F(AppStateRetryTest, ARetryEndsOnceItsCollectionsSyncAndAStaleReportSchedulesNothing) {
  failures = 2;
  report_retryable(2);
  ctx.rt.advance(Duration::from_secs(600));
  EXPECT_EQ(asked_at, (std::vector<std::uint64_t>{1, 3, 7}));
  EXPECT_EQ(events->seen.size(), 1u + 2u);

  asked_at.clear();
  report_retryable(1);  // its connection has been replaced
  ctx.rt.advance(Duration::from_secs(600));
  EXPECT_TRUE(asked_at.empty());
  EXPECT_EQ(events->seen.size(), 3u);
}

}  // namespace
}  // namespace oriel::app_state::app_state_retry_test
