#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::testing {
namespace {

namespace asio = boost::asio;
using store::Bytes;

asio::awaitable<void> signal_rules(std::shared_ptr<store::Backend> b, std::shared_ptr<InMemoryBackend> raw) {
  // Empty batches succeed and change nothing.
  EXPECT_TRUE(co_await b->put_sessions_batch({}));
  EXPECT_TRUE(co_await b->store_pending_inbound_batch({}));
  EXPECT_FALSE((co_await b->has_session("1@s.dezuzuvu.net.0")).value());

  std::vector<std::pair<std::uint32_t, Bytes>> prekeys;
  prekeys.emplace_back(1, Bytes(1, 0xa));
  prekeys.emplace_back(5, Bytes(1, 0xb));
  EXPECT_TRUE(co_await b->store_prekeys_batch(std::move(prekeys), false));
  std::vector<std::uint32_t> ids = {5, 2, 1};
  auto some = co_await b->load_prekeys_batch(std::move(ids));
  std::vector<std::pair<std::uint32_t, Bytes>> present;
  present.emplace_back(5, Bytes(1, 0xb));
  present.emplace_back(1, Bytes(1, 0xa));
  EXPECT_EQ(some.value(), present);
  EXPECT_EQ((co_await b->get_max_prekey_id()).value(), 5u);
  EXPECT_TRUE(co_await b->remove_prekey(5));
  EXPECT_TRUE(co_await b->remove_prekey(5));  // absent row succeeds
  EXPECT_EQ((co_await b->get_max_prekey_id()).value(), 1u);

  auto key = std::make_shared<store::IdentityKeyBytes>();
  (*key)[0] = 1;
  auto put = co_await b->put_identity("155:3@c.dezuzuvu.net.0", *key);
  EXPECT_TRUE(put);
  auto loaded = co_await b->load_identity("155:3@c.dezuzuvu.net.0");
  EXPECT_TRUE(loaded && *loaded && **loaded == *key);
  raw->put_raw_identity("166@c.dezuzuvu.net.0", Bytes(33, 5));
  auto bad = co_await b->load_identity("166@c.dezuzuvu.net.0");
  EXPECT_FALSE(bad);
  if (!bad) {
    EXPECT_EQ(bad.error().message(),
              "data validation failed: identity key for '166@c.dezuzuvu.net.0' has invalid length 33 (expected 32)");
  }

  EXPECT_TRUE((co_await b->has_signal_state_for_user("155")).value());  // device 3
  EXPECT_TRUE((co_await b->has_signal_state_for_user("166")).value());  // device 0
  EXPECT_FALSE((co_await b->has_signal_state_for_user("15")).value());  // a prefix of another user
}

asio::awaitable<void> protocol_rules(std::shared_ptr<store::Backend> b) {
  Bytes payload = {1, 2};
  EXPECT_TRUE(co_await b->store_sent_message("c", "m1", std::move(payload)));
  const Bytes expected_payload = {1, 2};
  auto taken = co_await b->take_sent_message("c", "m1");
  EXPECT_EQ(taken.value(), expected_payload);
  EXPECT_FALSE((co_await b->take_sent_message("c", "m1")).value());  // handed out at most once

  auto v0 = co_await b->get_version("regular");
  EXPECT_EQ(v0.value().version, 0u);
  auto hs = std::make_shared<store::HashState>();
  hs->version = 9;
  auto set = co_await b->set_version("regular", *hs);
  EXPECT_TRUE(set);
  auto v9 = co_await b->get_version("regular");
  EXPECT_EQ(v9.value().version, 9u);

  auto put = [&](std::string chat, std::int64_t expires) {
    store::MsgSecretEntry e;
    e.chat = std::make_shared<const std::string>(chat);
    e.sender = e.chat;
    e.secret = oriel_core::SharedBytes::from_vector(Bytes(32, 1));
    e.msg_id = "id";
    e.expires_at = expires;
    e.message_ts = 10;
    std::vector<store::MsgSecretEntry> v;
    v.push_back(std::move(e));
    return v;
  };
  EXPECT_EQ((co_await b->put_msg_secrets(put("forever", 0))).value(), 1u);
  EXPECT_EQ((co_await b->put_msg_secrets(put("soon", 100))).value(), 1u);
  EXPECT_EQ((co_await b->put_msg_secrets(put("merged", 100))).value(), 1u);
  EXPECT_EQ((co_await b->put_msg_secrets(put("merged", 0))).value(), 1u);  // a never-expiring write wins
  EXPECT_EQ((co_await b->delete_expired_msg_secrets(100)).value(), 1u);
  EXPECT_TRUE((co_await b->get_msg_secret("forever", "forever", "id")).value());
  EXPECT_TRUE((co_await b->get_msg_secret("merged", "merged", "id")).value());
  EXPECT_FALSE((co_await b->get_msg_secret("soon", "soon", "id")).value());

  // Trusted-contact tokens: the sender timestamp only moves forward, a newer token is kept.
  EXPECT_TRUE(co_await b->touch_tc_token_sender_timestamp("j", 50));
  const store::TcTokenEntry placeholder{{}, 50, 50};
  auto t1 = co_await b->get_tc_token("j");
  EXPECT_EQ(t1.value(), placeholder);
  EXPECT_TRUE(co_await b->touch_tc_token_sender_timestamp("j", 40));
  EXPECT_EQ((co_await b->get_tc_token("j")).value()->sender_timestamp, 50);
  Bytes seven(1, 7), eight(1, 8);
  EXPECT_TRUE(co_await b->store_received_tc_token("j", std::move(seven), 10));  // placeholder row: written
  EXPECT_TRUE(co_await b->store_received_tc_token("j", std::move(eight), 5));   // older: refused
  const store::TcTokenEntry stored{{7}, 10, 50};
  auto t2 = co_await b->get_tc_token("j");
  EXPECT_EQ(t2.value(), stored);
  EXPECT_EQ((co_await b->delete_expired_tc_tokens(11, 49)).value(), 0u);  // sender still recent
  EXPECT_EQ((co_await b->delete_expired_tc_tokens(11, 51)).value(), 1u);

  store::LidPnMappingEntry e{"100", "155", 1, "usync", 1};
  EXPECT_TRUE(co_await b->put_lid_mapping(e));
  e.created_at = 99;
  e.updated_at = 5;
  e.learning_source = "pairing";
  EXPECT_TRUE(co_await b->put_lid_mapping(e));
  const store::LidPnMappingEntry kept{"100", "155", 1, "pairing", 5};  // created_at kept
  auto got = co_await b->get_pn_mapping("155");
  EXPECT_EQ(got.value(), kept);

  store::AppStateSyncKey k;
  k.key_data = Bytes(32, 3);
  k.timestamp = 1;
  Bytes id1 = {0, 1}, id2 = {0, 2};
  EXPECT_TRUE(co_await b->set_sync_key(std::move(id1), k));
  EXPECT_TRUE(co_await b->set_sync_key(std::move(id2), k));
  const Bytes latest = {0, 2};
  auto got_latest = co_await b->get_latest_sync_key_id();
  EXPECT_EQ(got_latest.value(), latest);
}

TEST(InMemoryBackendTest, SignalStoreRules) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto raw = std::make_shared<InMemoryBackend>();
  rt.block_on(signal_rules(raw, raw));
}

TEST(InMemoryBackendTest, ProtocolAppStateAndSecretRules) {
  oriel_core::runtime::ManualClockRuntime rt;
  rt.block_on(protocol_rules(std::make_shared<InMemoryBackend>()));
}

asio::awaitable<void> faulty_steps(std::shared_ptr<FaultyBackend> b) {
  b->fail_nth("", 2, store::StoreError::retries_exhausted("put_session"));
  Bytes one(1, 1);
  EXPECT_TRUE(co_await b->put_session("a", std::move(one)));
  auto second = co_await b->get_session("a");
  EXPECT_FALSE(second);
  if (!second) {
    EXPECT_EQ(second.error().message(), "database operation 'put_session' exhausted retries");
  }
  const Bytes expected_session(1, 1);
  auto third = co_await b->get_session("a");  // the rule fired once
  EXPECT_EQ(third.value(), expected_session);
  EXPECT_EQ(b->calls("get_session"), 2u);
}

TEST(InMemoryBackendTest, FaultyDecoratorFailsTheNthCall) {
  oriel_core::runtime::ManualClockRuntime rt;
  rt.block_on(faulty_steps(std::make_shared<FaultyBackend>(std::make_shared<InMemoryBackend>())));
}

}  // namespace
}  // namespace oriel::testing
