// The post-login sequence over the in-memory connection: its steps and their order, the
// generation gates, the offline wait, the critical app-state sync and its watchdog.

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "oriel/testing/log_capture.hpp"
#include "post_login_test_support.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::post_login_testing::post_login_sequence_test {
namespace {

using events::EventKind;
using oriel::testing::LogCapture;
using oriel_core::Duration;

TEST(PostLoginSequenceTest, LoginRunsEveryStepAndPublishesConnectedOnce) {
  PostLoginFixture f({.full = {{"9435", "0"}}, .hash = "h1", .delta = {}, .delta_hash = std::nullopt, .privacy = {{"readreceipts", "none"}}});
  f.set_push_name("bot");
  LogCapture session_log("Client/UnifiedSession");
  f.login();

  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
  EXPECT_TRUE(f.h.client->state().connected.load());
  // The unified session, the active switch, then the background queries.
  ASSERT_GE(f.sent.size(), 4u);
  EXPECT_EQ(f.sent[0].tag.view(), "ib");
  ASSERT_NE(f.sent[0].get_optional_child("unified_session"), nullptr);
  EXPECT_EQ(f.sent_count("iq", "passive"), 1u);
  EXPECT_EQ(f.sent_count("iq", "abt"), 1u);
  EXPECT_EQ(f.sent_count("iq", "privacy"), 1u);
  EXPECT_EQ(f.calls->order, (std::vector<std::string>{"prekeys", "presence", "resubscribe"}));
  // The stored history blobs run again once the offline backlog is in.
  EXPECT_EQ(f.stored_history->resumes, 1);
  const auto& device = f.h.client->device_snapshot()->device;
  EXPECT_EQ(device.lid, oriel_binary::Jid::lid("100200300"));
  EXPECT_EQ(device.login_counter, 1);
  EXPECT_EQ(device.props_hash, std::optional<std::string>("h1"));
  EXPECT_TRUE(device.read_receipts_disabled);
  EXPECT_TRUE(f.h.client->service<oriel::post_login::PostLoginService>().ab_props()->is_seeded());

  // The same id is not announced twice; the sequence starts once per login.
  f.h.run(f.h.client->service<oriel::post_login::PostLoginService>().send_unified_session());
  EXPECT_TRUE(f.h.take_sent().empty());
  EXPECT_TRUE(session_log.has("debug Skipping duplicate id=" +
                              stanza::UnifiedSession::calculate_id(f.h.client->core().unified_session()->server_time_offset_ms())));
}

TEST(PostLoginSequenceTest, TeardownDuringTheOfflineWaitEndsTheTaskAtTheNextGate) {
  PostLoginFixture f;
  f.set_push_name("bot");
  f.end_offline_on_active = false;
  LogCapture log("oriel::client::login");
  f.login();
  ASSERT_EQ(f.sent_count("iq", "passive"), 1u);
  f.h.push(oriel_standin::stream_end());
  ASSERT_TRUE(f.h.loop_end());
  f.h.run(f.h.client->core().cleanup_connection_state());
  f.advance(Duration::from_secs(300));
  EXPECT_EQ(f.log->count(EventKind::Connected), 0u);
  EXPECT_EQ(f.sent_count("iq", "abt"), 0u);
  EXPECT_FALSE(f.calls->has("presence"));
  EXPECT_TRUE(log.has("debug Post-login task cancelled: connection generation changed"));
  EXPECT_EQ(f.stored_history->resumes, 0);
}

TEST(PostLoginSequenceTest, OfflineDeliveryThatNeverEndsIsCompletedAfterSixtySeconds) {
  PostLoginFixture f;
  f.set_push_name("bot");
  f.end_offline_on_active = false;
  LogCapture log("Client/OfflineSync");
  f.login();
  f.advance(Duration::from_secs(59));
  EXPECT_EQ(f.log->count(EventKind::Connected), 0u);
  f.advance(Duration::from_secs(1));
  EXPECT_TRUE(log.has("warning Offline sync timed out after 60s (processed 0 of 0 items); marking sync complete"));
  EXPECT_EQ(f.log->count(EventKind::OfflineSyncCompleted), 1u);
  EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(f.h.client->core()).second->available_permits(), client::ConnectionCore::kLivePermits);
  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
}

TEST(PostLoginSequenceTest, DrainThatDoesNotFinishIsGivenUpAfterAnotherSixtySeconds) {
  PostLoginFixture f;
  f.set_push_name("bot");
  f.end_offline_on_active = false;
  // A completion that starts the drain but does not end offline delivery.
  int completions = 0;
  f.counted_completions = &completions;
  LogCapture log("Client/OfflineSync");
  f.login();
  f.advance(Duration::from_secs(60));
  EXPECT_EQ(completions, 1);
  f.advance(Duration::from_secs(59));
  EXPECT_EQ(f.log->count(EventKind::Connected), 0u);
  f.advance(Duration::from_secs(2));
  EXPECT_TRUE(log.has("warning Drain finisher still running 60s after the offline sync timeout; proceeding without it"));
  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
}

TEST(PostLoginSequenceTest, CriticalSyncOutcomesDecideTheConnectedEvent) {
  struct Case {
    const char* what;
    PostLoginFixture::SyncMode mode;
    BatchedSyncOutcome outcome;
    std::size_t connected;
    std::vector<std::string> order;
    std::vector<std::string> non_critical;  // empty: not started
  };
  using M = PostLoginFixture::SyncMode;
  const Case cases[] = {
      // A push name known before the sync: the account is announced before connected.
      {"complete", M::Outcome, {}, 1, {"prekeys", "sync:critical_block", "presence", "resubscribe", "sync:regular_low",
                                       "settle:clear", "stranded"},
       {"regular_low", "regular_high", "regular"}},
      {"refused",
       M::Outcome,
       {.synced = {}, .fatal = {"critical_block"}, .retryable = {"critical_unblock_low"}, .skipped = {}},
       1,
       {"prekeys", "sync:critical_block", "settle:armed", "presence", "resubscribe", "failed",
        "sync:critical_unblock_low", "settle:armed", "stranded"},
       {"critical_unblock_low", "regular_low", "regular_high", "regular"}},
      {"incomplete", M::Outcome, {.synced = {}, .fatal = {}, .retryable = {}, .skipped = {"critical_block"}}, 0,
       {"prekeys", "sync:critical_block", "settle:armed", "failed"}, {}},
      {"error", M::Error, {}, 0, {"prekeys", "sync:critical_block", "settle:armed"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PostLoginFixture f;
    f.set_push_name("bot");
    f.armed = true;
    f.h.client->service<oriel::own_device::OwnDeviceService>().mark_app_state_key_shared();
    f.critical_mode = c.mode;
    f.critical_outcome = c.outcome;
    f.login();
    EXPECT_EQ(f.log->count(EventKind::Connected), c.connected);
    EXPECT_EQ(f.calls->order, c.order);
    if (!c.non_critical.empty()) {
      ASSERT_EQ(f.calls->synced.size(), 2u);
      EXPECT_EQ(f.calls->synced[1], c.non_critical);
    }
  }
}

TEST(PostLoginSequenceTest, CriticalSyncThatNeverEndsReconnectsAfter180Seconds) {
  PostLoginFixture f;
  f.h.client->service<oriel::own_device::OwnDeviceService>().mark_app_state_key_shared();
  f.armed = true;
  f.critical_mode = PostLoginFixture::SyncMode::Hang;
  LogCapture log("Client/AppState");
  f.login();
  ASSERT_EQ(f.calls->deadlines.size(), 1u);
  f.advance(Duration::from_secs(179));
  EXPECT_FALSE(f.h.client->state().expected_disconnect.load());
  f.advance(Duration::from_secs(1));
  EXPECT_TRUE(log.has("warning Critical app state sync did not complete within 180s. Reconnecting to retry."));
  EXPECT_TRUE(f.h.client->state().expected_disconnect.load());
  EXPECT_EQ(f.log->count(EventKind::Connected), 0u);
}

// A critical sync that failed leaves its watchdog running; once that connection ends (by
// the server or by the client's shutdown) the watchdog ends too and reconnects nothing.
TEST(PostLoginSequenceTest, TheWatchdogOfAFailedCriticalSyncEndsWithItsConnection) {
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "client shutdown" : "stream end");
    PostLoginFixture f;
    f.set_push_name("bot");
    f.armed = true;
    f.h.client->service<oriel::own_device::OwnDeviceService>().mark_app_state_key_shared();
    f.critical_mode = PostLoginFixture::SyncMode::Error;
    LogCapture log("Client/AppState");
    f.login();
    ASSERT_TRUE(f.calls->has("settle:armed"));
    if (shutdown) {
      f.h.client->signal_shutdown_sync();
    } else {
      f.h.push(oriel_standin::stream_end());
      ASSERT_TRUE(f.h.loop_end());
    }
    // Nothing is left running that would hold on for the watchdog's three minutes.
    f.h.idle();
    EXPECT_EQ(f.h.rt.live_tasks(), 0u);
    f.advance(Duration::from_secs(181));
    EXPECT_FALSE(log.has("warning Critical app state sync did not complete within 180s. Reconnecting to retry."));
  }
}

TEST(PostLoginSequenceTest, EmptyPushNameWaitsTenSecondsForTheAppStateKey) {
  PostLoginFixture f;
  LogCapture log("Client/AppState");
  f.login();
  EXPECT_TRUE(log.has("debug Waiting up to 10s for the auto-shared app state key..."));
  EXPECT_FALSE(f.calls->has("sync:critical_block"));
  f.advance(Duration::from_secs(10));
  EXPECT_TRUE(f.calls->has("sync:critical_block"));
  EXPECT_FALSE(f.calls->has("presence"));
  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
}

// The phone's key share, stored by the own-device work, ends the key wait at once: the
// critical sync and the Connected event come without any time passing.
TEST(PostLoginSequenceTest, AKeyShareFromThePhoneEndsTheAppStateKeyWait) {
  PostLoginFixture f;
  LogCapture log("Client/AppState");
  f.login();
  ASSERT_TRUE(log.has("debug Waiting up to 10s for the auto-shared app state key..."));
  ASSERT_FALSE(f.calls->has("sync:critical_block"));

  auto message = std::make_shared<oriel_proto::Message>();
  auto& share = message->protocol_message.emplace().app_state_sync_key_share.emplace();
  auto& key = share.app_state_sync_key.emplace_back();
  key.app_state_sync_key_id.emplace().key_id = std::vector<std::uint8_t>{0, 0, 0, 1};
  auto& data = key.app_state_sync_key_data.emplace();
  data.key_data = std::vector<std::uint8_t>(32, 0x6b);
  data.app_state_sync_key_fingerprint.emplace().field_1 = 7;
  data.timestamp = 1234;
  auto info = std::make_shared<oriel_core::types::MessageInfo>();
  info->id = "K1";
  info->source.is_from_me = true;
  f.spawn(f.h.client->service<oriel::own_device::OwnDeviceService>().handle_own_device_protocol_message(
      std::move(message), std::move(info)));

  EXPECT_TRUE(log.has("info Processed app state key share: 1 stored, 0 failed."));
  EXPECT_TRUE(f.calls->has("sync:critical_block"));
  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
}

// The key wait is for a sync that needs the key and has none: a key stored by an earlier
// run counts, and a sync that needs no key does not wait; either way the critical sync and
// the Connected event come without any time passing.
TEST(PostLoginSequenceTest, AStoredKeyOrASyncWithoutKeysSkipsTheAppStateKeyWait) {
  struct Case {
    const char* what;
    bool sync_awaits_key;
    bool key_stored;
  };
  for (const Case& c : {Case{"key stored", true, true}, Case{"sync needs no key", false, false}}) {
    SCOPED_TRACE(c.what);
    PostLoginFixture f({}, c.sync_awaits_key);
    if (c.key_stored) {
      auto backend = f.h.client->device_snapshot()->backend;
      ASSERT_TRUE(f.h.run(backend->set_sync_key(store::Bytes{0, 0, 0, 1}, {std::vector<std::uint8_t>(32, 0x6b), {0xff, 0xff}, 98})));
    }
    LogCapture log("Client/AppState");
    f.login();
    EXPECT_FALSE(log.has("debug Waiting up to 10s for the auto-shared app state key..."));
    EXPECT_TRUE(f.calls->has("sync:critical_block"));
    EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
  }
}

// The initial sync done but for collections the service refused: the login connects without
// a critical sync, then asks for those alone, in the background, and settles nothing.
TEST(PostLoginSequenceTest, RefusedCollectionsAloneAreAskedForAgainAfterConnected) {
  PostLoginFixture f;
  f.set_push_name("bot");
  f.h.run(f.h.record.persistence->modify_device(
      [](store::Device& d) { d.app_state_refused = {"critical_unblock_low", "regular"}; }));
  f.login();
  EXPECT_EQ(f.log->count(EventKind::Connected), 1u);
  EXPECT_EQ(f.calls->order,
            (std::vector<std::string>{"prekeys", "presence", "resubscribe", "sync:critical_unblock_low", "stranded"}));
  ASSERT_EQ(f.calls->synced.size(), 1u);
  EXPECT_EQ(f.calls->synced[0], (std::vector<std::string>{"critical_unblock_low", "regular"}));
  EXPECT_EQ(f.calls->deadlines[0], std::nullopt);
}

}  // namespace
}  // namespace oriel::post_login_testing::post_login_sequence_test
