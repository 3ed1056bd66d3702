// Key expansion, the LTHash and the four MACs against published and frozen answers.

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_appstate/hash.hpp"
#include "oriel_appstate/keys.hpp"
#include "oriel_appstate/lthash.hpp"
#include "oriel_core/text/hex.hpp"

namespace oriel_appstate {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(ByteView b) { return oriel_core::text::hex_lower(b); }
ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(AppStateCrypto, HkdfAndHmacMatchTheirStandards) {
  // RFC 5869 case 3: a zero-length salt, no info.
  Bytes okm(42);
  lthash::hkdf_sha256_into(Bytes(22, 0x0b), {}, okm);
  EXPECT_EQ(hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // RFC 4231 cases 1 and 2 through the index MAC (plain HMAC-SHA256).
  EXPECT_EQ(hex(hash::generate_index_mac(text("Hi There"), Bytes(20, 0x0b))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hash::generate_index_mac(text("what do ya want for nothing?"), text("Jefe"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Frozen once from OpenSSL's one-shot HKDF and HMAC.
TEST(AppStateCrypto, ExpansionsAndMacsMatchFrozenAnswers) {
  Bytes key_data(32);
  for (std::size_t i = 0; i < key_data.size(); ++i) key_data[i] = static_cast<std::uint8_t>(i);
  const auto k = keys::expand_app_state_keys(key_data);
  const std::string all = hex(k.index_key) + hex(k.value_encryption_key) + hex(k.value_mac_key) +
                          hex(k.snapshot_mac_key) + hex(k.patch_mac_key);
  EXPECT_EQ(all,
            "07530365093d4b450e44e8ab05b6523eb422d6d15ac29403f0eda197fbd43e4b2fef2eb0834d615f9a2663aa2e203a8fd7774bcd0c"
            "317b388e2889b2e1620b073b546f15e23df11153d3fde2bc2a6ac112dd940d51eff97630a3ab078ab0ab2fc76cfd13190f07b2fe6a"
            "9203d02ff228eacb396d2caa5f6ced8f4dd08c3cb201262f06ed784ee882a4325039f5aaa2d57e9eac0ff713504ec7c87b160021"
            "4838");

  lthash::Hash h{};
  lthash::apply_value_mac(h, Bytes(32, 0xaa), false);
  EXPECT_EQ(hex(h),
            "16be4a53a4de43b3350a34bdab2912b1b0ad17ea91959cd764b0bef8d70cb7e6ce015ca20631cbd0e25a7cfb799113d725f7ad90fc"
            "6d66544b03a98b119c4f1e18d398988d1f202e98715e73c73ea33ed2b6b0017a2fdb2ea406c72d51764087a7b3e001b731336be435"
            "12364c9af8bf1d56f1451af106d8a98002be4e086310");

  // The value MAC's input ends with seven zero bytes and the key id's length plus one.
  const Bytes data(48, 0x22), key_id = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(hex(hash::generate_content_mac(oriel_proto::SyncdMutation::Operation::SET, data, key_id, Bytes(32, 0x11))),
            "5382e103440622d54d7f63a316ea58cc49d982d25bd7cdfcd0f53631ab811288");

  // A fresh state's snapshot MAC covers 128 zero bytes, 8 zero bytes and the name.
  EXPECT_EQ(hex(generate_snapshot_mac(HashState{}, "regular", Bytes(32, 0x33))),
            "b085e752e9018cda6924dd34042f44ecf1a3a76b0e49e1c50234225323b2a88f");

  // A patch without snapshot MAC or usable blobs: the version and the name alone.
  oriel_proto::SyncdPatch patch;
  patch.mutations.emplace_back().record.emplace().value.emplace().blob = Bytes(31, 0x55);
  EXPECT_EQ(hex(hash::generate_patch_mac(patch, "regular_high", Bytes(32, 0x44), 9)),
            "aa3b5b70820f366dea602f126fc10e613646f77551d5a79b57ff674113aabdc0");
}

// HMAC-SHA512 of the pieces, first 32 bytes, computed apart from the code under test.
Mac32 reference_content_mac(ByteView key, std::initializer_list<ByteView> pieces) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key.data(), key.size());
  for (ByteView p : pieces) crypto_auth_hmacsha512_update(&st, p.data(), p.size());
  std::uint8_t full[64];
  crypto_auth_hmacsha512_final(&st, full);
  Mac32 out{};
  std::copy_n(full, 32, out.begin());
  return out;
}

TEST(AppStateCrypto, ContentMacSuffixKeepsOnlyTheLowByteOfTheLength) {
  const Bytes key(32, 0x11), data(48, 0x22);
  struct Case {
    std::size_t id_len;
    std::uint8_t op_byte;
    oriel_proto::SyncdMutation::Operation op;
    Bytes suffix;
  };
  const Case cases[] = {
      {6, 0x01, oriel_proto::SyncdMutation::Operation::SET, {0, 0, 0, 0, 0, 0, 0, 7}},
      {255, 0x02, oriel_proto::SyncdMutation::Operation::REMOVE, {0, 0, 0, 0, 0, 0, 0, 0}},
      {300, 0x01, oriel_proto::SyncdMutation::Operation::SET, {0, 0, 0, 0, 0, 0, 0, 45}},
  };
  for (const auto& c : cases) {
    const Bytes id(c.id_len, 0x09);
    const std::uint8_t op = c.op_byte;
    EXPECT_EQ(hash::generate_content_mac(c.op, data, id, key),
              reference_content_mac(key, {ByteView(&op, 1), id, data, c.suffix}))
        << c.id_len;
  }
}

TEST(AppStateCrypto, LtHashWordsWrapAndCommute) {
  struct Case {
    std::uint16_t target, operand;
    bool subtract;
    std::uint16_t result;
  };
  const Case cases[] = {{0xFFFF, 0x0001, false, 0x0000}, {0x0000, 0x0001, true, 0xFFFF}, {0x1234, 0x0101, false, 0x1335}};
  for (const auto& c : cases) {
    Bytes target = {static_cast<std::uint8_t>(c.target), static_cast<std::uint8_t>(c.target >> 8), 0x07, 0x00};
    const Bytes operand = {static_cast<std::uint8_t>(c.operand), static_cast<std::uint8_t>(c.operand >> 8), 0, 0};
    lthash::perform_pointwise_with_overflow(target, operand, c.subtract);
    EXPECT_EQ(target[0] | target[1] << 8, c.result);
    EXPECT_EQ(target[2], 0x07);  // no carry into the next word
  }
  lthash::Hash ab{}, ba{}, back{};
  lthash::apply_value_mac(ab, Bytes(32, 1), false);
  lthash::apply_value_mac(ab, Bytes(32, 2), false);
  lthash::apply_value_mac(ba, Bytes(32, 2), false);
  lthash::apply_value_mac(ba, Bytes(32, 1), false);
  EXPECT_EQ(ab, ba);
  back = ab;
  lthash::apply_value_mac(back, Bytes(32, 3), false);
  lthash::apply_value_mac(back, Bytes(32, 3), true);
  EXPECT_EQ(back, ab);

  // Records without a value or with a short blob add nothing.
  HashState state;
  std::vector<oriel_proto::SyncdRecord> records(2);
  records[1].value.emplace().blob = Bytes(31, 1);
  update_hash_from_records(state, records);
  EXPECT_EQ(state, HashState{});
}

}  // namespace
}  // namespace oriel_appstate
