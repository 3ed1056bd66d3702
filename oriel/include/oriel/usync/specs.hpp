// The three usync IQ exchanges the client runs: device lists (lenient or complete) and
// the LIDs of phone-number users. Each spec owns its data and keeps no state between
// requests; `sid` is a fresh request id from the caller, distinct from the IQ's own id.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "oriel/usync/device_list.hpp"
#include "oriel/usync/query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::usync {

// Device lists of `jids`; users missing from the answer are simply missing.
struct DeviceListSpec {
  std::vector<oriel_binary::Jid> jids;
  std::string sid;
  DeviceHashes device_hashes;

  UsyncQuery query() const { return device_list_query(jids, device_hashes); }
  // The "usync" element of the request.
  oriel_binary::Node build_node() const { return query().build_node(sid); }
  std::expected<DeviceListResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& node) const;
};

// The same request; the answer must give every one of `jids` at least one device.
struct CompleteDeviceListSpec {
  std::vector<oriel_binary::Jid> jids;
  std::string sid;
  DeviceHashes device_hashes;

  UsyncQuery query() const { return device_list_query(jids, device_hashes); }
  oriel_binary::Node build_node() const { return query().build_node(sid); }
  std::expected<DeviceListResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& node) const;
};

// LIDs of phone-number users.
struct LidQuerySpec {
  std::vector<oriel_binary::Jid> jids;
  std::string sid;

  UsyncQuery query() const { return lid_query(jids); }
  oriel_binary::Node build_node() const { return query().build_node(sid); }
  std::expected<std::vector<UsyncLidMapping>, oriel_core::Error> parse_response(
      const oriel_binary::NodeRef& node) const;
};

}  // namespace oriel::usync
