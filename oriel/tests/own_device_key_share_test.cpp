#include "own_device/key_share.hpp"

#include <gtest/gtest.h>

#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_proto/codec/history.hpp"

namespace oriel::own_device::key_share_test {
namespace {

oriel_proto::AppStateSyncKeyRequest request_of(std::initializer_list<store::Bytes> ids) {
  oriel_proto::AppStateSyncKeyRequest r;
  for (const auto& id : ids) r.app_state_sync_key_id.emplace_back().key_id = id;
  return r;
}

TEST(AppStateKeyShare, AnswersInRequestOrderWithOrphans) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto memory = std::make_shared<oriel::testing::InMemoryBackend>();
  oriel_proto::AppStateSyncKeyFingerprint fp;
  fp.field_1 = 7;
  fp.field_3 = {1, 2};
  store::AppStateSyncKey good{store::Bytes(32, 9), oriel_proto::codec::app_state_sync_key_fingerprint_to_vec(fp), 1234};
  store::AppStateSyncKey bad{store::Bytes(32, 8), {0xff}, 5};
  ASSERT_TRUE(rt.block_on(memory->set_sync_key({1}, good)));
  ASSERT_TRUE(rt.block_on(memory->set_sync_key({3}, bad)));

  oriel::testing::LogCapture log("Client/AppState");
  auto keys = rt.block_on(build_app_state_sync_key_share(*memory, request_of({{1}, {2}, {3}})));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].app_state_sync_key_id->key_id, store::Bytes{1});
  ASSERT_TRUE((*keys)[0].app_state_sync_key_data);
  EXPECT_EQ((*keys)[0].app_state_sync_key_data->timestamp, 1234u);
  EXPECT_EQ(*(*keys)[0].app_state_sync_key_data->app_state_sync_key_fingerprint, fp);
  EXPECT_EQ((*keys)[1].app_state_sync_key_id->key_id, store::Bytes{2});
  EXPECT_FALSE((*keys)[1].app_state_sync_key_data);
  EXPECT_FALSE((*keys)[2].app_state_sync_key_data);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning Stored app-state key fingerprint is invalid; returning orphan: "));

  // What the requester stores from that answer is what this device holds.
  auto msg = app_state_sync_key_share_message(*keys);
  ASSERT_EQ(msg.protocol_message->type, oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE);
  auto records = key_share_records(*msg.protocol_message->app_state_sync_key_share);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, store::Bytes{1});
  EXPECT_EQ(records[0].second, good);

  oriel::testing::FaultyBackend faulty(memory);
  faulty.fail_nth("get_sync_key", 2, store::StoreError::io(oriel_core::Error("gone")));
  EXPECT_FALSE(rt.block_on(build_app_state_sync_key_share(faulty, request_of({{1}, {2}, {3}}))));
}

TEST(AppStateKeyShare, ReceivedEntriesWithoutKeyDataAreSkipped) {
  oriel_proto::AppStateSyncKeyShare share;
  share.app_state_sync_key.emplace_back().app_state_sync_key_id.emplace().key_id = store::Bytes{1};  // no data
  auto& no_fp = share.app_state_sync_key.emplace_back();
  no_fp.app_state_sync_key_id.emplace().key_id = store::Bytes{2};
  no_fp.app_state_sync_key_data.emplace().key_data = store::Bytes{5};
  auto& no_id = share.app_state_sync_key.emplace_back();
  no_id.app_state_sync_key_data.emplace().key_data = store::Bytes{6};
  no_id.app_state_sync_key_data->app_state_sync_key_fingerprint.emplace();
  auto& ok = share.app_state_sync_key.emplace_back();
  ok.app_state_sync_key_id.emplace().key_id = store::Bytes{4};
  ok.app_state_sync_key_data.emplace().key_data = store::Bytes{7};
  ok.app_state_sync_key_data->app_state_sync_key_fingerprint.emplace();
  auto records = key_share_records(share);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, store::Bytes{4});
  EXPECT_EQ(records[0].second.timestamp, 0);
}

}  // namespace
}  // namespace oriel::own_device::key_share_test
