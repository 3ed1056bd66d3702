#include "oriel/store/device.hpp"

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::store {

namespace {

using oriel_proto::ClientPayload;

std::shared_ptr<const oriel_proto::DeviceProps> shared_default_props() {
  static const std::shared_ptr<const oriel_proto::DeviceProps> props =
      std::make_shared<const oriel_proto::DeviceProps>(oriel_proto::DEVICE_PROPS());
  return props;
}

std::vector<std::uint8_t> big_endian(std::uint32_t v, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

template <std::size_t N>
std::vector<std::uint8_t> to_vec(const std::array<std::uint8_t, N>& a) {
  return std::vector<std::uint8_t>(a.begin(), a.end());
}

// Uniform in 1 to 2^31 - 1: 31 random bits, redrawn when they are all zero.
std::uint32_t draw_registration_id(oriel_signal::RandomSource& random) {
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    random.fill_bytes(b);
    std::uint32_t v = (static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                       static_cast<std::uint32_t>(b[2]) << 8 | b[3]) &
                      0x7fffffffu;
    if (v != 0) return v;
  }
}

}  // namespace

oriel_signal::KeyPair Device::blank_key_pair() {
  oriel_signal::crypto::Key32 zero{};
  return oriel_signal::KeyPair{oriel_signal::PublicKey(zero), oriel_signal::PrivateKey(zero)};
}

Device::Device() : device_props(shared_default_props()) {}

Device Device::create() {
  oriel_signal::crypto::OsRandom random;
  return create(random);
}

Device Device::create(oriel_signal::RandomSource& random) {
  Device d;
  d.identity_key = oriel_signal::KeyPair::generate(random);
  d.signed_pre_key = oriel_signal::KeyPair::generate(random);
  d.noise_key = oriel_signal::KeyPair::generate(random);
  auto serialized = d.signed_pre_key.public_key.serialize();
  d.signed_pre_key_signature = d.identity_key.private_key.calculate_signature(serialized, random);
  random.fill_bytes(d.adv_secret_key);
  d.registration_id = draw_registration_id(random);
  d.device_props = std::make_shared<const oriel_proto::DeviceProps>(oriel_proto::DEVICE_PROPS());
  d.client_profile = ClientProfile::web();
  d.last_signed_pre_key_rotation_ms = oriel_core::time::time_provider().now_millis();
  return d;
}

void Device::set_device_props(const DevicePropsOverride& o) {
  // The props are shared with earlier snapshots, so the change goes into a fresh copy.
  auto next = device_props ? std::make_shared<oriel_proto::DeviceProps>(*device_props)
                           : std::make_shared<oriel_proto::DeviceProps>(oriel_proto::DEVICE_PROPS());
  if (o.os) next->os = *o.os;
  if (o.version) next->version = *o.version;
  if (o.platform_type) next->platform_type = *o.platform_type;
  if (o.require_full_sync) next->require_full_sync = *o.require_full_sync;
  if (o.history_sync_config) next->history_sync_config = *o.history_sync_config;
  device_props = std::move(next);
}

ClientPayload build_base_client_payload(const ClientPayload::UserAgent::AppVersion& app_version,
                                        const ClientProfile& profile) {
  ClientPayload p;
  auto& ua = p.user_agent.emplace();
  ua.field_1 = profile.platform;
  auto& v = ua.app_version.emplace();
  v.primary = app_version.primary;
  v.secondary = app_version.secondary;
  v.tertiary = app_version.tertiary;
  ua.field_3 = "000";
  ua.field_4 = "000";
  ua.field_5 = profile.version;
  ua.field_6 = profile.extra;
  ua.field_7 = profile.os_label;
  ua.field_8 = profile.version;
  if (profile.optional_text) ua.field_9 = *profile.optional_text;
  ua.field_10 = 0;
  ua.field_11 = profile.language;
  ua.field_12 = profile.country;
  if (profile.is_web) p.web_info.emplace().field_4 = 0;
  p.field_12 = 1;
  p.field_13 = 1;
  return p;
}

ClientPayload Device::get_client_payload() const {
  ClientPayload::UserAgent::AppVersion version;
  version.primary = app_version_primary;
  version.secondary = app_version_secondary;
  version.tertiary = app_version_tertiary;
  ClientPayload p = build_base_client_payload(version, client_profile);

  if (pn) {
    auto user = oriel_core::text::parse_int<std::uint64_t>(pn->user_view());
    if (user) p.user_number = *user;
    p.device_number = pn->device;
    p.field_3 = client_profile.second_flag;
    p.field_33 = true;
    p.field_41 = false;
    p.login_counter = login_counter;
    return p;
  }

  const auto& av = *p.user_agent->app_version;
  std::string version_text =
      fmt::format("{}.{}.{}", av.primary.value_or(0), av.secondary.value_or(0), av.tertiary.value_or(0));
  auto build_hash = oriel_signal::crypto::md5(
      std::span(reinterpret_cast<const std::uint8_t*>(version_text.data()), version_text.size()));
  const auto& props = device_props ? *device_props : oriel_proto::DEVICE_PROPS();

  auto& reg = p.device_pairing_registration_data.emplace();
  reg.registration_id = big_endian(registration_id, 4);
  reg.key_type = std::vector<std::uint8_t>{5};
  reg.identity_key = to_vec(identity_key.public_key.public_key_bytes());
  reg.signed_pre_key_id = big_endian(signed_pre_key_id & 0xffffffu, 3);
  reg.signed_pre_key = to_vec(signed_pre_key.public_key.public_key_bytes());
  reg.signed_pre_key_signature = to_vec(signed_pre_key_signature);
  reg.app_version_md5 = to_vec(build_hash);
  reg.device_props = oriel_proto::codec::device_props_to_vec(props);
  p.field_3 = false;
  p.field_33 = false;
  if (!push_name.empty()) p.push_name = push_name;
  return p;
}

std::string debug_string(const Device& d) {
  auto jid_text = [](const std::optional<oriel_binary::Jid>& j) {
    return j ? oriel_binary::ObservedJid{*j}.to_string() : std::string("None");
  };
  return fmt::format(
      "Device {{ pn: {}, lid: {}, push_name: {}, registration_id: {}, signed_pre_key_id: {}, "
      "identity_key: {}, noise_key: {}, signed_pre_key: {}, private keys: <redacted>, adv_secret_key: <redacted>, "
      "account: {}, app_version: {}.{}.{}, app_version_last_fetched_ms: {}, next_pre_key_id: {}, "
      "first_unupload_pre_key_id: {}, login_counter: {}, server_has_prekeys: {}, lid_migrated: {}, "
      "read_receipts_disabled: {}, server_cert_chain: {}, props_hash: {}, nct_salt: {}, edge_routing_info: {} }}",
      jid_text(d.pn), jid_text(d.lid), oriel_core::text::debug_str(d.push_name), d.registration_id, d.signed_pre_key_id,
      oriel_core::text::hex_lower(d.identity_key.public_key.public_key_bytes()),
      oriel_core::text::hex_lower(d.noise_key.public_key.public_key_bytes()),
      oriel_core::text::hex_lower(d.signed_pre_key.public_key.public_key_bytes()), d.account ? "Some(..)" : "None",
      d.app_version_primary, d.app_version_secondary, d.app_version_tertiary, d.app_version_last_fetched_ms,
      d.next_pre_key_id, d.first_unupload_pre_key_id, d.login_counter, d.server_has_prekeys, d.lid_migrated,
      d.read_receipts_disabled, d.server_cert_chain ? "Some(..)" : "None", d.props_hash ? "Some(..)" : "None",
      d.nct_salt ? "Some(<redacted>)" : "None", d.edge_routing_info ? "Some(..)" : "None");
}

namespace account_codec {

std::vector<std::uint8_t> to_bytes(const oriel_proto::ADVSignedDeviceIdentity& identity) {
  return oriel_proto::codec::adv_signed_device_identity_to_vec(identity);
}

std::expected<oriel_proto::ADVSignedDeviceIdentity, oriel_proto::wire::DecodeError> from_bytes(
    std::span<const std::uint8_t> bytes) {
  return oriel_proto::codec::adv_signed_device_identity_decode(bytes);
}

}  // namespace account_codec

}  // namespace oriel::store
