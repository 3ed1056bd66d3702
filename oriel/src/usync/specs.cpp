#include "usync/specs.hpp"

namespace oriel::usync {

using oriel_binary::NodeRef;
using oriel_core::Error;

std::expected<DeviceListResponse, Error> DeviceListSpec::parse_response(const NodeRef& node) const {
  auto parsed = parse_usync_response(node);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return project_device_list_response(std::move(*parsed));
}

std::expected<DeviceListResponse, Error> CompleteDeviceListSpec::parse_response(const NodeRef& node) const {
  auto parsed = parse_usync_response(node);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto projected = project_device_list_response(std::move(*parsed));
  if (!projected) return projected;
  if (auto complete = check_complete(*projected, jids); !complete) return std::unexpected(complete.error());
  return projected;
}

std::expected<std::vector<UsyncLidMapping>, Error> LidQuerySpec::parse_response(const NodeRef& node) const {
  auto parsed = parse_usync_response(node);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return project_lid_query_response(std::move(*parsed));
}

}  // namespace oriel::usync
