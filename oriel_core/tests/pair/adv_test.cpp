#include "oriel_core/adv/adv.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "test_support.hpp"

namespace {

using namespace pair_test;
using namespace oriel_core::adv;

Bytes signed_list(const oriel_proto::ADVKeyIndexList& list) {
  oriel_proto::ADVSignedKeyIndexList s;
  s.details = oriel_proto::encode(list);
  s.field_2 = Bytes(64, 1);
  return oriel_proto::encode(s);
}

TEST(KeyIndexList, DecodeRequiresRawIdAndTimestamp) {
  oriel_proto::ADVKeyIndexList list;
  list.raw_id = 4000000000u;
  list.timestamp = 1700000000;
  list.current_index = 5;
  list.valid_indexes = {1, 3};
  auto got = decode_key_index_list(signed_list(list));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (KeyIndexList{4000000000u, 1700000000, 5, {1, 3}}));

  // The unpacked form of valid_indexes reads the same: field 4 as two varint records.
  Bytes unpacked = {0x08, 0x01, 0x10, 0x02, 0x20, 0x07, 0x20, 0x09};
  oriel_proto::ADVSignedKeyIndexList s;
  s.details = unpacked;
  auto u = decode_key_index_list(oriel_proto::encode(s));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->valid_indexes, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(u->current_index, 0u);

  auto no_raw = list;
  no_raw.raw_id.reset();
  EXPECT_FALSE(decode_key_index_list(signed_list(no_raw)).has_value());
  auto no_ts = list;
  no_ts.timestamp.reset();
  EXPECT_FALSE(decode_key_index_list(signed_list(no_ts)).has_value());
  EXPECT_FALSE(
      decode_key_index_list(oriel_proto::encode(oriel_proto::ADVSignedKeyIndexList{})).has_value());
  EXPECT_FALSE(decode_key_index_list(Bytes{0x0a, 0x03, 0x08}).has_value());
}

TEST(KeyIndexList, ValidityAndRetain) {
  const KeyIndexList list{1, 2, 5, {2}};
  EXPECT_FALSE(is_key_index_valid(std::nullopt, list));
  EXPECT_TRUE(is_key_index_valid(2, list));
  EXPECT_FALSE(is_key_index_valid(3, list));
  EXPECT_FALSE(is_key_index_valid(5, list));
  EXPECT_TRUE(is_key_index_valid(6, list));

  struct Device {
    std::uint32_t device_id;
    std::optional<std::uint32_t> key_index;
  };
  std::vector<Device> devices = {{0, std::nullopt}, {3, std::nullopt}, {5, 2}, {7, 4}, {8, 9}};
  retain_devices_by_key_index(devices, list);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].device_id, 0u);
  EXPECT_EQ(devices[1].device_id, 5u);
  EXPECT_EQ(devices[2].device_id, 8u);
}

// A peer device's identity as its account signs it.
struct PeerIdentity {
  oriel_signal::KeyPair account = new_key_pair();
  oriel_signal::KeyPair device = new_key_pair();
  bool hosted = false;
  bool embed_key = true;
  std::optional<Bytes> embedded_override;
  bool break_device_sig = false;

  Bytes encode() const {
    const Bytes details = {0x18, 0x03};
    const auto& acc = account.public_key.public_key_bytes();
    const auto& dev = device.public_key.public_key_bytes();
    const std::array<std::uint8_t, 2> p1{0x06, hosted ? std::uint8_t{0x05} : std::uint8_t{0x00}};
    const std::array<std::uint8_t, 2> p2{0x06, hosted ? std::uint8_t{0x06} : std::uint8_t{0x01}};
    oriel_signal::crypto::OsRandom random;
    auto account_sig = account.private_key.calculate_signature(cat({p1, details, dev}), random);
    auto device_sig = device.private_key.calculate_signature(cat({p2, details, dev, acc}), random);
    if (break_device_sig) device_sig[5] ^= 0x10;
    oriel_proto::ADVSignedDeviceIdentity id;
    id.details = details;
    if (embed_key)
      id.account_signature_key = embedded_override.value_or(Bytes(acc.begin(), acc.end()));
    id.account_signature = Bytes(account_sig.begin(), account_sig.end());
    id.device_signature = Bytes(device_sig.begin(), device_sig.end());
    return oriel_proto::codec::adv_signed_device_identity_to_vec(id);
  }
};

TEST(AdvValidation, Table) {
  using Key = std::optional<std::array<std::uint8_t, 32>>;
  struct Case {
    const char* name;
    std::function<void(PeerIdentity&)> tweak;
    int caller_key;  // 0 none, 1 the account's, 2 another key
    AdvValidation want;
  };
  const std::vector<Case> cases = {
      {"embedded key", [](PeerIdentity&) {}, 0, AdvValidation::Valid},
      {"hosted prefixes", [](PeerIdentity& p) { p.hosted = true; }, 0, AdvValidation::Valid},
      {"embedded equals caller's", [](PeerIdentity&) {}, 1, AdvValidation::Valid},
      {"embedded differs from caller's", [](PeerIdentity&) {}, 2, AdvValidation::Invalid},
      {"no embedded key, no caller key", [](PeerIdentity& p) { p.embed_key = false; }, 0,
       AdvValidation::NoAccountKey},
      {"empty embedded key, no caller key", [](PeerIdentity& p) { p.embedded_override = Bytes{}; },
       0, AdvValidation::NoAccountKey},
      {"caller's key verifies", [](PeerIdentity& p) { p.embed_key = false; }, 1,
       AdvValidation::Valid},
      {"caller's wrong key", [](PeerIdentity& p) { p.embed_key = false; }, 2,
       AdvValidation::Invalid},
      {"33-byte embedded key", [](PeerIdentity& p) { p.embedded_override = Bytes(33, 5); }, 1,
       AdvValidation::Invalid},
      {"broken device signature", [](PeerIdentity& p) { p.break_device_sig = true; }, 0,
       AdvValidation::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerIdentity peer;
    c.tweak(peer);
    Key caller;
    if (c.caller_key == 1) caller = peer.account.public_key.public_key_bytes();
    if (c.caller_key == 2) caller = new_key_pair().public_key.public_key_bytes();
    EXPECT_EQ(validate_adv_with_identity_key(peer.encode(),
                                             peer.device.public_key.public_key_bytes(), caller),
              c.want);
  }

  // A self-made identity (its own account key) passes only without a caller key; with the
  // account's real key it is refused.
  PeerIdentity forged;
  PeerIdentity real;
  forged.device = real.device;
  EXPECT_EQ(
      validate_adv_with_identity_key(forged.encode(), real.device.public_key.public_key_bytes(),
                                     real.account.public_key.public_key_bytes()),
      AdvValidation::Invalid);

  // Undecodable or incomplete identities.
  const auto dev = real.device.public_key.public_key_bytes();
  EXPECT_EQ(validate_adv_with_identity_key(Bytes{0x0a, 0x09}, dev, std::nullopt),
            AdvValidation::Invalid);
  oriel_proto::ADVSignedDeviceIdentity partial;
  partial.details = Bytes{1};
  partial.account_signature = Bytes(64, 0);
  EXPECT_EQ(validate_adv_with_identity_key(oriel_proto::encode(partial), dev, std::nullopt),
            AdvValidation::Invalid);
  // Signatures for another device's identity key.
  EXPECT_EQ(validate_adv_with_identity_key(
                real.encode(), new_key_pair().public_key.public_key_bytes(), std::nullopt),
            AdvValidation::Invalid);
}

}  // namespace
