// Calls reaching a client on a session database through the service stand-in: the offer
// receipt of a live offer (from the own PN or LID, as the caller is addressed), the typed
// acks of the controls without an automatic one after them, and the events.

#include <gtest/gtest.h>

#include "client_run_support.hpp"
#include "oriel/client/client.hpp"
#include "oriel/events/event.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/types/call.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/call_service.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/receipt_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"

namespace oriel::client::call_client_e2e_test {
namespace {

using oriel_binary::Jid;
using oriel_core::types::call::CallAction;
using oriel_core::types::call::CallActionTag;
using oriel_standin::CallService;
using K = events::EventKind;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";
const Jid kBPn = Jid::pn(kB);
const Jid kBLidJid = Jid::lid(kBLid);

std::string attr(const oriel_binary::Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : "<none>";
}

class CallE2E : public ::testing::Test {
 protected:
  CallE2E() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.add_account(kB, kBLid, 22);
    standin.add_service(calls.as_service());
    standin.add_service(receipts.as_service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }

  std::shared_ptr<testing::StandInParty> connect(bool with_lid) {
    auto p = parties.connect({.pn = kA, .lid = kALid, .device = 3, .with_lid = with_lid,
                              .offline = testing::OfflineBacklog::EndedAndLive});
    sub = p->client->event_bus().subscribe_handler(events);
    return p;
  }
  bool arrived(const std::string& what) {
    return oriel_standin::eventually([&] {
      auto all = calls.arrivals();
      return std::find(all.begin(), all.end(), what) != all.end();
    });
  }
  // Every stanza sent before it is handled once the ack of a last offer notice is in.
  void settle(testing::StandInParty& a, const std::string& id) {
    calls.send(*a.peer, CallService::call(kBPn, id, {CallService::action("relaylatency", "END", kBPn)}));
    ASSERT_TRUE(arrived("ack " + id));
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::ReceiptService receipts;
  CallService calls;
  oriel_standin::ServiceStandIn standin;
  testing::StandInParties parties{rt, standin, encrypt, "call"};
  std::shared_ptr<test::EventLog> events =
      std::make_shared<test::EventLog>(events::InterestMask::of({K::IncomingCall, K::MissedCall}));
  events::Subscription sub;
};

TEST_F(CallE2E, OffersControlsAndEvents) {
  auto a = connect(true);
  testing::LogCapture log("oriel::handlers::call");

  // A live offer from B's PN: the receipt from A's PN, then the router's ack.
  calls.send(*a->peer, CallService::offer({.caller = kBPn, .call_id = "C1", .group_info = true}, "S1"));
  ASSERT_TRUE(arrived("ack S1"));
  auto arrivals = calls.arrivals();
  ASSERT_EQ(arrivals, (std::vector<std::string>{"receipt S1", "ack S1"}));
  auto receipt = calls.offer_receipts().at(0);
  EXPECT_EQ(attr(receipt, "to"), kBPn.to_string());
  EXPECT_EQ(attr(receipt, "from"), a->device.to_string());
  EXPECT_EQ(attr(*receipt.get_optional_child("offer"), "call-id"), "C1");
  ASSERT_TRUE(oriel_standin::eventually([&] { return events->kinds().size() == 1; }));
  auto incoming = events->all<events::IncomingCall>().at(0);
  EXPECT_EQ(incoming.call_id, "C1");
  ASSERT_TRUE(incoming.call && incoming.call->group_info);
  EXPECT_EQ(incoming.call->group_info->participants.size(), 2u);

  // From B's LID: the receipt from A's LID.
  calls.send(*a->peer, CallService::offer({.caller = kBLidJid, .call_id = "C2"}, "S2"));
  ASSERT_TRUE(arrived("receipt S2"));
  EXPECT_EQ(attr(calls.offer_receipts().at(1), "from"), Jid::lid(kALid).with_device(3).to_string());

  // An offline offer: MissedCall only, no receipt.
  calls.send(*a->peer, CallService::offer({.caller = kBPn, .call_id = "C3", .offline = true}, "S3"));
  // A screen share naming its sender as participant: the typed ack without participant.
  auto share = CallService::call(kBPn, "S4", {CallService::action("screen_share", "C4", kBPn,
                                                                  {{"screenshare_state", "1"}, {"version", "1"}})});
  share.attrs.push_back(oriel_binary::CompactString(std::string_view("participant")), oriel_binary::NodeValue(kBPn));
  calls.send(*a->peer, share);
  // A raised hand without an id: nothing at all.
  auto hand = CallService::call(kBPn, "", {CallService::action("user_action", "C5", kBPn, {{"action", "raise_hand"}},
                                                               {CallService::action("raise_hand", "C5", kBPn,
                                                                                    {{"raise-hand-state", "1"}})})});
  hand.attrs = [&] {
    oriel_binary::Attrs kept;
    for (const auto& p : hand.attrs) {
      if (p.key.view() != "id") kept.push_back(p.key, p.value);
    }
    return kept;
  }();
  calls.send(*a->peer, hand);
  // A malformed waiting room: its typed ack, a warning, no event.
  calls.send(*a->peer, CallService::call(kBPn, "S6", {CallService::action("waiting_room_update", "C6", kBPn)}));
  // An accept followed by a screen share: the typed ack of the share, the event of the accept.
  calls.send(*a->peer, CallService::call(kBPn, "S7", {CallService::action("accept", "C7", kBPn),
                                                     CallService::action("screen_share", "C7", kBPn,
                                                                         {{"screenshare_state", "2"}, {"version", "1"}})}));
  // A group update with its relay's secrets.
  calls.send(*a->peer, CallService::group_update(kBPn, "S8", "C8"));
  settle(*a, "END1");
  for (const char* id : {"ack S3", "ack S4 screen_share", "ack S6 waiting_room_update", "ack S7 screen_share", "ack S8"}) {
    EXPECT_TRUE(arrived(id)) << id;
  }
  EXPECT_EQ(calls.offer_receipts().size(), 2u);
  EXPECT_EQ(calls.acks_after_typed(), 0u);
  for (const auto& ack : calls.call_acks()) {
    if (attr(ack, "id") == "S4") {
      EXPECT_EQ(attr(ack, "participant"), "<none>");
    }
    EXPECT_NE(attr(ack, "id"), "");  // the raised hand got none
  }
  EXPECT_TRUE(log.has("warning call: user_action stanza has no routable id; leaving it uncommitted"));
  EXPECT_TRUE(log.has("warning call: failed to parse stanza: waiting_room_update is missing waiting_room"));

  auto missed = events->all<events::MissedCall>();
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].call_id, "C3");
  std::vector<std::string> tags;
  for (const auto& e : events->all<events::IncomingCall>()) tags.emplace_back(e.call->action.tag().text());
  // C1, C2, C4 (the share), C7 (the accept), C8 (the update), END; order between tasks is free.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"accept", "group_update", "offer", "offer", "relaylatency", "screen_share"}));
  for (const auto& e : events->all<events::IncomingCall>()) {
    if (const auto* update = e.call->action.get<CallAction::GroupUpdate>()) {
      ASSERT_TRUE(update->update->relay);
      EXPECT_EQ(update->update->relay->key.size(), 32u);
      EXPECT_EQ(update->update->relay->tokens.size(), 2u);
    }
  }
}

TEST_F(CallE2E, LidOfferWithoutOwnLidHasNoFrom) {
  auto a = connect(false);
  calls.send(*a->peer, CallService::offer({.caller = kBLidJid, .call_id = "C1", .video = false}, "S1"));
  ASSERT_TRUE(arrived("ack S1"));
  ASSERT_EQ(calls.offer_receipts().size(), 1u);
  EXPECT_EQ(attr(calls.offer_receipts()[0], "from"), "<none>");
  EXPECT_EQ(attr(calls.offer_receipts()[0], "to"), kBLidJid.to_string());
}

}  // namespace
}  // namespace oriel::client::call_client_e2e_test
