#pragma once

// The account's device record: what the companion device remembers about itself to log in
// again, to be reachable for end-to-end encryption, and its pre-key and app-version
// bookkeeping; plus the login and registration payloads built from it.
//
// A Device is plain data with no locking of its own; the persistence manager owns the one
// live copy. Copying is cheap by design: the device props, the account identity and the
// byte fields are shared immutable values, replaced (never edited) on change.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_core/companion_reg/client_profile.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/stored_blobs.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel::store {

// The server certificate chain verified in the last full handshake: intermediate and
// leaf, each a 32-byte key and two validity bounds (Unix seconds, 0 for none).
using CachedServerCertChain = oriel_proto::stored::CertChainValue;

// How the client presents itself in the login payload's user agent (linking owns the type).
using ClientProfile = oriel_core::client_profile::ClientProfile;

// Members that replace those of the device props; absent members keep the current value.
struct DevicePropsOverride {
  std::optional<std::string> os;
  std::optional<oriel_proto::DeviceProps::AppVersion> version;
  std::optional<std::int32_t> platform_type;
  std::optional<bool> require_full_sync;
  std::optional<oriel_proto::DeviceProps::HistorySyncConfig> history_sync_config;
  friend bool operator==(const DevicePropsOverride&, const DevicePropsOverride&) = default;
};

struct Device {
  std::optional<CachedServerCertChain> server_cert_chain;
  std::string push_name;
  ClientProfile client_profile = ClientProfile::web();  // not stored
  std::optional<oriel_core::SharedBytes> edge_routing_info;
  std::optional<std::string> props_hash;
  std::optional<oriel_core::SharedBytes> nct_salt;
  std::optional<oriel_binary::Jid> pn;  // absent: not linked yet
  std::optional<oriel_binary::Jid> lid;
  std::shared_ptr<const oriel_proto::DeviceProps> device_props;  // not stored
  oriel_signal::KeyPair noise_key = blank_key_pair();
  oriel_signal::KeyPair identity_key = blank_key_pair();
  oriel_signal::KeyPair signed_pre_key = blank_key_pair();
  oriel_signal::Signature signed_pre_key_signature{};
  std::array<std::uint8_t, 32> adv_secret_key{};
  std::shared_ptr<const oriel_proto::ADVSignedDeviceIdentity> account;
  std::int64_t app_version_last_fetched_ms = 0;
  std::int64_t last_signed_pre_key_rotation_ms = 0;
  std::uint32_t registration_id = 0;
  std::uint32_t signed_pre_key_id = 1;
  std::uint32_t app_version_primary = 2;
  std::uint32_t app_version_secondary = 3000;
  std::uint32_t app_version_tertiary = 1042742319;
  std::uint32_t next_pre_key_id = 1;
  std::uint32_t first_unupload_pre_key_id = 0;
  std::int32_t login_counter = 0;
  bool server_has_prekeys = false;
  bool nct_salt_synced = false;  // not stored
  bool lid_migrated = false;
  bool read_receipts_disabled = false;
  // The account's initial app-state sync is still owed: set with the account at linking,
  // cleared once an initial sync run completes. Carries the duty from `pair` to `listen`
  // and across stopped or killed runs.
  bool app_state_bootstrap_owed = false;
  // The collections (wire names, in their usual order) the service refused when last asked:
  // they do not keep the initial sync owed, and each start asks for them once more. A
  // collection leaves the list once it syncs.
  std::vector<std::string> app_state_refused;

  // A blank record with all-zero keys and the defaults of a new record, for loaders that
  // fill in every stored field. Use create() for a record of a new account.
  Device();

  // A fresh record: identity, signed pre-key and Noise key pairs, the signed pre-key's
  // signature, the ADV secret and the registration id drawn from the operating system's
  // random generator; the default device props and web profile; rotation time now.
  static Device create();
  // The same with the given random source (deterministic tests).
  static Device create(oriel_signal::RandomSource& random);

  // Merges `override` into the device props, copy-on-write: holders of the previous props
  // keep them unchanged.
  void set_device_props(const DevicePropsOverride& override);

  // The payload of the next handshake: the registration form while `pn` is absent, the
  // login form once it is present. Pure; never fails.
  oriel_proto::ClientPayload get_client_payload() const;

 private:
  static oriel_signal::KeyPair blank_key_pair();
};

// The members both payload forms share: user agent, web info when the profile asks for
// it, connect type 1 and connect reason 1.
oriel_proto::ClientPayload build_base_client_payload(
    const oriel_proto::ClientPayload::UserAgent::AppVersion& app_version, const ClientProfile& profile);

// The redacted debug form of a record: public values only (no private key, ADV secret or
// payload bytes). Safe for log lines.
std::string debug_string(const Device& device);

// The stored form of the account identity: its protobuf encoding.
namespace account_codec {
std::vector<std::uint8_t> to_bytes(const oriel_proto::ADVSignedDeviceIdentity& identity);
std::expected<oriel_proto::ADVSignedDeviceIdentity, oriel_proto::wire::DecodeError> from_bytes(
    std::span<const std::uint8_t> bytes);
}  // namespace account_codec

}  // namespace oriel::store
