// The "devices" child of an account_sync notification: the account's own device list as
// the server holds it, read into the record that replaces the stored one. Pure apart from
// one warn line (target "Client/AccountSync"); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oriel/store/records.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::stanza::devices {

struct AccountSyncDevice {
  std::optional<std::uint32_t> key_index;
  oriel_binary::Jid jid;
  friend bool operator==(const AccountSyncDevice&, const AccountSyncDevice&) = default;
};

// Every "device" child with a valid "jid", in order, each device number once (the first
// child naming it counts); never fails. A "key-index" that is no number, or does not fit
// 32 bits (warned), gives no key index: a wrapped value could make a removed companion
// look valid.
std::vector<AccountSyncDevice> parse_account_sync_device_list(const oriel_binary::NodeRef& devices);

// What the handler takes from the notification and its "devices" child.
struct AccountSyncDevices {
  oriel_binary::Jid from;
  std::vector<AccountSyncDevice> devices;
  std::optional<std::string> dhash;
  std::optional<std::int64_t> timestamp;  // "t", when a number within the signed range

  // Reads both nodes; none when "from" is absent or not a JID.
  static std::optional<AccountSyncDevices> read(const oriel_binary::NodeRef& notification,
                                                const oriel_binary::NodeRef& devices);
  // True when `from` is the account's phone-number user or its LID user (user text and
  // server both equal).
  bool is_from_own_account(const std::optional<oriel_binary::Jid>& own_pn,
                           const std::optional<oriel_binary::Jid>& own_lid) const noexcept;
  // The record replacing the stored one: exactly the listed devices, `now_secs` when the
  // notification has no time, and the stored raw id carried over.
  store::DeviceListRecord to_record(std::int64_t now_secs, std::optional<std::uint32_t> stored_raw_id) const;
};

}  // namespace oriel::stanza::devices
