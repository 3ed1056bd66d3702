#pragma once

// Applying a device-list answer to the registry, with the LID-PN mutation lock and the
// registry lock held by the caller: per user the stored record is read, a changed raw id
// of the signed key-index list schedules a record reset, the new rows are built (key
// indexes carried over, companions filtered by the list), then the resets run and all
// records are written in one batch under their canonical keys. Log lines go out under
// "oriel::usync".

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"
#include "usync/device_list.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::device_registry {

// Deletes the Signal sessions of a stale record's companion devices (the client's
// clear_device_record); it logs its own failures.
using ClearDeviceRecord = std::function<boost::asio::awaitable<void>(std::string user, DeviceListRecord stale)>;

// The device JIDs of every user that got a new record (answer order, rows in order). An
// authoritative answer that leaves a user without a valid device fails with "device-list
// refresh left no valid devices for {}" and writes nothing; a failed batch write is only
// logged. The response and the guard must outlive the awaitable.
boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>>
process_device_list_response_guarded(RegistryParts parts, const usync::DeviceListResponse& response,
                                     const RegistryGuard& guard, bool authoritative,
                                     ClearDeviceRecord clear_device_record);

}  // namespace oriel::device_registry
