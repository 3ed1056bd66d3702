#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "oriel/store/device.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel::store {
namespace {

using oriel_proto::ClientPayload;

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The payload as the server sees it: encoded with the product codec, decoded with the schema.
ClientPayload on_the_wire(const Device& d) {
  auto bytes = oriel_proto::codec::client_payload_to_vec(d.get_client_payload());
  auto decoded = oriel_proto::decode<ClientPayload>(std::span<const std::uint8_t>(bytes));
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : ClientPayload{};
}

void expect_web_user_agent(const ClientPayload& p, std::uint32_t primary, std::uint32_t secondary,
                           std::uint32_t tertiary) {
  ASSERT_TRUE(p.user_agent);
  const auto& ua = *p.user_agent;
  EXPECT_EQ(ua.field_1, 14);
  ASSERT_TRUE(ua.app_version);
  EXPECT_EQ(ua.app_version->primary, primary);
  EXPECT_EQ(ua.app_version->secondary, secondary);
  EXPECT_EQ(ua.app_version->tertiary, tertiary);
  EXPECT_FALSE(ua.app_version->quaternary);
  EXPECT_FALSE(ua.app_version->quinary);
  EXPECT_EQ(ua.field_3, "000");
  EXPECT_EQ(ua.field_4, "000");
  EXPECT_EQ(ua.field_5, "0.1.0");
  EXPECT_EQ(ua.field_6, "");
  EXPECT_EQ(ua.field_7, "Desktop");
  EXPECT_EQ(ua.field_8, "0.1.0");
  EXPECT_FALSE(ua.field_9);
  EXPECT_EQ(ua.field_10, 0);
  EXPECT_EQ(ua.field_11, "en");
  EXPECT_EQ(ua.field_12, "US");
  EXPECT_FALSE(ua.field_13 || ua.field_14 || ua.field_15 || ua.field_16 || ua.field_17);
  ASSERT_TRUE(p.web_info);
  ClientPayload::WebInfo web;
  web.field_4 = 0;
  EXPECT_EQ(*p.web_info, web);
  EXPECT_EQ(p.field_12, 1);
  EXPECT_EQ(p.field_13, 1);
}

TEST(StoreDeviceTest, NewRecordHasFreshKeysAndTheDefaults) {
  oriel_core::time::ManualClock clock(1'700'000'123'456);
  oriel_core::time::ScopedClockOverride at(&clock, nullptr);
  Device a = Device::create();
  Device b = Device::create();

  auto spk = a.signed_pre_key.public_key.serialize();
  EXPECT_TRUE(a.identity_key.public_key.verify_signature(spk, a.signed_pre_key_signature));
  EXPECT_EQ(a.identity_key.private_key.public_key(), a.identity_key.public_key);
  EXPECT_EQ(a.noise_key.private_key.public_key(), a.noise_key.public_key);
  std::set<Bytes> keys = {vec(a.identity_key.public_key.public_key_bytes()),
                          vec(a.signed_pre_key.public_key.public_key_bytes()),
                          vec(a.noise_key.public_key.public_key_bytes()),
                          vec(b.identity_key.public_key.public_key_bytes()),
                          vec(a.adv_secret_key),
                          vec(b.adv_secret_key)};
  EXPECT_EQ(keys.size(), 6u);
  for (const Device* d : {&a, &b}) {
    EXPECT_GE(d->registration_id, 1u);
    EXPECT_LE(d->registration_id, 2147483647u);
  }
  EXPECT_EQ(a.last_signed_pre_key_rotation_ms, 1'700'000'123'456);
  EXPECT_EQ(a.signed_pre_key_id, 1u);
  EXPECT_EQ(a.next_pre_key_id, 1u);
  EXPECT_EQ(a.first_unupload_pre_key_id, 0u);
  EXPECT_EQ(a.app_version_last_fetched_ms, 0);
  EXPECT_EQ(a.client_profile, ClientProfile::web());
  ASSERT_TRUE(a.device_props);
  EXPECT_EQ(*a.device_props, oriel_proto::DEVICE_PROPS());
  EXPECT_FALSE(a.pn || a.lid || a.account || a.server_cert_chain || a.nct_salt || a.props_hash);
  EXPECT_EQ(a.login_counter, 0);
}

TEST(StoreDeviceTest, RegistrationPayloadCarriesTheKeysAndBuildHash) {
  Device d = Device::create();
  d.registration_id = 1;
  ClientPayload p = on_the_wire(d);
  expect_web_user_agent(p, 2, 3000, 1042742319);
  ASSERT_TRUE(p.device_pairing_registration_data);
  const auto& reg = *p.device_pairing_registration_data;
  EXPECT_EQ(reg.registration_id, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(reg.key_type, (Bytes{5}));
  EXPECT_EQ(reg.identity_key, vec(d.identity_key.public_key.public_key_bytes()));
  EXPECT_EQ(reg.signed_pre_key_id, (Bytes{0, 0, 1}));
  EXPECT_EQ(reg.signed_pre_key, vec(d.signed_pre_key.public_key.public_key_bytes()));
  EXPECT_EQ(reg.signed_pre_key_signature, vec(d.signed_pre_key_signature));
  ASSERT_TRUE(reg.app_version_md5);
  EXPECT_EQ(oriel_core::text::hex_lower(*reg.app_version_md5), "240440f4d14566ed0473173b94fc18dd");
  EXPECT_EQ(reg.device_props, oriel_proto::codec::device_props_to_vec(oriel_proto::DEVICE_PROPS()));
  EXPECT_EQ(p.field_3, false);
  EXPECT_EQ(p.field_33, false);
  EXPECT_FALSE(p.user_number || p.device_number || p.login_counter || p.push_name || p.field_41);

  // Ids wider than three bytes keep their low 24 bits; the hash follows the version numbers.
  d.signed_pre_key_id = 0x01020304;
  d.registration_id = 0x7f000102;
  d.app_version_tertiary = 7;
  d.push_name = "Bot";
  p = on_the_wire(d);
  EXPECT_EQ(p.device_pairing_registration_data->signed_pre_key_id, (Bytes{2, 3, 4}));
  EXPECT_EQ(p.device_pairing_registration_data->registration_id, (Bytes{0x7f, 0, 1, 2}));
  EXPECT_EQ(oriel_core::text::hex_lower(*p.device_pairing_registration_data->app_version_md5),
            "bc8f4cfacf9cf406bd04ea518ccdab9a");
  EXPECT_EQ(p.push_name, "Bot");
}

TEST(StoreDeviceTest, LoginPayloadOnceLinked) {
  struct Case {
    std::string user;
    std::optional<std::uint64_t> username;
  };
  const std::vector<Case> cases = {{"15551234567", 15551234567u}, {"+15551234567", 15551234567u},
                                   {"abc", std::nullopt},         {"+", std::nullopt},
                                   {"-5", std::nullopt},          {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Device d = Device::create();
    d.pn = oriel_binary::Jid::pn(c.user).with_device(7);
    d.login_counter = 3;
    d.push_name = "Bot";
    ClientPayload p = on_the_wire(d);
    expect_web_user_agent(p, 2, 3000, 1042742319);
    EXPECT_EQ(p.user_number, c.username);
    EXPECT_EQ(p.device_number, 7u);
    EXPECT_EQ(p.field_3, false);
    EXPECT_EQ(p.field_33, true);
    EXPECT_EQ(p.field_41, false);
    EXPECT_EQ(p.login_counter, 3);
    EXPECT_FALSE(p.device_pairing_registration_data);
    EXPECT_FALSE(p.push_name);
  }
}

TEST(StoreDeviceTest, PropsOverrideIsCopyOnWrite) {
  Device a = Device::create();
  Device b = a;  // shares the props
  ASSERT_EQ(a.device_props.get(), b.device_props.get());
  a.set_device_props(DevicePropsOverride{.os = std::nullopt,
                                         .version = std::nullopt,
                                         .platform_type = 9,
                                         .require_full_sync = std::nullopt,
                                         .history_sync_config = std::nullopt});
  EXPECT_EQ(a.device_props->platform_type, 9);
  EXPECT_EQ(a.device_props->os, oriel_proto::DEVICE_PROPS().os);
  EXPECT_EQ(a.device_props->version, oriel_proto::DEVICE_PROPS().version);
  EXPECT_EQ(a.device_props->require_full_sync, oriel_proto::DEVICE_PROPS().require_full_sync);
  EXPECT_EQ(a.device_props->history_sync_config, oriel_proto::DEVICE_PROPS().history_sync_config);
  EXPECT_EQ(*b.device_props, oriel_proto::DEVICE_PROPS());

  oriel_proto::DeviceProps::AppVersion v;
  v.primary = 5;
  a.set_device_props(DevicePropsOverride{.os = "mac",
                                         .version = v,
                                         .platform_type = std::nullopt,
                                         .require_full_sync = true,
                                         .history_sync_config = std::nullopt});
  EXPECT_EQ(a.device_props->os, "mac");
  EXPECT_EQ(a.device_props->version, v);
  EXPECT_EQ(a.device_props->platform_type, 9);
  EXPECT_EQ(a.device_props->require_full_sync, true);
  EXPECT_EQ(on_the_wire(a).device_pairing_registration_data->device_props,
            oriel_proto::codec::device_props_to_vec(*a.device_props));
}

TEST(StoreDeviceTest, DebugFormShowsNoSecrets) {
  Device d = Device::create();
  d.pn = oriel_binary::Jid::pn("15551234567");
  std::string text = debug_string(d);
  auto hex = [](auto bytes) { return oriel_core::text::hex_lower(std::span<const std::uint8_t>(bytes)); };
  EXPECT_EQ(text.find(hex(d.identity_key.private_key.serialize())), std::string::npos);
  EXPECT_EQ(text.find(hex(d.noise_key.private_key.serialize())), std::string::npos);
  EXPECT_EQ(text.find(hex(d.signed_pre_key.private_key.serialize())), std::string::npos);
  EXPECT_EQ(text.find(hex(d.adv_secret_key)), std::string::npos);
  EXPECT_EQ(text.find("15551234567"), std::string::npos);  // phone numbers are redacted too
  EXPECT_NE(text.find(hex(d.identity_key.public_key.public_key_bytes())), std::string::npos);
}

TEST(StoreDeviceTest, AccountCodecRoundTrips) {
  oriel_proto::ADVSignedDeviceIdentity id;
  id.details = Bytes{1, 2, 3};
  id.account_signature = Bytes(64, 9);
  auto back = account_codec::from_bytes(account_codec::to_bytes(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_FALSE(account_codec::from_bytes(Bytes{0x0a, 0x05, 0x01}));
}

}  // namespace
}  // namespace oriel::store
