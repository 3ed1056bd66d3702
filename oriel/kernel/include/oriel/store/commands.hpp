#pragma once

// The closed set of changes to the device record. Each command carries exactly the data
// its change needs; applying one is a pure, infallible change of the record in place.
// Senders reach it only through PersistenceManager::process_command.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oriel/store/device.hpp"

namespace oriel::store {

class DeviceCommand {
 public:
  struct SetPnJid {
    oriel_binary::Jid jid;
  };
  struct SetLidJid {
    oriel_binary::Jid jid;
  };
  struct SetPushName {
    std::string name;
  };
  struct SetAccount {
    std::optional<oriel_proto::ADVSignedDeviceIdentity> account;
  };
  struct SetAppVersion {
    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;
    std::uint32_t tertiary = 0;
  };
  struct SetDeviceProps {
    DevicePropsOverride props;
  };
  struct SetClientProfile {
    ClientProfile profile;
  };
  struct SetPropsHash {
    std::optional<std::string> hash;
  };
  struct SetPreKeyCounters {
    std::uint32_t next_pre_key_id = 0;
    std::uint32_t first_unupload_pre_key_id = 0;
  };
  struct SetAdvSecretKey {
    std::array<std::uint8_t, 32> key{};
  };
  struct SetNctSalt {
    std::optional<std::vector<std::uint8_t>> salt;
  };
  struct BackfillNctSalt {
    std::vector<std::uint8_t> salt;
  };
  struct SetServerCertChain {
    CachedServerCertChain chain;
  };
  struct ClearServerCertChain {};
  struct IncrementLoginCounter {};
  struct SetLidMigrated {
    bool migrated = false;
  };
  struct RotateSignedPreKey {
    oriel_signal::KeyPair key_pair;
    std::uint32_t id = 0;
    oriel_signal::Signature signature{};
    std::int64_t rotation_ms = 0;  // Unix milliseconds
  };
  struct SetSignedPreKeyRotationTime {
    std::int64_t rotation_ms = 0;
  };
  struct SetReadReceiptsDisabled {
    bool disabled = false;
  };

  // Alternatives in tag order (the tag is the index, one byte).
  using Variant =
      std::variant<SetPnJid, SetLidJid, SetPushName, SetAccount, SetAppVersion, SetDeviceProps, SetClientProfile,
                   SetPropsHash, SetPreKeyCounters, SetAdvSecretKey, SetNctSalt, BackfillNctSalt, SetServerCertChain,
                   ClearServerCertChain, IncrementLoginCounter, SetLidMigrated, RotateSignedPreKey,
                   SetSignedPreKeyRotationTime, SetReadReceiptsDisabled>;

  template <class C>
  requires std::is_constructible_v<Variant, C&&> &&
      (!std::is_same_v<std::remove_cvref_t<C>, DeviceCommand>)DeviceCommand(C&& c)
      : v_(std::forward<C>(c)) {}  // NOLINT(google-explicit-constructor)

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(v_.index()); }
  // The variant's name, e.g. "SetPushName".
  std::string_view name() const noexcept;
  const Variant& value() const& noexcept { return v_; }
  Variant& value() & noexcept { return v_; }
  Variant&& value() && noexcept { return std::move(v_); }

 private:
  Variant v_;
};

// The debug form of a command: its name and its public values; keys, signatures, the ADV
// secret and salts are shown as <redacted>.
std::string debug_string(const DeviceCommand& command);

namespace commands {

// Applies `command` to `device`, moving the payload into the record. Cannot fail; the
// sender validates the payload.
void apply_command_to_device(Device& device, DeviceCommand command);

}  // namespace commands

}  // namespace oriel::store
