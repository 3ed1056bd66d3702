// The decisions of the session update on a peer's retry receipt that need no store: what a
// changed registration id means, what the base-key check does at each retry, and whether a
// companion device's key bundle may be installed. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::retry {

// The stored session's remote registration id against the receipt's. A changed id (both
// non-zero) from one of the account's own devices refuses the bundle ("Registration ID
// changed for peer device ..."); from anyone else the session is replaced.
enum class RegistrationCheck : std::uint8_t { Unchanged, Replace, RejectOwnDevice };
RegistrationCheck check_registration_change(std::optional<std::uint32_t> stored, std::uint32_t received, bool is_own);

// Retry 2 saves the session's base key; from retry 3 on it is compared (a match forces a
// fresh session) and removed; earlier retries do nothing.
enum class BaseKeyStep : std::uint8_t { Nothing, Save, Compare };
BaseKeyStep base_key_step(std::uint8_t count) noexcept;

// The outcome of checking a companion's device identity against its primary's identity.
enum class AdvCheck : std::uint8_t { Valid, Invalid, NotCheckable };

// Whether a key bundle for `target` may be installed. The primary device (device 0) needs
// no identity proof. A companion needs a device identity that passes the check; when it
// cannot be checked (no identity sent, or no account key known), only a device already in
// the user's device list is accepted. Fails with the reason otherwise.
std::expected<void, oriel_core::Error> accept_companion_bundle(const oriel_binary::Jid& target,
                                                               std::optional<AdvCheck> device_identity_check,
                                                               bool device_known);

}  // namespace oriel::retry
