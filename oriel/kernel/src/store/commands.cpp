/*
 * Turns a DeviceCommand, a variant that carries one change, into either a line of text or an edit
 * of a Device in memory. debug_string and apply_command_to_device each visit the variant with one
 * lambda per alternative, so adding an alternative breaks the build until both handle it. The edit
 * takes no lock, saves nothing and reports no failure. PersistenceManager::process_command calls
 * it under the device's write lock and then marks the result for saving.
 */
#include "oriel/store/commands.hpp"

#include <fmt/format.h>

#include <limits>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/text/debug_format.hpp"
#include "oriel_core/time.hpp"

namespace oriel::store {

namespace {

// Inherits from several lambdas and brings their call operators into one overload set, from which
// std::visit picks by the alternative's type.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Looked up by the variant's index, so the entries must stand in the order of the variant's
// alternatives. Swapping two of them still compiles and silently prints the wrong name.
constexpr std::array<std::string_view, 19> kNames = {"SetPnJid",
                                                     "SetLidJid",
                                                     "SetPushName",
                                                     "SetAccount",
                                                     "SetAppVersion",
                                                     "SetDeviceProps",
                                                     "SetClientProfile",
                                                     "SetPropsHash",
                                                     "SetPreKeyCounters",
                                                     "SetAdvSecretKey",
                                                     "SetNctSalt",
                                                     "BackfillNctSalt",
                                                     "SetServerCertChain",
                                                     "ClearServerCertChain",
                                                     "IncrementLoginCounter",
                                                     "SetLidMigrated",
                                                     "RotateSignedPreKey",
                                                     "SetSignedPreKeyRotationTime",
                                                     "SetReadReceiptsDisabled"};
// Catches an alternative added without its name, which would otherwise let name() read past the
// table. It compares the counts only, not the order.
static_assert(std::variant_size_v<DeviceCommand::Variant> == kNames.size());

oriel_core::SharedBytes share(std::vector<std::uint8_t>&& bytes) {
  return oriel_core::SharedBytes::from_vector(std::move(bytes));
}

}  // namespace

std::string_view DeviceCommand::name() const noexcept { return kNames[v_.index()]; }

// Gives the name followed by the payload in parentheses: SetAppVersion with 2, 30 and 1 prints
// SetAppVersion(2.30.1). Keys and salts show as a marker, a presence or a length, so a new
// alternative that holds secret bytes needs the same treatment here.
std::string debug_string(const DeviceCommand& command) {
  using C = DeviceCommand;
  auto opt_str = [](const std::optional<std::string>& s) { return oriel_core::text::debug_option(s); };
  // std::visit needs one return type from all the lambdas, which is why plain literals are wrapped
  // in std::string.
  std::string body = std::visit(
      Overload{
          [](const C::SetPnJid& c) { return oriel_binary::ObservedJid{c.jid}.to_string(); },
          [](const C::SetLidJid& c) { return oriel_binary::ObservedJid{c.jid}.to_string(); },
          [](const C::SetPushName& c) { return oriel_core::text::debug_str(c.name); },
          [](const C::SetAccount& c) { return std::string(c.account ? "Some(..)" : "None"); },
          [](const C::SetAppVersion& c) { return fmt::format("{}.{}.{}", c.primary, c.secondary, c.tertiary); },
          [](const C::SetDeviceProps& c) {
            return fmt::format("os: {}, platform_type: {}", oriel_core::text::debug_option(c.props.os),
                               oriel_core::text::debug_option(c.props.platform_type));
          },
          [](const C::SetClientProfile& c) {
            return fmt::format("{} {}", oriel_core::text::debug_str(c.profile.os_label),
                               oriel_core::text::debug_str(c.profile.version));
          },
          [&](const C::SetPropsHash& c) { return opt_str(c.hash); },
          [](const C::SetPreKeyCounters& c) {
            return fmt::format("next: {}, first_unuploaded: {}", c.next_pre_key_id, c.first_unupload_pre_key_id);
          },
          [](const C::SetAdvSecretKey&) { return std::string("<redacted>"); },
          [](const C::SetNctSalt& c) { return std::string(c.salt ? "Some(<redacted>)" : "None"); },
          [](const C::BackfillNctSalt& c) { return fmt::format("<redacted, {} bytes>", c.salt.size()); },
          [](const C::SetServerCertChain&) { return std::string(".."); },
          [](const C::ClearServerCertChain&) { return std::string(); },
          [](const C::IncrementLoginCounter&) { return std::string(); },
          [](const C::SetLidMigrated& c) { return std::string(c.migrated ? "true" : "false"); },
          [](const C::RotateSignedPreKey& c) { return fmt::format("id: {}, keys: <redacted>", c.id); },
          [](const C::SetSignedPreKeyRotationTime& c) { return std::to_string(c.rotation_ms); },
          [](const C::SetReadReceiptsDisabled& c) { return std::string(c.disabled ? "true" : "false"); },
      },
      command.value());
  // Commands without a payload, such as ClearServerCertChain, return an empty body and print as
  // the bare name.
  if (body.empty()) return std::string(command.name());
  return fmt::format("{}({})", command.name(), body);
}

namespace commands {

// The caller needs exclusive access to d, as several alternatives write more than one field. The
// command comes by value and the lambdas take non-const references, so strings, keys and salts can
// be moved out of it instead of copied.
void apply_command_to_device(Device& d, DeviceCommand command) {
  using C = DeviceCommand;
  std::visit(Overload{
                 [&](C::SetPnJid& c) { d.pn = std::move(c.jid); },
                 [&](C::SetLidJid& c) { d.lid = std::move(c.jid); },
                 [&](C::SetPushName& c) { d.push_name = std::move(c.name); },
                 [&](C::SetAccount& c) {
                   // A new shared value: holders of an earlier snapshot keep the identity they had.
                   if (c.account) {
                     d.account = std::make_shared<const oriel_proto::ADVSignedDeviceIdentity>(std::move(*c.account));
                   } else {
                     d.account.reset();
                   }
                 },
                 [&](C::SetAppVersion& c) {
                   d.app_version_primary = c.primary;
                   d.app_version_secondary = c.secondary;
                   d.app_version_tertiary = c.tertiary;
                   // The time comes from the clock when the command is applied, not from the
                   // command, so setting the same version again still renews it.
                   d.app_version_last_fetched_ms = oriel_core::time::time_provider().now_millis();
                 },
                 [&](C::SetDeviceProps& c) { d.set_device_props(c.props); },
                 [&](C::SetClientProfile& c) { d.client_profile = std::move(c.profile); },
                 [&](C::SetPropsHash& c) { d.props_hash = std::move(c.hash); },
                 [&](C::SetPreKeyCounters& c) {
                   d.next_pre_key_id = c.next_pre_key_id;
                   d.first_unupload_pre_key_id = c.first_unupload_pre_key_id;
                 },
                 [&](C::SetAdvSecretKey& c) { d.adv_secret_key = c.key; },
                 [&](C::SetNctSalt& c) {
                   // App-state sync is the authority for the rest of the run.
                   if (c.salt) {
                     d.nct_salt = share(std::move(*c.salt));
                   } else {
                     d.nct_salt.reset();
                   }
                   // Set even when the salt was cleared, and no command resets it. After
                   // SetNctSalt without a salt, a BackfillNctSalt of 16 bytes finds the slot empty
                   // but this flag true, and is dropped.
                   d.nct_salt_synced = true;
                 },
                 [&](C::BackfillNctSalt& c) {
                   // Fills an empty slot only; never overwrites, clears or applies an empty salt.
                   if (!c.salt.empty() && !d.nct_salt_synced && !d.nct_salt) d.nct_salt = share(std::move(c.salt));
                 },
                 [&](C::SetServerCertChain& c) { d.server_cert_chain = c.chain; },
                 [&](C::ClearServerCertChain&) { d.server_cert_chain.reset(); },
                 [&](C::IncrementLoginCounter&) {
                   // Stops at 2147483647, because going past the largest int32 would be signed
                   // overflow, which is undefined.
                   if (d.login_counter < std::numeric_limits<std::int32_t>::max()) ++d.login_counter;
                 },
                 [&](C::SetLidMigrated& c) { d.lid_migrated = c.migrated; },
                 [&](C::RotateSignedPreKey& c) {
                   // Pair, id, signature and time change together. The signature belongs to this
                   // very public key, and a stored record where the two disagree is refused when
                   // PersistenceManager::create loads it.
                   d.signed_pre_key = std::move(c.key_pair);
                   d.signed_pre_key_id = c.id;
                   d.signed_pre_key_signature = c.signature;
                   d.last_signed_pre_key_rotation_ms = c.rotation_ms;
                 },
                 [&](C::SetSignedPreKeyRotationTime& c) { d.last_signed_pre_key_rotation_ms = c.rotation_ms; },
                 [&](C::SetReadReceiptsDisabled& c) { d.read_receipts_disabled = c.disabled; },
             },
             command.value());
}

}  // namespace commands

}  // namespace oriel::store
