#pragma once
// The client's LID mapping and registry as the device lookup's host (set by assemble).

#include <memory>

#include "usync/device_sync_host.hpp"

namespace oriel::client {

class Client;
std::shared_ptr<usync::DeviceSyncHost> make_device_sync_host(const std::shared_ptr<Client>& client);

}  // namespace oriel::client
