// The trusted-contact token service alone on a fake context, its device and token ports
// fakes: the identity-change task (which contacts it handles, the registry clean-up and
// the re-issue through the ports, the event), a re-issue answered from the context's IQ
// table, and the "privacy_token" notification stored under the sender's key, newest wins.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_run_support.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/forwarding_devices.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/time.hpp"
#include "oriel_standin/privacy_service.hpp"
#include "presence/presence_port.hpp"
#include "tctoken/tctoken_service.hpp"
#include "usync_fixtures.hpp"

namespace oriel::tctoken::tctoken_service_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_standin::PrivacyService;
using Bytes = std::vector<std::uint8_t>;

const std::string kOwn = "15550001111", kOwnLid = "800000001";
const std::string kBob = "15550002222", kBobLid = "900000002";
const std::string kCarol = "15550003333";

// Records the registry's clean-ups; nothing else of the devices is asked here.
struct FakeDevices final : testing::ForwardingDevices {
  asio::awaitable<void> clear_registry_after_identity_change(Jid device) override {
    cleared.push_back(device.to_string());
    co_return;
  }
  std::vector<std::string> cleared;
};

// Records the re-issues asked of the token port.
struct FakeTokens final : TcTokenPort {
  asio::awaitable<void> reissue_tc_token_after_identity_change(Jid contact) override {
    reissued.push_back(contact.to_string());
    co_return;
  }
  std::vector<std::string> reissued;
};

// Records the subscriptions asked to be renewed.
struct FakePresence final : presence::PresencePort {
  asio::awaitable<Result> set_available() override { co_return Result(); }
  asio::awaitable<void> resubscribe_subscriptions() override { co_return; }
  asio::awaitable<Result> re_subscribe_when_active(Jid jid) override {
    renewed.push_back(jid.to_string());
    co_return Result();
  }
  std::vector<std::string> renewed;
};

struct Tokens {
  Tokens() {
    ctx.run(lid_pn->add(lid_pn_cache::LidPnEntry::with_timestamp(kBobLid, kBob, 1, lid_pn_cache::LearningSource::Usync)));
    sub = ctx.event_bus().subscribe_handler(events);
  }
  std::optional<store::TcTokenEntry> row(const std::string& key) {
    auto r = ctx.run(ctx.backend()->get_tc_token(key));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::vector<std::string> announced() const {
    std::vector<std::string> out;
    for (const auto& e : events->all<events::IdentityChange>()) {
      EXPECT_TRUE(e.implicit);
      out.push_back(e.jid.to_string());
    }
    return out;
  }

  testing::FakeClientContext ctx{Jid::pn(kOwn).with_device(3), Jid::lid(kOwnLid).with_device(3)};
  std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn =
      lid_pn_cache::LidPnCache::with_config(cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  client::PortSlot<client::InboundDrainPort> no_drain;
  client::PortSlot<signal_store::SignalStorePort> signal{
      std::make_shared<signal_store::SignalStoreService>(ctx, cache_config::CacheConfig{}, no_drain)};
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  client::PortSlot<device_registry::DevicePort> device_slot{devices};
  client::PortSlot<TcTokenPort> token_slot{tokens};
  std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
  client::PortSlot<presence::PresencePort> presence_slot{presence};
  TcTokenService service{ctx,
                         {lid_pn, std::make_shared<oriel_core::store::AbPropsCache>(), signal, device_slot, token_slot,
                          presence_slot}};
  IdentityChangePort& identity = service;
  std::shared_ptr<client::test::EventLog> events =
      std::make_shared<client::test::EventLog>(events::InterestMask::of({events::EventKind::IdentityChange}));
  events::Subscription sub;
};

TEST(TcTokenService, IdentityChangeTaskCleansTheRegistryReissuesAndAnnounces) {
  struct Case {
    const char* what;
    Jid contact;
    bool cleared;
    bool reissued;
  };
  const Case cases[] = {
      {"a contact's primary device", Jid::pn(kBob), true, true},
      {"a contact's companion device", Jid::pn(kBob).with_device(1), false, false},
      {"the account's number", Jid::pn(kOwn), false, false},
      {"the account's LID", Jid::lid(kOwnLid), false, false},
      {"a bot gets no token", Jid::pn("13135550001"), true, false},
      {"nor does the status broadcast", Jid::status_broadcast(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tokens t;
    t.ctx.inside([&] { t.identity.react_to_local_identity_change(c.contact); });
    const std::vector<std::string> once{c.contact.to_string()};
    EXPECT_EQ(t.devices->cleared, c.cleared ? once : std::vector<std::string>{});
    EXPECT_EQ(t.tokens->reissued, c.reissued ? once : std::vector<std::string>{});
    EXPECT_EQ(t.announced(), c.cleared ? once : std::vector<std::string>{});
    EXPECT_EQ(t.ctx.keep_alive_holders(), 0);
  }
}

TEST(TcTokenService, IdentityChangeTaskKeepsTheClientItStartedWithAndNoneStartsWithout) {
  Tokens t;
  // Started, then the client goes: the task holds it and runs to its end.
  t.ctx.inside([&] {
    t.identity.react_to_local_identity_change(Jid::pn(kBob));
    t.ctx.drop_keep_alive();
  });
  EXPECT_EQ(t.devices->cleared.size(), 1u);
  EXPECT_EQ(t.announced().size(), 1u);
  // Asked once it is gone: nothing starts.
  const std::size_t baseline = t.ctx.rt.live_tasks();
  t.ctx.inside([&] { t.identity.react_to_local_identity_change(Jid::pn(kCarol)); });
  EXPECT_EQ(t.ctx.rt.live_tasks(), baseline);
  EXPECT_EQ(t.devices->cleared.size(), 1u);
  EXPECT_EQ(t.announced().size(), 1u);
}

TEST(TcTokenService, ReissueRenewsAValidIssuanceFromTheIqTable) {
  Tokens t;
  PrivacyService privacy;
  t.ctx.answer_iqs("privacy", "set", [&](const oriel_binary::Node& iq) { return privacy.answer(iq).value().front(); });
  const std::int64_t issued_at = oriel_core::time::now_secs() - 60;
  ASSERT_TRUE(t.ctx.run(t.ctx.backend()->put_tc_token(kBobLid, {Bytes{7}, issued_at, issued_at})));
  // A received token only, no issuance of ours: nothing to renew.
  ASSERT_TRUE(t.ctx.run(t.ctx.backend()->put_tc_token(kCarol, {Bytes{8}, issued_at, std::nullopt})));

  t.ctx.run(t.service.reissue_tc_token_after_identity_change(Jid::pn(kCarol)));
  EXPECT_TRUE(t.ctx.take_iqs().empty());

  t.ctx.run(t.service.reissue_tc_token_after_identity_change(Jid::pn(kBob)));
  ASSERT_EQ(t.ctx.take_iqs().size(), 1u);
  const std::string bob = Jid::pn(kBob).to_string();
  ASSERT_EQ(privacy.issuances().size(), 1u);
  EXPECT_EQ(privacy.issuances()[0].jid, bob);
  EXPECT_EQ(privacy.issuances()[0].t, std::to_string(issued_at));
  // The answer's token is stored under the LID key with the earlier issuance time.
  EXPECT_EQ(t.row(kBobLid), (store::TcTokenEntry{*privacy.token_for(bob), issued_at, issued_at}));
}

TEST(TcTokenService, NotifiedTokensAreStoredUnderTheSendersKeyNewestWins) {
  Tokens t;
  PrivacyTokenPort& port = t.service;
  const std::string bob = Jid::pn(kBob).to_string();
  const std::string carol = Jid::pn(kCarol).to_string();
  struct Step {
    const char* what;
    std::optional<std::string> from;
    std::optional<std::string> sender_lid;
    std::string t;
    Bytes token;
    std::string key;
    std::optional<store::TcTokenEntry> row;  // the key's row after the step
    bool renewed;  // a new token: the sender's subscription renewed (when followed)
  };
  const Step steps[] = {
      {"from a number: under its known LID", bob, std::nullopt, "100", {1}, kBobLid,
       store::TcTokenEntry{{1}, 100, std::nullopt}, true},
      {"the same token later moves the time", bob, std::nullopt, "150", {1}, kBobLid,
       store::TcTokenEntry{{1}, 150, std::nullopt}, false},
      {"an older different token is skipped", kBobLid + "@lid", std::nullopt, "120", {2}, kBobLid,
       store::TcTokenEntry{{1}, 150, std::nullopt}, false},
      {"a different one at the same time replaces it", kBobLid + "@lid", std::nullopt, "150", {3}, kBobLid,
       store::TcTokenEntry{{3}, 150, std::nullopt}, true},
      {"sender_lid wins over from", carol, "900000003@lid", "10", {4}, "900000003",
       store::TcTokenEntry{{4}, 10, std::nullopt}, true},
      {"no LID known: under the number", carol, std::nullopt, "10", {5}, kCarol,
       store::TcTokenEntry{{5}, 10, std::nullopt}, true},
      {"no sender: nothing", std::nullopt, std::nullopt, "10", {6}, "", std::nullopt, false},
  };
  testing::LogCapture log("Client/TcToken", spdlog::level::warn);
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto node = std::make_shared<const oriel_binary::OwnedNodeRef>(
        usync_fixtures::decoded(PrivacyService::privacy_token_notification(
            "n" + std::to_string(++n), s.from, s.sender_lid, {PrivacyService::NotifiedToken{.t = s.t, .token = s.token}})));
    t.ctx.run(port.handle_privacy_token_notification(node));
    EXPECT_EQ(t.row(s.key), s.row);
    const std::vector<std::string> renewed = std::exchange(t.presence->renewed, {});
    EXPECT_EQ(renewed, s.renewed ? std::vector<std::string>{*s.from} : std::vector<std::string>{});
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning privacy_token notification missing 'from' attribute"});
  EXPECT_TRUE(t.ctx.take_iqs().empty());
}

// A token that could not be read or stored makes the handling report false (the
// notification then stays unacknowledged and comes again); the redelivery stores it.
TEST(TcTokenService, ANotifiedTokenNotStoredLeavesTheNotificationToComeAgain) {
  int n = 0;
  for (const char* op : {"get_tc_token", "store_received_tc_token"}) {
    SCOPED_TRACE(op);
    Tokens t;
    PrivacyTokenPort& port = t.service;
    const auto node = std::make_shared<const oriel_binary::OwnedNodeRef>(
        usync_fixtures::decoded(PrivacyService::privacy_token_notification(
            "f" + std::to_string(++n), Jid::pn(kBob).to_string(), std::nullopt,
            {PrivacyService::NotifiedToken{.t = "10", .token = {8}}})));
    t.ctx.faults().fail_nth(op, 1, store::StoreError::database(oriel_core::Error("disk I/O error")));
    EXPECT_FALSE(t.ctx.run(port.handle_privacy_token_notification(node)));
    EXPECT_EQ(t.row(kBobLid), std::nullopt);
    EXPECT_TRUE(t.ctx.run(port.handle_privacy_token_notification(node)));
    EXPECT_EQ(t.row(kBobLid), (store::TcTokenEntry{{8}, 10, std::nullopt}));
  }
}

}  // namespace
}  // namespace oriel::tctoken::tctoken_service_test
