// Recently sent payloads: store-only by default, the cache with its 300 s time to live,
// the LID-resolved chat and the fall-back to the store.

#include <gtest/gtest.h>

#include "prekeys/recent_messages.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel::prekeys::prekeys_recent_messages_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_core::Duration;
using events::ChatMessageId;

// Drives the recent-message keeper by message text: a payload is built from a string, added, and
// then peeked at or taken, with the answer turned back into a string or none. Peek looks in the
// cache alone, while take removes the message and can fall back to the backend's row. A capacity
// of 0 leaves only the backend, and a larger one puts a cache in front of it. Time moves only when
// a test advances the clock, and background work is run to its end with run_until_idle before a
// test relies on a row.
oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

struct Fixture {
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<oriel::testing::FaultyBackend> backend =
      std::make_shared<oriel::testing::FaultyBackend>(std::make_shared<oriel::testing::InMemoryBackend>());
  std::shared_ptr<RecentMessages> recent;
  const Jid pn = Jid::pn("15550003");
  const Jid lid = Jid::lid("9990003");

  explicit Fixture(std::uint64_t capacity) {
    // Maps the one known phone number to its LID and returns other JIDs unchanged. It reads both
    // through the fixture's address, so the fixture must outlive `recent`.
    RecentMessages::Resolve resolve = [this](Jid j) -> asio::awaitable<Jid> { co_return j == pn ? lid : j; };
    recent = RecentMessages::create({capacity, Duration::from_secs(300)}, backend, rt.handle(), resolve);
  }
  // When `encoded` is given, those bytes are kept in place of an encoding of `m`; the undecodable
  // payload below depends on that.
  void add(const Jid& to, std::string id, oriel_proto::Message m, std::optional<SharedPayload> encoded = std::nullopt) {
    rt.block_on(recent->add_recent_message(to, std::move(id), std::move(m), std::move(encoded)));
  }
  std::optional<std::string> peek(ChatMessageId k) { return text_of(rt.block_on(recent->peek_by_key(std::move(k)))); }
  std::optional<std::string> take(ChatMessageId k) { return text_of(rt.block_on(recent->try_take_by_key(std::move(k)))); }
  // A message without text gives an empty string, so it can still be told from no message at all.
  static std::optional<std::string> text_of(const std::optional<oriel_proto::Message>& m) {
    if (!m) return std::nullopt;
    return m->text.value_or("");
  }
  // Writes straight to the backend, past the resolver, so the chat must already be the resolved
  // JID's string.
  void store_row(std::string chat, std::string id, std::vector<std::uint8_t> payload) {
    rt.block_on([](std::shared_ptr<store::Backend> b, std::string c, std::string i, std::vector<std::uint8_t> p) -> asio::awaitable<void> {
      (void)co_await b->store_sent_message(std::move(c), std::move(i), std::move(p));
    }(backend, std::move(chat), std::move(id), std::move(payload)));
  }
};

TEST(RecentMessages, StoreOnlyByDefault) {
  Fixture f(0);
  f.add(f.pn, "m1", text("hello"));
  EXPECT_EQ(f.backend->calls("store_sent_message"), 1u);  // written before add returned
  // The row exists, but peek does not read the store.
  EXPECT_FALSE(f.peek({f.lid, "m1"}));
  EXPECT_FALSE(f.take({f.pn, "m1"}));  // kept under the LID chat only
  EXPECT_EQ(f.take({f.lid, "m1"}), "hello");
  EXPECT_FALSE(f.take({f.lid, "m1"}));  // the row was removed
}

TEST(RecentMessages, CacheWithTimeToLive) {
  oriel::testing::LogCapture logs("oriel::client::sender_keys", spdlog::level::debug, "%l %v");
  Fixture f(16);
  f.add(f.lid, "m1", text("one"));
  EXPECT_EQ(f.peek({f.lid, "m1"}), "one");
  EXPECT_EQ(f.peek({f.lid, "m1"}), "one");
  // Take is answered from the cache, yet the row has to go too, or a second take would find the
  // message again in the store.
  const auto reads = f.backend->calls("take_sent_message");
  EXPECT_EQ(f.take({f.lid, "m1"}), "one");
  f.rt.run_until_idle();  // the clean-up removes the row
  EXPECT_EQ(f.backend->calls("take_sent_message"), reads + 1);
  EXPECT_FALSE(f.peek({f.lid, "m1"}));
  EXPECT_FALSE(f.take({f.lid, "m1"}));

  // Older than 300 s: the cached copy is gone and the row answers.
  f.add(f.lid, "m2", text("two"));
  // Lets pending work finish first, so that the row is in place once the cached copy expires.
  f.rt.run_until_idle();
  f.rt.advance(Duration::from_secs(301));
  EXPECT_FALSE(f.peek({f.lid, "m2"}));
  EXPECT_EQ(f.take({f.lid, "m2"}), "two");

  // Adding again replaces the payload and restarts its time to live.
  f.add(f.lid, "m3", text("first"));
  f.rt.advance(Duration::from_secs(200));
  f.add(f.lid, "m3", text("second"));
  // Now 400 s after the first add but only 200 s after the second, so the entry lives only if its
  // time was restarted.
  f.rt.advance(Duration::from_secs(200));
  EXPECT_EQ(f.peek({f.lid, "m3"}), "second");

  // An undecodable cached payload: peek answers none and keeps it; take falls back to the row.
  const auto garbage = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x0A, 0x7F});
  f.add(f.lid, "m4", text("unused"), garbage);
  // The write made by add has to land first; coming later, it would put the undecodable bytes over
  // the valid row stored next.
  f.rt.run_until_idle();
  const auto valid = oriel_proto::encode(text("from the row"));
  f.store_row(f.lid.to_string(), "m4", valid);
  EXPECT_FALSE(f.peek({f.lid, "m4"}));
  EXPECT_FALSE(f.peek({f.lid, "m4"}));
  EXPECT_EQ(f.take({f.lid, "m4"}), "from the row");
  const std::string who = oriel_binary::ObservedJid{f.lid}.to_string();
  EXPECT_TRUE(logs.has("warning Failed to decode cached message for " + who + ":m4, trying DB"));
}

TEST(RecentMessages, StoreFailuresAreLogged) {
  oriel::testing::LogCapture logs("oriel::client::sender_keys", spdlog::level::debug, "%l %v");
  Fixture f(0);
  // A failed write costs only a warning; add still returns normally.
  f.backend->fail_nth("store_sent_message", 1, store::StoreError::validation("full"));
  f.add(f.lid, "m1", text("x"));
  EXPECT_TRUE(logs.has("warning Failed to store sent message to DB: data validation failed: full"));
  f.backend->fail_nth("take_sent_message", 1, store::StoreError::validation("gone"));
  // No row was stored either, so the answer would be none in any case; the log line is what shows
  // that the read failed.
  EXPECT_FALSE(f.take({f.lid, "m1"}));
  EXPECT_TRUE(logs.has("warning Failed to read sent message from DB for " + oriel_binary::ObservedJid{f.lid}.to_string() +
                       ":m1: data validation failed: gone"));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_recent_messages_test
