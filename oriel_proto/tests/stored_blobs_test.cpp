// The store's blobs: hash states, sync keys and the cached certificate chain.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_proto/stored_blobs.hpp"

namespace oriel_proto::stored {
namespace {

using oriel_proto::testing::concat;
using oriel_proto::testing::hex;
using oriel_proto::testing::repeat;
using oriel_proto::testing::to_hex;

HashStateValue state_with(std::uint8_t fill) {
  HashStateValue s;
  s.hash.fill(fill);
  return s;
}

std::string failure(const std::expected<HashStateValue, BlobError>& r) {
  return r ? "ok" : r.error().source();
}

TEST(HashStateBlob, EmptyStateIs131Bytes) {
  auto blob = encode_hash_state(state_with(0x5A));
  EXPECT_EQ(blob, concat({hex("12 80 01"), repeat(0x5A, 128)}));
  EXPECT_EQ(blob.capacity(), 131u);
  EXPECT_EQ(decode_hash_state(blob).value(), state_with(0x5A));

  auto s = state_with(0);
  s.version = 1;
  s.has_missing_remove = true;
  s.mac_map["k"] = hex("01 02");
  s.mac_map["e"] = {};
  auto full = encode_hash_state(s);
  EXPECT_EQ(to_hex({full.begin(), full.begin() + 2}), "08 01");
  EXPECT_EQ(decode_hash_state(full).value(), s);
  EXPECT_EQ(to_hex({full.end() - 2, full.end()}), "20 01");
}

TEST(HashStateBlob, DecodeRulesAndLengthChecks) {
  const auto hash = concat({hex("12 80 01"), repeat(0, 128)});
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {hex(""), "hash_state.hash: expected 128 bytes, got 0"},
      {concat({hex("12 7f"), repeat(0, 127)}), "hash_state.hash: expected 128 bytes, got 127"},
      {concat({hash, hex("28 01")}), "ok"},
      {concat({hash, hex("29 01 02 03 04 05 06 07 08")}), "ok"},
      {concat({hash, hex("2a 01 00")}), "ok"},
      {concat({hash, hex("2d 01 02 03 04")}), "ok"},
      {concat({hash, hex("1a 03 0a 01 ff")}), "invalid UTF-8 in string field"},
      {concat({hex("0a 00"), hash}), "wire type mismatch on field 1: expected 0, got 2"},
      {concat({hex("1a 05 0a 01"), hash}), "unexpected end of buffer"},
  };
  for (const auto& [blob, text] : cases) {
    EXPECT_EQ(failure(decode_hash_state(blob)), text) << to_hex(blob);
  }
  auto err = decode_hash_state(hex("")).error();
  EXPECT_EQ(err.message(), "serialization/deserialization error");
  EXPECT_FALSE(err.decode_error());
  EXPECT_TRUE(decode_hash_state(hex("0a 00")).error().decode_error());
}

TEST(HashStateBlob, MapEntriesAndFlag) {
  const auto hash = concat({hex("12 80 01"), repeat(0, 128)});
  // Same key twice: the second value wins; an entry with no value is kept, empty; an
  // unknown field inside an entry is skipped.
  auto r = decode_hash_state(
      concat({hash, hex("1a 06 0a 01 61 12 01 01 1a 06 0a 01 61 12 01 02 1a 05 0a 01 62 18 07 20 05")}));
  ASSERT_TRUE(r) << r.error().source();
  EXPECT_EQ(r->mac_map.size(), 2u);
  EXPECT_EQ(r->mac_map.at("a"), hex("02"));
  EXPECT_EQ(r->mac_map.at("b"), hex(""));
  EXPECT_TRUE(r->has_missing_remove);
  auto again = encode_hash_state(*r);
  EXPECT_EQ(to_hex({again.end() - 2, again.end()}), "20 01");
}

TEST(CertChainBlob, EncodingAndChecks) {
  CertChainValue chain;
  chain.intermediate.key.fill(1);
  chain.leaf.key.fill(2);
  auto blob = encode_server_cert_chain(chain);
  EXPECT_EQ(blob, concat({hex("0a 22 0a 20"), repeat(1, 32), hex("12 22 0a 20"), repeat(2, 32)}));
  EXPECT_EQ(blob.capacity(), 72u);
  EXPECT_EQ(decode_server_cert_chain(blob).value(), chain);

  chain.leaf.not_before = 1;
  chain.leaf.not_after = 300;
  auto timed = encode_server_cert_chain(chain);
  EXPECT_EQ(to_hex({timed.end() - 5, timed.end()}), "10 01 18 ac 02");
  EXPECT_EQ(decode_server_cert_chain(timed).value(), chain);

  auto text = [](const std::vector<std::uint8_t>& b) {
    auto r = decode_server_cert_chain(b);
    return r ? std::string("ok") : r.error().source();
  };
  auto cert = [](std::uint8_t tag, std::size_t key_len) {
    return concat({std::vector<std::uint8_t>{tag, static_cast<std::uint8_t>(key_len + 2), 0x0a,
                                             static_cast<std::uint8_t>(key_len)},
                   repeat(3, key_len)});
  };
  EXPECT_EQ(text(hex("")), "server_cert_chain.intermediate missing");
  EXPECT_EQ(text(cert(0x12, 32)), "server_cert_chain.intermediate missing");
  EXPECT_EQ(text(cert(0x0a, 32)), "server_cert_chain.leaf missing");
  EXPECT_EQ(text(concat({cert(0x0a, 32), cert(0x12, 31)})), "noise_cert.key: expected 32 bytes, got 31");
  EXPECT_EQ(text(concat({cert(0x0a, 30), cert(0x12, 31)})), "noise_cert.key: expected 32 bytes, got 30");
  // A second occurrence merges into the first: its time is added, the key stays.
  EXPECT_EQ(text(concat({cert(0x0a, 32), hex("0a 02 10 05"), cert(0x12, 32)})), "ok");
  EXPECT_EQ(decode_server_cert_chain(concat({cert(0x0a, 32), hex("0a 02 10 05"), cert(0x12, 32)}))
                ->intermediate.not_before,
            5u);
}

TEST(SyncKeyBlob, EncodingAndChecks) {
  SyncKeyValue key{repeat(4, 32), {}, 0};
  auto blob = encode_app_state_sync_key(key);
  EXPECT_EQ(blob, concat({hex("0a 20"), repeat(4, 32)}));
  EXPECT_EQ(decode_app_state_sync_key(blob).value(), key);

  key.timestamp = -1;
  key.fingerprint = hex("08 01");
  auto signed_blob = encode_app_state_sync_key(key);
  EXPECT_EQ(to_hex({signed_blob.end() - 11, signed_blob.end()}), "18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_app_state_sync_key(signed_blob).value(), key);

  SyncKeyValue short_key{repeat(4, 16), {}, 0};
  auto short_blob = encode_app_state_sync_key(short_key);
  auto r = decode_app_state_sync_key(short_blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source(), "app_state_sync_key.key_data: expected 32 bytes, got 16");
  EXPECT_EQ(bad_len("x", 1, 2).source(), "x: expected 1 bytes, got 2");
}

}  // namespace
}  // namespace oriel_proto::stored
