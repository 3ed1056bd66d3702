// What the device machinery takes from a usync answer: per user the device list with its
// hash and signed key-index bytes, and the phone-number/LID pairs the answer reveals.
// Skipped users and tolerated protocol errors are logged at warn level under "usync".
// Pure apart from those lines; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usync/response.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::usync {

// One device of a user's list, as the answer gave it.
struct UsyncDevice {
  std::uint16_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const UsyncDevice&, const UsyncDevice&) = default;
};

struct UserDeviceList {
  // The user's "jid" as the server wrote it (phone-number or LID form).
  oriel_binary::Jid user;
  std::vector<UsyncDevice> devices;
  std::optional<std::string> phash;
  // The signed key-index list; never empty when present.
  std::optional<std::vector<std::uint8_t>> key_index_bytes;
  friend bool operator==(const UserDeviceList&, const UserDeviceList&) = default;
};

// User texts without server.
struct UsyncLidMapping {
  std::string phone_number;
  std::string lid;
  friend bool operator==(const UsyncLidMapping&, const UsyncLidMapping&) = default;
};

struct DeviceListResponse {
  std::vector<UserDeviceList> device_lists;
  std::vector<UsyncLidMapping> lid_mappings;

  // Whether `user` (a user text, no server) is the user of one of the device lists or
  // either side of one of the LID pairs: a registry write under such a key while the
  // query was out overtakes the answer.
  bool concerns_user(std::string_view user) const noexcept;
  // The users of the device lists, in answer order.
  std::vector<oriel_binary::Jid> listed_users() const;
  friend bool operator==(const DeviceListResponse&, const DeviceListResponse&) = default;
};

// The pair one answered user reveals: a phone-number user with a "lid" result, or a LID
// user with a phone-number "pn_jid". None otherwise, and none when either side is a bare
// server address (an empty user text).
std::optional<UsyncLidMapping> project_lid_mapping(const UsyncUserResult& user);

// Device lists and LID pairs of a parsed answer. A contact, picture, status, business or
// lid protocol error fails it; a devices protocol error is logged and the answered users
// are kept; users without a usable device list are logged and skipped, users without a
// "jid" or with a bare server address as "jid" skipped silently. A device id listed twice
// for one user counts once, with its first entry.
std::expected<DeviceListResponse, oriel_core::Error> project_device_list_response(UsyncResponse response);

// Fails with "device-list response omitted user {}" or "device-list response returned no
// devices for {}" for the first of `requested` that the answer does not cover with at
// least one device (a LID list counts for a phone-number request when the answer maps the
// two, and the other way round).
std::expected<void, oriel_core::Error> check_complete(const DeviceListResponse& response,
                                                      std::span<const oriel_binary::Jid> requested);

// The LID pairs of a LID-query answer, in answer order. Any devices, contact, picture,
// status, business or lid protocol error fails it; a user whose lid result is an error is
// logged and skipped.
std::expected<std::vector<UsyncLidMapping>, oriel_core::Error> project_lid_query_response(UsyncResponse response);

}  // namespace oriel::usync
