#pragma once

// Planning and minting of one-time pre-keys for an upload: which ids a batch takes from
// the window of generated-but-never-sent keys, how many fresh keys it needs, and the
// generation of those keys with their stored records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/prekeys/key_nodes.hpp"
#include "prekeys/prekey_specs.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel::prekeys {

// Batch size limits of one upload; counts outside are clamped.
inline constexpr std::size_t kMinPreKeyUploadCount = 5;
inline constexpr std::size_t kMaxPreKeyUploadCount = 65'535;
// The default batch size.
inline constexpr std::size_t kWantedPreKeyCount = 812;

struct PreKeyUploadPlan {
  std::uint32_t start = 0;       // first id of the batch
  std::uint32_t reused = 0;      // ids from `start` on taken from the window
  std::uint32_t fresh = 0;       // new keys to generate
  std::uint32_t fresh_start = 0; // id of the first new key
  std::uint32_t next = 0;        // the new next_pre_key_id (fresh_start + fresh)
  friend bool operator==(const PreKeyUploadPlan&, const PreKeyUploadPlan&) = default;
};

// The plan for `count` keys from the window [window_start, window_end) and the largest
// stored id. A valid window (1 <= start <= end) is used first unless the batch would pass
// kMaxPreKeyId, in which case the batch restarts at 1; otherwise the batch follows both
// the legacy counter and the largest stored id, wrapping into 1..kMaxPreKeyId.
// `count` must be at least 1 and at most kMaxPreKeyId.
PreKeyUploadPlan plan_prekey_upload(std::uint32_t window_start, std::uint32_t window_end,
                                    std::uint32_t max_stored_id, std::size_t count) noexcept;

// `count` clamped to kMinPreKeyUploadCount..kMaxPreKeyUploadCount.
std::size_t clamp_pre_key_count(std::size_t count) noexcept;

// Freshly minted one-time pre-keys: every encoded record in one shared buffer, and the
// public keys for the upload, both in ascending id order.
struct GeneratedPreKeys {
  struct Record {
    std::uint32_t id = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<std::uint8_t> buffer;
  std::vector<Record> records;
  std::vector<UploadPreKey> public_keys;

  std::span<const std::uint8_t> record_bytes(const Record& r) const { return {buffer.data() + r.offset, r.length}; }
  // (id, encoded record) pairs in the form the store takes.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records_for_store() const;
};

// `count` new key pairs with ids fresh_start, fresh_start + 1, ... from the system's secure
// random generator. CPU-bound: run it on the blocking pool.
GeneratedPreKeys generate_pre_keys(std::uint32_t fresh_start, std::uint32_t count);

// generate_pre_keys on `rt`'s blocking pool, in pieces of a few dozen keys; cancelled, it
// ends once the piece in hand is done. `rt` must outlive the awaitable.
boost::asio::awaitable<GeneratedPreKeys> generate_pre_keys_blocking(oriel_core::runtime::Runtime& rt,
                                                                    std::uint32_t fresh_start, std::uint32_t count);

}  // namespace oriel::prekeys
