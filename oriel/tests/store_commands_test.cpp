#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oriel/store/commands.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel::store::store_commands_test {
namespace {

using C = DeviceCommand;
using Bytes = std::vector<std::uint8_t>;
using oriel_binary::Jid;

Bytes salt_of(const Device& d) {
  return d.nct_salt ? Bytes(d.nct_salt->span().begin(), d.nct_salt->span().end()) : Bytes{};
}

struct Case {
  const char* name;
  std::function<void(Device&)> before;  // prepares the record
  std::vector<std::function<DeviceCommand()>> commands;
  std::function<void(const Device&)> check;
};

TEST(StoreCommandsTest, EachCommandIsItsChange) {
  oriel_core::time::ManualClock clock(1'700'000'000'000);
  oriel_core::time::ScopedClockOverride at(&clock, nullptr);
  const Device base = Device::create();
  oriel_signal::crypto::OsRandom rng;
  const auto fresh_keys = oriel_signal::KeyPair::generate(rng);
  CachedServerCertChain chain;
  chain.leaf.key[0] = 7;
  chain.leaf.not_after = 99;
  oriel_proto::ADVSignedDeviceIdentity account;
  account.details = Bytes{1, 2};

  auto none = [](Device&) {};
  const std::vector<Case> cases = {
      {"SetPnJid",
       none,
       {[] { return C::SetPnJid{Jid::pn("155").with_device(4)}; }},
       [](const Device& d) { EXPECT_EQ(d.pn, Jid::pn("155").with_device(4)); }},
      {"SetLidJid",
       none,
       {[] { return C::SetLidJid{Jid::lid("99").with_device(4)}; }},
       [](const Device& d) { EXPECT_EQ(d.lid, Jid::lid("99").with_device(4)); }},
      {"SetPushName",
       none,
       {[] { return C::SetPushName{"Bot"}; }},
       [](const Device& d) { EXPECT_EQ(d.push_name, "Bot"); }},
      {"SetAccount present",
       none,
       {[&] { return C::SetAccount{account}; }},
       [&](const Device& d) {
         ASSERT_TRUE(d.account);
         EXPECT_EQ(*d.account, account);
       }},
      {"SetAccount absent",
       [&](Device& d) { d.account = std::make_shared<const oriel_proto::ADVSignedDeviceIdentity>(); },
       {[] { return C::SetAccount{std::nullopt}; }},
       [](const Device& d) { EXPECT_FALSE(d.account); }},
      {"SetAppVersion stamps the time even when unchanged",
       none,
       {[] {
         return C::SetAppVersion{2, 3000, 1042742319};
       }},
       [](const Device& d) {
         EXPECT_EQ(d.app_version_tertiary, 1042742319u);
         EXPECT_EQ(d.app_version_last_fetched_ms, 1'700'000'000'000);
       }},
      {"SetDeviceProps",
       none,
       {[] { return C::SetDeviceProps{DevicePropsOverride{.os = std::nullopt,
                                                                      .version = std::nullopt,
                                                                      .platform_type = 3,
                                                                      .require_full_sync = std::nullopt,
                                                                      .history_sync_config = std::nullopt}}; }},
       [](const Device& d) { EXPECT_EQ(d.device_props->platform_type, 3); }},
      {"SetClientProfile",
       none,
       {[] {
         ClientProfile p = ClientProfile::web();
         p.second_flag = true;
         return C::SetClientProfile{p};
       }},
       [](const Device& d) { EXPECT_TRUE(d.client_profile.second_flag); }},
      {"SetPropsHash absent clears",
       [](Device& d) { d.props_hash = "h1"; },
       {[] { return C::SetPropsHash{}; }},
       [](const Device& d) { EXPECT_FALSE(d.props_hash); }},
      {"SetPropsHash",
       none,
       {[] { return C::SetPropsHash{"h2"}; }},
       [](const Device& d) { EXPECT_EQ(d.props_hash, "h2"); }},
      {"SetPreKeyCounters",
       none,
       {[] {
         return C::SetPreKeyCounters{812, 800};
       }},
       [](const Device& d) {
         EXPECT_EQ(d.next_pre_key_id, 812u);
         EXPECT_EQ(d.first_unupload_pre_key_id, 800u);
       }},
      {"SetAdvSecretKey",
       none,
       {[] {
         return C::SetAdvSecretKey{{9, 9, 9}};
       }},
       [](const Device& d) {
         EXPECT_EQ(d.adv_secret_key, (std::array<std::uint8_t, 32>{9, 9, 9}));
       }},
      {"SetNctSalt",
       none,
       {[] {
         return C::SetNctSalt{Bytes{1, 2}};
       }},
       [](const Device& d) {
         EXPECT_EQ(salt_of(d), (Bytes{1, 2}));
         EXPECT_TRUE(d.nct_salt_synced);
       }},
      {"BackfillNctSalt fills an empty slot",
       none,
       {[] { return C::BackfillNctSalt{Bytes{3}}; }},
       [](const Device& d) {
         EXPECT_EQ(salt_of(d), (Bytes{3}));
         EXPECT_FALSE(d.nct_salt_synced);
       }},
      {"BackfillNctSalt with empty bytes leaves the salt absent",
       none,
       {[] { return C::BackfillNctSalt{}; }},
       [](const Device& d) { EXPECT_FALSE(d.nct_salt); }},
      {"BackfillNctSalt after a sync removal stays absent",
       none,
       {[] { return C::SetNctSalt{std::nullopt}; }, [] { return C::BackfillNctSalt{Bytes{4}}; }},
       [](const Device& d) {
         EXPECT_FALSE(d.nct_salt);
         EXPECT_TRUE(d.nct_salt_synced);
       }},
      {"BackfillNctSalt never overwrites",
       [](Device& d) { d.nct_salt = oriel_core::SharedBytes::from_vector({5}); },
       {[] { return C::BackfillNctSalt{Bytes{6}}; }},
       [](const Device& d) { EXPECT_EQ(salt_of(d), (Bytes{5})); }},
      {"SetServerCertChain",
       none,
       {[&] { return C::SetServerCertChain{chain}; }},
       [&](const Device& d) { EXPECT_EQ(d.server_cert_chain, chain); }},
      {"ClearServerCertChain",
       [&](Device& d) { d.server_cert_chain = chain; },
       {[] { return C::ClearServerCertChain{}; }},
       [](const Device& d) { EXPECT_FALSE(d.server_cert_chain); }},
      {"IncrementLoginCounter",
       [](Device& d) { d.login_counter = 41; },
       {[] { return C::IncrementLoginCounter{}; }},
       [](const Device& d) { EXPECT_EQ(d.login_counter, 42); }},
      {"IncrementLoginCounter saturates",
       [](Device& d) { d.login_counter = 2147483647; },
       {[] { return C::IncrementLoginCounter{}; }},
       [](const Device& d) { EXPECT_EQ(d.login_counter, 2147483647); }},
      {"SetLidMigrated",
       none,
       {[] { return C::SetLidMigrated{true}; }},
       [](const Device& d) { EXPECT_TRUE(d.lid_migrated); }},
      {"RotateSignedPreKey",
       none,
       {[&] {
         return C::RotateSignedPreKey{fresh_keys, 77, oriel_signal::Signature{1}, 1234};
       }},
       [&](const Device& d) {
         EXPECT_EQ(d.signed_pre_key.public_key, fresh_keys.public_key);
         EXPECT_EQ(d.signed_pre_key_id, 77u);
         EXPECT_EQ(d.signed_pre_key_signature, oriel_signal::Signature{1});
         EXPECT_EQ(d.last_signed_pre_key_rotation_ms, 1234);
       }},
      {"SetSignedPreKeyRotationTime",
       none,
       {[] { return C::SetSignedPreKeyRotationTime{555}; }},
       [](const Device& d) { EXPECT_EQ(d.last_signed_pre_key_rotation_ms, 555); }},
      {"SetReadReceiptsDisabled",
       none,
       {[] { return C::SetReadReceiptsDisabled{true}; }},
       [](const Device& d) { EXPECT_TRUE(d.read_receipts_disabled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = base;
    c.before(d);
    Device untouched = d;
    for (const auto& make : c.commands) commands::apply_command_to_device(d, make());
    c.check(d);
    // Nothing else moved: the identity and the other counters are those of the copy.
    EXPECT_EQ(d.identity_key.public_key, untouched.identity_key.public_key);
    EXPECT_EQ(d.registration_id, untouched.registration_id);
  }
}

TEST(StoreCommandsTest, TagsNamesAndRedactedDebugForm) {
  EXPECT_EQ(DeviceCommand(C::SetPnJid{}).tag(), 0);
  EXPECT_EQ(DeviceCommand(C::SetReadReceiptsDisabled{}).tag(), 18);
  EXPECT_EQ(DeviceCommand(C::IncrementLoginCounter{}).name(), "IncrementLoginCounter");
  EXPECT_EQ(debug_string(C::IncrementLoginCounter{}), "IncrementLoginCounter");
  EXPECT_EQ(debug_string(C::SetPushName{"Bot"}), "SetPushName(\"Bot\")");
  EXPECT_EQ(debug_string(C::SetAdvSecretKey{{0xde, 0xad}}), "SetAdvSecretKey(<redacted>)");
  std::string salt = debug_string(C::SetNctSalt{Bytes{0xbe, 0xef}});
  EXPECT_EQ(salt.find("beef"), std::string::npos);
  EXPECT_EQ(debug_string(C::SetPnJid{Jid::pn("15551234567")}).find("15551234567"), std::string::npos);
}

TEST(StoreCommandsTest, SetAccountSharesANewValue) {
  Device d = Device::create();
  oriel_proto::ADVSignedDeviceIdentity first;
  first.details = Bytes{1};
  commands::apply_command_to_device(d, C::SetAccount{first});
  auto held = d.account;  // as an earlier snapshot would hold it
  oriel_proto::ADVSignedDeviceIdentity second;
  second.details = Bytes{2};
  commands::apply_command_to_device(d, C::SetAccount{second});
  EXPECT_EQ(held->details, Bytes{1});
  EXPECT_EQ(d.account->details, Bytes{2});
}

}  // namespace
}  // namespace oriel::store::store_commands_test
