// The client's services, in dependency order: the Signal store, the LID mapping over it,
// the device registry and lookup, sessions and pre-keys, the message secrets, the groups,
// the send, the retries, the receipts, linking, the own-device work, the post-login sequence, then the
// receive side.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "device_registry/device_service.hpp"
#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "message/receive_state_port.hpp"
#include "message/receive_service.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel_core/store/ab_props.hpp"

namespace oriel::client {

namespace asio = boost::asio;

void Client::wire_services() {
  // Filled by the post-login service; the send service and the client's providers read it.
  auto ab_props = std::make_shared<oriel_core::store::AbPropsCache>();
  signal_store::SignalStoreService::Wiring wiring;
  // Non-owning: the counter is a member of this client, which owns the service; the
  // controller's worker holds the client while it reads the counter.
  wiring.connection_generation =
      std::shared_ptr<std::atomic<std::uint64_t>>(std::shared_ptr<void>(), &core_->connection_generation);
  // While the offline drain batches commits, a flush goes through the batch's commit so that
  // no ratchet state reaches the store ahead of the messages it decrypted.
  wiring.inbound.is_active = [weak = weak_from_this()] {
    auto client = weak.lock();
    return client && client->receive_service().pipeline()->batcher().is_active();
  };
  wiring.inbound.flush_inbound_commits_under_permit = [](std::shared_ptr<void> owner) -> asio::awaitable<bool> {
    auto client = std::static_pointer_cast<Client>(std::move(owner));
    co_return co_await client->ports_.receive_state->flush_inbound_commits();
  };
  signal_store_ = std::make_unique<signal_store::SignalStoreService>(*core_, cache_config_, std::move(wiring));
  signal_store_->set_owner(std::weak_ptr<void>(weak_from_this()));

  // The topology counts registry writes per user; the LID-PN cache and the registry cache
  // both report to it.
  auto topology = device_topology::DeviceTopology::create();
  auto lid_pn = lid_pn_cache::LidPnCache::with_config(cache_config_.lid_pn_cache, cache_config_.stores.lid_pn,
                                                      cache_config_.stores.call_timeout);
  lid_pn->attach_topology(topology);
  auto registry = device_topology::DeviceRegistryCache::from_config(cache_config_, topology);
  lid_mapping_ = std::make_unique<lid_pn_cache::LidMappingService>(*core_, *signal_store_, std::move(lid_pn), registry,
                                                                   ports_.lids);
  devices_ = std::make_unique<device_registry::DeviceService>(
      *core_, std::move(topology), std::move(registry),
      device_registry::DeviceService::Needs{*signal_store_, *lid_mapping_, ports_.sender_key_devices, ports_.devices,
                                            core_->offline_sync_metrics.active});
  wire_session_service();
  message_secrets_ = std::make_unique<msg_secret::MessageSecretService>(*core_, cache_config_, ports_.receive_answers);
  group_service_ = std::make_unique<groups::GroupService>(*core_, cache_config_, *signal_store_, *devices_, *lid_mapping_,
                                                          ports_.sender_key_devices);
  wire_send_service(ab_props);
  wire_retry_service();
  wire_receipt_service();
  wire_linking_service();
  wire_own_device_service();
  wire_post_login_service(std::move(ab_props));
  wire_receive_service();
}

}  // namespace oriel::client
