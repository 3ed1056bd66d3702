// Upload planning, count clamping, key minting and the retry waits.

#include <gtest/gtest.h>

#include <set>

#include "prekeys/key_bundle_digest.hpp"
#include "prekeys/upload_backoff.hpp"
#include "prekeys/upload_plan.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel::prekeys::prekeys_upload_plan_test {
namespace {

TEST(PreKeyUploadPlan, Table) {
  struct Case {
    std::uint32_t a, b, m;
    std::size_t n;
    PreKeyUploadPlan plan;
  };
  const Case cases[] = {
      {0, 0, 0, 812, {1, 0, 812, 1, 813}},                         // new device
      {0, 0, 500, 812, {501, 0, 812, 501, 1313}},                  // largest stored id leads
      {0, 1000, 500, 812, {1000, 0, 812, 1000, 1812}},             // legacy counter leads
      {813, 813, 0, 812, {813, 0, 812, 813, 1625}},                // empty window
      {100, 1100, 0, 812, {100, 812, 0, 1100, 1100}},              // window larger than the batch
      {100, 300, 0, 812, {100, 200, 612, 300, 912}},               // window smaller than the batch
      {16'777'000, 16'777'000, 0, 812, {1, 0, 812, 1, 813}},       // would pass the last id
      {16'777'216, 16'777'216, 0, 812, {1, 0, 812, 1, 813}},       // previous batch ended at the last id
      {0, 0, 16'777'215, 812, {1, 0, 812, 1, 813}},                // wraps into 1..2^24-1
      {0, 0, 16'777'000, 812, {1, 0, 812, 1, 813}},                // no room before the last id
      {5, 3, 9, 1, {10, 0, 1, 10, 11}},                            // invalid window: all fresh
      {16'776'404, 16'776'404, 0, 812, {16'776'404, 0, 812, 16'776'404, 16'777'216}},  // ends exactly at the last id
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_prekey_upload(c.a, c.b, c.m, c.n), c.plan) << c.a << " " << c.b << " " << c.m << " " << c.n;
  }
  EXPECT_EQ(clamp_pre_key_count(3), 5u);
  EXPECT_EQ(clamp_pre_key_count(100'000), 65'535u);
  EXPECT_EQ(clamp_pre_key_count(812), 812u);
}

TEST(PreKeyUploadPlan, MintedKeysMatchTheirRecords) {
  struct Case {
    std::uint32_t start;
    std::uint32_t count;
  };
  // A batch in one piece, and one minted in several.
  const Case cases[] = {{16'777'214, 2}, {1, 70}};
  for (const Case& c : cases) {
    oriel_core::runtime::ManualClockRuntime rt;
    auto keys = rt.block_on(generate_pre_keys_blocking(*rt.handle(), c.start, c.count));
    ASSERT_EQ(keys.records.size(), c.count);
    ASSERT_EQ(keys.public_keys.size(), c.count);
    const auto stored = keys.records_for_store();
    std::set<std::vector<std::uint8_t>> distinct;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::uint32_t id = c.start + static_cast<std::uint32_t>(i);
      EXPECT_EQ(keys.records[i].id, id);
      EXPECT_EQ(keys.public_keys[i].id, id);
      EXPECT_EQ(stored[i].first, id);
      auto rec = oriel_proto::codec::pre_key_record_decode(stored[i].second);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->id, id);
      ASSERT_TRUE(rec->public_key && rec->private_key);
      EXPECT_TRUE(std::equal(rec->public_key->begin(), rec->public_key->end(), keys.public_keys[i].public_key.begin()));
      auto priv = oriel_signal::PrivateKey::deserialize(*rec->private_key);
      ASSERT_TRUE(priv);
      EXPECT_EQ(priv->public_key().public_key_bytes(), keys.public_keys[i].public_key);
      auto extracted = extract_prekey_public_key(keys.record_bytes(keys.records[i]));
      ASSERT_TRUE(extracted);
      EXPECT_TRUE(std::equal(extracted->begin(), extracted->end(), keys.public_keys[i].public_key.begin()));
      distinct.emplace(keys.public_keys[i].public_key.begin(), keys.public_keys[i].public_key.end());
    }
    EXPECT_EQ(distinct.size(), c.count);
  }
}

TEST(PreKeyUploadPlan, RetryWaitsStopAtTheCap) {
  UploadBackoff backoff;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 15; ++i) {
    waits.push_back(backoff.delay_secs());
    backoff.advance();
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 610}));
  for (int i = 0; i < 1000; ++i) backoff.advance();  // far past where a running sum would wrap
  EXPECT_EQ(backoff.delay_secs(), 610u);
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_upload_plan_test
