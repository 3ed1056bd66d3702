// The history-sync activity record (counts, generations, wake-ups) and the message-secret
// rows a history blob's records give under each policy.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "history_sync/activity.hpp"
#include "history_sync/seed_collector.hpp"
#include "oriel_binary/servers.hpp"

namespace oriel::history_sync::history_sync_seed_test {
namespace {

using cache_config::MsgSecretPolicy;
using oriel_binary::Jid;
namespace hs = oriel_core::history_sync;
using Counts = HistorySyncActivity::Counts;

// The three counts read as generation, running trackers and payload bytes: the only reset in this
// test moves the first from 0 to 1.
TEST(HistorySyncActivityTest, CountsGenerationsAndSaturation) {
  auto a = HistorySyncActivity::create();
  {
    auto t = a->begin(0);
    t.set_payload_bytes(5'000'000);
    EXPECT_EQ(a->counts(), (Counts{0, 1, 5'000'000}));
    // Setting the bytes replaces what this tracker reported before and adds nothing to it, so
    // 5,000,000 followed by 100 leaves 100.
    t.set_payload_bytes(100);
    EXPECT_EQ(a->counts(), (Counts{0, 1, 100}));
  }
  // The tracker gives back its place and its bytes when it is destroyed at the end of the scope,
  // with no explicit call to end it.
  EXPECT_EQ(a->counts(), (Counts{0, 0, 0}));

  // A reset starts a generation its earlier trackers no longer change.
  auto stale = a->begin(10);
  a->reset();
  stale.set_payload_bytes(99);
  auto fresh = a->begin(1);
  { auto ended = std::move(stale); }
  // Only the fresh tracker shows here: the 99 bytes set on the stale one are ignored, and its end
  // does not lower the new generation's running count to 0.
  EXPECT_EQ(a->counts(), (Counts{1, 1, 1}));

  // The fresh tracker still holds 1 byte, so a plain sum would wrap round to 0; the total stops at
  // the maximum instead.
  auto big = a->begin(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a->counts().payload_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(HistorySyncActivityTest, WakesWhenTheLastTaskEndsAndAtReset) {
  auto a = HistorySyncActivity::create();
  // The listener has to exist before the step runs, since it is asked afterwards, without waiting,
  // whether a wake-up came in between.
  auto woken = [&](auto step) {
    auto listener = a->listen();
    step();
    return listener.is_notified();
  };
  // Each tracker sits in an optional so that reset() can end it at a chosen point inside a step.
  std::optional<HistorySyncTaskTracker> one{a->begin(1)};
  std::optional<HistorySyncTaskTracker> two{a->begin(2)};
  EXPECT_FALSE(woken([&] { one.reset(); }));
  EXPECT_TRUE(woken([&] { two.reset(); }));
  // The reset wakes listeners although this tracker is still running. Its own end then wakes
  // nobody, because it belongs to the generation before the reset.
  std::optional<HistorySyncTaskTracker> stale{a->begin(3)};
  EXPECT_TRUE(woken([&] { a->reset(); }));
  EXPECT_FALSE(woken([&] { stale.reset(); }));
}

const std::int64_t kNow = 1'800'000'000;
const std::string kPn = "15550002222@" + std::string(oriel_binary::servers::USER_SERVER);
const std::string kBotPn = "13135550001@" + std::string(oriel_binary::servers::USER_SERVER);
const std::string kGroupChat = "120363000000000000@" + std::string(oriel_binary::servers::GROUP_SERVER);
const std::vector<std::uint8_t> kSecret(32, 7);

struct Row {
  std::string chat;
  std::string sender;
  std::int64_t expires_at;
  std::int64_t message_ts;
  friend bool operator==(const Row&, const Row&) = default;
};

hs::HistoryMsgSecretRecordRef record(std::string_view chat, std::optional<std::uint64_t> t) {
  hs::HistoryMsgSecretRecordRef r;
  r.chat_jid = chat;
  r.message_id = "M1";
  r.message_secret = kSecret;
  r.message_timestamp = t;
  return r;
}

// Runs one record through a new collector whose clock stands at kNow, so no state passes between
// checks. The count from visit must match the entries, which are taken from the collector as an
// rvalue and so come last.
std::vector<Row> rows(const hs::HistoryMsgSecretRecordRef& r, MsgSecretPolicy policy = MsgSecretPolicy::Managed) {
  HistorySecretSeedCollector c({kNow, {}, policy, true, Jid::pn("15550001111"), Jid::lid("800000001")});
  const std::size_t n = c.visit(r);
  std::vector<Row> out;
  for (const auto& e : std::move(c).into_entries()) out.push_back(Row{*e.chat, *e.sender, e.expires_at, e.message_ts});
  EXPECT_EQ(n, out.size());
  return out;
}

TEST(HistorySeedCollectorTest, PolicyAgeAndSenders) {
  const std::int64_t month = 2'592'000;
  const auto t = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  const std::string own_pn = "15550001111@" + std::string(oriel_binary::servers::USER_SERVER);

  // A secret must be exactly 32 bytes long; one byte less or more gives no row, even for a message
  // sent just now.
  auto short_secret = record(kPn, t(kNow));
  const std::vector<std::uint8_t> s31(31, 1), s33(33, 1);
  short_secret.message_secret = s31;
  EXPECT_TRUE(rows(short_secret).empty());
  short_secret.message_secret = s33;
  EXPECT_TRUE(rows(short_secret).empty());

  EXPECT_TRUE(rows(record(kPn, t(kNow - month))).empty()) << "the sum equals now";
  // The expiry is the message time plus 30 days and must lie after now: one second younger than
  // the case above gives kNow + 1, which is kept.
  EXPECT_EQ(rows(record(kPn, t(kNow - month + 1))), (std::vector<Row>{{kPn, kPn, kNow + 1, kNow - month + 1}}));
  auto poll = record(kPn, t(kNow - 60 * 86'400));
  // At 60 days an ordinary message would have expired 30 days ago, so the row shows that polls and
  // events are kept longer.
  poll.is_poll_or_event = true;
  EXPECT_EQ(rows(poll).size(), 1u);
  // Full skips the age check and stores 0 as the expiry; under Managed a message from second 1
  // would be long expired.
  EXPECT_EQ(rows(record(kPn, t(1)), MsgSecretPolicy::Full), (std::vector<Row>{{kPn, kPn, 0, 1}}));
  EXPECT_EQ(rows(record(kPn, std::nullopt)), (std::vector<Row>{{kPn, kPn, kNow + month, 0}}));
  // 2^63 does not fit a signed 64-bit time, so it is treated like a missing timestamp: the expiry
  // counts from now and the stored message time is 0.
  EXPECT_EQ(rows(record(kPn, 1ull << 63)), (std::vector<Row>{{kPn, kPn, kNow + month, 0}}));
  EXPECT_TRUE(rows(record(kPn, t(kNow)), MsgSecretPolicy::Disabled).empty());

  auto group = record(kGroupChat, t(kNow));
  EXPECT_TRUE(rows(group, MsgSecretPolicy::BotOnly).empty());
  EXPECT_TRUE(rows(group).empty()) << "a group message without participant";
  const std::string carol = "15550003333:2@" + std::string(oriel_binary::servers::USER_SERVER);
  group.key_participant = carol;
  group.participant = "15550004444@" + std::string(oriel_binary::servers::USER_SERVER);
  // The key's participant wins over the record's own, and its device number 2 is dropped from the
  // sender.
  EXPECT_EQ(rows(group), (std::vector<Row>{{kGroupChat, "15550003333@" + std::string(oriel_binary::servers::USER_SERVER),
                                            kNow + month, kNow}}));
  group.invokes_bot = true;
  EXPECT_EQ(rows(group, MsgSecretPolicy::BotOnly).size(), 1u);

  auto mine = record(kPn, t(kNow));
  mine.from_me = true;
  // A message of one's own gives two rows, one for each of the account's identities, with the LID
  // first.
  EXPECT_EQ(rows(mine), (std::vector<Row>{{kPn, "800000001@lid", kNow + month, kNow}, {kPn, own_pn, kNow + month, kNow}}));

  // In a bot's chat the incoming message gets a second row under the account's own LID, which the
  // ordinary contact above did not get.
  EXPECT_EQ(rows(record(kBotPn, t(kNow))),
            (std::vector<Row>{{kBotPn, kBotPn, kNow + month, kNow}, {kBotPn, "800000001@lid", kNow + month, kNow}}));
  EXPECT_TRUE(rows(record("not a jid", t(kNow))).empty());
}

TEST(HistorySeedCollectorTest, PushUniqueSenderKeepsTwoDistinct) {
  // The set has two slots. The repeated "1" takes no second slot, "2" fills it, and "3" is dropped
  // without replacing either.
  SenderSet s;
  push_unique_sender(s, Jid::pn("1"));
  push_unique_sender(s, Jid::pn("1"));
  push_unique_sender(s, Jid::lid("2"));
  push_unique_sender(s, Jid::pn("3"));
  ASSERT_TRUE(s.slots[0] && s.slots[1]);
  EXPECT_EQ(*s.slots[0], Jid::pn("1"));
  EXPECT_EQ(*s.slots[1], Jid::lid("2"));
}

}  // namespace
}  // namespace oriel::history_sync::history_sync_seed_test
