// A receiving client killed with SIGKILL at each point of its receive pipeline, live and in
// the offline drain, then restarted until the stand-in holds nothing for it: every message
// the stand-in saw acknowledged is in the child's sink once with its text, and nothing is
// lost. The child is a real process (oriel_kill_child) on a session database.

#include <functional>
#include <random>
#include <thread>

#include "kill_harness.hpp"

namespace oriel_standin::kill {
namespace {

namespace fs = std::filesystem;
using oriel_binary::Node;

// The receiving client keeps what it committed in a sink file beside its session.
class KillTest : public KillHarness {
 protected:
  static void SetUpTestSuite() { start_suite(ORIEL_KILL_CHILD); }
  static void TearDownTestSuite() { end_suite(); }

  fs::path session_db(const fs::path& dir) const override { return dir / "session.db"; }
  std::vector<std::string> run_args(const Receiver& r) const override {
    return {"--db", r.db.string(), "--sink", sink(r).string()};
  }
  std::vector<SinkEntry> kept(const Receiver& r) const override { return read_sink(sink(r)); }
  static fs::path sink(const Receiver& r) { return r.dir / "sink"; }
  // Five texts from a sender who is away, in one drain batch held open (the offline marker
  // held back), with `extra` for the child; once the batch is taken in and `until_kill`
  // said yes, the run is killed. Then restarts until nothing is held: every text is kept
  // once and none was asked for again, with no resend to hide a loss.
  void kill_held_batch_then_restart(const std::string& prefix, std::vector<std::string> extra,
                                    const std::function<bool(Child&)>& until_kill) {
    sender_offline_ = true;
    auto r = make_receiver(next_device());
    Sender sender(runtime(), r.bundle, r.device);
    auto messages = five_messages(sender, prefix);
    for (auto& m : messages) mailbox().enqueue(r.device, m);
    mailbox().hold_next_offline_marker(r.device);
    extra.insert(extra.end(), {"--say-at-batched", std::to_string(messages.size())});
    {
      auto child = start(r, extra);
      ASSERT_TRUE(child->said("batched", 10'000)) << child->output();
      ASSERT_TRUE(until_kill(*child)) << child->output();
      child->kill();
    }
    ASSERT_EQ(acks_of(r), 0u) << "the batch was committed before the kill";
    const int runs = restart_until_empty(r, sender, 3);
    EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
    EXPECT_EQ(acks_of(r, "retry"), 0u) << "a text was asked for again";
    EXPECT_EQ(read_sink(sink(r)).size(), messages.size());
    check_kept(r, sender);
  }
  // Waits until `r` sent a retry receipt for `id`.
  bool eventually_retry(const Receiver& r, const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (acks_of(r, "retry", id) == 0 && std::chrono::steady_clock::now() < until) {
      (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
    }
    return acks_of(r, "retry", id) != 0;
  }
};

TEST_F(KillTest, LiveCrashPointsLoseNothingAcknowledged) { run_kills(live_kills()); }

TEST_F(KillTest, DrainCrashPointsLoseNothingAcknowledged) { run_kills(drain_kills()); }

// Killed in the offline drain after its messages were decrypted into the batch and before
// the batch's commit (well past the first coalesced flush of a live message, well before the
// batch's own flush), with the sender away: nothing of the batch's Signal state may be
// stored without its messages, so the next run decrypts the redelivery again and keeps all,
// with no resend to hide a loss.
TEST_F(KillTest, ADrainKilledBeforeItsBatchCommitDecryptsTheRedeliveryAgain) {
  kill_held_batch_then_restart("B-", {}, [](Child&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  });
}

// Two chats, one paused after its decryption: the other's commit flushes the paused
// message's Signal state and the process dies before the paused one has rows. Its
// redelivery then decrypts as a duplicate with neither row nor marker: a retry receipt asks
// for it and it stays unacknowledged (by ack and by receipt) while the sender is away; once
// the sender is back, its resend goes through.
TEST_F(KillTest, AnotherChatsFlushBeforeTheRowsIsRecoveredByTheResend) {
  auto r = make_receiver(next_device());
  Sender sender(runtime(), r.bundle, r.device);
  const Node paused = sender.direct("P-D1", "paused one");
  const Node other = sender.group("P-G1", "other chat");
  auto child = start(r, {"--pause-id", "P-D1", "--crash", "signal_flushed", "--hit", "1"});
  ASSERT_TRUE(child->said("live", 10'000)) << child->output();
  mailbox().enqueue(r.device, paused);
  ASSERT_TRUE(child->said("paused", 10'000)) << child->output();
  mailbox().enqueue(r.device, other);
  ASSERT_TRUE(settle(*child, r, sender));
  EXPECT_TRUE(child->killed_itself()) << child->output();
  EXPECT_EQ(acks_of(r), 0u);
  child->kill();
  // The sender is away: the redelivery is asked for again and stays with the service.
  sender_offline_ = true;
  {
    auto again = start(r);
    EXPECT_TRUE(eventually_retry(r, "P-D1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what follows the retry, if anything
    again->kill();
  }
  EXPECT_EQ(acks_of(r, "ack", "P-D1") + acks_of(r, "receipt", "P-D1"), 0u);
  EXPECT_EQ(mailbox().pending(r.device), std::vector<std::string>{"P-D1"});
  check_acknowledged_are_kept(r);
  sender_offline_ = false;
  const int runs = restart_until_empty(r, sender);
  EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
  EXPECT_EQ(sender.resends, 1u);
  check_kept(r, sender);
  EXPECT_EQ(read_sink(sink(r)).size(), 2u);
}

// The drain batch's flush (its delayed flush: the drain is held open) fails at its
// sender-key write, after the sessions were written, and the run is killed there. At the
// next start the pre-key messages decrypt as duplicates and the group texts not at all,
// their sender key gone: each comes from the row buffered before the flush.
TEST_F(KillTest, GroupTextsWhoseSenderKeyWasNotStoredComeFromTheirBufferedRows) {
  kill_held_batch_then_restart("K-", {"--fail-store-op", "put_sender_keys_batch", "--fail-store-nth", "1"},
                               [](Child& child) { return child.said("faulted", 10'000); });
}

// Every store call, and every write, of a run receiving a small offline backlog fails in
// turn: whatever the failure, nothing acknowledged is missing and nothing is lost.
TEST_F(KillTest, EachFailedStoreCallLosesNothingAcknowledged) { run_fault_loop("--fail-store-nth", 500); }
TEST_F(KillTest, EachFailedWriteLosesNothingAcknowledged) { run_fault_loop("--fail-write-nth", 200); }

// Random crash points and hit counts (and kills at random acks) over a stream of direct
// and group texts sent while the child runs; ORIEL_KILL_SOAK_SEED, ORIEL_KILL_SOAK_RUNS and
// ORIEL_KILL_SOAK_MESSAGES set the seed, the number of killed runs and of messages.
TEST_F(KillTest, SeededSoakOfRandomKills) {
  const auto seed = static_cast<std::uint32_t>(setting("ORIEL_KILL_SOAK_SEED", 31));
  const long kill_runs = setting("ORIEL_KILL_SOAK_RUNS", 20);
  const long total = setting("ORIEL_KILL_SOAK_MESSAGES", 200);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> points{"decrypted",    "rows_stored", "signal_flushed", "hook_committed",
                                        "marker_stored", "ack_queued",  "drain_taken",    "ack_written"};
  auto r = make_receiver(next_device());
  Sender sender(runtime(), r.bundle, r.device);
  std::vector<Node> messages;
  for (long i = 0; i < total; ++i) {
    const std::string id = "S" + std::to_string(i);
    messages.push_back(random() % 3 == 0 ? sender.group(id, "group " + std::to_string(i))
                                         : sender.direct(id, "direct " + std::to_string(i)));
  }
  const auto acks_of_device = [&] { return acks_of(r); };
  std::size_t next = 0;
  // Part of the stream waits for the first connection; each run then gets its share of
  // the rest while it runs, and ends at its crash point or once its share is acknowledged.
  const std::size_t first = static_cast<std::size_t>(random() % 20);
  for (; next < first && next < messages.size(); ++next) mailbox().enqueue(r.device, messages[next]);
  const std::size_t share = std::max<std::size_t>(1, (messages.size() - next) / static_cast<std::size_t>(kill_runs));
  int self_kills = 0;
  for (long run = 0; run < kill_runs; ++run) {
    const std::string point = points[random() % points.size()];
    const std::uint32_t hit = 1 + random() % 12;
    auto child = point == "ack_written" ? start(r) : start(r, {"--crash", point, "--hit", std::to_string(hit)});
    const std::size_t acks_at_start = acks_of_device();
    const std::size_t last = run + 1 == kill_runs ? messages.size() : std::min(messages.size(), next + share);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (child->alive() && std::chrono::steady_clock::now() < until) {
      const bool empty = mailbox().pending(r.device).empty();
      const std::size_t resent = answer_retries(r, sender);
      if (next < last) {
        const std::size_t burst = 1 + random() % 4;
        for (std::size_t b = 0; b < burst && next < last; ++b) mailbox().enqueue(r.device, messages[next++]);
      } else if (empty && resent == 0) {
        break;
      }
      if (point == "ack_written" && acks_of_device() >= acks_at_start + hit) break;
      (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 10);
    }
    self_kills += child->killed_itself();
    child->kill();
    check_acknowledged_are_kept(r);
  }
  for (; next < messages.size(); ++next) mailbox().enqueue(r.device, messages[next]);
  const int runs = restart_until_empty(r, sender, 10);
  EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
  EXPECT_GT(self_kills, 0);
  note("soak: " + std::to_string(self_kills) + " crash-point kills, " + std::to_string(sender.resends) + " resends");
  check_kept(r, sender);
  EXPECT_EQ(read_sink(sink(r)).size(), static_cast<std::size_t>(total));
}

}  // namespace
}  // namespace oriel_standin::kill
