// The three usync IQ exchanges the client runs: device lists (lenient or complete) and
// the LIDs of phone-number users. Each spec owns its data and keeps no state between
// requests; `sid` is a fresh request id from the caller, distinct from the IQ's own id.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "usync/device_list.hpp"
#include "oriel/request/iq_spec.hpp"
#include "usync/query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::usync {

// The device-list request both device-list specs send.
struct DeviceListRequest {
  std::vector<oriel_binary::Jid> jids;
  std::string sid;
  // Known hash and timestamp per account JID, sent as that user's hint; may be empty.
  DeviceHashes device_hashes;

  request::InfoQuery build_iq() const { return device_list_query(jids, device_hashes).build_info_query(sid); }
};

// Device lists of `jids`; users missing from the answer, or skipped by the projection, are
// simply missing and a list may be empty. The result copies what it keeps from `node`.
struct DeviceListSpec : DeviceListRequest {
  using Response = DeviceListResponse;
  std::expected<DeviceListResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& node) const;
};

// The same request; the answer must give every one of `jids` at least one device.
struct CompleteDeviceListSpec : DeviceListRequest {
  using Response = DeviceListResponse;
  std::expected<DeviceListResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& node) const;
};

// LIDs of phone-number users.
struct LidQuerySpec {
  using Response = std::vector<UsyncLidMapping>;

  std::vector<oriel_binary::Jid> jids;
  std::string sid;

  request::InfoQuery build_iq() const { return lid_query(jids).build_info_query(sid); }
  std::expected<std::vector<UsyncLidMapping>, oriel_core::Error> parse_response(
      const oriel_binary::NodeRef& node) const;
};

static_assert(request::IqSpec<DeviceListSpec> && request::IqSpec<CompleteDeviceListSpec> &&
              request::IqSpec<LidQuerySpec>);

}  // namespace oriel::usync
