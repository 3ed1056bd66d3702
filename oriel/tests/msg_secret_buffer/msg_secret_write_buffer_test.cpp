#include "msg_secret_buffer/msg_secret_write_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::msg_secret_buffer::msg_secret_write_buffer_test {
namespace {

using oriel_binary::Jid;
using oriel_core::runtime::ManualClockRuntime;
using store::MsgSecretEntry;

const Jid kChat = Jid::pn("100");
const Jid kSender = Jid::pn("200");

MsgSecretEntry entry(const std::string& id, std::uint8_t fill, std::int64_t expires = 0, std::int64_t ts = 0) {
  std::vector<std::uint8_t> secret(32, fill);
  return MsgSecretEntry::create(kChat, kSender, secret, id, expires, ts);
}

std::vector<MsgSecretEntry> entries(int from, int count) {
  std::vector<MsgSecretEntry> out;
  for (int i = from; i < from + count; ++i) out.push_back(entry("id" + std::to_string(i), 1));
  return out;
}

struct Fixture {
  ManualClockRuntime rt;
  std::shared_ptr<testing::InMemoryBackend> memory = std::make_shared<testing::InMemoryBackend>();
  std::shared_ptr<testing::FaultyBackend> store = std::make_shared<testing::FaultyBackend>(memory);
  std::shared_ptr<MsgSecretWriteBuffer> buffer = MsgSecretWriteBuffer::create(store, rt.handle());

  std::optional<std::vector<std::uint8_t>> stored(const std::string& id) {
    auto r = rt.block_on(memory->get_msg_secret(kChat.to_non_ad_string(), kSender.to_non_ad_string(), id));
    return r ? *r : std::nullopt;
  }
  std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>> pending(const std::string& id) {
    return buffer->lookup(kChat.to_non_ad_string(), kSender.to_non_ad_string(), id);
  }
};

TEST(MsgSecretWriteBuffer, MergesPendingKeyThenWritesAndForgetsIt) {
  Fixture f;
  f.store->stall("put_msg_secrets");
  f.rt.block_on(f.buffer->queue_one(entry("m1", 1, 5000, 10)));
  f.rt.block_on(f.buffer->queue_one(entry("m1", 2, 0, 7)));
  f.rt.block_on(f.buffer->queue_one(entry("m2", 3, 4000, 1)));
  f.rt.block_on(f.buffer->queue_one(entry("m2", 4, 6000, 2)));
  EXPECT_EQ(f.buffer->pending_len(), 2u);
  auto m1 = f.pending("m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->first, std::vector<std::uint8_t>(32, 2));  // the newer secret wins
  EXPECT_EQ(m1->second, 10);                               // the larger message time

  f.store->release("put_msg_secrets");
  f.rt.run_until_idle();
  EXPECT_EQ(f.buffer->pending_len(), 0u);
  EXPECT_FALSE(f.pending("m1"));
  EXPECT_EQ(f.stored("m1"), std::vector<std::uint8_t>(32, 2));
  EXPECT_EQ(f.stored("m2"), std::vector<std::uint8_t>(32, 4));
}

TEST(MsgSecretWriteBuffer, MergeDuringWriteStaysPendingForTheNextPass) {
  Fixture f;
  f.store->stall("put_msg_secrets");
  f.rt.block_on(f.buffer->queue_one(entry("m1", 1)));
  f.rt.run_until_idle();  // the worker's write of the first value is now held
  f.rt.block_on(f.buffer->queue_one(entry("m1", 9)));
  f.store->release("put_msg_secrets");
  f.rt.run_until_idle();
  EXPECT_EQ(f.store->calls("put_msg_secrets"), 2u);
  EXPECT_EQ(f.buffer->pending_len(), 0u);
  EXPECT_EQ(f.stored("m1"), std::vector<std::uint8_t>(32, 9));
}

TEST(MsgSecretWriteBuffer, ProducerWaitsAtTheMarkAndMergesStillPass) {
  Fixture f;
  f.store->stall("put_msg_secrets");
  f.rt.block_on(f.buffer->queue(entries(0, 4095)));
  bool done = false;
  auto producer = [](std::shared_ptr<MsgSecretWriteBuffer> b, bool* done) -> oriel_core::runtime::Task {
    co_await b->queue(entries(5000, 2));
    *done = true;
  };
  auto handle = [&] {
    auto in_runtime = f.rt.enter();
    return f.rt.handle()->spawn(producer(f.buffer, &done));
  }();
  f.rt.run_until_idle();
  EXPECT_FALSE(done);
  EXPECT_EQ(f.buffer->pending_len(), 4096u);
  EXPECT_TRUE(f.pending("id5000"));
  EXPECT_FALSE(f.pending("id5001"));
  f.rt.block_on(f.buffer->queue_one(entry("id0", 7)));  // a merge into the full map is accepted at once
  EXPECT_EQ(f.pending("id0")->first, std::vector<std::uint8_t>(32, 7));

  f.store->release("put_msg_secrets");
  f.rt.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_EQ(f.buffer->pending_len(), 0u);
  EXPECT_EQ(f.stored("id5001"), std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(f.stored("id0"), std::vector<std::uint8_t>(32, 7));
}

TEST(MsgSecretWriteBuffer, CancelledProducerForceBuffersWhatIsLeft) {
  struct Case {
    int remaining;
    const char* line;
  };
  const Case cases[] = {
      {1, "warning message-secret queue dropped mid-backpressure; force-buffered 1 entry past the high-water mark"},
      {3, "warning message-secret queue dropped mid-backpressure; force-buffered 3 entries past the high-water mark"},
  };
  for (const auto& c : cases) {
    Fixture f;
    testing::LogCapture log("oriel::msg_secret_buffer");
    f.store->stall("put_msg_secrets");
    f.rt.block_on(f.buffer->queue(entries(0, 4096)));
    auto handle = [&] {
      auto in_runtime = f.rt.enter();
      return f.rt.handle()->spawn(f.buffer->queue(entries(9000, c.remaining)));
    }();
    f.rt.run_until_idle();
    EXPECT_EQ(f.buffer->pending_len(), 4096u);
    handle.abort();
    f.rt.run_until_idle();
    EXPECT_TRUE(log.has(c.line)) << c.remaining;
    EXPECT_EQ(f.buffer->pending_len(), 4096u + c.remaining);
    f.store->release("put_msg_secrets");
    f.rt.run_until_idle();
    EXPECT_EQ(f.stored("id" + std::to_string(9000 + c.remaining - 1)), std::vector<std::uint8_t>(32, 1));
  }
}

TEST(MsgSecretWriteBuffer, FailedWriteKeepsSecretsAndRetriesAfterBackoff) {
  Fixture f;
  testing::LogCapture log("oriel::msg_secret_buffer");
  f.store->fail_nth("put_msg_secrets", 1, store::StoreError::io(oriel_core::Error("disk full")));
  f.store->fail_nth("put_msg_secrets", 2, store::StoreError::io(oriel_core::Error("disk full")));
  f.rt.block_on(f.buffer->queue_one(entry("m1", 5)));
  f.rt.run_until_idle();
  EXPECT_EQ(f.store->calls("put_msg_secrets"), 1u);
  EXPECT_TRUE(f.pending("m1"));  // still found while the store refuses it
  f.rt.advance(oriel_core::Duration::from_secs(1));
  EXPECT_EQ(f.store->calls("put_msg_secrets"), 2u);
  f.rt.advance(oriel_core::Duration::from_millis(1999));
  EXPECT_EQ(f.store->calls("put_msg_secrets"), 2u);  // the back-off doubled to 2 s
  f.rt.advance(oriel_core::Duration::from_millis(1));
  EXPECT_EQ(f.store->calls("put_msg_secrets"), 3u);
  EXPECT_FALSE(f.pending("m1"));
  EXPECT_EQ(f.stored("m1"), std::vector<std::uint8_t>(32, 5));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("0505"), std::string::npos) << l;
}

TEST(MsgSecretWriteBuffer, DisconnectWritesInlineAndCountsWhatIsLost) {
  {
    Fixture f;
    f.rt.block_on(f.buffer->close_and_flush());
    f.rt.block_on(f.buffer->queue_one(entry("m1", 3)));
    EXPECT_EQ(f.buffer->pending_len(), 0u);
    EXPECT_EQ(f.stored("m1"), std::vector<std::uint8_t>(32, 3));
  }
  {
    // A store that never answers holds disconnect for the budget only.
    Fixture f;
    testing::LogCapture log("oriel::msg_secret_buffer");
    f.store->stall("put_msg_secrets");
    f.rt.block_on(f.buffer->queue(entries(0, 2)));
    const auto before = f.rt.elapsed();
    f.rt.block_on(f.buffer->close_and_flush(oriel_core::Duration::from_secs(5)));
    EXPECT_EQ(f.rt.elapsed().saturating_sub(before), oriel_core::Duration::from_secs(5));
    EXPECT_TRUE(log.has("warning 2 message secret(s) could not be written before disconnect and are lost"));
    f.store->release("put_msg_secrets");
    f.rt.run_until_idle();
  }
}

}  // namespace
}  // namespace oriel::msg_secret_buffer::msg_secret_write_buffer_test
