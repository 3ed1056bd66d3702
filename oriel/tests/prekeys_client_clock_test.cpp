// The client's pre-key calls in virtual time over an in-memory connection to the stand-in's
// "encrypt" service: the offline gate (60 s, then up to 60 s more for the drain tail), the
// 7-day rotation boundary, the upload retry waits up to 610 s, and the 300 s life of a
// cached sent message.

#include <gtest/gtest.h>

#include "message/receive_state_port.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "prekeys/session_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel_proto/message.pb.hpp"
#include "prekeys_client_support.hpp"
#include "oriel/testing/forwarding_ports.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::prekeys::prekeys_client_clock_test {
namespace {

namespace asio = boost::asio;
using client::Client;
using client::ClientParts;
using oriel::testing::ClientHarness;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_standin::EncryptService;

const Jid kDevice = Jid::pn("15550001111").with_device(3);

template <class T>
std::optional<T> run_served(ClientHarness& h, EncryptService& service, asio::awaitable<T> call,
                            std::function<void()> after_step = {}) {
  return test::serve(h, service, kDevice, std::move(call), std::move(after_step));
}

// The drain's commit takes `tail` seconds and succeeds; the rest is the client's own.
struct SlowTailCommit final : oriel::testing::ForwardingReceiveState {
  SlowTailCommit(std::shared_ptr<oriel_core::runtime::Runtime> rt, int tail) : rt(std::move(rt)), tail(tail) {}
  asio::awaitable<bool> flush_inbound_commits() override {
    if (tail != 0) co_await rt->sleep(Duration::from_secs(static_cast<std::uint64_t>(tail)));
    co_return true;
  }
  std::shared_ptr<oriel_core::runtime::Runtime> rt;
  int tail;
};

TEST(PreKeyClientClock, OfflineGateEndsOfflineDeliveryItself) {
  // The drain tail's commit takes `tail` virtual seconds.
  for (int tail : {0, 90}) {
    SCOPED_TRACE(tail);
    ClientHarness h([tail](ClientParts& p) {
      auto commit = std::make_shared<SlowTailCommit>(p.runtime, tail);
      p.ports.slot<message::ReceiveStatePort>() = commit;
      p.ports.slot<client::InboundDrainPort>() = commit;
    });
    auto returned = std::make_shared<std::optional<Duration>>();
    auto wait = [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<Duration>> out,
                   oriel_core::runtime::ManualClockRuntime* rt) -> asio::awaitable<void> {
      co_await c->service<oriel::prekeys::SessionService>().wait_for_offline_delivery_end();
      out->emplace(rt->elapsed());
    };
    {
      auto task = wait(h.client, returned, &h.rt);
      auto inside = h.rt.enter();
      h.rt.handle()->spawn_detached(std::move(task));
    }
    h.advance(Duration::from_secs(59));
    EXPECT_FALSE(*returned);
    h.advance(Duration::from_secs(1));
    if (tail == 0) {
      ASSERT_TRUE(*returned);
      EXPECT_EQ(**returned, Duration::from_secs(60));
      EXPECT_TRUE(h.client->state().offline_sync_completed.load());
      EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(h.client->core()).second->available_permits(), 64u);

      // Once finished, this connection does not finish again; the next one does, without
      // anyone resetting the gate beyond the client's own teardown flags.
      auto inside = h.rt.enter();
      h.client->state().offline_sync_completed.store(false);
      h.client->service<oriel::prekeys::SessionService>().complete_offline_sync(1);
      h.idle();
      EXPECT_FALSE(h.client->state().offline_sync_completed.load());
      h.client->state().connection_generation.fetch_add(1);
      h.client->service<oriel::prekeys::SessionService>().complete_offline_sync(1);
      h.idle();
      EXPECT_TRUE(h.client->state().offline_sync_completed.load());
    } else {
      // The gate gives the tail it started 60 s more, then goes on without it.
      h.advance(Duration::from_secs(59));
      EXPECT_FALSE(*returned);
      h.advance(Duration::from_secs(1));
      ASSERT_TRUE(*returned);
      EXPECT_EQ(**returned, Duration::from_secs(120));
      EXPECT_FALSE(h.client->state().offline_sync_completed.load());
      h.advance(Duration::from_secs(30));
      EXPECT_TRUE(h.client->state().offline_sync_completed.load());
    }
  }
}

TEST(PreKeyClientClock, RotationWaitsSevenDays) {
  ClientHarness h;
  EncryptService service;
  h.connect_and_start_loop();
  auto up = run_served(h, service, h.client->upload_pre_keys_at_login());
  ASSERT_TRUE(up && *up) << (up ? up->error().message() : "");
  ASSERT_TRUE(service.bundle(kDevice));
  const std::uint32_t first_id = h.client->device_snapshot()->device.signed_pre_key_id;

  // The first check only records when the current key was taken into use.
  auto baseline =
      run_served(h, service, h.client->service<oriel::prekeys::SessionService>().maybe_rotate_signed_pre_key());
  ASSERT_TRUE(baseline && *baseline);
  EXPECT_EQ(service.requests("rotate"), 0u);
  // Back-date that to one second short of seven days.
  const std::int64_t now = oriel_core::time::time_provider().now_millis();
  store::DeviceCommand back = store::DeviceCommand::SetSignedPreKeyRotationTime{now - 604'800'000 + 1'000};
  h.run(h.client->persistence_manager()->process_command(std::move(back)));

  auto early =
      run_served(h, service, h.client->service<oriel::prekeys::SessionService>().maybe_rotate_signed_pre_key());
  ASSERT_TRUE(early && *early);
  EXPECT_EQ(service.requests("rotate"), 0u);
  h.advance(Duration::from_secs(1));
  auto due = run_served(h, service, h.client->service<oriel::prekeys::SessionService>().maybe_rotate_signed_pre_key());
  ASSERT_TRUE(due && *due) << (due ? due->error().debug() : "");
  EXPECT_EQ(service.requests("rotate"), 1u);
  const auto snapshot = h.client->device_snapshot();
  const store::Device& d = snapshot->device;
  EXPECT_EQ(d.signed_pre_key_id, next_signed_pre_key_id(first_id));
  EXPECT_EQ(service.bundle(kDevice)->signed_id, d.signed_pre_key_id);
  EXPECT_EQ(d.last_signed_pre_key_rotation_ms, now + 1'000);
}

TEST(PreKeyClientClock, UploadRetriesWaitUpToSixHundredTenSeconds) {
  ClientHarness h;
  EncryptService service;
  h.connect_and_start_loop();
  // Fifteen server errors, then the real count.
  for (int i = 0; i < 15; ++i) service.script("count", 500);
  std::vector<Duration> asked;
  auto track = [&] {
    while (asked.size() < service.requests("count")) asked.push_back(h.rt.elapsed());
  };
  auto done = [](std::shared_ptr<Client> c) -> asio::awaitable<UploadResult> {
    auto held = co_await c->service<oriel::prekeys::SessionService>().prekey_upload_lock().lock();
    co_return co_await c->service<oriel::prekeys::SessionService>().upload_pre_keys_with_retry_count(false,
                                                                                                     std::nullopt);
  };
  const Duration start = h.rt.elapsed();
  auto result = run_served(h, service, done(h.client), track);
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");
  ASSERT_EQ(asked.size(), 16u);
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < asked.size(); ++i) gaps.push_back(asked[i].saturating_sub(asked[i - 1]).secs);
  const std::vector<std::uint64_t> want = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 610};
  EXPECT_EQ(gaps, want);
  EXPECT_EQ(asked.front(), start);
  ASSERT_EQ(service.uploads(kDevice).size(), 1u);
  EXPECT_EQ(service.uploads(kDevice)[0].size(), 812u);
}

TEST(PreKeyClientClock, CachedSentMessageLivesThreeHundredSeconds) {
  ClientHarness h([](ClientParts& p) {
    p.cache_config.recent_messages = cache_config::CacheEntryConfig{16, Duration::from_secs(300)};
  });
  const Jid pn = Jid::pn("15550002222");
  const Jid lid = Jid::lid("99887766");
  ASSERT_TRUE(h.run(h.client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(
      "99887766", "15550002222", lid_pn_cache::LearningSource::Usync)));
  oriel_proto::Message m;
  m.text = "hi";
  h.run(h.client->service<oriel::prekeys::SessionService>().add_recent_message(pn, "m1", m));
  h.idle();
  EXPECT_FALSE(h.run(
      h.client->service<oriel::prekeys::SessionService>().peek_by_key({pn, "m1"})));  // kept under the LID chat only
  EXPECT_TRUE(h.run(h.client->service<oriel::prekeys::SessionService>().peek_by_key({lid, "m1"})));
  h.advance(Duration::from_secs(299));
  EXPECT_TRUE(h.run(h.client->service<oriel::prekeys::SessionService>().peek_by_key({lid, "m1"})));
  h.advance(Duration::from_secs(2));
  EXPECT_FALSE(h.run(h.client->service<oriel::prekeys::SessionService>().peek_by_key({lid, "m1"})));
  // Past its time in the cache, the take is answered from the store, once.
  auto taken = h.run(h.client->service<oriel::prekeys::SessionService>().try_take_by_key({lid, "m1"}));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "hi");
  EXPECT_FALSE(h.run(h.client->service<oriel::prekeys::SessionService>().try_take_by_key({lid, "m1"})));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_client_clock_test
