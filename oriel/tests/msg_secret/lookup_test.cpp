/*
 * Checks where a message secret is looked for and in what order: writes still waiting in the
 * buffer, then the store under the sender's address and its alternate, and last the application's
 * resolver. Each test builds a Fixture, plants the secret in one of these places, blocks or breaks
 * the others, and runs a lookup to its end on a manual clock. The store is wrapped so that calls
 * can be stalled, failed and counted, while the backend beneath it stays reachable for planting
 * data.
 */
#include "msg_secret/lookup.hpp"

#include <gtest/gtest.h>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::msg_secret::lookup_test {
namespace {

using msg_secret_buffer::MsgSecretWriteBuffer;
using oriel_binary::Jid;

const std::string kChat = "100@chat";

// Answers from a fixed table; a secret of 0 bytes means "never answers".
class TableResolver : public OriginalMessageResolver {
 public:
  std::vector<std::tuple<std::string, std::string, SecretBytes>> rows;
  // Records the sender of each question, also when no row matches, so a test can count the
  // addresses tried.
  std::vector<std::string> asked;
  oriel_core::sync::Notify never;
  boost::asio::awaitable<std::optional<SecretBytes>> resolve(std::string, std::string sender,
                                                             std::string id) override {
    asked.push_back(sender);
    for (auto& [s, i, secret] : rows) {
      if (s != sender || i != id) continue;
      if (secret.empty()) {
        // Nothing signals this notification, so the coroutine stays suspended here until the
        // caller gives up on it.
        auto l = never.listen();
        co_await l.wait();
      }
      co_return secret;
    }
    co_return std::nullopt;
  }
};

// Data written through memory bypasses the faults and call counts of store, which wraps the same
// backend. The runtime is declared first because the buffer uses it, and members are destroyed in
// reverse order.
struct Fixture {
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<testing::InMemoryBackend> memory = std::make_shared<testing::InMemoryBackend>();
  std::shared_ptr<testing::FaultyBackend> store = std::make_shared<testing::FaultyBackend>(memory);
  std::shared_ptr<MsgSecretWriteBuffer> buffer = MsgSecretWriteBuffer::create(store, rt.handle());
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  // The buffer and the store are handed over as raw pointers, so the returned sources must not
  // outlive the fixture.
  SecretSources sources(bool with_resolver = true) {
    return {buffer.get(), store.get(), rt.handle(), with_resolver ? resolver : nullptr};
  }
  void map_lid(const std::string& lid, const std::string& pn) {
    store::LidPnMappingEntry m;
    m.lid = lid;
    m.phone_number = pn;
    // A failed assertion here leaves only this helper; the calling test goes on without the
    // mapping.
    ASSERT_TRUE(rt.block_on(memory->put_lid_mapping(m)));
  }
};

TEST(MsgSecretLookup, BotReplyFindsPendingSecretWithoutStoreRead) {
  Fixture f;
  // The stalled write keeps the entry pending in the buffer, so a hit can only come from there.
  // The release at the end lets the write finish before the fixture is torn down.
  f.store->stall("put_msg_secrets");
  const Jid own = Jid::pn("111");
  f.rt.block_on(f.buffer->queue_one(store::MsgSecretEntry::create(Jid::pn("100"), own, SecretBytes(32, 6), "S1", 0, 0)));
  auto hit = f.rt.block_on(lookup_bot_target_secret(f.sources(), "R1", Jid::pn("100").to_non_ad_string(), own, "S1"));
  EXPECT_EQ(hit, SecretBytes(32, 6));
  EXPECT_EQ(f.store->calls("get_msg_secret"), 0u);
  f.store->release("put_msg_secrets");
  f.rt.run_until_idle();
}

// The secret is stored under LID 555 but asked for under number 111. The bot lookup finds the
// alternate through the stored mapping; the addon lookup uses only the one its caller passes, so
// without it the same question finds nothing. The 42 given to create comes back with the secret.
TEST(MsgSecretLookup, AlternateAddressInBothVariants) {
  Fixture f;
  f.map_lid("555", "111");
  ASSERT_TRUE(f.rt.block_on(f.memory->put_msg_secrets(
      {store::MsgSecretEntry::create(Jid::pn("100"), Jid::lid("555"), SecretBytes(32, 3), "S1", 0, 42)})));
  const std::string chat = Jid::pn("100").to_non_ad_string();
  auto bot = f.rt.block_on(lookup_bot_target_secret(f.sources(false), "R1", chat, Jid::pn("111"), "S1"));
  EXPECT_EQ(bot, SecretBytes(32, 3));
  auto addon = f.rt.block_on(lookup_addon_target_secret(f.sources(false), "R2", chat, Jid::pn("111"), "S1", Jid::lid("555")));
  ASSERT_TRUE(addon);
  EXPECT_EQ(addon->second, 42);
  EXPECT_FALSE(f.rt.block_on(lookup_addon_target_secret(f.sources(false), "R3", chat, Jid::pn("111"), "S1", std::nullopt)));
}

TEST(MsgSecretLookup, StoreErrorsFallThroughToTheResolver) {
  Fixture f;
  testing::LogCapture log("oriel::message::msg_secret");
  // Both read calls fail, with and without the timestamp, so neither lookup can be answered by the
  // store.
  f.store->fail_always("get_msg_secret_with_ts", store::StoreError::io(oriel_core::Error("gone")));
  f.store->fail_always("get_msg_secret", store::StoreError::io(oriel_core::Error("gone")));
  f.resolver->rows.emplace_back("222@lid.alt", "S1", SecretBytes(32, 9));
  auto hit = f.rt.block_on(
      lookup_addon_target_secret(f.sources(), "A1", kChat, Jid::pn("222"), "S1", Jid("222", oriel_binary::Server::Lid)));
  // Asked under the sender, then under the alternate.
  EXPECT_EQ(f.resolver->asked.size(), 2u);
  EXPECT_FALSE(hit);  // the table's alternate text does not match the real one
  EXPECT_TRUE(log.has("warning [msg:A1] backend error reading secret_encrypted_message secret: I/O error: gone"));

  f.resolver->rows.emplace_back(Jid::pn("222").to_non_ad_string(), "S1", SecretBytes(32, 9));
  auto via_app = f.rt.block_on(lookup_addon_target_secret(f.sources(), "A2", kChat, Jid::pn("222"), "S1", std::nullopt));
  ASSERT_TRUE(via_app);
  // The resolver returns only a secret, so the value paired with it is 0.
  EXPECT_EQ(via_app->second, 0);
  EXPECT_FALSE(f.rt.block_on(lookup_addon_target_secret(f.sources(false), "A3", kChat, Jid::pn("222"), "S1", std::nullopt)));
  auto bot = f.rt.block_on(lookup_bot_target_secret(f.sources(), "B1", kChat, Jid::pn("222"), "S1"));
  EXPECT_EQ(bot, SecretBytes(32, 9));
  EXPECT_TRUE(log.has("warning [msg:B1] backend error reading message_secret: I/O error: gone"));
}

TEST(MsgSecretLookup, ResolverThatNeverAnswersIsGivenUpAfterItsBudget) {
  Fixture f;
  testing::LogCapture log("oriel::message::msg_secret");
  f.resolver->rows.emplace_back("x", "S1", SecretBytes{});
  // The clock is read before and after, since only the difference counts. It moves by exactly the
  // 5-second budget, without any real waiting.
  const auto before = f.rt.elapsed();
  auto r = f.rt.block_on(resolve_msg_secret_via_app(f.sources(), "T1", kChat, "x", "S1", std::nullopt));
  EXPECT_FALSE(r);
  EXPECT_EQ(f.rt.elapsed().saturating_sub(before), oriel_core::Duration::from_secs(5));
  EXPECT_TRUE(log.has("warning [msg:T1] original_message_resolver timed out"));
}

}  // namespace
}  // namespace oriel::msg_secret::lookup_test
