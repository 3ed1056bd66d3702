// The inbound commit on a session database: nothing is acknowledged before its rows, the
// Signal state behind it and the hook's copy are durable; the drain commits in batches;
// redelivered messages are replayed from the rows or asked for again.

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"

#include "oriel_proto/message.pb.hpp"
#include "client/connection_core.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/message/commit_batch.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/log_capture.hpp"
#include "receive_test_support.hpp"
#include "oriel_core/messages/codec.hpp"
#include "signal_store/support.hpp"
#include "oriel/testing/connection_core_peer.hpp"

namespace oriel::message::receive_commit_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using signal_store::testing::addr;
using signal_store::testing::Party;
using signal_store::testing::sample_record;
using signal_store::testing::store_failure;

using test::Journal;  // and "hook:<id>" for the hook

class RecordingHook final : public InboundDurabilityHook {
 public:
  explicit RecordingHook(Journal j) : journal(std::move(j)) {}
  asio::awaitable<std::expected<void, InboundHookError>> commit(std::vector<events::InboundMessage> messages) override {
    if (on_commit) on_commit(messages);
    if (fail) co_return std::unexpected(InboundHookError("sink is full"));
    for (const auto& m : messages) {
      journal->push_back("hook:" + m.info->id);
      texts.push_back(m.message->text.value_or(""));
    }
    co_return std::expected<void, InboundHookError>();
  }
  Journal journal;
  bool fail = false;
  std::vector<std::string> texts;
  std::function<void(const std::vector<events::InboundMessage>&)> on_commit;
};

class EventSink final : public events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const events::Event> e) override {
    if (const auto* m = std::get_if<events::Messages>(&e->payload())) batches.push_back(*m);
  }
  events::InterestMask interest() const override { return events::InterestMask::of({events::EventKind::Messages}); }
  std::vector<events::Messages> batches;
};

SharedInfo info_for(std::string id, std::string user = "15550001") {
  auto info = std::make_shared<MessageInfo>();
  info->id = std::move(id);
  info->source.chat = Jid::pn(user);
  info->source.sender = Jid::pn(user).with_device(2);
  info->timestamp = oriel_core::time::now_utc();
  return info;
}
SharedMessage text_message(std::string text) {
  auto m = std::make_shared<oriel_proto::Message>();
  m->text = std::move(text);
  return m;
}

class ReceiveCommitTest : public signal_store::testing::SignalStoreTest {
 protected:
  void SetUp() override { make_client(true); }
  void make_client(bool with_hook) {
    client = test::journaled_client(party.persistence, rt_.handle(), journal);
    if (with_hook) client->set_inbound_durability_hook(hook);
    sub = client->event_bus().subscribe_handler(sink);
    pipeline = client->receive_pipeline();
  }
  void TearDown() override {
    if (client) client->signal_shutdown_sync();
    pipeline.reset();
    client.reset();
    rt_.run_until_idle();
  }
  // A dirty session in the cache: the ratchet advance of the message being committed.
  oriel_signal::ProtocolAddress dirty_session(std::string user) {
    auto a = addr(user);
    run(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(a, sample_record()));
    return a;
  }
  bool session_stored(const oriel_signal::ProtocolAddress& a) {
    return run(party.sqlite->get_session(std::string(a.as_str())))->has_value();
  }
  std::optional<std::vector<std::uint8_t>> row(const MessageInfo& info) {
    return *run(party.sqlite->get_pending_inbound(info.source.chat.to_string(), info.source.sender.to_string(), info.id));
  }
  InboundCommitOutcome::Kind commit_live(SharedInfo info, std::string text = "hi") {
    pipeline->batcher().deactivate();
    return run(pipeline->commit_or_batch_inbound(text_message(std::move(text)), std::move(info), false)).kind;
  }

  Party party{rt_, db()};
  Journal journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>(journal);
  std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
  events::Subscription sub;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<ReceivePipeline> pipeline;
};

TEST_F(ReceiveCommitTest, LiveCommitMakesEverythingDurableBeforeTheAck) {
  const auto session = dirty_session("77");
  auto info = info_for("A1");
  hook->on_commit = [&](const std::vector<events::InboundMessage>&) {
    // At the hook: the row holds the message and the ratchet advance is stored.
    auto stored = row(*info);
    ASSERT_TRUE(stored);
    EXPECT_EQ(oriel_core::codec::message_decode(*stored)->text, "hi");
    EXPECT_TRUE(session_stored(session));
  };
  EXPECT_EQ(commit_live(info), InboundCommitOutcome::Kind::Committed);
  EXPECT_EQ(*journal, (std::vector<std::string>{"hook:A1", "ack:A1"}));
  // After the hook confirmed, the row is a commit marker.
  ASSERT_TRUE(row(*info));
  EXPECT_TRUE(row(*info)->empty());
  ASSERT_EQ(sink->batches.size(), 1u);
  EXPECT_FALSE(sink->batches[0].from_drain);
  EXPECT_TRUE(sink->batches[0].hook_committed);
}

TEST_F(ReceiveCommitTest, FailuresOnTheWayLeaveTheMessageUnacknowledged) {
  struct Case {
    const char* name;
    const char* failing_op;  // its next call fails
    std::uint64_t nth;
    bool hook_fails;
    bool acked;
    bool row_kept_with_content;
  };
  const Case cases[] = {
      {"rows", "store_pending_inbound_batch", 1, false, false, false},
      {"signal flush", "put_sessions_batch", 1, false, false, true},
      {"hook", nullptr, 0, true, false, true},
      {"marker", "store_pending_inbound_batch", 2, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal->clear();
    sink->batches.clear();
    dirty_session("8" + std::to_string(n));
    auto info = info_for("F" + std::to_string(n++));
    if (c.failing_op) party.faulty->fail_nth(c.failing_op, c.nth, store_failure());
    hook->fail = c.hook_fails;
    commit_live(info);
    hook->fail = false;
    party.faulty->clear_faults();
    const bool acked = std::find(journal->begin(), journal->end(), "ack:" + info->id) != journal->end();
    EXPECT_EQ(acked, c.acked);
    EXPECT_EQ(sink->batches.size(), c.acked ? 1u : 0u);
    auto stored = row(*info);
    EXPECT_EQ(stored && !stored->empty(), c.row_kept_with_content);
  }
}

TEST_F(ReceiveCommitTest, WithoutHookTheSignalFlushGatesTheAck) {
  TearDown();
  make_client(false);
  const auto session = dirty_session("91");
  party.faulty->fail_nth("put_sessions_batch", 1, store_failure());
  commit_live(info_for("N1"));
  EXPECT_TRUE(journal->empty());
  EXPECT_FALSE(session_stored(session));
  commit_live(info_for("N2"));
  EXPECT_EQ(*journal, (std::vector<std::string>{"ack:N2"}));
  EXPECT_TRUE(session_stored(session));
  EXPECT_EQ(party.faulty->calls("store_pending_inbound_batch"), 0u);
}

TEST_F(ReceiveCommitTest, DrainBatchIsFlushedOnceThreeSecondsAfterItsFirstMessage) {
  auto inside = rt_.enter();
  for (int i = 0; i < 11; ++i) {
    auto out = run(pipeline->commit_or_batch_inbound(text_message("m"), info_for("D" + std::to_string(i)), false));
    EXPECT_EQ(out.kind, InboundCommitOutcome::Kind::Batched);
  }
  rt_.advance(oriel_core::Duration::from_millis(2900));
  rt_.run_until_idle();
  EXPECT_TRUE(journal->empty());
  rt_.advance(oriel_core::Duration::from_millis(200));
  rt_.run_until_idle();
  ASSERT_EQ(sink->batches.size(), 1u);
  EXPECT_EQ(sink->batches[0].messages->size(), 11u);
  EXPECT_TRUE(sink->batches[0].from_drain);
  // Hook first, then the acks in arrival order, then the held-back receipts.
  ASSERT_EQ(journal->size(), 23u);
  EXPECT_EQ((*journal)[10], "hook:D10");
  EXPECT_EQ((*journal)[11], "ack:D0");
  EXPECT_EQ(journal->back(), "receipts");
}

TEST_F(ReceiveCommitTest, ThousandMessageDrainCommitsInBatchesOfAtMost400) {
  for (int i = 0; i < 1000; ++i) {
    run(pipeline->commit_or_batch_inbound(text_message("m"), info_for("B" + std::to_string(i)), false));
    run(pipeline->maybe_flush_inbound_commits());
  }
  run(pipeline->flush_inbound_commits_under_permit(std::nullopt, client->state().connection_generation.load(), true));
  std::vector<std::size_t> sizes;
  for (const auto& b : sink->batches) sizes.push_back(b.messages->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 400, 200}));
  EXPECT_FALSE(pipeline->batcher().is_active());
  EXPECT_EQ(std::count_if(journal->begin(), journal->end(), [](const std::string& s) { return s.starts_with("ack:"); }),
            1000);
  EXPECT_EQ(hook->texts.size(), 1000u);
}

TEST_F(ReceiveCommitTest, FailedEndOfDrainGoesLiveOnTheRetry) {
  oriel::testing::LogCapture log("oriel::message::commit_batch", spdlog::level::info);
  auto inside = rt_.enter();
  run(pipeline->commit_or_batch_inbound(text_message("m"), info_for("E1"), false));
  dirty_session("95");
  party.faulty->fail_nth("put_sessions_batch", 1, store_failure());
  EXPECT_FALSE(
      run(pipeline->flush_inbound_commits_under_permit(std::nullopt, client->state().connection_generation.load(), true)));
  EXPECT_TRUE(pipeline->batcher().is_active());
  EXPECT_TRUE(pipeline->batcher().live_transition_pending());
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(log.has("warning End-of-drain commit failed; staying in drain mode (single permit) until a durable flush "
                           "completes the live transition"));
  rt_.advance(oriel_core::Duration::from_secs(3));
  rt_.run_until_idle();
  EXPECT_FALSE(pipeline->batcher().is_active());
  EXPECT_EQ(testing::ConnectionCorePeer::read_message_semaphore(client->core()).second->available_permits(), client::ConnectionCore::kLivePermits);
  EXPECT_TRUE(log.has("info Deferred drain-to-live transition completed after a durable flush"));
  EXPECT_EQ(journal->front(), "hook:E1");
}

TEST_F(ReceiveCommitTest, RedeliveredMessagesAreReplayedAckedOrAskedFor) {
  pipeline->batcher().deactivate();
  auto backend = party.faulty;
  auto put = [&](const MessageInfo& info, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(run(backend->store_pending_inbound(info.source.chat.to_string(), info.source.sender.to_string(), info.id,
                                                    std::move(bytes))));
  };
  std::vector<std::uint8_t> encoded;
  oriel_core::codec::message_encode_into(*text_message("again"), encoded);
  auto with_row = info_for("R1"), with_marker = info_for("R2"), damaged = info_for("R3"), never = info_for("R4");
  auto aged = std::make_shared<MessageInfo>(*info_for("R5"));
  aged->timestamp = oriel_core::time::now_utc() - std::chrono::hours(24 * 8);
  SharedInfo old = aged;
  put(*with_row, encoded);
  put(*with_marker, {});
  put(*damaged, {0xff, 0xff, 0xff});
  oriel::testing::LogCapture durability("oriel::message::durability", spdlog::level::warn);
  for (const auto& i : {with_row, with_marker, damaged, never, old}) run(pipeline->ack_or_replay_to_hook(i));
  // R4 was decrypted once and never stored: it is asked for again and stays unacknowledged.
  // R5, as old, is acknowledged unstored, with a word.
  EXPECT_EQ(*journal, (std::vector<std::string>{"hook:R1", "ack:R1", "ack:R2", "ack:R3", "resend:R4", "ack:R5"}));
  EXPECT_TRUE(durability.has(
      "warning [msg:R5] acknowledging a redelivered message that is not stored (neither row nor commit marker): older "
      "than 7 days, its marker may have been swept"));
  EXPECT_EQ(hook->texts, (std::vector<std::string>{"again"}));
  EXPECT_FALSE(row(*damaged));
  // A read error acknowledges nothing.
  journal->clear();
  backend->fail_nth("get_pending_inbound", 1, store_failure());
  run(pipeline->ack_or_replay_to_hook(with_marker));
  EXPECT_TRUE(journal->empty());
}

// The pipeline holds its client only weakly: kept beyond the client, it keeps nothing of
// it alive, and its commits and flushes do nothing (no hook call, no ack).
TEST_F(ReceiveCommitTest, APipelineOutlivingItsClientKeepsItNotAliveAndDoesNothing) {
  std::weak_ptr<client::Client> weak = client;
  client->signal_shutdown_sync();
  client.reset();
  rt_.run_until_idle();
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(run(pipeline->commit_or_batch_inbound(text_message("late"), info_for("L1"), false)).kind,
            InboundCommitOutcome::Kind::Failed);
  EXPECT_EQ(run(pipeline->dispatch_parsed_message(*text_message("late"), info_for("L2"), false)).kind,
            InboundCommitOutcome::Kind::Failed);
  EXPECT_TRUE(run(pipeline->flush_inbound_commits_under_permit(std::nullopt, std::nullopt, true)));
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(sink->batches.empty());
}

TEST(InboundCommitBatcher, WaitersEpochsAndPutBack) {
  InboundCommitBatcher b;
  auto msg = [](std::string id) { return InboundMessage{text_message("x"), info_for(std::move(id))}; };
  auto first = b.enqueue(msg("1"), true);
  auto second = b.enqueue(msg("2"), true);
  EXPECT_TRUE(first.schedule_flush);
  EXPECT_FALSE(second.schedule_flush);
  EXPECT_EQ(first.waiter, second.waiter);
  const auto epoch = b.epoch();
  TakenBatch taken = b.take();
  EXPECT_NE(b.epoch(), epoch);
  b.enqueue(msg("3"), true);
  // A failed commit puts its batch back in front; the batch's own waiter stays.
  { ReinsertGuard guard(b, std::move(taken.messages), taken.waiter); }
  EXPECT_EQ(taken.waiter->state(), DurabilityWaiter::Abandoned);
  TakenBatch again = b.take();
  ASSERT_EQ(again.messages.size(), 3u);
  EXPECT_EQ(again.messages[0].info->id, "1");
  EXPECT_EQ(again.messages[2].info->id, "3");
  { ReinsertGuard guard(b, std::move(again.messages), again.waiter); guard.mark_durable(); }
  EXPECT_EQ(again.waiter->state(), DurabilityWaiter::Durable);
  EXPECT_EQ(b.pending_count(), 0u);
  b.enqueue(msg("4"), true);
  auto w = b.enqueue(msg("5"), true).waiter;
  EXPECT_TRUE(b.reset());
  EXPECT_EQ(w->state(), DurabilityWaiter::Abandoned);
  EXPECT_TRUE(b.is_active());
}

TEST(InboundCommitBatcher, SizeThresholdAtFourMebibytes) {
  const std::uint64_t limit = InboundCommitBatcher::kMaxEncodedBytes;
  auto sized = [](std::uint64_t encoded) {
    auto m = std::make_shared<oriel_proto::Message>();
    std::size_t n = encoded - 5;
    m->text = std::string(n, 'a');
    while (oriel_core::codec::message_encoded_len(*m) > encoded) m->text->pop_back();
    while (oriel_core::codec::message_encoded_len(*m) < encoded) m->text->push_back('a');
    return InboundMessage{m, info_for("big")};
  };
  InboundCommitBatcher b;
  b.enqueue(sized(limit - 1), false);
  EXPECT_FALSE(b.over_threshold());
  b.take();
  b.enqueue(sized(limit), false);
  EXPECT_TRUE(b.over_threshold());
  b.take();
  for (std::size_t i = 0; i < 399; ++i) b.enqueue(InboundMessage{text_message("x"), info_for("s")}, false);
  EXPECT_FALSE(b.over_threshold());
  b.enqueue(InboundMessage{text_message("x"), info_for("s")}, false);
  EXPECT_TRUE(b.over_threshold());
}

}  // namespace
}  // namespace oriel::message::receive_commit_test
