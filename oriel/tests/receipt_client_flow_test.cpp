// The client's receipts over a connection: received receipt stanzas become Receipt events,
// accepted messages get their delivery receipt in bursts, an offline backlog is acknowledged
// with aggregates once it is durable (and not at all when it is not), and refused stanzas
// get nacks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receipt/receipt_service.hpp"
#include "client_run_support.hpp"
#include "receipt_client_support.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::client::receipt_client_flow_test {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using test::attr;
using test::of_tag;
using test::received;
using oriel_core::types::MessageInfo;
using receipt::ReceiptType;

const Jid kAlice = Jid::pn("15550002222");
const Jid kAliceDevice = Jid::pn("15550002222").with_device(1);
const Jid kGroup = Jid::group("120363000000001");

std::size_t items(const Node& receipt) {
  const Node* list = receipt.get_optional_child("list");
  if (!list || !list->content) return 0;
  return std::get<std::vector<Node>>(*list->content).size();
}

std::shared_ptr<const MessageInfo> message(std::string id, Jid chat, Jid sender, bool group = false,
                                           bool offline = false) {
  auto m = std::make_shared<MessageInfo>();
  m->id = std::move(id);
  m->source.chat = std::move(chat);
  m->source.sender = std::move(sender);
  m->source.is_group = group;
  m->is_offline = offline;
  return m;
}

struct Connected {
  Connected() {
    sub = h.client->event_bus().subscribe_handler(events);
    h.connect_and_start_loop();
    h.idle();
    (void)h.take_sent();
  }
  // Runs `f` inside the client's runtime, then everything it woke.
  template <class F>
  void inside(F f) {
    {
      auto entered = h.rt.enter();
      f();
    }
    h.idle();
  }
  testing::ClientHarness h;
  std::shared_ptr<test::EventLog> events =
      std::make_shared<test::EventLog>(events::InterestMask::of({events::EventKind::Receipt}));
  events::Subscription sub;
};

TEST(ReceiptClientTest, ReceiptStanzasBecomeEvents) {
  Connected c;
  auto item = [](std::string_view key, std::string_view value) {
    return NodeBuilder("item").attr(key, std::string(value)).build();
  };
  auto user = [](const Jid& jid, std::string_view type) {
    return NodeBuilder("user").attr("jid", jid).attr("type", std::string(type)).build();
  };
  struct Expect {
    std::vector<std::string> ids;
    ReceiptType type;
    Jid sender;
  };
  struct Case {
    const char* what;
    Node stanza;
    std::vector<Expect> events;
  };
  const Jid member = Jid::pn("15550003333").with_device(2);
  const Case cases[] = {
      {"no type is a delivery", NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).build(),
       {{{"M1"}, ReceiptType{ReceiptType::Delivered, {}}, kAlice}}},
      {"list items first, then the id; others skipped",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("type", "read")
           .children({NodeBuilder("list").children({item("id", "M2"), item("server_id", "S9"), item("id", "M3")}).build()})
           .build(),
       {{{"M2", "M3", "M1"}, ReceiptType{ReceiptType::Read, {}}, kAlice}}},
      {"a view receipt carries server ids only",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("type", "view")
           .children({NodeBuilder("list").children({item("server_id", "S1")}).build()})
           .build(),
       {{{"S1"}, ReceiptType{ReceiptType::Other, "view"}, kAlice}}},
      {"feature-incapable delivery becomes sent",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice)
           .children({NodeBuilder("error").attr("reason", "lid").attr("type", "feature-incapable").build()})
           .build(),
       {{{"M1"}, ReceiptType{ReceiptType::Sent, {}}, kAlice}}},
      {"a group receipt's sender is its participant",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kGroup).attr("participant", member).build(),
       {{{"M1"}, ReceiptType{ReceiptType::Delivered, {}}, member}}},
      {"a user receipt ignores participant",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("participant", member).build(),
       {{{"M1"}, ReceiptType{ReceiptType::Delivered, {}}, kAlice}}},
      {"aggregated: one event per user with a jid, the key as id",
       NodeBuilder("receipt").attr("id", "S").attr("from", kGroup).attr("type", "read")
           .children({NodeBuilder("participants").attr("key", "K1")
                          .children({user(kAlice, "read"), NodeBuilder("user").attr("type", "read").build(),
                                     user(member, "retry")})
                          .build()})
           .build(),
       {{{"K1"}, ReceiptType{ReceiptType::Read, {}}, kAlice}, {{"K1"}, ReceiptType{ReceiptType::Retry, {}}, member}}},
      {"a retry receipt raises nothing",
       NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("type", "retry").build(), {}},
      {"enc_rekey_retry is raised", NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("type", "enc_rekey_retry").build(),
       {{{"M1"}, ReceiptType{ReceiptType::EncRekeyRetry, {}}, kAlice}}},
      {"an unknown type is kept", NodeBuilder("receipt").attr("id", "M1").attr("from", kAlice).attr("type", "foo").build(),
       {{{"M1"}, ReceiptType{ReceiptType::Other, "foo"}, kAlice}}},
      {"no id, nothing", NodeBuilder("receipt").attr("from", kAlice).build(), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    c.events->clear();
    c.h.push(tc.stanza);
    auto got = c.events->all<events::Receipt>();
    ASSERT_EQ(got.size(), tc.events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].message_ids, tc.events[i].ids);
      EXPECT_EQ(got[i].receipt_type, tc.events[i].type);
      EXPECT_EQ(got[i].source.sender, tc.events[i].sender);
      EXPECT_EQ(got[i].source.chat.to_string(), attr(tc.stanza, "from"));
    }
  }
}

TEST(ReceiptClientTest, LiveMessagesGetReceiptsInBurstsOfFour) {
  Connected c;
  const std::size_t writes_before = c.h.writes();
  c.inside([&] {
    for (int i = 0; i < 6; ++i)
      c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
          message("L" + std::to_string(i), kAlice, kAliceDevice));
  });
  auto sent = of_tag(c.h.take_sent(), "receipt");
  ASSERT_EQ(sent.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(attr(sent[i], "id"), "L" + std::to_string(i));
    EXPECT_EQ(attr(sent[i], "to"), kAliceDevice.to_string());
    EXPECT_EQ(attr(sent[i], "type"), "inactive");
  }
  EXPECT_EQ(c.h.writes() - writes_before, 2u);

  // A bot writing in a chat that is not its own gets the bare ack; a newsletter nothing.
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
        message("B1", kAlice, Jid::pn("13135550001")));
    c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
        message("N1", Jid("120363", Server::Newsletter), kAlice));
  });
  auto more = c.h.take_sent();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].tag.view(), "ack");
  EXPECT_EQ(attr(more[0], "class"), "message");
  EXPECT_EQ(attr(more[0], "id"), "B1");
}

TEST(ReceiptClientTest, OfflineBacklogLeavesAsAggregatesOnlyAfterADurableDrain) {
  Connected c;
  const Jid sender = Jid::pn("15550004444").with_device(0);
  auto buffer_300 = [&](const std::string& prefix) {
    c.inside([&] {
      for (int i = 1; i <= 300; ++i) {
        c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
            message(prefix + std::to_string(i), kGroup, sender, true, true));
      }
    });
  };
  buffer_300("D");
  EXPECT_EQ(c.h.client->service<oriel::receipt::ReceiptService>().offline_receipt_count(), 300u);
  EXPECT_TRUE(of_tag(c.h.take_sent(), "receipt").empty());

  // The drain was durable: two aggregates, 256 and 44 ids, one time.
  c.h.client->state().offline_sync_completed.store(true);
  c.inside([&] { c.h.client->service<oriel::receipt::ReceiptService>().flush_offline_receipts(); });
  auto sent = of_tag(c.h.take_sent(), "receipt");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(attr(sent[0], "id"), "D1");
  EXPECT_EQ(items(sent[0]), 255u);
  EXPECT_EQ(attr(sent[1], "id"), "D257");
  EXPECT_EQ(items(sent[1]), 43u);
  EXPECT_EQ(attr(sent[0], "t"), attr(sent[1], "t"));
  EXPECT_EQ(attr(sent[0], "to"), kGroup.to_string());
  EXPECT_EQ(attr(sent[0], "participant"), sender.to_string());

  // It was not: the buffer is dropped and nothing is sent.
  c.h.client->state().offline_sync_completed.store(false);
  buffer_300("F");
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().clear_offline_receipt_buffer();
    c.h.client->service<oriel::receipt::ReceiptService>().flush_offline_receipts();
  });
  EXPECT_EQ(c.h.client->service<oriel::receipt::ReceiptService>().offline_receipt_count(), 0u);
  EXPECT_TRUE(of_tag(c.h.take_sent(), "receipt").empty());

  // Once live (offline sync complete and the drain over), an offline message gets its
  // receipt at once.
  c.h.client->state().offline_sync_completed.store(true);
  c.h.client->receive_pipeline()->batcher().deactivate();
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
        message("LATE", kAlice, kAliceDevice, false, true));
  });
  EXPECT_EQ(of_tag(c.h.take_sent(), "receipt").size(), 1u);
}

// Offline sync can be complete while the drain's commit is still batched (a tail commit
// that was not durable defers the live transition): an offline message's receipt then
// waits in the buffer until the deferred transition flushes it.
TEST(ReceiptClientTest, OfflineReceiptsWaitForTheDrainToEnd) {
  Connected c;
  auto pipeline = c.h.client->receive_pipeline();
  ASSERT_TRUE(pipeline->batcher().is_active());
  c.h.client->state().offline_sync_completed.store(true);
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
        message("H1", kAlice, kAliceDevice, false, true));
  });
  EXPECT_EQ(c.h.client->service<oriel::receipt::ReceiptService>().offline_receipt_count(), 1u);
  EXPECT_TRUE(of_tag(c.h.take_sent(), "receipt").empty());
  c.inside([&] { pipeline->complete_deferred_live_transition(); });
  EXPECT_FALSE(pipeline->batcher().is_active());
  EXPECT_EQ(c.h.client->service<oriel::receipt::ReceiptService>().offline_receipt_count(), 0u);
  auto sent = of_tag(c.h.take_sent(), "receipt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(attr(sent[0], "id"), "H1");
}

TEST(ReceiptClientTest, ReceiptsQueuedAfterTheScopeClosedAreNeverSent) {
  Connected c;
  c.h.client->context().flush_scope()->close();
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(
        message("X1", kAlice, kAliceDevice));
  });
  EXPECT_TRUE(of_tag(c.h.take_sent(), "receipt").empty());
  c.h.client->context().flush_scope()->reopen();
}

TEST(ReceiptClientTest, NacksCarryTheRefusedStanza) {
  Connected c;
  testing::LogCapture log("Client/Receipt");
  const Jid member = Jid::pn("15550003333").with_device(2);
  c.inside([&] {
    c.h.client->service<oriel::receipt::ReceiptService>().spawn_nack(message("G1", kGroup, member, true),
                                                                     nack::NackReason::ParsingError);
    c.h.client->service<oriel::receipt::ReceiptService>().spawn_nack(message("D1", kAlice, kAliceDevice),
                                                                     nack::NackReason::unknown(777));
    // An iq cannot be nacked for a parse error; any stanza can be for being unrecognised.
    auto iq = received(NodeBuilder("iq").attr("id", "Q1").attr("from", kAlice).build());
    c.h.client->service<oriel::receipt::ReceiptService>().spawn_stanza_nack(iq, nack::NackReason::ParsingError);
    c.h.client->service<oriel::receipt::ReceiptService>().spawn_stanza_nack(iq, nack::NackReason::UnrecognizedStanza);
    auto no_id = received(NodeBuilder("message").attr("id", "").attr("from", kAlice).build());
    c.h.client->service<oriel::receipt::ReceiptService>().spawn_stanza_nack(no_id, nack::NackReason::ParsingError);
  });
  auto sent = of_tag(c.h.take_sent(), "ack");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(attr(sent[0], "id"), "G1");
  EXPECT_EQ(attr(sent[0], "error"), "487");
  EXPECT_EQ(attr(sent[0], "participant"), member.to_string());
  EXPECT_EQ(attr(sent[1], "id"), "D1");
  EXPECT_EQ(attr(sent[1], "error"), "777");
  EXPECT_EQ(attr(sent[1], "participant"), "");
  EXPECT_EQ(attr(sent[2], "class"), "iq");
  EXPECT_EQ(attr(sent[2], "error"), "488");
  EXPECT_TRUE(log.has("warning Failed to build stanza nack: the stanza class does not support this response"));
  EXPECT_TRUE(log.has("warning Failed to build stanza nack: stanza is missing required 'id' attribute"));
}

}  // namespace
}  // namespace oriel::client::receipt_client_flow_test
