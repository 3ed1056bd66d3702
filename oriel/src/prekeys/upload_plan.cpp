/*
 * Chooses the ids for an upload of one-time pre-keys and mints the key pairs that are still
 * needed. The plan is plain arithmetic on the counters, and its fresh_start and fresh values drive
 * the generation. generate_pre_keys_blocking splits that work into pieces, runs generate_pre_keys
 * for each on the blocking pool and joins the results in id order. Encoded records share one
 * buffer and are found by offset, until records_for_store copies each out for the store.
 */
#include "prekeys/upload_plan.hpp"

#include <algorithm>
#include <iterator>

#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"

namespace oriel::prekeys {

namespace {
// Id, 32-byte public and 32-byte private key with their tags and lengths.
constexpr std::size_t kPreKeyRecordReserve = 74;
}  // namespace

PreKeyUploadPlan plan_prekey_upload(std::uint32_t window_start, std::uint32_t window_end,
                                    std::uint32_t max_stored_id, std::size_t count) noexcept {
  // Widened to 64 bits so that the sums below cannot overflow before they are compared with the
  // limit.
  const std::uint64_t a = window_start;
  const std::uint64_t b = window_end;
  const std::uint64_t m = max_stored_id;
  const std::uint64_t n = count;
  const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };

  if (a >= 1 && a <= b) {
    // With a start of kMaxPreKeyId - 2 and a count of 5 the last id would be 2 past the limit, so
    // the batch becomes 1 to 5 and next is 6.
    if (a + n - 1 > kMaxPreKeyId) return {1, 0, u32(n), 1, u32(n + 1)};
    // The window [10, 12) with a count of 5 gives 2 reused, 3 fresh from 12, and next 15.
    const std::uint64_t reused = std::min(n, b - a);
    const std::uint64_t fresh = n - reused;
    return {u32(a), u32(reused), u32(fresh), u32(b), u32(b + fresh)};
  }
  // m + 1 is at least 1, so the subtraction cannot go below zero. A counter of 0 with 40 as the
  // largest stored id starts at 41; a largest id of kMaxPreKeyId wraps to 1.
  std::uint64_t s = ((std::max(b, m + 1) - 1) % kMaxPreKeyId) + 1;
  if (s + n - 1 > kMaxPreKeyId) s = 1;
  return {u32(s), 0, u32(n), u32(s), u32(s + n)};
}

std::size_t clamp_pre_key_count(std::size_t count) noexcept {
  return std::clamp(count, kMinPreKeyUploadCount, kMaxPreKeyUploadCount);
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> GeneratedPreKeys::records_for_store() const {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
  out.reserve(records.size());
  for (const Record& r : records) {
    const auto bytes = record_bytes(r);
    out.emplace_back(r.id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  return out;
}

GeneratedPreKeys generate_pre_keys(std::uint32_t fresh_start, std::uint32_t count) {
  GeneratedPreKeys out;
  out.buffer.reserve(kPreKeyRecordReserve * count);
  out.records.reserve(count);
  out.public_keys.reserve(count);
  oriel_signal::crypto::OsRandom random;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id = fresh_start + i;
    const auto pair = oriel_signal::KeyPair::generate(random);
    const oriel_signal::protocol::state::PreKeyRecord record(oriel_signal::protocol::state::PreKeyId{id}, pair);
    const std::size_t offset = out.buffer.size();
    oriel_proto::encode_into(record.structure(), out.buffer);
    out.records.push_back({id, offset, out.buffer.size() - offset});
    out.public_keys.push_back({id, pair.public_key.public_key_bytes()});
  }
  return out;
}

namespace {

// Keys minted per task of the blocking pool: a cancelled caller (a shutdown) waits for the
// piece in hand only, not for the whole batch.
constexpr std::uint32_t kKeysPerPiece = 32;

void append(GeneratedPreKeys& out, GeneratedPreKeys piece) {
  const std::size_t base = out.buffer.size();
  out.buffer.insert(out.buffer.end(), piece.buffer.begin(), piece.buffer.end());
  for (GeneratedPreKeys::Record r : piece.records) {
    // Offsets in a piece count from its own buffer, so they are shifted by the bytes already
    // joined.
    r.offset += base;
    out.records.push_back(r);
  }
  out.public_keys.insert(out.public_keys.end(), std::make_move_iterator(piece.public_keys.begin()),
                         std::make_move_iterator(piece.public_keys.end()));
}

}  // namespace

boost::asio::awaitable<GeneratedPreKeys> generate_pre_keys_blocking(oriel_core::runtime::Runtime& rt,
                                                                    std::uint32_t fresh_start, std::uint32_t count) {
  GeneratedPreKeys out;
  out.buffer.reserve(kPreKeyRecordReserve * count);
  out.records.reserve(count);
  out.public_keys.reserve(count);
  for (std::uint32_t done = 0; done < count;) {
    // The last piece takes what is left: a count of 70 runs as 32, 32 and 6.
    const std::uint32_t n = std::min(kKeysPerPiece, count - done);
    auto job = [start = fresh_start + done, n] { return generate_pre_keys(start, n); };
    auto piece = co_await oriel_core::runtime::blocking(rt, std::move(job));
    append(out, std::move(piece));
    done += n;
  }
  co_return out;
}

}  // namespace oriel::prekeys
