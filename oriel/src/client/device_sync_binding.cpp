// The device lookup's view of the LID mapping and the registry: each call goes to the
// client's own functions of the same name.

#include "device_sync_binding.hpp"

#include <cstdlib>

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"

namespace oriel::client {
namespace {

namespace asio = boost::asio;

// Holds the client weakly: the client owns it, and the lookup only calls it from the
// client's own tasks, which hold the client.
class ClientDeviceSyncHost final : public usync::DeviceSyncHost {
 public:
  explicit ClientDeviceSyncHost(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  device_registry::RegistryParts registry_parts() override { return owner()->lid_mapping().registry_parts(); }

  // The client writes every learned batch in the background; nothing asks it to wait.
  asio::awaitable<void> learn_lid_pn_mappings_batch_guarded(std::vector<lid_pn_cache::LidPnPair> pairs,
                                                            lid_pn_cache::LearningSource source, bool,
                                                            const lid_pn_cache::MutationGuard& guard) override {
    auto c = owner();
    co_await c->lid_mapping().learn_batch_guarded(std::move(pairs), source, guard);
  }

  asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid, std::string pn, lid_pn_cache::LearningSource source) override {
    auto c = owner();
    co_return co_await c->lid_mapping().add_mapping(std::move(lid), std::move(pn), source);
  }

  asio::awaitable<void> clear_device_record(std::string user, store::DeviceListRecord record) override {
    auto c = owner();
    co_await c->devices().clear_device_record(std::move(user), std::move(record));
  }

  asio::awaitable<void> delete_sessions_for_devices(std::string user, std::vector<std::uint16_t> devices) override {
    auto c = owner();
    co_await c->devices().delete_sessions_for_devices(std::move(user), std::move(devices));
  }

  asio::awaitable<std::expected<void, store::StoreError>> delete_sender_key_rows_for_device(
      std::string user, std::uint16_t device) override {
    auto c = owner();
    co_return co_await c->devices().delete_sender_key_rows_for_device(std::move(user), device);
  }

 private:
  std::shared_ptr<Client> owner() const {
    auto c = client_.lock();
    // Only the client's own tasks call in, and they keep it alive.
    if (!c) std::abort();
    return c;
  }

  std::weak_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<usync::DeviceSyncHost> make_device_sync_host(const std::shared_ptr<Client>& client) {
  return std::make_shared<ClientDeviceSyncHost>(client);
}

}  // namespace oriel::client
