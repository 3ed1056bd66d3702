// App-state key requests on the fake context in virtual time: the peers (own devices only,
// device 0 as fallback), the tally of failed and hung sends, the dedup windows, and the
// wait that ends with a share or at its deadline.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_state/key_requests.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/forwarding_devices.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_proto/message.pb.hpp"
#include "app_state_fake_support.hpp"
#include "send/peer_send_port.hpp"

namespace oriel::app_state::app_state_key_requests_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::time::Instant;

const Jid kAccount = Jid::pn("15550001111");

struct Devices final : oriel::testing::ForwardingDevices {
  std::optional<std::vector<Jid>> listed;  // none: the lookup fails
  oriel_core::runtime::Runtime* rt = nullptr;
  Duration delay;  // virtual time each lookup takes (needs `rt`)
  asio::awaitable<Lookup> get_user_devices(std::vector<Jid>) override {
    if (rt != nullptr && delay.as_nanos_saturating() > 0) co_await rt->sleep(delay);
    if (!listed) co_return std::unexpected(oriel_core::Error("lookup down"));
    co_return *listed;
  }
};

struct Sends final : send::PeerSendPort {
  explicit Sends(oriel_core::runtime::Runtime& r) : rt(r) {}
  oriel_core::runtime::Runtime& rt;
  std::set<std::uint16_t> failing, hanging;
  Duration delay;  // virtual time each send takes
  std::vector<std::pair<Jid, oriel_proto::Message>> sent;
  std::function<asio::awaitable<void>()> on_send;
  asio::awaitable<Result> send_peer(Jid to, oriel_proto::Message message) override {
    sent.emplace_back(to, std::move(message));
    if (on_send) co_await on_send();
    if (delay.as_nanos_saturating() > 0) co_await rt.sleep(delay);
    if (hanging.count(to.device)) co_await rt.sleep(Duration::from_secs(3600));
    if (failing.count(to.device)) co_return std::unexpected(oriel_core::Error("refused"));
    co_return Result{};
  }
};

class AppStateKeyRequestsTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> id(std::uint8_t n) { return {0, 0, 0, n}; }
  std::vector<std::vector<std::uint8_t>> ids_of(const oriel_proto::Message& m) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& k : m.protocol_message->app_state_sync_key_request->app_state_sync_key_id) out.push_back(*k.key_id);
    return out;
  }
  std::set<std::uint16_t> devices_sent_to() const {
    std::set<std::uint16_t> out;
    for (const auto& [to, m] : sends->sent) out.insert(to.device);
    return out;
  }

  oriel::testing::FakeClientContext ctx;
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();
  std::shared_ptr<Sends> sends = std::make_shared<Sends>(*ctx.runtime());
  client::PortSlot<device_registry::DevicePort> device_slot{devices};
  client::PortSlot<prekeys::SessionPort> session_slot;
  client::PortSlot<send::PeerSendPort> send_slot{sends};
  std::shared_ptr<testing::FakeKeys> keys = std::make_shared<testing::FakeKeys>();
  client::PortSlot<own_device::AppStateKeyPort> key_slot{keys};
  AppStateKeyRequests requests{ctx, AppStateKeyRequests::Needs{device_slot, session_slot, send_slot, key_slot}};
};

TEST(AppStateKeyRequestPeers, OwnDevicesOnlyAtTheAccountsAddressWithDeviceZeroAsFallback) {
  struct Case {
    const char* what;
    std::vector<Jid> devices;
    std::uint16_t own;
    std::vector<Jid> peers;
    std::string error;
  };
  const Jid lid5 = Jid::lid("800000001").with_device(5);
  const Case cases[] = {
      {"own device removed, the LID form readdressed, repeats dropped",
       {kAccount.with_device(5), kAccount.with_device(3), lid5, kAccount},
       3,
       {kAccount, kAccount.with_device(5)},
       ""},
      {"no list: the phone", {}, 3, {kAccount}, ""},
      {"only ourselves: the phone", {kAccount.with_device(3)}, 3, {kAccount}, ""},
      {"device 0 alone has no peer", {kAccount}, 0, {}, "no peer devices available for app-state key request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peers = finalize_app_state_key_request_peers(c.devices, c.own, kAccount);
    if (c.error.empty()) {
      ASSERT_TRUE(peers) << peers.error().message();
      EXPECT_EQ(*peers, c.peers);
    } else {
      ASSERT_FALSE(peers);
      EXPECT_EQ(peers.error().message(), c.error);
    }
  }
}

TEST(AppStateKeyRequestPeers, TheMessageNamesTheIdsInOrder) {
  const std::vector<KeyId> ids{{1}, {2, 3}};
  const auto m = app_state_key_request_message(ids);
  ASSERT_TRUE(m.protocol_message);
  EXPECT_EQ(m.protocol_message->type, oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_REQUEST);
  ASSERT_TRUE(m.protocol_message->app_state_sync_key_request);
  const auto& asked = m.protocol_message->app_state_sync_key_request->app_state_sync_key_id;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(*asked[1].key_id, ids[1]);
}

TEST_F(AppStateKeyRequestsTest, AnIdIsAskedOnceWithinItsWindowOfEveryOtherDevice) {
  devices->listed = std::vector<Jid>{kAccount, kAccount.with_device(3), kAccount.with_device(7)};
  const auto before = Instant::now();
  auto first = ctx.run(requests.request_missing_keys_with_dedup(std::vector<KeyId>{id(1), id(1), id(2)}, Duration::from_secs(86'400)));
  EXPECT_TRUE(first.requested);
  EXPECT_EQ(first.retry_at, before + Duration::from_secs(86'400));
  EXPECT_EQ(devices_sent_to(), (std::set<std::uint16_t>{0, 7}));
  ASSERT_EQ(sends->sent.size(), 2u);
  EXPECT_EQ(ids_of(sends->sent[0].second), (std::vector<std::vector<std::uint8_t>>{id(1), id(2)}));

  // Within the window nothing goes out again; a shorter window lowers the entry.
  auto second = ctx.run(requests.request_missing_keys_with_dedup(std::vector<KeyId>{id(2)}, Duration::from_secs(5)));
  EXPECT_FALSE(second.requested);
  EXPECT_EQ(second.retry_at, before + Duration::from_secs(5));
  EXPECT_EQ(sends->sent.size(), 2u);
  // An empty list touches nothing.
  EXPECT_FALSE(ctx.run(requests.request_missing_keys_with_dedup(std::vector<KeyId>{}, Duration::from_secs(5))).requested);
}

TEST_F(AppStateKeyRequestsTest, FailedAndHungSendsAreTalliedAndDecideWhenTheIdsGoAgain) {
  struct Case {
    const char* what;
    std::optional<std::vector<Jid>> listed;
    std::set<std::uint16_t> failing, hanging;
    bool requested;
    std::string warning;          // the line logged, "" for none
    std::optional<Duration> held;  // the entry after the call, from its start; none: removed
  };
  const auto all = std::vector<Jid>{kAccount, kAccount.with_device(5), kAccount.with_device(7)};
  const Case cases[] = {
      {"all sent", all, {}, {}, true, "", Duration::from_secs(60)},
      {"one of three fails", all, {5}, {}, true, "App-state key request failed for 1/3 peer device(s): device 5: refused",
       Duration::from_secs(10)},
      {"all three fail", all, {0, 5, 7}, {}, false,
       "Failed to send app state key request: app-state key request failed for all 3 peer device(s): device 0: "
       "refused, device 5: refused, device 7: refused",
       std::nullopt},
      {"one hangs past the send timeout", all, {}, {7}, true,
       "App-state key request failed for 1/3 peer device(s): 1 peer request(s) timed out", Duration::from_secs(10)},
      {"the lookup fails: the phone alone", std::nullopt, {}, {}, true,
       "Own device-list query failed; requesting app-state keys from primary only: lookup down",
       Duration::from_secs(60)},
  };
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    oriel::testing::LogCapture log("oriel::client::app_state", spdlog::level::warn, "%v");
    devices->listed = c.listed;
    sends->failing = c.failing;
    sends->hanging = c.hanging;
    const auto start = Instant::now();
    const auto key = id(++n);
    auto outcome = ctx.run(requests.request_missing_keys_with_dedup(std::vector<KeyId>{key}, Duration::from_secs(60)));
    EXPECT_EQ(outcome.requested, c.requested);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(log.has(c.warning)) << (log.lines().empty() ? "" : log.lines().front());
    }
    auto held = requests.held_until(key);
    if (c.held) {
      ASSERT_TRUE(held);
      EXPECT_LE(*held, Instant::now() + *c.held);
      EXPECT_GE(*held, start + *c.held);
    } else {
      EXPECT_FALSE(held);
    }
  }
}

TEST_F(AppStateKeyRequestsTest, TheWaitEndsWithTheShareOrGivesUpAtItsDeadlineAskingAgain) {
  devices->listed = std::vector<Jid>{kAccount};
  // No share: asked at once and again when the 5 s entry expires, then false at 10 s.
  const auto start = Instant::now();
  EXPECT_FALSE(ctx.run(requests.request_keys_and_wait({id(1)}, Duration::from_secs(10))));
  EXPECT_EQ(Instant::now(), start + Duration::from_secs(10));
  EXPECT_EQ(sends->sent.size(), 2u);

  // A share that stores the key ends the wait.
  sends->sent.clear();
  sends->on_send = [this]() -> asio::awaitable<void> {
    store::AppStateSyncKey k;
    k.key_data = std::vector<std::uint8_t>(32, 1);
    EXPECT_TRUE(co_await ctx.backend()->set_sync_key(id(2), k));
    keys->shared.notify_waiters();
  };
  EXPECT_TRUE(ctx.run(requests.request_keys_and_wait({id(2)}, Duration::from_secs(10))));
  EXPECT_EQ(sends->sent.size(), 1u);
  // Nothing missing: true at once, nothing sent.
  sends->sent.clear();
  EXPECT_TRUE(ctx.run(requests.request_keys_and_wait({id(2)}, Duration::from_secs(0))));
  EXPECT_TRUE(ctx.run(requests.request_keys_and_wait({}, Duration::from_secs(10))));
  EXPECT_TRUE(sends->sent.empty());
}

// The share is stored at a fixed virtual time, independent of the request: the wait ends
// when the share is in, however far the request's own lookup and sends still are.
TEST_F(AppStateKeyRequestsTest, AShareEndsTheWaitWhenItArrivesEvenWhileTheRequestIsStillSending) {
  struct Case {
    const char* what;
    Duration lookup, send;          // virtual time the device lookup and each send take
    std::optional<Duration> share;  // when the share stores the key, from the call; none: never
    bool stored;
    Duration ended;                 // when the wait returned, from the call
    std::size_t sends;
  };
  const auto ms = [](std::uint64_t n) { return Duration::from_millis(n); };
  const Case cases[] = {
      {"share before the send", ms(2000), ms(0), ms(1000), true, ms(1000), 0},
      {"share during a slow send", ms(0), ms(4000), ms(1000), true, ms(1000), 1},
      {"share after the send", ms(0), ms(0), ms(3000), true, ms(3000), 1},
      {"share after a send that outlived its timeout", ms(0), ms(3'600'000), ms(7000), true, ms(7000), 2},
      {"no share", ms(0), ms(0), std::nullopt, false, ms(10'000), 2},
      {"no share, slow sends", ms(0), ms(4000), std::nullopt, false, ms(10'000), 2},
  };
  std::uint8_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    devices->listed = std::vector<Jid>{kAccount};
    devices->rt = ctx.runtime().get();
    devices->delay = c.lookup;
    sends->delay = c.send;
    sends->sent.clear();
    const auto key = id(++n);
    auto share = [](oriel::testing::FakeClientContext& ctx, testing::FakeKeys& keys, KeyId key,
                    Duration after) -> asio::awaitable<void> {
      co_await ctx.runtime()->sleep(after);
      store::AppStateSyncKey k;
      k.key_data = std::vector<std::uint8_t>(32, 1);
      EXPECT_TRUE(co_await ctx.backend()->set_sync_key(std::move(key), k));
      keys.shared.notify_waiters();
    };
    auto scenario = [](AppStateKeyRequests& requests, std::optional<oriel_core::runtime::AbortHandle>& sharer,
                       oriel_core::runtime::Runtime& rt, std::optional<oriel_core::runtime::Task> share,
                       KeyId key) -> asio::awaitable<std::pair<bool, Duration>> {
      const auto start = Instant::now();
      if (share) sharer.emplace(rt.spawn(std::move(*share)));
      std::vector<KeyId> wanted(1, std::move(key));
      const bool stored = co_await requests.request_keys_and_wait(std::move(wanted), Duration::from_secs(10));
      co_return std::pair{stored, Instant::now().saturating_duration_since(start)};
    };
    std::optional<oriel_core::runtime::Task> share_task;
    if (c.share) share_task.emplace(share(ctx, *keys, key, *c.share));
    std::optional<oriel_core::runtime::AbortHandle> sharer;
    auto run = scenario(requests, sharer, *ctx.runtime(), std::move(share_task), key);
    const auto [stored, ended] = ctx.run(std::move(run));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(ended.as_nanos_saturating(), c.ended.as_nanos_saturating());
    EXPECT_EQ(sends->sent.size(), c.sends);
  }
  devices->delay = Duration();
  sends->delay = Duration();
}

}  // namespace
}  // namespace oriel::app_state::app_state_key_requests_test
