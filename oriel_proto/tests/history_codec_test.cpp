#include <gtest/gtest.h>

#include "oriel_proto/codec/history.hpp"

namespace oriel_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HistoryCodec, FingerprintStoredFormRoundTripsInEitherPacking) {
  AppStateSyncKeyFingerprint fp;
  fp.field_1 = 5;
  fp.field_3 = {1, 300};
  const Bytes stored = codec::app_state_sync_key_fingerprint_to_vec(fp);
  EXPECT_EQ(stored, (Bytes{0x08, 0x05, 0x1A, 0x03, 0x01, 0xAC, 0x02}));
  EXPECT_EQ(*codec::app_state_sync_key_fingerprint_decode(stored), fp);
  const Bytes unpacked = {0x08, 0x05, 0x18, 0x01, 0x18, 0xAC, 0x02};
  EXPECT_EQ(*codec::app_state_sync_key_fingerprint_decode(unpacked), fp);
  EXPECT_FALSE(codec::app_state_sync_key_fingerprint_decode(Bytes{0x08}));
}

TEST(HistoryCodec, LidMigrationPayloadAndStoredMessages) {
  // mappings { pn: 1, assigned_lid: 2, latest_lid: 3 }
  const Bytes payload = {0x0A, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03};
  auto decoded = codec::lid_migration_mapping_sync_payload_decode(payload);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->mappings.size(), 1u);
  EXPECT_EQ(decoded->mappings[0].pn, 1u);
  EXPECT_EQ(decoded->mappings[0].latest_lid, 3u);

  auto wrong_type = codec::lid_migration_mapping_sync_payload_decode(Bytes{0x08, 0x01});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "wire type mismatch on field 1: expected 2, got 0");
  EXPECT_FALSE(codec::web_message_info_decode(Bytes{0x0A, 0x05}));
  EXPECT_TRUE(codec::history_sync_msg_decode(Bytes{}));
}

}  // namespace
}  // namespace oriel_proto
