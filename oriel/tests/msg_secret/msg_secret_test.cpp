#include "msg_secret/msg_secret.hpp"

#include "oriel_proto/message.pb.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace oriel::msg_secret::msg_secret_test {
namespace {

using oriel_binary::Jid;
using oriel_proto::Message;

Message poll_in_49() {
  Message m;
  m.poll_creation_message_49.emplace();
  return m;
}

TEST(MsgSecretPolicy, ClassifiesThroughWrappers) {
  Message wrapped;
  auto& nested = wrapped.device_sent_message.emplace().message.emplace();
  nested.future_proof_message_40.emplace().message.emplace() = poll_in_49();
  Message only_111;
  only_111.poll_creation_message_111.emplace();
  Message event;
  event.event_message.emplace();
  Message bot_meta = poll_in_49();
  bot_meta.message_context_info.emplace().bot_metadata.emplace();

  EXPECT_EQ(classify(poll_in_49(), false), MsgSecretClass::PollOrEvent);
  EXPECT_EQ(classify(wrapped, false), MsgSecretClass::PollOrEvent);
  EXPECT_EQ(classify(event, false), MsgSecretClass::PollOrEvent);
  EXPECT_EQ(classify(only_111, false), MsgSecretClass::Text);
  EXPECT_EQ(classify(bot_meta, false), MsgSecretClass::Bot);
  EXPECT_EQ(classify(Message{}, true), MsgSecretClass::Bot);
  EXPECT_EQ(classify(Message{}, false), MsgSecretClass::Text);
}

TEST(MsgSecretPolicy, EntriesByPolicyClassAndTime) {
  constexpr std::int64_t kNow = 1'700'000'000;
  constexpr std::int64_t T = 1'600'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::uint8_t> secret(32, 1);
  MsgSecretRetention huge;
  huge.text = oriel_core::Duration::from_secs(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    const char* name;
    MsgSecretPolicy policy;
    MsgSecretRetention retention;
    MsgSecretClass cls;
    std::optional<std::int64_t> time;
    std::size_t secret_len;
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // expires_at, message_ts
  };
  const Case cases[] = {
      {"managed poll", MsgSecretPolicy::Managed, {}, MsgSecretClass::PollOrEvent, T, 32, {{T + 7'776'000, T}}},
      {"managed text", MsgSecretPolicy::Managed, {}, MsgSecretClass::Text, T, 32, {{T + 2'592'000, T}}},
      {"unknown time", MsgSecretPolicy::Managed, {}, MsgSecretClass::Text, -1, 32, {{kNow + 2'592'000, 0}}},
      {"no time", MsgSecretPolicy::Managed, {}, MsgSecretClass::Bot, std::nullopt, 32, {{kNow + 2'592'000, 0}}},
      {"saturating", MsgSecretPolicy::Managed, huge, MsgSecretClass::Text, T, 32, {{kMax, T}}},
      {"full", MsgSecretPolicy::Full, {}, MsgSecretClass::PollOrEvent, T, 32, {{0, T}}},
      {"bot only, text", MsgSecretPolicy::BotOnly, {}, MsgSecretClass::Text, T, 32, std::nullopt},
      {"bot only, bot", MsgSecretPolicy::BotOnly, {}, MsgSecretClass::Bot, T, 32, {{T + 2'592'000, T}}},
      {"disabled", MsgSecretPolicy::Disabled, {}, MsgSecretClass::Bot, T, 32, std::nullopt},
      {"short secret", MsgSecretPolicy::Full, {}, MsgSecretClass::Text, T, 31, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = build_msg_secret_entry(c.policy, c.retention, kNow, Jid::pn("1"), Jid::pn("2").with_device(4), "M",
                                    std::span(secret).first(c.secret_len), c.cls, c.time);
    ASSERT_EQ(e.has_value(), c.expected.has_value()) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->expires_at, c.expected->first) << c.name;
    EXPECT_EQ(e->message_ts, c.expected->second) << c.name;
    EXPECT_EQ(*e->sender, Jid::pn("2").to_non_ad_string()) << c.name;
  }
}

TEST(MsgSecretPolicy, AlternateJidBothWaysAndStoreErrors) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto memory = std::make_shared<testing::InMemoryBackend>();
  store::LidPnMappingEntry m;
  m.lid = "555";
  m.phone_number = "111";
  ASSERT_TRUE(rt.block_on(memory->put_lid_mapping(m)));
  EXPECT_EQ(rt.block_on(alternate_msg_secret_jid(*memory, Jid::lid("555").with_device(3))).value(), Jid::pn("111"));
  EXPECT_EQ(rt.block_on(alternate_msg_secret_jid(*memory, Jid::pn("111"))).value(), Jid::lid("555"));
  EXPECT_EQ(rt.block_on(alternate_msg_secret_jid(*memory, Jid::pn("222"))).value(), std::nullopt);
  EXPECT_EQ(rt.block_on(alternate_msg_secret_jid(*memory, Jid::group("123"))).value(), std::nullopt);
  testing::FaultyBackend faulty(memory);
  faulty.fail_always("get_pn_mapping", store::StoreError::io(oriel_core::Error("gone")));
  EXPECT_FALSE(rt.block_on(alternate_msg_secret_jid(faulty, Jid::pn("111"))));
}

}  // namespace
}  // namespace oriel::msg_secret::msg_secret_test
