#pragma once

// The text addresses under which Signal sessions, identities and sender keys are stored,
// and the orders and de-duplications that callers apply to JID lists before they lock or
// look up several addresses. The address text itself is written by
// oriel_binary::write_signal_address_to.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::address {

// The domain of `jid` in Signal addresses: its server's text, with the user server written
// as the legacy user server.
std::string_view signal_domain(const oriel_binary::Jid& jid) noexcept;

// The order in which several address locks are taken: Signal domain (bytes), then user
// (bytes), then device. Agent and integrator are ignored.
std::strong_ordering cmp_for_lock_order(const oriel_binary::Jid& a, const oriel_binary::Jid& b) noexcept;

// The total order of JIDs used for sorting: user (bytes), server kind, agent (only off the
// agentless servers, as equality does), device, integrator. Equal JIDs compare equal.
std::strong_ordering jid_order(const oriel_binary::Jid& a, const oriel_binary::Jid& b) noexcept;

// Sorts by user, then server kind, and keeps one entry per (user, server kind).
void sort_dedup_by_user(std::vector<oriel_binary::Jid>& list);
// Sorts by jid_order and keeps one entry per equal JID (devices stay apart).
void sort_dedup_by_device(std::vector<oriel_binary::Jid>& list);

// The name of a group's sender key from `sender`: the group's text form, ":", and the
// sender address's whole text (name, ".", device id). Also gives the length of the group
// part.
std::pair<std::string, std::size_t> make_sender_key_name(const oriel_binary::Jid& group,
                                                         const oriel_signal::ProtocolAddress& sender);

// "addr#" and the lower-case hex of the per-process observation token of the address's
// name, for log lines: it cannot be linked to the address, nor across runs.
std::string observe_protocol_address(const oriel_signal::ProtocolAddress& address);

// An empty address (empty name, device id 0) to be filled again and again with
// oriel_binary::reset_protocol_address, instead of allocating one address per device.
oriel_signal::ProtocolAddress make_reusable_protocol_address();

}  // namespace oriel::address
