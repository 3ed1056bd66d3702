// Upload passes, the login trigger, the count check and its retries, the digest check and
// the signed pre-key rotation, against the in-process encrypt service, a real persistence
// manager and the manual-clock runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "prekeys/prekey_maintenance.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"
#include "prekeys_fake_server.hpp"

namespace oriel::prekeys::prekeys_maintenance_test {
namespace {

namespace asio = boost::asio;
using namespace test;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using store::PersistenceManager;

constexpr std::int64_t kDay = 86'400'000;

struct Fixture {
  ManualClockRuntime rt;
  std::shared_ptr<oriel::testing::InMemoryBackend> memory = std::make_shared<oriel::testing::InMemoryBackend>();
  std::shared_ptr<oriel::testing::FaultyBackend> backend = std::make_shared<oriel::testing::FaultyBackend>(memory);
  std::shared_ptr<FakeEncryptServer> server = std::make_shared<FakeEncryptServer>();
  std::shared_ptr<PersistenceManager> pm;
  std::shared_ptr<PreKeyContext> ctx = std::make_shared<PreKeyContext>();

  Fixture() {
    auto made = rt.block_on(make(backend));
    pm = *made;
    ctx->persistence = pm;
    ctx->runtime = rt.handle();
    ctx->channel = server;
  }
  static asio::awaitable<store::StoreResult<std::shared_ptr<PersistenceManager>>> make(std::shared_ptr<store::Backend> b) {
    co_return co_await PersistenceManager::create(std::move(b));
  }
  const store::Device& device() const { return pm->get_device_snapshot()->device; }
  // The record as last saved to the store.
  store::Device saved() {
    auto loaded = rt.block_on(load(memory));
    return **loaded;
  }
  static asio::awaitable<store::StoreResult<std::optional<store::Device>>> load(std::shared_ptr<store::Backend> b) {
    co_return co_await b->load();
  }
  UploadResult pass(std::size_t n, bool regen = true) { return rt.block_on(upload_pre_keys_pass(ctx, n, regen)); }
  void set_counters(std::uint32_t next, std::uint32_t first) {
    store::DeviceCommand c = store::DeviceCommand::SetPreKeyCounters{next, first};
    rt.block_on(apply(pm, std::move(c)));
  }
  static asio::awaitable<void> apply(std::shared_ptr<PersistenceManager> pm, store::DeviceCommand c) {
    co_await pm->process_command(std::move(c));
  }
  std::vector<std::pair<std::uint32_t, Bytes>> stored_prekeys(std::vector<std::uint32_t> ids) {
    return *rt.block_on(load_prekeys(memory, std::move(ids)));
  }
  static asio::awaitable<store::StoreResult<std::vector<std::pair<std::uint32_t, Bytes>>>> load_prekeys(
      std::shared_ptr<store::Backend> b, std::vector<std::uint32_t> ids) {
    co_return co_await b->load_prekeys_batch(std::move(ids));
  }
  std::vector<std::uint32_t> signed_ids() {
    auto all = *rt.block_on(load_signed(memory));
    std::vector<std::uint32_t> ids;
    for (auto& e : all) ids.push_back(e.first);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static asio::awaitable<store::StoreResult<std::vector<std::pair<std::uint32_t, Bytes>>>> load_signed(
      std::shared_ptr<store::Backend> b) {
    co_return co_await b->load_all_signed_prekeys();
  }
};

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(PreKeyMaintenance, FirstLoginUploadsOneToEightTwelveOnce) {
  Fixture f;
  f.set_counters(0, 0);  // a new device: both counters unset, nothing stored
  ASSERT_TRUE(f.rt.block_on(upload_pre_keys_at_login(f.ctx)));
  ASSERT_EQ(f.server->uploads.size(), 1u);
  EXPECT_EQ(f.server->uploads[0], range(1, 812));
  EXPECT_EQ(f.saved().next_pre_key_id, 813u);
  EXPECT_EQ(f.saved().first_unupload_pre_key_id, 813u);
  EXPECT_TRUE(f.device().server_has_prekeys);
  // The server's bundle is this device's.
  EXPECT_EQ(f.server->bundle->registration_id, f.device().registration_id);
  EXPECT_EQ(f.server->bundle->signed_id, f.device().signed_pre_key_id);
  EXPECT_EQ(f.stored_prekeys(range(1, 812)).size(), 812u);

  ASSERT_TRUE(f.rt.block_on(upload_pre_keys_at_login(f.ctx)));
  EXPECT_EQ(f.server->requests.size(), 1u);  // the flag says the server has keys: no IQ
}

TEST(PreKeyMaintenance, NoAnswerReoffersASentId) {
  Fixture f;
  f.set_counters(0, 0);
  f.server->script = {request::IqError::timeout(), server_error(500), std::nullopt};
  EXPECT_FALSE(f.pass(5));
  // The abandon watermark was saved before the request left.
  EXPECT_EQ(f.saved().first_unupload_pre_key_id, 6u);
  EXPECT_FALSE(f.pass(5));
  EXPECT_TRUE(f.pass(5));
  ASSERT_EQ(f.server->uploads.size(), 3u);
  EXPECT_EQ(f.server->uploads[0], range(1, 5));
  EXPECT_EQ(f.server->uploads[1], range(6, 5));
  EXPECT_EQ(f.server->uploads[2], range(11, 5));
  EXPECT_EQ(f.device().next_pre_key_id, 16u);
  EXPECT_EQ(f.device().first_unupload_pre_key_id, 16u);
  EXPECT_EQ(f.stored_prekeys(range(1, 15)).size(), 15u);  // failed batches stay stored
}

TEST(PreKeyMaintenance, WindowReuseCollapseAndClamp) {
  oriel::testing::LogCapture logs("oriel::prekeys", spdlog::level::debug, "%l %v");
  Fixture f;
  f.set_counters(0, 0);
  // Store ten keys without sending them: one pass whose upload is refused, then rewind
  // the window over it as an interrupted pass would leave it.
  f.server->script = {server_error(500)};
  ASSERT_FALSE(f.pass(10));
  f.set_counters(11, 1);
  // Some window ids missing: they are left out without a warning; the rest of the window stays.
  f.rt.block_on([](std::shared_ptr<store::Backend> b) -> asio::awaitable<void> { co_await b->remove_prekey(2); }(f.memory));
  ASSERT_TRUE(f.pass(3));  // clamped to 5
  EXPECT_TRUE(logs.has("warning wanted_pre_key_count 3 out of range, clamped to 5"));
  EXPECT_EQ(f.server->uploads.back(), (std::vector<std::uint32_t>{1, 3, 4, 5}));
  EXPECT_EQ(f.device().first_unupload_pre_key_id, 6u);
  EXPECT_EQ(f.device().next_pre_key_id, 11u);

  // Window smaller than the batch: the window, then fresh keys from next_pre_key_id.
  ASSERT_TRUE(f.pass(8));
  EXPECT_EQ(f.server->uploads.back(), range(6, 8));
  EXPECT_EQ(f.device().next_pre_key_id, 14u);

  // A window wholly gone: collapse, then exactly one regenerating pass.
  f.set_counters(40, 30);
  ASSERT_TRUE(f.pass(5));
  EXPECT_TRUE(logs.has("warning prekey window [30, 40) fully missing; collapsed, regenerating"));
  EXPECT_EQ(f.server->uploads.back(), range(40, 5));
  f.set_counters(60, 50);
  auto refused = f.pass(5, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no prekey available to upload");
  EXPECT_EQ(f.device().first_unupload_pre_key_id, 60u);  // collapsed to an empty window

  // Legacy counter only: the window starts after both counters.
  f.set_counters(100, 0);
  ASSERT_TRUE(f.pass(5));
  EXPECT_TRUE(logs.has("info Initialising prekey upload window (legacy counter = 100, MAX(key_id) = 44)"));
  EXPECT_EQ(f.server->uploads.back(), range(100, 5));
}

TEST(PreKeyMaintenance, StoreFailuresKeepWatermarks) {
  Fixture f;
  f.set_counters(0, 0);
  f.backend->fail_nth("store_prekeys_batch", 1, store::StoreError::validation("disk full"));
  EXPECT_FALSE(f.pass(5));
  EXPECT_EQ(f.device().next_pre_key_id, 0u);
  f.backend->fail_nth("save", 2, store::StoreError::validation("disk full"));
  auto r = f.pass(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to flush abandon watermark");
  EXPECT_TRUE(f.server->uploads.empty());  // nothing was sent
}

TEST(PreKeyMaintenance, CountCheckAndRetryWaits) {
  oriel::testing::LogCapture logs("oriel::prekeys", spdlog::level::debug, "%l %v");
  Fixture f;
  f.set_counters(0, 0);
  ASSERT_TRUE(f.pass(5));
  f.server->bundle->one_time.erase(1);  // 4 left on the server
  ASSERT_TRUE(f.rt.block_on(upload_pre_keys_with_count(f.ctx, false, 5)));
  EXPECT_TRUE(logs.has("debug Server has 4 pre-keys, uploading."));
  EXPECT_EQ(f.server->uploads.size(), 2u);
  ASSERT_TRUE(f.rt.block_on(upload_pre_keys_with_count(f.ctx, false, 5)));
  EXPECT_TRUE(logs.has("debug Server has 9 pre-keys, no upload needed."));
  EXPECT_EQ(f.server->uploads.size(), 2u);

  // Fifteen failures while connected: the waits follow the series up to 610 s.
  for (int i = 0; i < 15; ++i) f.server->script.push_back(server_error(500));
  const Duration before = f.rt.elapsed();
  ASSERT_TRUE(f.rt.block_on(upload_pre_keys_with_retry_count(f.ctx, true, 5)));
  EXPECT_EQ(f.rt.elapsed().saturating_sub(before), Duration::from_secs(1 + 2 + 3 + 5 + 8 + 13 + 21 + 34 + 55 + 89 + 144 +
                                                                       233 + 377 + 610 + 610));
  EXPECT_TRUE(logs.has("info Pre-key upload succeeded"));
  for (std::uint64_t s : {1, 377, 610}) {
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [s](const std::string& l) {
      return l.rfind("warning Pre-key upload failed, retrying in " + std::to_string(s) + "s: ", 0) == 0;
    })) << s;
  }
}

TEST(PreKeyMaintenance, DigestCheck) {
  oriel::testing::LogCapture logs("oriel::prekeys", spdlog::level::debug, "%l %v");
  Fixture f;
  f.set_counters(0, 0);
  ASSERT_TRUE(f.pass(5));
  ASSERT_TRUE(f.rt.block_on(validate_digest_key(f.ctx)));
  EXPECT_TRUE(logs.has("debug digestKey: key bundle validation successful"));

  // A signature the server holds differently: the hashes differ, nothing is uploaded.
  f.server->bundle->signature[0] ^= 1;
  const auto uploads = f.server->uploads.size();
  ASSERT_TRUE(f.rt.block_on(validate_digest_key(f.ctx)));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("warning digestKey: hash mismatch (server=", 0) == 0 && l.find(", local=") != std::string::npos;
  }));
  EXPECT_EQ(f.server->uploads.size(), uploads);

  // The server knows nothing of this device: forced re-upload; the connection drops during
  // the wait after a failed attempt.
  // (The connected state is read only after each wait, so dropping it now is dropping it
  // during the first wait.)
  f.server->script = {server_error(404), server_error(500)};
  f.server->connected = false;
  const Duration before = f.rt.elapsed();
  auto lost = f.rt.block_on(validate_digest_key(f.ctx));
  EXPECT_EQ(f.rt.elapsed().saturating_sub(before), Duration::from_secs(1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "Connection lost during pre-key upload retry");
  EXPECT_TRUE(logs.has("warning digestKey: no record found for current user, re-uploading"));

  // Other answers are logged and left alone.
  f.server->connected = true;
  f.server->script = {server_error(406)};
  EXPECT_TRUE(f.rt.block_on(validate_digest_key(f.ctx)));
  EXPECT_TRUE(logs.has("warning digestKey: malformed request"));
  f.server->report = false;
  f.server->script = {request::IqError::timeout()};
  const auto count = logs.lines().size();
  EXPECT_TRUE(f.rt.block_on(validate_digest_key(f.ctx)));
  EXPECT_EQ(logs.lines().size(), count);  // shutting down: a timeout logs nothing
}

TEST(PreKeyMaintenance, DigestComparison) {
  Fixture f;
  const store::Device& d = f.device();
  std::vector<std::uint8_t> record;
  oriel_proto::PreKeyRecordStructure r;
  r.id = 4;
  r.public_key = filled(32, 0x44);
  oriel_proto::encode_into(r, record);
  const std::span<const std::uint8_t> key4 = *r.public_key;
  const std::span<const std::uint8_t> twice[] = {key4, key4};
  DigestKeyBundleResponse answer;
  answer.registration_id = d.registration_id;
  answer.pre_key_ids = {4, 4};
  answer.hash = compute_key_bundle_digest(d.identity_key.public_key.public_key_bytes(),
                                          d.signed_pre_key.public_key.public_key_bytes(), d.signed_pre_key_signature, twice);
  EXPECT_EQ(check_key_bundle_digest(answer, d, {{4, record}}), DigestCheck::Match);  // one record, hashed twice
  answer.pre_key_ids = {4, 5};
  EXPECT_EQ(check_key_bundle_digest(answer, d, {{4, record}}), DigestCheck::MissingRecords);
  answer.pre_key_ids = {4};
  EXPECT_EQ(check_key_bundle_digest(answer, d, {{4, {0x08, 0x04}}}), DigestCheck::NoPublicKey);
  answer.pre_key_ids = {};
  answer.hash = compute_key_bundle_digest(d.identity_key.public_key.public_key_bytes(),
                                          d.signed_pre_key.public_key.public_key_bytes(), d.signed_pre_key_signature, {});
  EXPECT_EQ(check_key_bundle_digest(answer, d, {}), DigestCheck::Match);
}

TEST(PreKeyMaintenance, RotationBoundaryAndRetainedKeys) {
  Fixture f;
  store::DeviceCommand zero = store::DeviceCommand::SetSignedPreKeyRotationTime{0};
  f.rt.block_on(Fixture::apply(f.pm, std::move(zero)));
  const std::int64_t start = oriel_core::time::time_provider().now_millis();
  ASSERT_TRUE(f.rt.block_on(maybe_rotate_signed_pre_key(f.ctx)));  // records the baseline only
  EXPECT_EQ(f.saved().last_signed_pre_key_rotation_ms, start);
  EXPECT_TRUE(f.server->rotations.empty());

  f.rt.advance(Duration::from_millis(7 * kDay - 1));
  ASSERT_TRUE(f.rt.block_on(maybe_rotate_signed_pre_key(f.ctx)));
  EXPECT_TRUE(f.server->rotations.empty());
  f.rt.advance(Duration::from_millis(1));
  const std::uint32_t first = f.device().signed_pre_key_id;
  ASSERT_TRUE(f.rt.block_on(maybe_rotate_signed_pre_key(f.ctx)));
  ASSERT_EQ(f.server->rotations.size(), 1u);
  EXPECT_EQ(f.device().signed_pre_key_id, first + 1);
  EXPECT_EQ(f.saved().last_signed_pre_key_rotation_ms, start + 7 * kDay);
  const auto pub = f.device().signed_pre_key.public_key.public_key_bytes();
  EXPECT_EQ(f.server->rotations[0], Bytes(pub.begin(), pub.end()));
  // The identity key signed the new key.
  const auto serialized = f.device().signed_pre_key.public_key.serialize();
  EXPECT_TRUE(f.device().identity_key.public_key.verify_signature(serialized, f.device().signed_pre_key_signature));

  ASSERT_TRUE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  ASSERT_TRUE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  EXPECT_EQ(f.device().signed_pre_key_id, first + 3);
  EXPECT_EQ(f.signed_ids(), (std::vector<std::uint32_t>{first + 1, first + 2}));
}

TEST(PreKeyMaintenance, RotationRejectionsAndStagedKeys) {
  oriel::testing::LogCapture logs("oriel::features::rotate_key", spdlog::level::debug, "%l %v");
  Fixture f;
  const std::uint32_t id = f.device().signed_pre_key_id;

  // 500: the staged key stays and is sent again, identical, next time.
  f.server->script = {server_error(500)};
  auto failed = f.rt.block_on(rotate_signed_pre_key_inner(f.ctx));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SignalMaintenanceError::Kind::Iq);
  ASSERT_TRUE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  ASSERT_EQ(f.server->rotations.size(), 2u);
  EXPECT_EQ(f.server->rotations[0], f.server->rotations[1]);

  // 409: the staged key is dropped; the next attempt mints another under the same id.
  f.server->script = {server_error(409)};
  ASSERT_FALSE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  EXPECT_TRUE(logs.has(
      "warning signed pre-key rotation rejected (code=409, text='scripted'); discarded the rejected key, will remint on "
      "a later connect"));
  EXPECT_EQ(f.device().signed_pre_key_id, id + 1);
  ASSERT_TRUE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  ASSERT_EQ(f.server->rotations.size(), 4u);
  EXPECT_NE(f.server->rotations[2], f.server->rotations[3]);
  EXPECT_EQ(f.device().signed_pre_key_id, id + 2);

  // A staged record without a signature stops every attempt.
  oriel_proto::SignedPreKeyRecordStructure no_sig;
  no_sig.id = id + 3;
  no_sig.public_key = filled(32, 9);
  no_sig.private_key = filled(32, 8);
  const auto bytes = oriel_proto::codec::signed_pre_key_record_to_vec(no_sig);
  f.rt.block_on([](std::shared_ptr<store::Backend> b, std::uint32_t i, Bytes v) -> asio::awaitable<void> {
    co_await b->store_signed_prekey(i, std::move(v));
  }(f.memory, id + 3, bytes));
  auto corrupt = f.rt.block_on(rotate_signed_pre_key_inner(f.ctx));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupt signed pre-key material: staged record missing signature");

  // A staged record that does not decode is replaced by a new key.
  f.rt.block_on([](std::shared_ptr<store::Backend> b, std::uint32_t i) -> asio::awaitable<void> {
    Bytes junk = {0x0A, 0x7F};
    co_await b->store_signed_prekey(i, std::move(junk));
  }(f.memory, id + 3));
  ASSERT_TRUE(f.rt.block_on(rotate_signed_pre_key_inner(f.ctx)));
  EXPECT_EQ(f.device().signed_pre_key_id, id + 3);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("warning discarding undecodable staged signed pre-key " + std::to_string(id + 3) + ": ", 0) == 0;
  }));

  // A check while a rotation holds the lock returns at once.
  auto held = f.ctx->rotation_lock->try_lock();
  ASSERT_TRUE(held);
  f.rt.advance(Duration::from_millis(30 * kDay));
  const auto sent = f.server->rotations.size();
  EXPECT_TRUE(f.rt.block_on(maybe_rotate_signed_pre_key(f.ctx)));
  EXPECT_EQ(f.server->rotations.size(), sent);
}

TEST(PreKeyMaintenance, SignedKeyIdsAcrossTheWrap) {
  EXPECT_EQ(next_signed_pre_key_id(16'777'215), 1u);
  EXPECT_EQ(next_signed_pre_key_id(16'777'214), 16'777'215u);
  EXPECT_EQ(next_signed_pre_key_id(0x2000000), 1u);
  // After the wrap the newest retained keys are the ones just below the new id, not the
  // highest numbers.
  EXPECT_EQ(signed_pre_keys_to_prune({16'777'213, 16'777'214, 16'777'215, 1}, 2),
            (std::vector<std::uint32_t>{16'777'214, 16'777'213}));
  EXPECT_EQ(signed_pre_keys_to_prune({1, 2, 3}, 4), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(signed_pre_keys_to_prune({3, 4}, 4).empty());
}

TEST(PreKeyMaintenance, PostLoginTaskStopsWhenTheConnectionChanges) {
  Fixture f;
  f.set_counters(0, 0);
  bool current = true;
  f.rt.block_on(run_post_login_prekey_maintenance(f.ctx, [&current] {
    const bool was = current;
    current = false;  // the connection changes after the first step
    return was;
  }));
  EXPECT_EQ(f.server->requests, (std::vector<std::string>{"upload"}));

  oriel::testing::LogCapture logs("oriel::client::node_io", spdlog::level::debug, "%l %v");
  store::DeviceCommand zero = store::DeviceCommand::SetSignedPreKeyRotationTime{1};
  f.rt.block_on(Fixture::apply(f.pm, std::move(zero)));
  f.server->script = {server_error(500)};
  f.rt.block_on(run_post_login_prekey_maintenance(f.ctx, [] { return true; }));
  EXPECT_TRUE(logs.has("warning Signed pre-key rotation check failed: Iq(" + server_error(500).debug() + ")"));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_maintenance_test
