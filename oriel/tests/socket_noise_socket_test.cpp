/*
 * Exercises the sending half of NoiseSocket, where callers queue frames and one sender task
 * encrypts them with consecutive counters, joins them into writes and answers each caller. Fixture
 * tests spawn senders, let the virtual-time runtime go idle, then inspect the recorded results,
 * the sizes of the writes and the frames as a server would decrypt them. The in-memory server end
 * can hold or fail writes, and the runtime can refuse blocking work, which brings out
 * back-pressure, poisoning and shutdown. The last test repeats the ordering check with concurrent
 * senders on real threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oriel/socket/noise_socket.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel/testing/noise_socket_peer.hpp"
#include "oriel/testing/socket_support.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace oriel::socket::socket_noise_socket_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::CountingRuntime;
using oriel::testing::FrameReader;
using oriel_core::SharedBytes;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime::Task;
using oriel_noise::Bytes;

constexpr std::uint8_t kUp = 0x11;    // key seed of client-to-server frames
constexpr std::uint8_t kDown = 0x22;  // key seed of server-to-client frames

// The tag fills all but the first byte, so frame_of(10, 3) is a 0 followed by nine 3s. Comparing
// whole frames therefore shows their order too; a one-byte frame would lose its tag.
Bytes frame_of(std::size_t size, std::uint8_t tag) {
  Bytes b(size, tag);
  if (!b.empty()) b[0] = 0;  // the flags byte
  return b;
}

// What one sending task saw.
struct Slot {
  // Set by send_tracked once enqueue_send has returned, whether or not it succeeded. While it is
  // false the sender is still waiting for room.
  bool queued = false;
  // Empty while the send is pending. Tests check it twice, as in `result && *result`: first that
  // the send has ended, then that it succeeded.
  std::optional<SendResult> result;
};

// Sends through encrypt_and_send (the socket reference travels with the send).
Task send_one(std::shared_ptr<NoiseSocket> socket, Bytes frame, std::shared_ptr<Slot> slot) {
  slot->result = co_await socket->encrypt_and_send(SharedBytes::from_vector(std::move(frame)));
}

// Queues, marks the slot, then waits for the reply without holding the socket.
Task send_tracked(std::shared_ptr<NoiseSocket> socket, Bytes frame, std::shared_ptr<Slot> slot) {
  auto queued = co_await socket->enqueue_send(SharedBytes::from_vector(std::move(frame)));
  // From here on only the reply is awaited. Keeping the reference would hold the socket open, and
  // a test could not destroy it by dropping its own.
  socket.reset();
  slot->queued = true;
  if (!queued) {
    // A refusal at the queue lands in the same place as a failed send, so tests need not tell the
    // two apart.
    slot->result = std::unexpected(std::move(queued.error()));
  } else {
    slot->result = co_await NoiseSocket::await_send(std::move(*queued));
  }
}

// Queues every frame before awaiting any reply, as a burst does.
Task send_batch(std::shared_ptr<NoiseSocket> socket, std::vector<Bytes> frames,
                std::shared_ptr<std::vector<SendResult>> results) {
  std::vector<ReplyReceiver> replies;
  for (auto& f : frames) {
    auto queued = co_await socket->enqueue_send(SharedBytes::from_vector(std::move(f)));
    // A frame that could not be queued gets no entry, so results may be shorter than frames. Tests
    // check the size before they index into it.
    if (queued) replies.push_back(std::move(*queued));
  }
  socket.reset();
  for (auto& r : replies) results->push_back(co_await NoiseSocket::await_send(std::move(r)));
}

class NoiseSocketTest : public ::testing::Test {
 protected:
  // The write counter can start near its limit, which sending alone could not reach in a test's
  // time. Each test calls this first, after any change it needs to the starting counter.
  void make_socket(std::uint32_t write_counter = 0) {
    socket = testing::NoiseSocketPeer::with_write_counter(runtime, conn.client.transport, testing::cipher_for_seed(kUp),
                                                          testing::cipher_for_seed(kDown), stats, write_counter);
  }
  void spawn(Task t) { oriel_core::runtime_impl::DefaultRuntime().spawn_detached(std::move(t)); }
  // Returns before anything is sent: the slot fills in only once the test runs the runtime.
  std::shared_ptr<Slot> start_send(Bytes frame) {
    auto slot = std::make_shared<Slot>();
    spawn(send_one(socket, std::move(frame), slot));
    return slot;
  }
  std::shared_ptr<std::vector<SendResult>> start_batch(std::vector<Bytes> frames) {
    auto results = std::make_shared<std::vector<SendResult>>();
    spawn(send_batch(socket, std::move(frames), results));
    return results;
  }
  // Frame counts of the writes so far, for frames of `plaintext` bytes.
  std::vector<std::size_t> frames_per_write(std::size_t plaintext) {
    std::vector<std::size_t> out;
    // Valid only if the frames all have the given size. Eight 40-byte frames make a write of 8 *
    // 59 = 472 bytes, and 472 / 59 gives 8 again.
    for (std::size_t size : conn.server->write_sizes()) out.push_back(size / (plaintext + 19));
    return out;
  }

  ManualClockRuntime rt;
  ManualClockRuntime::EnterGuard enter = rt.enter();
  // Taken before the socket exists, so a test that ends with the same number has shown that the
  // sender task and all send tasks are gone. Member order matters here: rt must come first.
  std::size_t baseline_tasks = rt.live_tasks();
  std::shared_ptr<CountingRuntime> runtime = std::make_shared<CountingRuntime>(rt.handle());
  oriel::testing::MemoryConnection conn = oriel::testing::open_memory_connection();
  std::shared_ptr<oriel_core::stats::SessionStats> stats = std::make_shared<oriel_core::stats::SessionStats>();
  std::shared_ptr<NoiseSocket> socket;
  // Expects counters from 0 without gaps, so a lost, repeated or reordered frame shows up as a
  // read error. A test that starts the socket at another counter needs a reader of its own.
  FrameReader server{testing::cipher_for_seed(kUp)};
};

TEST_F(NoiseSocketTest, QueuedSendersWaitForRoomAndKeepTheirOrder) {
  make_socket();
  conn.server->hold_writes();
  auto first = start_send(frame_of(10, 0));
  // Lets the sender take the first frame off the queue. Without this run it would still fill a
  // place there, and the count below would be one lower.
  rt.run_until_idle();
  ASSERT_EQ(conn.server->held_writes(), 1u);  // the sender task is busy with the first write

  std::vector<std::shared_ptr<Slot>> slots;
  for (std::uint8_t i = 1; i <= 9; ++i) {
    slots.push_back(std::make_shared<Slot>());
    spawn(send_tracked(socket, frame_of(10, i), slots.back()));
  }
  rt.run_until_idle();
  std::size_t queued = 0;
  // Eight of the nine tasks are past enqueue_send; the last is suspended in it until the writes
  // are released.
  for (auto& s : slots) queued += s->queued ? 1 : 0;
  EXPECT_EQ(queued, NoiseSocket::kQueueCapacity);  // the ninth waits for room

  conn.server->release_writes();
  rt.run_until_idle();
  ASSERT_TRUE(first->result && *first->result);
  for (auto& s : slots) ASSERT_TRUE(s->result && *s->result);
  auto frames = server.read_all(*conn.server);
  ASSERT_TRUE(frames) << frames.error();  // consecutive counters from 0
  ASSERT_EQ(frames->size(), 10u);
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ((*frames)[i], frame_of(10, i));
  // The first write left before the others were queued, so it carries a single frame.
  EXPECT_EQ(frames_per_write(10).front(), 1u);
}

TEST_F(NoiseSocketTest, FramesQueuedTogetherShareOneWriteUpTo64KiB) {
  make_socket();
  std::vector<Bytes> small;
  for (std::uint8_t i = 0; i < 8; ++i) small.push_back(frame_of(40, i));
  auto results = start_batch(small);
  rt.run_until_idle();
  ASSERT_EQ(results->size(), 8u);
  // All eight were queued before the sender task got to run, so it finds them together and writes
  // once.
  EXPECT_EQ(frames_per_write(40), (std::vector<std::size_t>{8}));

  // Six 10,000-byte frames fill 60,114 bytes; the seventh would pass 65,536 and opens the
  // next write.
  std::vector<Bytes> large;
  for (std::uint8_t i = 0; i < 8; ++i) large.push_back(frame_of(10'000, i));
  results = start_batch(large);
  rt.run_until_idle();
  ASSERT_EQ(results->size(), 8u);
  auto sizes = conn.server->write_sizes();
  // The first entry is the write of the small frames. Of the large ones, six take 6 * 10,019 =
  // 60,114 bytes and the other two 2 * 10,019 = 20,038.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + 1, sizes.end()), (std::vector<std::size_t>{60'114, 20'038}));
  auto frames = server.read_all(*conn.server);
  ASSERT_TRUE(frames) << frames.error();
  EXPECT_EQ(frames->size(), 16u);
  // The threshold for the blocking pool applies to each frame, not to the batch: a write of 60,114
  // bytes made of 10,000-byte frames stays off it.
  EXPECT_EQ(runtime->blocking_calls.load(), 0);
}

TEST_F(NoiseSocketTest, LargeFramesAreEncryptedOnTheBlockingPool) {
  make_socket();
  struct Case {
    std::size_t size;
    int pool_calls;
  };
  // The limit is inclusive: 16,384 bytes are still encrypted in the sender task, one byte more
  // goes to the pool. The 100,000-byte frame is larger than the 64 KiB batch limit and must still
  // leave whole, in a write of its own.
  for (Case c : {Case{16'384, 0}, Case{16'385, 1}, Case{100'000, 1}}) {
    SCOPED_TRACE(c.size);
    runtime->blocking_calls = 0;
    auto slot = start_send(frame_of(c.size, 7));
    rt.run_until_idle();
    ASSERT_TRUE(slot->result && *slot->result);
    EXPECT_EQ(runtime->blocking_calls.load(), c.pool_calls);
    EXPECT_EQ(conn.server->write_sizes().back(), c.size + 19);
    auto frames = server.read_all(*conn.server);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(frames->back(), frame_of(c.size, 7));
  }
}

TEST_F(NoiseSocketTest, FailedWritePoisonsTheSocketAndDisconnects) {
  make_socket();
  conn.server->fail_writes("boom");
  std::vector<Bytes> three = {frame_of(5, 1), frame_of(5, 2), frame_of(5, 3)};
  auto results = start_batch(three);
  rt.run_until_idle();
  ASSERT_EQ(results->size(), 3u);
  for (auto& r : *results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EncryptSendErrorKind::Transport);
    EXPECT_EQ(r.error().message(), "transport error");
    // The three frames shared one write and so share its failure. Each error wraps the common
    // SharedSendFailure, and the transport's own text is found at the root of the chain.
    ASSERT_NE(dynamic_cast<const SharedSendFailure*>(r.error().source()), nullptr);
    EXPECT_EQ(r.error().source()->message(), "transport error");
    EXPECT_EQ(r.error().root_cause().message(), "boom");
  }
  EXPECT_EQ(conn.server->disconnect_calls(), 1u);
  EXPECT_EQ(stats->unanswered_send_ms.load(), 0u);  // a refused batch records nothing

  // Remembered to show that the later send is refused before it reaches the transport. The failure
  // is permanent for this socket: its message asks for a reconnect, which brings new keys.
  const std::size_t attempts = conn.server->write_attempts();
  auto later = start_send(frame_of(5, 4));
  rt.run_until_idle();
  ASSERT_TRUE(later->result && !*later->result);
  EXPECT_EQ(later->result->error().kind(), EncryptSendErrorKind::Poisoned);
  EXPECT_EQ(later->result->error().message(), "sender poisoned by an earlier transport failure");
  EXPECT_EQ(later->result->error().source()->message(),
            "noise sender disabled after a transport failure; reconnect to rekey");
  EXPECT_EQ(conn.server->write_attempts(), attempts);
}

TEST_F(NoiseSocketTest, SingleFrameWriteFailureCarriesTheTransportError) {
  make_socket();
  conn.server->fail_writes("boom");
  auto slot = start_send(frame_of(5, 1));
  rt.run_until_idle();
  ASSERT_TRUE(slot->result && !*slot->result);
  EXPECT_EQ(slot->result->error().kind(), EncryptSendErrorKind::Transport);
  // A frame alone in its write owns the error, so the transport's failure is the direct source,
  // with no shared wrapper between them as in a batch.
  EXPECT_EQ(slot->result->error().source()->message(), "boom");
  EXPECT_EQ(conn.server->disconnect_calls(), 1u);
}

TEST_F(NoiseSocketTest, ExhaustedCounterFailsMidBatchAfterTheFramesBeforeIt) {
  // Leaves exactly two usable counters, kCounterLimit - 2 and kCounterLimit - 1. The third frame
  // meets the limit itself.
  make_socket(NoiseSocket::kCounterLimit - 2);
  FrameReader near_limit(testing::cipher_for_seed(kUp), NoiseSocket::kCounterLimit - 2);
  // The fourth frame is over the size for the blocking pool, so that the last check can show the
  // counter is tested before any work is handed over.
  std::vector<Bytes> four = {frame_of(5, 1), frame_of(5, 2), frame_of(5, 3), frame_of(20'000, 4)};
  auto results = start_batch(four);
  rt.run_until_idle();
  ASSERT_EQ(results->size(), 4u);
  EXPECT_TRUE((*results)[0] && (*results)[1]);
  for (int i : {2, 3}) {
    ASSERT_FALSE((*results)[i]);
    EXPECT_EQ((*results)[i].error().kind(), EncryptSendErrorKind::Crypto);
    EXPECT_EQ((*results)[i].error().message(), "cryptography error");
    EXPECT_EQ((*results)[i].error().source()->message(), "counter exhausted: nonce would be reused after 2^32 messages");
  }
  // The two frames sealed before the limit are still sent, in one write of 2 * 24 = 48 bytes; the
  // failure does not take them along.
  EXPECT_EQ(frames_per_write(5), (std::vector<std::size_t>{2}));
  auto frames = near_limit.read_all(*conn.server);
  ASSERT_TRUE(frames) << frames.error();
  EXPECT_EQ(frames->size(), 2u);
  EXPECT_EQ(runtime->blocking_calls.load(), 0);  // an exhausted counter is refused before the pool
}

TEST_F(NoiseSocketTest, DroppedSocketReleasesItsWaitersAndLeavesNoTask) {
  make_socket();
  conn.server->hold_writes();
  auto in_flight = std::make_shared<Slot>();
  auto queued = std::make_shared<Slot>();
  // send_tracked is needed here, since send_one would keep a reference to the socket until its
  // reply came, and the reset below would not destroy it.
  spawn(send_tracked(socket, frame_of(5, 1), in_flight));
  spawn(send_tracked(socket, frame_of(5, 2), queued));
  rt.run_until_idle();
  ASSERT_EQ(conn.server->held_writes(), 1u);
  // Drops the last reference while one frame sits in a held write and the other in the queue. The
  // write is never released, so both waiters can only be freed by the sender task being torn down.
  socket.reset();
  rt.run_until_idle();
  for (auto& s : {in_flight, queued}) {
    ASSERT_TRUE(s->result && !*s->result);
    EXPECT_EQ(s->result->error().kind(), EncryptSendErrorKind::ChannelClosed);
    EXPECT_EQ(s->result->error().message(), "sender channel closed");
    EXPECT_EQ(s->result->error().source()->message(), "sender task channel closed unexpectedly");
  }
  EXPECT_EQ(rt.live_tasks(), baseline_tasks);
}

TEST_F(NoiseSocketTest, BlockingPoolFailureEndsTheSenderAndDisconnects) {
  make_socket();
  runtime->refuse_blocking = true;
  // Large enough to need the blocking pool, whose refusal ends the sender task. The error is
  // ChannelClosed and not Poisoned, because no task is left to answer.
  auto slot = start_send(frame_of(20'000, 1));
  rt.run_until_idle();
  ASSERT_TRUE(slot->result && !*slot->result);
  EXPECT_EQ(slot->result->error().kind(), EncryptSendErrorKind::ChannelClosed);
  EXPECT_EQ(conn.server->disconnect_calls(), 1u);
  // Five bytes would not need the pool, so this failure shows that the sender itself is gone.
  auto later = start_send(frame_of(5, 2));
  rt.run_until_idle();
  ASSERT_TRUE(later->result && !*later->result);
  EXPECT_EQ(later->result->error().kind(), EncryptSendErrorKind::ChannelClosed);
  socket.reset();
  rt.run_until_idle();
  EXPECT_EQ(rt.live_tasks(), baseline_tasks);
}

TEST_F(NoiseSocketTest, AcceptedWritesMarkTheFirstUnansweredSend) {
  make_socket();
  auto slot = start_send(frame_of(5, 1));
  rt.run_until_idle();
  ASSERT_TRUE(slot->result && *slot->result);
  const std::uint64_t first = stats->unanswered_send_ms.load();
  // Exact equality holds because virtual time stands still while the runtime is run to idle.
  EXPECT_EQ(first, oriel_core::stats::SessionStats::now_ms());
  rt.advance(oriel_core::Duration::from_secs(3));
  slot = start_send(frame_of(5, 2));
  rt.run_until_idle();
  // The second send, three seconds later, leaves the mark alone: it tells how long the oldest send
  // has gone unanswered, and moving it would hide a silent server.
  EXPECT_EQ(stats->unanswered_send_ms.load(), first);
}

TEST_F(NoiseSocketTest, AbandonedWaitStillSendsTheFrame) {
  make_socket();
  // The socket is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, whereas captures stay in the lambda object.
  auto task = [](std::shared_ptr<NoiseSocket> s) -> Task {
    auto queued = co_await s->enqueue_send(SharedBytes::from_vector(frame_of(5, 9)));
    EXPECT_TRUE(queued.has_value());  // the receiver is dropped here
  };
  spawn(task(socket));
  rt.run_until_idle();
  auto frames = server.read_all(*conn.server);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front(), frame_of(5, 9));
}

// Each sender's frames arrive in its own order, on real threads.
Task send_sequence(std::shared_ptr<NoiseSocket> socket, std::uint8_t sender, int count,
                   std::shared_ptr<std::atomic<int>> failures) {
  for (int i = 0; i < count; ++i) {
    // Flags byte, sender, sequence number. Both numbers must fit in a byte, as 24 senders and 30
    // frames do.
    Bytes frame = {0, sender, static_cast<std::uint8_t>(i)};
    // Waits for each reply before the next send, so a sender has at most one frame under way and
    // its frames mix with those of the others.
    auto sent = co_await socket->encrypt_and_send(SharedBytes::from_vector(std::move(frame)));
    if (!sent) ++*failures;
  }
}

TEST(NoiseSocketThreadsTest, ConcurrentSendersKeepEachSendersOrder) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 2);
  auto conn = oriel::testing::open_memory_connection();
  auto failures = std::make_shared<std::atomic<int>>(0);
  constexpr int kSenders = 24;
  constexpr int kFrames = 30;
  auto root = [](std::shared_ptr<oriel_core::net::Transport> transport, std::shared_ptr<std::atomic<int>> failures)
      -> Task {
    auto runtime = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
    auto socket = NoiseSocket::with_stats(runtime, transport, testing::cipher_for_seed(kUp),
                                          testing::cipher_for_seed(kDown), nullptr);
    // Each sender task gets its own reference. The root's goes when it returns, and the socket
    // then lives until the last sender has finished.
    for (int s = 0; s < kSenders; ++s) {
      runtime->spawn_detached(send_sequence(socket, static_cast<std::uint8_t>(s), kFrames, failures));
    }
    co_return;
  };
  rt.block_on(root(conn.client.transport, failures));
  // Collect on this thread until every frame has been written (bounded, in case of a fault).
  FrameReader server(testing::cipher_for_seed(kUp));
  std::vector<Bytes> frames;
  std::vector<std::size_t> per_write;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (frames.size() < kSenders * kFrames && std::chrono::steady_clock::now() < deadline) {
    auto write = conn.server->try_recv();
    // try_recv does not wait, so an empty connection means trying again until the deadline.
    if (!write) {
      std::this_thread::yield();
      continue;
    }
    // Decrypts with the next expected counters, so it also fails if two writes reached the
    // transport in the wrong order.
    auto got = server.read(*write);
    ASSERT_TRUE(got) << got.error();
    per_write.push_back(got->size());
    for (auto& f : *got) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kSenders * kFrames));
  EXPECT_EQ(failures->load(), 0);
  // The next sequence number expected from each sender. Only the order within one sender is fixed;
  // how the senders interleave is left to the scheduler.
  std::vector<int> next(kSenders, 0);
  for (const Bytes& f : frames) {
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2], next[f[1]]++) << "sender " << int(f[1]);
  }
  for (std::size_t n : per_write) EXPECT_LE(n, NoiseSocket::kMaxBatchFrames);
}

}  // namespace
}  // namespace oriel::socket::socket_noise_socket_test
