// The MACs that authenticate app state: a record's index and value MACs, a collection
// state's snapshot MAC and a patch's MAC, and the LTHash bookkeeping of a HashState. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "oriel_appstate/errors.hpp"
#include "oriel_appstate/keys.hpp"
#include "oriel_proto/appstate.pb.hpp"
#include "oriel_proto/stored_blobs.hpp"

namespace oriel_appstate {

using ByteView = std::span<const std::uint8_t>;
using Mac32 = std::array<std::uint8_t, 32>;
// The verified state of one collection (version, LTHash, index-value map, divergence).
using HashState = oriel_proto::stored::HashStateValue;

// Version 0 with a zero hash.
bool is_fresh(const HashState& state);

// Adds the expansion of the last 32 bytes of every record's value blob of at least 32
// bytes to `state.hash`; other records are passed over.
void update_hash_from_records(HashState& state, std::span<const oriel_proto::SyncdRecord> records);

// HMAC-SHA256 under `key` of the hash, the version (8 bytes big-endian) and the name.
Mac32 generate_snapshot_mac(const HashState& state, std::string_view name, ByteView key);

namespace hash {

// HMAC-SHA256 under `key` of the index bytes.
Mac32 generate_index_mac(ByteView index, ByteView key);

// The first 32 bytes of HMAC-SHA512 under `key` of: the operation number plus one (one
// byte), the key id, `data` (IV and ciphertext), then seven zero bytes and the key id's
// length plus one modulo 256, as every device computes it.
Mac32 generate_content_mac(oriel_proto::SyncdMutation::Operation operation, ByteView data, ByteView key_id,
                           ByteView key);

// HMAC-SHA256 under `key` of the patch's snapshot MAC, the last 32 bytes of each mutation's
// value blob of at least 32 bytes, the version (8 bytes big-endian) and the name.
Mac32 generate_patch_mac(const oriel_proto::SyncdPatch& patch, std::string_view name, ByteView key,
                         std::uint64_t version);

// The index MAC of `index` under the keys' index key, compared in constant time with
// `expected`: MismatchingIndexMAC unless equal.
std::expected<void, AppStateError> validate_index_mac(ByteView index, ByteView expected,
                                                      const ExpandedAppStateKeys& keys);

}  // namespace hash
}  // namespace oriel_appstate
