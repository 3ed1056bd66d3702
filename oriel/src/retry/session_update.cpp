#include "retry/session_update.hpp"

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::retry {

RegistrationCheck check_registration_change(std::optional<std::uint32_t> stored, std::uint32_t received, bool is_own) {
  if (!stored || *stored == 0 || *stored == received) return RegistrationCheck::Unchanged;
  return is_own ? RegistrationCheck::RejectOwnDevice : RegistrationCheck::Replace;
}

BaseKeyStep base_key_step(std::uint8_t count) noexcept {
  if (count == 2) return BaseKeyStep::Save;
  return count >= 3 ? BaseKeyStep::Compare : BaseKeyStep::Nothing;
}

std::expected<void, oriel_core::Error> accept_companion_bundle(const oriel_binary::Jid& target,
                                                               std::optional<AdvCheck> device_identity_check,
                                                               bool device_known) {
  if (target.device == 0) return {};
  const std::string who = oriel_binary::ObservedJid{target}.to_string();
  if (device_identity_check == AdvCheck::Valid) return {};
  if (device_identity_check == AdvCheck::Invalid) {
    return std::unexpected(oriel_core::Error(fmt::format("device-identity ADV validation failed for companion {}", who)));
  }
  if (device_known) return {};
  return std::unexpected(oriel_core::Error(
      fmt::format("retry key bundle for companion {} cannot be verified and the device is not in its user's list", who)));
}

}  // namespace oriel::retry
