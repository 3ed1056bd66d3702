/*
 * Gives JIDs a fixed order for locking and for list clean-up, and builds the texts that name
 * sender keys and log addresses. The lock order compares mapped Signal domains, while the sorting
 * order compares the server kind itself. Hence two JIDs differing only in Pn against Legacy tie
 * for locking but remain separate entries after either de-duplication.
 */
#include "address/signal_address.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::address {

using oriel_binary::Jid;
using oriel_binary::Server;

std::string_view signal_domain(const Jid& jid) noexcept {
  return oriel_binary::server_text(jid.server == Server::Pn ? Server::Legacy : jid.server);
}

std::strong_ordering cmp_for_lock_order(const Jid& a, const Jid& b) noexcept {
  if (auto c = signal_domain(a) <=> signal_domain(b); c != 0) return c;
  if (auto c = a.user.view() <=> b.user.view(); c != 0) return c;
  return a.device <=> b.device;
}

std::strong_ordering jid_order(const Jid& a, const Jid& b) noexcept {
  if (auto c = a.user.view() <=> b.user.view(); c != 0) return c;
  if (auto c = a.server <=> b.server; c != 0) return c;
  // Skipped where equality ignores the agent, so that equal JIDs end up adjacent for std::unique.
  if (!oriel_binary::is_agentless(a.server)) {
    if (auto c = a.agent <=> b.agent; c != 0) return c;
  }
  if (auto c = a.device <=> b.device; c != 0) return c;
  return a.integrator <=> b.integrator;
}

void sort_dedup_by_user(std::vector<Jid>& list) {
  auto key = [](const Jid& j) { return std::pair(j.user.view(), j.server); };
  std::sort(list.begin(), list.end(), [&](const Jid& a, const Jid& b) { return key(a) < key(b); });
  // Which device survives is unspecified, since std::sort is not stable: of devices 0 and 3 of one
  // user, either may remain.
  auto last = std::unique(list.begin(), list.end(), [&](const Jid& a, const Jid& b) { return key(a) == key(b); });
  list.erase(last, list.end());
}

void sort_dedup_by_device(std::vector<Jid>& list) {
  std::sort(list.begin(), list.end(), [](const Jid& a, const Jid& b) { return jid_order(a, b) < 0; });
  auto last = std::unique(list.begin(), list.end());
  list.erase(last, list.end());
}

std::pair<std::string, std::size_t> make_sender_key_name(const Jid& group, const oriel_signal::ProtocolAddress& sender) {
  std::string name = group.to_string();
  // Taken before the separator is added, so the sender part starts at group_len + 1.
  const std::size_t group_len = name.size();
  name.push_back(':');
  name.append(sender.as_str());
  return {std::move(name), group_len};
}

std::string observe_protocol_address(const oriel_signal::ProtocolAddress& address) {
  // Zero-padded to 16 digits: a token of 0x2a gives "addr#000000000000002a".
  return fmt::format("addr#{:016x}", oriel_binary::observe_token(address.name()));
}

oriel_signal::ProtocolAddress make_reusable_protocol_address() {
  return oriel_signal::ProtocolAddress::empty(oriel_signal::DeviceId{0});
}

}  // namespace oriel::address
