// The presence service alone on a fake context, with the real token service for the
// contacts' tokens: the own presence and its flag, subscriptions with and without a usable
// token, the renewal after a login and its stops, a notified token renewing a followed
// contact's subscription, and a failing token store costing only the token.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/forwarding_devices.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/store/error.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_standin/privacy_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "post_login/unified_session_port.hpp"
#include "presence/presence_service.hpp"
#include "tctoken/tctoken.hpp"
#include "tctoken/tctoken_service.hpp"
#include "usync_fixtures.hpp"

namespace oriel::presence::presence_service_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using Bytes = std::vector<std::uint8_t>;

const std::string kOwn = "15550001111";
const std::string kBob = "15550002222", kBobLid = "900000002";
const std::string kCarol = "15550003333";

// Counts the unified-session announcements and what had been sent before each.
struct FakeUnifiedSession final : post_login::UnifiedSessionPort {
  explicit FakeUnifiedSession(testing::FakeClientContext& ctx) : ctx(ctx) {}
  asio::awaitable<void> send_unified_session() override {
    sent_before.push_back(ctx.take_sent().size());
    co_return;
  }
  testing::FakeClientContext& ctx;
  std::vector<std::size_t> sent_before;
};

// The token of a subscription's <tctoken> child, none without one.
std::optional<Bytes> token_of(const Node& node) {
  const Node* child = node.get_optional_child("tctoken");
  if (child == nullptr) return std::nullopt;
  const auto* bytes = child->content ? std::get_if<0>(&*child->content) : nullptr;
  return bytes ? std::optional<Bytes>(*bytes) : std::optional<Bytes>(Bytes{});
}

// The token service's own port, except that an armed lookup starts another connection
// first (a reconnect while a subscription is built).
struct ReconnectOnLookup final : client::Forwarding<tctoken::TcTokenPort> {
  explicit ReconnectOnLookup(testing::FakeClientContext& ctx) : ctx(ctx) {}
  asio::awaitable<void> reissue_tc_token_after_identity_change(Jid contact) override {
    co_await own().reissue_tc_token_after_identity_change(std::move(contact));
  }
  asio::awaitable<std::optional<Bytes>> lookup_tc_token_for_jid(Jid jid) override {
    if (std::exchange(armed, false)) ctx.state().connection_generation.fetch_add(1);
    co_return co_await own().lookup_tc_token_for_jid(std::move(jid));
  }
  testing::FakeClientContext& ctx;
  bool armed = false;
};

struct Presence {
  Presence() {
    token_slot.resolve(tokens);
    presence_slot.resolve(service);
    ctx.run(lid_pn->add(lid_pn_cache::LidPnEntry::with_timestamp(kBobLid, kBob, 1, lid_pn_cache::LearningSource::Usync)));
    ctx.state().socket_ready.store(true);
  }
  void set_push_name(std::string name) {
    store::DeviceCommand command(store::DeviceCommand::SetPushName{std::move(name)});
    ctx.run(ctx.persistence_manager()->process_command(std::move(command)));
  }
  void store_token(const std::string& key, Bytes token, std::int64_t t) {
    ASSERT_TRUE(ctx.run(ctx.backend()->store_received_tc_token(key, std::move(token), t)));
  }
  void follow(const Jid& jid) {
    ASSERT_TRUE(ctx.run(service.subscribe(jid)));
    ctx.take_sent();
  }
  // The sent nodes' `to` (or `type` for the own presence), in order.
  std::vector<std::string> sent_to() {
    std::vector<std::string> out;
    for (const Node& n : ctx.take_sent()) out.push_back(usync_fixtures::wire_text(n));
    return out;
  }

  testing::FakeClientContext ctx{Jid::pn(kOwn).with_device(3)};
  std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn =
      lid_pn_cache::LidPnCache::with_config(cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  client::PortSlot<client::InboundDrainPort> no_drain;
  client::PortSlot<signal_store::SignalStorePort> signal{
      std::make_shared<signal_store::SignalStoreService>(ctx, cache_config::CacheConfig{}, no_drain)};
  client::PortSlot<device_registry::DevicePort> device_slot{std::make_shared<testing::ForwardingDevices>()};
  std::shared_ptr<ReconnectOnLookup> lookups = std::make_shared<ReconnectOnLookup>(ctx);
  client::PortSlot<tctoken::TcTokenPort> token_slot{lookups};
  client::PortSlot<PresencePort> presence_slot;
  std::shared_ptr<FakeUnifiedSession> unified = std::make_shared<FakeUnifiedSession>(ctx);
  client::PortSlot<post_login::UnifiedSessionPort> unified_slot{unified};
  tctoken::TcTokenService tokens{ctx,
                                 {lid_pn, std::make_shared<oriel_core::store::AbPropsCache>(), signal, device_slot,
                                  token_slot, presence_slot}};
  PresenceService service{ctx, {token_slot, unified_slot}};
};

TEST(PresenceService, OwnPresenceUnderThePushNameMovesTheFlagByItsStatus) {
  struct Case {
    const char* what;
    std::string push_name;
    PresenceStatus status;
    bool flag_before;
    bool sent;  // the stanza went out (after the unified session for available)
    bool flag_after;
  };
  const Case cases[] = {
      {"no push name: nothing sent, the flag kept", "", PresenceStatus::Available, false, false, false},
      {"no push name keeps a raised flag too", "", PresenceStatus::Unavailable, true, false, true},
      {"available raises the flag", "Ann Lee", PresenceStatus::Available, false, true, true},
      {"available again leaves it raised", "Ann Lee", PresenceStatus::Available, true, true, true},
      {"unavailable lowers it", "Ann Lee", PresenceStatus::Unavailable, true, true, false},
      {"unavailable when lowered still sends", "Ann Lee", PresenceStatus::Unavailable, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p;
    p.set_push_name(c.push_name);
    p.ctx.state().presence_available.store(c.flag_before);
    testing::LogCapture log("Client/Presence", spdlog::level::warn);
    auto done = p.ctx.run(p.service.set(c.status));
    EXPECT_EQ(p.ctx.state().presence_available.load(), c.flag_after);
    const bool available = c.status == PresenceStatus::Available;
    EXPECT_EQ(p.unified->sent_before, c.sent && available ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    if (!c.sent) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), PresenceError::Kind::PushNameEmpty);
      EXPECT_EQ(done.error().message(), "cannot send presence without a push name set");
      EXPECT_EQ(done.error().debug(), "PushNameEmpty");
      EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Cannot send presence: push_name is empty!"});
      EXPECT_TRUE(p.sent_to().empty());
      continue;
    }
    EXPECT_TRUE(done);
    const std::string type = available ? "available" : "unavailable";
    EXPECT_EQ(p.sent_to(), std::vector<std::string>{"<presence type=\"" + type + "\" name=\"Ann Lee\"/>"});
  }
}

TEST(PresenceService, PortErrorCarriesThePresenceError) {
  Presence p;
  PresencePort& port = p.service;
  auto sent = p.ctx.run(port.set_available());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "PushNameEmpty");
  const auto* inner = oriel_core::find_cause<PresenceError>(sent.error());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), PresenceError::Kind::PushNameEmpty);
}

TEST(PresenceService, SubscriptionCarriesOnlyAUsableStoredToken) {
  const std::int64_t now = tctoken::now_secs();
  struct Case {
    const char* what;
    Jid contact;
    std::optional<std::pair<std::string, Bytes>> row;  // key, token (stored at `t`)
    std::int64_t t;
    std::optional<Bytes> carried;
  };
  const Case cases[] = {
      {"no row", Jid::pn(kCarol), std::nullopt, now, std::nullopt},
      {"a fresh token under the known LID", Jid::pn(kBob), std::pair{kBobLid, Bytes{7, 8}}, now, Bytes{7, 8}},
      {"a LID contact's own row", Jid::lid(kBobLid), std::pair{kBobLid, Bytes{9}}, now, Bytes{9}},
      {"under the number, when no LID is known", Jid::pn(kCarol), std::pair{kCarol, Bytes{5}}, now, Bytes{5}},
      {"the number's row is not read once the LID is known", Jid::pn(kBob), std::pair{kBob, Bytes{4}}, now,
       std::nullopt},
      {"an empty token", Jid::pn(kBob), std::pair{kBobLid, Bytes{}}, now, std::nullopt},
      {"an expired token", Jid::pn(kBob), std::pair{kBobLid, Bytes{3}}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p;
    if (c.row) p.store_token(c.row->first, c.row->second, c.t);
    const Node node = p.ctx.run(p.service.build_subscription_node(c.contact));
    EXPECT_EQ(oriel_standin::attr_text(node, "type"), "subscribe");
    EXPECT_EQ(oriel_standin::attr_text(node, "to"), c.contact.to_string());
    EXPECT_EQ(token_of(node), c.carried);
    const auto* children = node.children();
    EXPECT_EQ(children ? children->size() : 0u, c.carried ? 1u : 0u);
  }
}

TEST(PresenceService, RenewalAfterALoginStopsWithItsConnection) {
  struct Case {
    const char* what;
    int followed;
    bool connected;
    bool generation_moved;         // before the pass
    bool moves_after_first;        // a reconnect while the first subscription is built
    std::size_t sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing followed: no line, nothing sent", 0, true, false, false, 0, {}},
      {"every followed contact", 2, true, false, false, 2,
       {"debug Re-subscribing to 2 tracked presence subscriptions"}},
      {"another connection began", 2, true, true, false, 0,
       {"debug Re-subscribing to 2 tracked presence subscriptions",
        "debug Stopping presence re-subscribe: connection generation changed"}},
      {"a reconnect during the pass stops it", 2, true, false, true, 1,
       {"debug Re-subscribing to 2 tracked presence subscriptions",
        "debug Stopping presence re-subscribe: connection generation changed"}},
      {"no connection", 2, false, false, false, 0,
       {"debug Re-subscribing to 2 tracked presence subscriptions",
        "debug Stopping presence re-subscribe: connection closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p;
    const Jid contacts[] = {Jid::pn(kBob), Jid::pn(kCarol)};
    for (int i = 0; i < c.followed; ++i) p.follow(contacts[i]);
    p.ctx.state().socket_ready.store(c.connected);
    const std::uint64_t gen = p.ctx.current_generation();
    if (c.generation_moved) p.ctx.state().connection_generation.fetch_add(1);
    p.lookups->armed = c.moves_after_first;
    testing::LogCapture log("Client/Presence");
    p.ctx.run(p.service.resubscribe_presence_subscriptions(gen));
    EXPECT_EQ(p.ctx.take_sent().size(), c.sent);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(PresenceService, ReSubscribingSendsOnlyToFollowedContacts) {
  Presence p;
  p.follow(Jid::pn(kBob));
  EXPECT_EQ(p.ctx.run(p.service.tracked()), std::vector<Jid>{Jid::pn(kBob)});
  p.follow(Jid::pn(kBob));  // following twice keeps one entry
  EXPECT_EQ(p.ctx.run(p.service.tracked()).size(), 1u);
  EXPECT_TRUE(p.ctx.run(p.service.re_subscribe_when_active(Jid::pn(kCarol))));
  EXPECT_TRUE(p.ctx.take_sent().empty());
  EXPECT_TRUE(p.ctx.run(p.service.re_subscribe_when_active(Jid::pn(kBob))));
  EXPECT_EQ(p.sent_to(), std::vector<std::string>{"<presence type=\"subscribe\" to=\"" + Jid::pn(kBob).to_string() + "\"/>"});
}

TEST(PresenceService, NotifiedTokenRenewsAFollowedContactsSubscription) {
  const std::int64_t now = tctoken::now_secs();
  struct Case {
    const char* what;
    bool followed;
    std::int64_t t;
    bool stored_before;  // the same token already stored at t
    bool sent;
    std::optional<Bytes> carried;
  };
  const Case cases[] = {
      {"a contact not followed: stored, nothing sent", false, now, false, false, std::nullopt},
      {"a followed contact: renewed with the new token", true, now, false, true, Bytes{1, 2, 3}},
      {"an expired new token: renewed without it", true, 10, false, true, std::nullopt},
      {"the same token again: no renewal", true, now + 5, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p;
    if (c.followed) p.follow(Jid::pn(kBob));
    if (c.stored_before) p.store_token(kBobLid, Bytes{1, 2, 3}, now);
    const auto node = std::make_shared<const oriel_binary::OwnedNodeRef>(
        usync_fixtures::decoded(oriel_standin::PrivacyService::privacy_token_notification(
            "n1", Jid::pn(kBob).to_string(), std::nullopt,
            {oriel_standin::PrivacyService::NotifiedToken{.t = std::to_string(c.t), .token = Bytes{1, 2, 3}}})));
    p.ctx.run(p.tokens.handle_privacy_token_notification(node));
    auto row = p.ctx.run(p.ctx.backend()->get_tc_token(kBobLid));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->token, (Bytes{1, 2, 3}));
    auto sent = p.ctx.take_sent();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(oriel_standin::attr_text(sent[0], "to"), Jid::pn(kBob).to_string());
      EXPECT_EQ(token_of(sent[0]), c.carried);
    }
  }
}

// A failed token read on each path that builds a subscription: a warning, the subscription
// sent without the token, the contact followed; the token is back once the store reads.
TEST(PresenceService, TokenStoreFailureSubscribesWithoutTheToken) {
  const std::int64_t now = tctoken::now_secs();
  const Jid bob = Jid::pn(kBob);
  const auto failure = store::StoreError::io(oriel_core::Error("disk gone"));
  const std::string warning =
      "warning Failed to get tc_token for " + oriel_binary::ObservedJid{bob}.to_string() + ": " + failure.message();
  enum class Path { Subscribe, ReSubscribe, AfterLogin, NotifiedToken };
  struct Case {
    const char* what;
    Path path;
  };
  const Case cases[] = {
      {"a new subscription", Path::Subscribe},
      {"a followed contact's renewal", Path::ReSubscribe},
      {"the renewal after a login", Path::AfterLogin},
      {"the renewal for a notified token", Path::NotifiedToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Presence p;
    p.store_token(kBobLid, Bytes{7, 8}, now);
    if (c.path != Path::Subscribe) p.follow(bob);
    testing::LogCapture log("oriel::send::tctoken_lifecycle", spdlog::level::warn);
    if (c.path == Path::NotifiedToken) {
      // The notification's own read of the stored row comes first; the lookup for the
      // renewal is the second read.
      p.ctx.faults().fail_nth("get_tc_token", 2, failure);
      const auto node = std::make_shared<const oriel_binary::OwnedNodeRef>(
          usync_fixtures::decoded(oriel_standin::PrivacyService::privacy_token_notification(
              "n1", bob.to_string(), std::nullopt,
              {oriel_standin::PrivacyService::NotifiedToken{.t = std::to_string(now + 1), .token = Bytes{1, 2, 3}}})));
      p.ctx.run(p.tokens.handle_privacy_token_notification(node));
    } else {
      p.ctx.faults().fail_always("get_tc_token", failure);
      switch (c.path) {
        case Path::Subscribe: EXPECT_TRUE(p.ctx.run(p.service.subscribe(bob))); break;
        case Path::ReSubscribe: EXPECT_TRUE(p.ctx.run(p.service.re_subscribe_when_active(bob))); break;
        default: p.ctx.run(p.service.resubscribe_presence_subscriptions(p.ctx.current_generation())); break;
      }
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{warning});
    auto sent = p.ctx.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(oriel_standin::attr_text(sent[0], "type"), "subscribe");
    EXPECT_EQ(oriel_standin::attr_text(sent[0], "to"), bob.to_string());
    EXPECT_EQ(token_of(sent[0]), std::nullopt);
    EXPECT_EQ(sent[0].children(), nullptr);
    EXPECT_EQ(p.ctx.run(p.service.tracked()), std::vector<Jid>{bob});

    p.ctx.faults().clear_faults();
    const Bytes stored = c.path == Path::NotifiedToken ? Bytes{1, 2, 3} : Bytes{7, 8};
    EXPECT_EQ(token_of(p.ctx.run(p.service.build_subscription_node(bob))), stored);
  }
}

}  // namespace
}  // namespace oriel::presence::presence_service_test
