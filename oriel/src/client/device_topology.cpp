// The client's LID-PN cache, device topology and registry cache: their assembly, the
// registry's collaborators, and the device lookup the device sets of a send ask.

#include "oriel/client/client.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

using LookupResult = std::expected<std::vector<Jid>, oriel_core::Error>;

// The device lookup of the client's hooks. Holds the client for as long as the lookup is
// kept, so a caller keeps it only for one resolution.
class HookedDeviceLookup final : public device_registry::DeviceListLookup {
 public:
  explicit HookedDeviceLookup(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  asio::awaitable<LookupResult> get_user_devices(std::vector<Jid> jids) override {
    auto hook = client_->hooks().get_user_devices;
    co_return co_await hook(client_, std::move(jids));
  }
  asio::awaitable<LookupResult> get_user_devices_owned(std::vector<Jid> account_jids) override {
    auto hook = client_->hooks().get_user_devices_owned;
    co_return co_await hook(client_, std::move(account_jids));
  }
  asio::awaitable<LookupResult> refresh_user_devices(std::vector<Jid> account_jids) override {
    auto hook = client_->hooks().refresh_user_devices;
    co_return co_await hook(client_, std::move(account_jids));
  }

 private:
  std::shared_ptr<Client> client_;
};

asio::awaitable<void> migrate_signal_state(std::shared_ptr<Client> client, std::string pn, std::string lid) {
  co_await client->migrate_signal_sessions_on_lid_discovery(std::move(pn), std::move(lid));
}

}  // namespace

void Client::wire_lid_registry() {
  device_topology_ = device_topology::DeviceTopology::create();
  lid_pn_cache_ = lid_pn_cache::LidPnCache::with_config(cache_config_.lid_pn_cache, cache_config_.stores.lid_pn,
                                                        cache_config_.stores.call_timeout);
  lid_pn_cache_->attach_topology(device_topology_);
  device_registry_cache_ = device_topology::DeviceRegistryCache::from_config(cache_config_, device_topology_);
}

device_registry::RegistryParts Client::registry_parts() const {
  return device_registry::RegistryParts{lid_pn_cache_, device_registry_cache_, persistence_->backend()};
}

device_registry::SignalMigration Client::signal_migration() {
  // The moves may run in tasks that outlive the caller; the function holds the client, and
  // each awaitable it makes keeps the client itself.
  return [self = shared_from_this()](std::string pn, std::string lid) {
    return migrate_signal_state(self, std::move(pn), std::move(lid));
  };
}

std::shared_ptr<device_registry::DeviceListLookup> Client::device_list_lookup() {
  return std::make_shared<HookedDeviceLookup>(shared_from_this());
}

}  // namespace oriel::client
