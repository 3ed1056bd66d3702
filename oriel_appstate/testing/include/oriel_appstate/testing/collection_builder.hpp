// Test-only: builds a collection's snapshots and patches as another device of the account
// would, encrypting and MACing every record with a test key and keeping its own model of
// the live records and their LTHash. Computed with the primitives directly, apart from
// the code that checks them, so that tests and the stand-in compare two sides.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oriel_proto/appstate.pb.hpp"

namespace oriel_appstate::testing {

using Bytes = std::vector<std::uint8_t>;
using Operation = oriel_proto::SyncdMutation::Operation;

// One app-state sync key and the five keys derived from it.
struct TestKey {
  Bytes id;
  Bytes data;
  std::array<std::uint8_t, 32> index{}, encryption{}, value_mac{}, snapshot_mac{}, patch_mac{};
  TestKey(Bytes id, Bytes data);
};

class CollectionBuilder {
 public:
  CollectionBuilder(std::string name, TestKey key);

  // A record of `index_json` (the exact text, its index MAC over it) holding `value`.
  oriel_proto::SyncdRecord record(const std::string& index_json, const oriel_proto::SyncActionValue& value,
                                  Operation op = Operation::SET) const;
  oriel_proto::SyncdMutation mutation(Operation op, const std::string& index_json, std::int64_t timestamp = 1) const;
  // A record whose value is `plaintext` as it stands (any bytes), with an index MAC over
  // `index_text`; `first_block_only` keeps only the IV and the first ciphertext block.
  oriel_proto::SyncdRecord raw_record(const Bytes& plaintext, const std::string& index_text, Operation op,
                                      bool first_block_only = false) const;

  // The next version's patch of `mutations`, applied to the model: MACs made over the
  // model's state after it. Mutations must not touch one index twice.
  oriel_proto::SyncdPatch patch(std::vector<oriel_proto::SyncdMutation> mutations);
  // The model's live records at its current version, with their snapshot MAC.
  oriel_proto::SyncdSnapshot snapshot() const;
  // Recomputes a patch's MACs (after a test changed it) over `hash_after` and its version;
  // without `with_snapshot_mac` the patch carries none and its patch MAC covers none.
  void sign(oriel_proto::SyncdPatch& patch, const std::array<std::uint8_t, 128>& hash_after,
            bool with_snapshot_mac = true) const;

  std::uint64_t version() const { return version_; }
  const std::array<std::uint8_t, 128>& hash() const { return hash_; }
  // index MAC -> value MAC of the live records.
  const std::map<Bytes, Bytes>& live() const { return live_; }
  const TestKey& key() const { return key_; }
  const std::string& name() const { return name_; }

  // The 128-byte expansion of one value MAC added to (or subtracted from) `hash`.
  static void apply(std::array<std::uint8_t, 128>& hash, const Bytes& value_mac, bool subtract);
  Bytes snapshot_mac(const std::array<std::uint8_t, 128>& hash, std::uint64_t version) const;

 private:
  std::string name_;
  TestKey key_;
  std::uint64_t version_ = 0;
  std::array<std::uint8_t, 128> hash_{};
  std::map<Bytes, Bytes> live_;
  std::map<Bytes, oriel_proto::SyncdRecord> records_;
  mutable std::uint32_t iv_counter_ = 0;
};

}  // namespace oriel_appstate::testing
