// Login payload, device properties, device identity and pairing records.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "login_payload.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_proto {
namespace {

using testing::concat;
using testing::hex;
using testing::repeat;
using testing::to_hex;
using testing::web_login_payload;

// The field numbers of a record's encoding, in the order they appear.
std::vector<std::uint32_t> field_order(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> numbers;
  wire::Reader r(bytes.data(), bytes.size());
  while (!r.at_end()) {
    std::uint32_t tag;
    EXPECT_TRUE(r.read_tag(tag));
    numbers.push_back(tag >> 3);
    EXPECT_TRUE(r.skip(tag));
  }
  return numbers;
}

TEST(PayloadSchema, LoginPayloadFieldsInAscendingOrder) {
  auto bytes = codec::client_payload_to_vec(web_login_payload());
  EXPECT_EQ(field_order(bytes), (std::vector<std::uint32_t>{1, 3, 5, 6, 12, 13, 18, 24, 33, 41}));
  EXPECT_EQ(bytes.capacity(), bytes.size());
  // Two-byte keys from field 16 on: field 41 as a varint is c8 02, written as false.
  std::string text = to_hex(bytes);
  EXPECT_NE(text.find("c8 02 00"), std::string::npos);
  EXPECT_NE(text.find("90 01 03"), std::string::npos);  // device number 3
  EXPECT_NE(text.find("c0 01 00"), std::string::npos);  // login counter 0
}

TEST(PayloadSchema, UserAgentLayout) {
  auto p = web_login_payload();
  auto ua = encode(*p.user_agent);
  // AppVersion writes its zero tertiary; the empty field 6 is its key and length 0.
  EXPECT_EQ(to_hex(ua).substr(0, 35), "08 0e 12 07 08 02 10 b8 17 18 00 1a");
  EXPECT_NE(to_hex(ua).find("32 00"), std::string::npos);
  EXPECT_EQ(field_order(ua), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}));
}

TEST(PayloadSchema, EmptyListsAreNeverWrittenAndNegativeInt32TakesTenBytes) {
  ClientPayload p;
  p.login_counter = -1;
  EXPECT_EQ(to_hex(codec::client_payload_to_vec(p)), "c0 01 ff ff ff ff ff ff ff ff ff 01");
  p = ClientPayload{};
  p.field_47.push_back({});
  p.field_14.push_back(5);
  EXPECT_EQ(to_hex(codec::client_payload_to_vec(p)), "70 05 fa 02 00");
}

TEST(PayloadSchema, RegistrationDataLengths) {
  ClientPayload p;
  auto& reg = p.device_pairing_registration_data.emplace();
  reg.registration_id = repeat(1, 4);
  reg.key_type = hex("05");
  reg.identity_key = repeat(2, 32);
  reg.signed_pre_key_id = repeat(3, 3);
  reg.signed_pre_key = repeat(4, 32);
  reg.signed_pre_key_signature = repeat(5, 64);
  reg.app_version_md5 = repeat(6, 16);
  reg.device_props = codec::device_props_to_vec(DEVICE_PROPS());
  auto inner = encode(reg);
  EXPECT_EQ(field_order(inner), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(to_hex(codec::client_payload_to_vec(p)).substr(0, 6), "9a 01 ");
}

TEST(PayloadSchema, DefaultInstancesAreShared) {
  EXPECT_EQ(&ClientPayload::UserAgent::default_instance(), &ClientPayload::UserAgent::default_instance());
  EXPECT_FALSE(ClientPayload::UserAgent::AppVersion::default_instance().primary);
}

TEST(DevicePropsSchema, DefaultPropertiesEncoding) {
  EXPECT_EQ(to_hex(codec::device_props_to_vec(DEVICE_PROPS())),
            "0a 04 6d 72 6c 6f "                 // os
            "12 06 08 00 10 01 18 00 "            // version 0.1.0
            "18 00 20 00 "                        // platform type 0, no full sync
            "2a 1a 20 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 70 01 78 01 a8 01 01 b0 01 01");
}

TEST(DevicePropsSchema, HistorySyncConfigDecoding) {
  using Config = DeviceProps::HistorySyncConfig;
  auto two = decode<Config>(hex("38 02"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->field_7, true);
  EXPECT_EQ(to_hex(encode(*two)), "38 01");

  auto wide = decode<Config>(hex("08 80 80 80 80 10"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->field_1, 0u);

  auto unknown = decode<Config>(hex("f0 01 05 20 01"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(to_hex(encode(*unknown)), "20 01");

  auto wrong = decode<Config>(hex("b8 01 01"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "wire type mismatch on field 23: expected 2, got 0");

  Config lists;
  lists.field_23 = {"a", ""};
  EXPECT_EQ(to_hex(encode(lists)), "ba 01 01 61 ba 01 00");
}

TEST(DevicePropsSchema, NestedConfigMergesIntoAnExistingValue) {
  DeviceProps::HistorySyncConfig config;
  config.field_4 = true;
  std::vector<std::uint8_t> nested = hex("02 30 01");  // length 2, field 6 true
  wire::Reader r(nested.data(), nested.size());
  ASSERT_TRUE(config.merge_length_delimited(r));
  EXPECT_EQ(config.field_4, true);
  EXPECT_EQ(config.field_6, true);

  std::vector<std::uint8_t> huge = hex("80 80 80 80 08");
  wire::Reader r2(huge.data(), huge.size());
  EXPECT_FALSE(config.merge_length_delimited(r2));
  EXPECT_EQ(r2.error.kind, wire::DecodeErrorKind::NestedTooLong);

  wire::Reader r3(nested.data(), nested.size(), {0, wire::kElementBudget});
  EXPECT_FALSE(config.merge_length_delimited(r3));
  EXPECT_EQ(r3.error.message(), "recursion limit exceeded");
}

TEST(DeviceIdentitySchema, ClosedEnums) {
  auto three = codec::adv_device_identity_decode(hex("20 03"));
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->field_4);
  auto two = codec::adv_device_identity_decode(hex("20 02 18 07"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->field_4, ADVDeviceIdentity::Field4Enum::FIELD_4_VALUE_2);
  EXPECT_EQ(two->key_index, 7u);
  auto hmac = codec::adv_signed_device_identity_hmac_decode(hex("0a 01 aa 12 01 bb 18 05"));
  ASSERT_TRUE(hmac);
  EXPECT_FALSE(hmac->field_3);
}

TEST(DeviceIdentitySchema, KeyIndexListsPackedAndSingle) {
  auto list = codec::adv_key_index_list_decode(hex("22 02 01 02 20 05 08 09 10 0a"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->valid_indexes, (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(list->raw_id, 9u);
  EXPECT_EQ(list->timestamp, 10u);
  auto signed_list = codec::adv_signed_key_index_list_decode(hex("0a 02 08 01"));
  ASSERT_TRUE(signed_list);
  EXPECT_EQ(signed_list->details, hex("08 01"));
}

TEST(DeviceIdentitySchema, SignedIdentityLastDetailsWinAndRoundTrip) {
  auto id = codec::adv_signed_device_identity_decode(hex("0a 01 01 12 01 02 0a 02 03 04"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->details, hex("03 04"));
  id->device_signature = repeat(9, 64);
  auto bytes = codec::adv_signed_device_identity_to_vec(*id);
  EXPECT_EQ(to_hex(bytes).substr(0, 18), "0a 02 03 04 12 01 ");
  EXPECT_EQ(codec::adv_signed_device_identity_decode(bytes).value(), *id);
}

TEST(DeviceIdentitySchema, PairingPropsDefaultToAbsent) {
  auto props = codec::client_pairing_props_decode(hex("10 01"));
  ASSERT_TRUE(props);
  EXPECT_FALSE(props->lid_migrated.value_or(false));
  auto set = codec::client_pairing_props_decode(hex("08 05"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->lid_migrated, true);
}

TEST(PairingSchema, PasskeyMessages) {
  PairingRequest request;
  request.field_3 = repeat(3, 32);
  request.identity_key = repeat(2, 32);
  request.noise_key = repeat(1, 32);
  auto req = codec::pairing_request_to_vec(request);
  ASSERT_EQ(req.size(), 102u);
  EXPECT_EQ(req[0], 0x0a);
  EXPECT_EQ(req[34], 0x12);
  EXPECT_EQ(req[68], 0x1a);

  EncryptedPairingRequest enc;
  enc.nonce = repeat(7, 12);
  enc.ciphertext = concat({req, repeat(0, 16)});
  auto e = codec::encrypted_pairing_request_to_vec(enc);
  EXPECT_EQ(to_hex({e.begin(), e.begin() + 3}), "0a 76 0a");
  EXPECT_EQ(e.size(), 2u + 118 + 2 + 12);  // a 118-byte field 1, a 12-byte field 2

  CompanionEphemeralIdentity companion;
  companion.companion_public_key = repeat(1, 32);
  companion.platform_type = 0;
  companion.ref = "r";
  ProloguePayload prologue;
  prologue.companion_ephemeral_identity = codec::companion_ephemeral_identity_to_vec(companion);
  prologue.companion_commitment.emplace().hash = repeat(2, 32);
  auto pro = codec::prologue_payload_to_vec(prologue);
  EXPECT_EQ(to_hex({pro.begin(), pro.begin() + 2}), "0a 27");
  EXPECT_EQ(to_hex({pro.end() - 36, pro.end() - 32}), "12 22 0a 20");

  auto primary = codec::primary_ephemeral_identity_decode(concat({hex("0a 20"), repeat(4, 32), hex("12 20"), repeat(5, 32)}));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->primary_nonce, repeat(5, 32));
}

TEST(VerifiedNameSchema, DetailsDecoding) {
  auto details = codec::verified_name_certificate_details_decode(
      hex("08 07 12 01 41 18 05 22 02 42 43 42 05 0a 01 78 12 00 42 00 50 01"));
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->serial, 7u);
  EXPECT_EQ(details->issuer, "A");
  EXPECT_EQ(details->verified_name, "BC");
  ASSERT_EQ(details->localized_names.size(), 2u);
  EXPECT_EQ(details->localized_names[0].field_1, "x");
  EXPECT_EQ(details->localized_names[0].field_2, "");
  EXPECT_EQ(details->field_10, 1u);

  auto bad = codec::verified_name_certificate_details_decode(hex("12 01 ff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid UTF-8 in string field");
  auto long_name = codec::verified_name_certificate_details_decode(hex("42 80 80 80 80 08"));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind, wire::DecodeErrorKind::NestedTooLong);

  auto cert = codec::verified_name_certificate_decode(hex("0a 02 08 01 12 00 1a 00"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->details, hex("08 01"));
}

}  // namespace
}  // namespace oriel_proto
