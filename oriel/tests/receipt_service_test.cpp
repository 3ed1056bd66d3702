// The receipt service alone on a fake context, its peers fake ports: delivery receipts
// leave in bursts of four, offline receipts wait in the buffer until flushed or cleared,
// nacks carry their reason, received receipts become events or go to the retries, and the
// worker ends quietly once the client is gone.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_run_support.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/forwarding_ports.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "receipt/receipt_service.hpp"
#include "retry/retry_port.hpp"
#include "usync_fixtures.hpp"

namespace oriel::receipt::receipt_service_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::types::MessageInfo;
using oriel_standin::attr_text;

const Jid kAlice = Jid::pn("15550002222");
const Jid kAliceDevice = kAlice.with_device(1);

// Records the retry receipts handed over; nothing else of the retries is asked here.
struct FakeRetries final : retry::RetryPort {
  asio::awaitable<bool> dispatch_undecryptable_event(retry::SharedInfo, std::uint8_t, bool, bool) override {
    co_return false;
  }
  asio::awaitable<void> handle_decrypt_failure(retry::SharedInfo, retry::RetryReason, bool) override { co_return; }
  asio::awaitable<void> request_resend_unacknowledged(retry::SharedInfo) override { co_return; }
  asio::awaitable<bool> run_pdo_request(retry::SharedInfo) override { co_return true; }
  asio::awaitable<void> handle_pdo_response(retry::SharedInfo,
                                            oriel_proto::PeerDataOperationRequestResponseMessage) override {
    co_return;
  }
  asio::awaitable<Ok> handle_retry_receipt(events::Receipt receipt, SharedNode) override {
    retry_receipts.push_back(std::move(receipt));
    co_return Ok{};
  }
  asio::awaitable<std::string> make_retry_cache_key(retry::SharedInfo) override { co_return std::string(); }
  retry::ClientRetryState& state() override { throw std::logic_error("the receipts never read the retry state"); }

  std::vector<events::Receipt> retry_receipts;
};

// The offline drain's batching, as the test sets it.
struct FakeReceiveState final : testing::ForwardingReceiveState {
  bool inbound_drain_active() const override { return drain_active; }
  bool drain_active = false;
};

std::shared_ptr<const MessageInfo> message(std::string id, bool offline = false) {
  auto m = std::make_shared<MessageInfo>();
  m->id = std::move(id);
  m->source.chat = kAlice;
  m->source.sender = kAliceDevice;
  m->is_offline = offline;
  return m;
}

std::vector<std::string> ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(attr_text(n, "id"));
  return out;
}

// The ids an aggregate receipt acknowledges: its own, then its list's items.
std::vector<std::string> aggregate_ids(const Node& receipt) {
  std::vector<std::string> out{attr_text(receipt, "id")};
  if (const Node* list = receipt.get_optional_child("list"); list && list->content) {
    for (const auto& item : std::get<std::vector<Node>>(*list->content)) out.push_back(attr_text(item, "id"));
  }
  return out;
}

struct Receipts {
  Receipts() { ctx.state().offline_sync_completed.store(true); }
  // Acks `infos` in one step, so the worker wakes once for all of them.
  void ack(const std::vector<std::shared_ptr<const MessageInfo>>& infos) {
    ctx.inside([&] {
      for (const auto& info : infos) service.ack_received_message_inline(info);
    });
  }

  testing::FakeClientContext ctx;
  std::shared_ptr<FakeRetries> retries = std::make_shared<FakeRetries>();
  std::shared_ptr<FakeReceiveState> receive_state = std::make_shared<FakeReceiveState>();
  client::PortSlot<retry::RetryPort> retry_slot{retries};
  client::PortSlot<client::InboundDrainPort> receive_state_slot{receive_state};
  ReceiptService service{ctx, {retry_slot, receive_state_slot}};
  ReceiveAnswerPort& answers = service;
  OfflineReceiptPort& offline = service;
};

TEST(ReceiptService, DeliveryReceiptsLeaveInBurstsOfFour) {
  Receipts r;
  std::vector<std::shared_ptr<const MessageInfo>> run;
  for (int i = 0; i < 10; ++i) run.push_back(message("L" + std::to_string(i)));
  r.ack(run);

  const auto writes = r.ctx.take_frame_writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(ids(writes[0]), (std::vector<std::string>{"L0", "L1", "L2", "L3"}));
  EXPECT_EQ(ids(writes[1]), (std::vector<std::string>{"L4", "L5", "L6", "L7"}));
  EXPECT_EQ(ids(writes[2]), (std::vector<std::string>{"L8", "L9"}));
  EXPECT_EQ(writes[0][0].tag.view(), "receipt");
  EXPECT_EQ(attr_text(writes[0][0], "to"), kAliceDevice.to_string());
  EXPECT_TRUE(r.ctx.take_sent().empty());
  // Every receipt's flush guard is released once written, and the parked worker holds the
  // client only weakly.
  EXPECT_EQ(r.ctx.flush_scope()->live(), 0u);
  EXPECT_EQ(r.ctx.keep_alive_holders(), 0);
}

TEST(ReceiptService, OfflineReceiptsWaitInTheBufferWhileDeliveryIsNotLive) {
  struct Case {
    const char* what;
    bool completed;
    bool drain_active;
    bool held;
  };
  const Case cases[] = {
      {"offline delivery not completed", false, false, true},
      {"completed, the drain still batches", true, true, true},
      {"completed and live", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receipts r;
    r.ctx.state().offline_sync_completed.store(c.completed);
    r.receive_state->drain_active = c.drain_active;
    r.ack({message("M0", true), message("M1", true), message("M2", true)});
    if (!c.held) {
      const auto writes = r.ctx.take_frame_writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(ids(writes[0]), (std::vector<std::string>{"M0", "M1", "M2"}));
      EXPECT_EQ(r.service.offline_receipt_count(), 0u);
      continue;
    }
    EXPECT_TRUE(r.ctx.take_frame_writes().empty());
    EXPECT_EQ(r.service.offline_receipt_count(), 3u);

    // A flush sends them as one aggregate; a clear drops them; a flush while the client
    // stops for good drops them too.
    r.ctx.run(r.offline.flush());
    r.ctx.idle();
    auto sent = r.ctx.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag.view(), "receipt");
    EXPECT_EQ(aggregate_ids(sent[0]), (std::vector<std::string>{"M0", "M1", "M2"}));
    EXPECT_EQ(r.service.offline_receipt_count(), 0u);

    r.ack({message("C0", true)});
    r.offline.clear();
    r.ctx.run(r.offline.flush());
    r.ack({message("T0", true)});
    r.ctx.terminal.store(true);
    r.ctx.run(r.offline.flush());
    r.ctx.idle();
    EXPECT_TRUE(r.ctx.take_sent().empty());
    EXPECT_EQ(r.service.offline_receipt_count(), 0u);
    EXPECT_TRUE(r.ctx.take_frame_writes().empty());
  }
}

TEST(ReceiptService, NacksOfMessagesAndOfStanzas) {
  Receipts r;
  struct Case {
    const char* what;
    std::function<void()> nack;
    std::string error;
    std::string failure_reason;  // the meta child's, empty without one
  };
  const auto stanza = std::make_shared<const oriel_binary::OwnedNodeRef>(usync_fixtures::decoded(
      NodeBuilder("message").attr("id", "S1").attr("from", kAliceDevice).attr("type", "text").build()));
  const Case cases[] = {
      {"a numeric failure text is kept",
       [&] { r.answers.spawn_nack(message("M1"), nack::NackReason::InvalidProtobuf, "42"); }, "491", "42"},
      {"a text that is not a number is not",
       [&] { r.answers.spawn_nack(message("M2"), nack::NackReason::InvalidProtobuf, "4x2"); }, "491", ""},
      {"no text", [&] { r.answers.spawn_nack(message("M3"), nack::NackReason::InvalidProtobuf, ""); }, "491", ""},
      {"only an invalid protobuf carries one",
       [&] { r.answers.spawn_nack(message("M4"), nack::NackReason::ParsingError, "42"); }, "487", ""},
      {"a stanza nack by its reason's name", [&] { r.answers.spawn_stanza_nack(stanza, "SignalErrorOldCounter"); },
       "496", ""},
      {"an unknown name is an unhandled error", [&] { r.answers.spawn_stanza_nack(stanza, "NoSuchReason"); }, "500",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.ctx.inside(c.nack);
    const auto sent = r.ctx.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag.view(), "ack");
    EXPECT_EQ(attr_text(sent[0], "error"), c.error);
    EXPECT_EQ(attr_text(sent[0], "from"), r.ctx.pn()->to_string());
    const Node* meta = sent[0].get_optional_child("meta");
    EXPECT_EQ(meta ? attr_text(*meta, "failure_reason") : std::string(), c.failure_reason);
  }
  // A message without an id gets none.
  r.ctx.inside([&] { r.answers.spawn_nack(message(""), nack::NackReason::ParsingError, ""); });
  EXPECT_TRUE(r.ctx.take_sent().empty());
}

TEST(ReceiptService, ReceivedReceiptsRaiseEventsOrGoToTheRetriesOnATaskOfTheirOwn) {
  Receipts r;
  client::StanzaRouter router;
  r.service.register_handlers(router);
  auto handler = router.find("receipt");
  ASSERT_NE(handler, nullptr);
  auto log = std::make_shared<client::test::EventLog>(events::InterestMask::of({events::EventKind::Receipt}));
  auto sub = r.ctx.event_bus().subscribe_handler(log);

  auto receive = [&](const char* type) {
    auto b = NodeBuilder("receipt").attr("id", "R1").attr("from", kAlice);
    if (type) b = std::move(b).attr("type", type);
    const auto node = std::make_shared<const oriel_binary::OwnedNodeRef>(usync_fixtures::decoded(std::move(b).build()));
    bool suppressed = false;
    auto inside = r.ctx.rt.enter();
    EXPECT_EQ(handler->handle_at_once(r.ctx, node, &suppressed), std::optional<bool>(true));
  };

  receive("read");
  const auto raised = log->all<events::Receipt>();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].message_ids, std::vector<std::string>{"R1"});
  EXPECT_EQ(raised[0].receipt_type, (ReceiptType{ReceiptType::Read, {}}));

  // The retry receipt is handed over only once its task runs; it raises no event.
  receive("retry");
  EXPECT_TRUE(r.retries->retry_receipts.empty());
  r.ctx.idle();
  ASSERT_EQ(r.retries->retry_receipts.size(), 1u);
  EXPECT_EQ(r.retries->retry_receipts[0].message_ids, std::vector<std::string>{"R1"});
  EXPECT_EQ(log->all<events::Receipt>().size(), 1u);
  EXPECT_EQ(r.ctx.keep_alive_holders(), 0);
}

TEST(ReceiptService, TheWorkerEndsQuietlyOnceTheClientIsGone) {
  Receipts r;
  const std::size_t baseline = r.ctx.rt.live_tasks();
  r.ack({message("A0")});
  ASSERT_EQ(r.ctx.take_frame_writes().size(), 1u);
  ASSERT_EQ(r.ctx.rt.live_tasks(), baseline + 1);  // the parked worker

  r.ctx.drop_keep_alive();
  r.ack({message("A1"), message("A2")});
  EXPECT_TRUE(r.ctx.take_frame_writes().empty());
  EXPECT_EQ(r.ctx.rt.live_tasks(), baseline);
  EXPECT_EQ(r.ctx.flush_scope()->live(), 0u);
  // Later receipts find the queue closed and are dropped with their guards.
  r.ack({message("A3")});
  EXPECT_TRUE(r.ctx.take_frame_writes().empty());
  EXPECT_EQ(r.ctx.flush_scope()->live(), 0u);
}

}  // namespace
}  // namespace oriel::receipt::receipt_service_test
