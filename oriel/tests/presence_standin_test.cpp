// Presence between clients on session databases through the service stand-in, with the
// real post-login: a login's unified session and then "available" under the push name,
// receipts without "inactive" from then on; a followed account's arrival and exit as
// events; a new token from it renewing the subscription with the token; chat states to
// three callbacks; the blocklist fetched and kept; "readreceipts none" kept across a
// restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blocklist/blocklist_service.hpp"
#include "oriel/client/client.hpp"
#include "oriel/send/types.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/presence_service.hpp"
#include "oriel_standin/privacy_service.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "presence/presence_service.hpp"
#include "standin_party_support.hpp"
#include "tctoken/tctoken.hpp"

namespace oriel::presence::presence_standin_test {
namespace {

using client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_standin::eventually;
using Bytes = std::vector<std::uint8_t>;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

// The presence events a client raised.
struct Seen final : events::EventHandler {
  void handle_event(std::shared_ptr<const events::Event> e) override {
    std::lock_guard lk(m);
    if (const auto* p = e->get<events::PresenceUpdate>()) updates.push_back(*p);
  }
  events::InterestMask interest() const override {
    return events::InterestMask::of({events::EventKind::PresenceUpdate});
  }
  std::vector<events::PresenceUpdate> copy() const {
    std::lock_guard lk(m);
    return updates;
  }
  mutable std::mutex m;
  std::vector<events::PresenceUpdate> updates;
};

class PresenceStandInTest : public ::testing::Test {
 protected:
  PresenceStandInTest() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    mailbox->add_alias(kALid, kA);
    mailbox->add_alias(kBLid, kB);
    relay.deliver_through(mailbox);
    standin.add_service(mailbox->service());
    standin.add_service(oriel_standin::PresenceService::as_service(presence));
    standin.add_service(oriel_standin::PropsService::as_service(props));
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }

  // A client with the real post-login and `push_name` in its record.
  std::shared_ptr<oriel::testing::StandInParty> connect(const std::string& pn, const std::string& lid,
                                                         std::string push_name) {
    auto seen = std::make_shared<Seen>();
    auto& rt_ref = rt;
    auto p = parties.connect({.pn = pn,
                              .lid = lid,
                              .offline = oriel::testing::OfflineBacklog::Ended,
                              .customize =
                                  [](client::ClientParts& parts) {
                                    parts.ports.slot<client::PostLoginPort>() = nullptr;
                                  },
                              .before_run = [&rt_ref, push_name, seen](Client& c) {
                                store::DeviceCommand named(store::DeviceCommand::SetPushName{push_name});
                                rt_ref.block_on(c.persistence_manager()->process_command(std::move(named)));
                                c.event_bus().subscribe_handler(seen).detach();
                              }});
    mailbox->attach(p->device, p->peer);
    seen_[p.get()] = seen;
    return p;
  }
  std::shared_ptr<Seen> seen(const oriel::testing::StandInParty& p) { return seen_[&p]; }

  // What the stand-in saw from `device`, in order.
  std::vector<std::string> seen_from(const Jid& device) const {
    std::vector<std::string> out;
    for (const auto& s : presence->seen()) {
      if (s.device == device.to_string()) out.push_back(s.what);
    }
    return out;
  }

  // Whether `device` announced "available" under `name`.
  bool announced(const Jid& device, const std::string& name) const {
    const auto all = seen_from(device);
    return std::find(all.begin(), all.end(), "presence available " + name) != all.end();
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::Mailbox> mailbox = std::make_shared<oriel_standin::Mailbox>();
  std::shared_ptr<oriel_standin::PropsService> props =
      std::make_shared<oriel_standin::PropsService>(oriel_standin::PropsService::Settings{});
  oriel_standin::ServiceStandIn standin;
  std::shared_ptr<oriel_standin::PresenceService> presence = std::make_shared<oriel_standin::PresenceService>(standin);
  std::map<const oriel::testing::StandInParty*, std::shared_ptr<Seen>> seen_;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "presence"};
};

TEST_F(PresenceStandInTest, LoginAnnouncesAfterTheUnifiedSessionAndReceiptsLoseInactive) {
  auto a = connect(kA, kALid, "Ann");
  ASSERT_TRUE(eventually([&] { return announced(a->device, "Ann"); }));
  // The login's own unified session, then the one the announcement sends first.
  const auto first = seen_from(a->device);
  const auto at = std::find(first.begin(), first.end(), "presence available Ann") - first.begin();
  ASSERT_GE(at, 1);
  EXPECT_EQ(first[at - 1].rfind("ib ", 0), 0u) << first[at - 1];
  EXPECT_TRUE(a->client->state().presence_available.load());

  // B's message to A is acknowledged by a plain delivery receipt.
  auto b = connect(kB, kBLid, "Ben");
  auto sent = rt.block_on(b->client->send_message(Jid::pn(kA), oriel::testing::text("hi")));
  ASSERT_TRUE(sent) << sent.error().message();
  const std::string id = sent->message_id;
  Node receipt;
  ASSERT_TRUE(eventually([&] {
    for (const Node& n : a->peer->nodes()) {
      if (n.tag.view() == "receipt" && oriel_standin::attr_text(n, "id") == id) {
        receipt = n;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(receipt.attrs.get("type"), nullptr) << oriel_standin::attr_text(receipt, "type");
}

TEST_F(PresenceStandInTest, AFollowedAccountsArrivalExitAndNewToken) {
  auto a = connect(kA, kALid, "Ann");
  ASSERT_TRUE(eventually([&] { return announced(a->device, "Ann"); }));
  auto& service = a->client->service<PresenceService>();
  ASSERT_TRUE(rt.block_on(service.subscribe(Jid::pn(kB))));

  // B's login reaches A, then B's exit with its last time.
  auto b = connect(kB, kBLid, "Ben");
  auto updates = seen(*a);
  ASSERT_TRUE(eventually([&] { return !updates->copy().empty(); }));
  EXPECT_EQ(updates->copy()[0].from.user_view(), kB);
  EXPECT_FALSE(updates->copy()[0].unavailable);
  rt.block_on(b->client->disconnect());
  presence->device_left(b->device, 1'700'000'123);
  ASSERT_TRUE(eventually([&] { return updates->copy().size() >= 2; }));
  const auto gone = updates->copy()[1];
  EXPECT_TRUE(gone.unavailable);
  EXPECT_EQ(gone.last_seen, events::UtcDateTime(std::chrono::milliseconds(1'700'000'123'000)));

  // B's new token makes A subscribe again with it.
  const Bytes token{4, 5, 6};
  ASSERT_TRUE(a->peer->push_node(oriel_standin::PrivacyService::privacy_token_notification(
      "tok1", Jid::pn(kB).to_string(), std::nullopt,
      {{.t = std::to_string(tctoken::now_secs()), .token = token}})));
  ASSERT_TRUE(eventually([&] { return presence->subscriptions().size() >= 2; }));
  const auto subs = presence->subscriptions();
  EXPECT_EQ(subs[0].tctoken, std::nullopt);
  EXPECT_EQ(subs[1].subscriber, a->device.to_string());
  EXPECT_EQ(subs[1].to, Jid::pn(kB).to_string());
  EXPECT_EQ(subs[1].tctoken, std::optional<Bytes>(token));
}

TEST_F(PresenceStandInTest, ChatStatesReachEachCallbackAndTheBlocklistIsKept) {
  presence->set_blocklist(kA, {NodeBuilder("item").attr("jid", Jid::pn(kB)).attr("t", "12").build(),
                               NodeBuilder("item").attr("t", "13").build()});
  auto a = connect(kA, kALid, "Ann");
  auto& blocked = a->client->service<blocklist::BlocklistService>();
  ASSERT_TRUE(eventually([&] { return !blocked.blocklist().empty(); }));
  EXPECT_EQ(blocked.blocklist(), (std::vector<blocklist::BlocklistEntry>{{Jid::pn(kB), 12}}));

  auto& service = a->client->service<PresenceService>();
  std::mutex m;
  std::vector<int> called;
  for (int i = 0; i < 3; ++i) {
    rt.block_on(service.add_chatstate_callback([&m, &called, i](ChatStateEvent e) {
      if (e.state != ReceivedChatState::Typing) return;
      std::lock_guard lk(m);
      called.push_back(i);
    }));
  }
  ASSERT_TRUE(a->peer->push_node(
      NodeBuilder("chatstate").attr("from", Jid::pn(kB)).children({NodeBuilder("composing").build()}).build()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return called.size() == 3;
  }));
  std::lock_guard lk(m);
  std::sort(called.begin(), called.end());
  EXPECT_EQ(called, (std::vector<int>{0, 1, 2}));
}

TEST_F(PresenceStandInTest, ReadReceiptsOffSurvivesARestart) {
  oriel_standin::PropsService::Settings off;
  off.privacy = {{"readreceipts", "none"}};
  props->set_settings(std::move(off));
  auto a = connect(kA, kALid, "Ann");
  ASSERT_TRUE(eventually([&] { return a->client->device_snapshot()->device.read_receipts_disabled; }));
  rt.block_on(a->client->disconnect());
  // The session database as the next process opens it.
  auto reopened = rt.block_on(oriel_sqlite_storage::SqliteStore::open((parties.dir() / (kA + ".3")).string()));
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto record = rt.block_on(store::PersistenceManager::create(*reopened));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_TRUE((*record)->get_device_snapshot()->device.read_receipts_disabled);
}

}  // namespace
}  // namespace oriel::presence::presence_standin_test
