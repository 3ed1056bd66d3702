// The device registry on the client: reads and writes over the client's caches and store,
// the clean-up of devices that can no longer be trusted (sessions, sender-key rows), the
// identity-change task, and the device sets of a send.

#include <spdlog/spdlog.h>

#include "oriel/client/client.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "oriel/device_registry/device_list_response.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/redaction.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using device_topology::RegistryGuard;
using oriel_binary::Jid;
using oriel_binary::Server;
using store::DeviceListRecord;

namespace {

std::shared_ptr<spdlog::logger> registry_log() { return oriel_core::log::logger("oriel::client::device_registry"); }

// A user text as it may appear in a log line: as its token, since it may be a number.
std::string user_log(std::string_view user) { return oriel_core::text::phone_token(user); }
// The user of a JID for a log line: a LID as it is, anything else as its token.
std::string user_log(const Jid& jid) {
  if (jid.server == Server::Lid || jid.server == Server::HostedLid) return std::string(jid.user_view());
  return user_log(jid.user_view());
}

asio::awaitable<void> identity_change_task(std::shared_ptr<Client> client, Jid device) {
  co_await tctoken_lifecycle::handle_local_identity_change(std::move(client), std::move(device));
}

}  // namespace

// ---- Reads ----

asio::awaitable<device_registry::UserLookupKeys> Client::resolve_lookup_keys(std::string user) {
  auto self = shared_from_this();
  co_return co_await device_registry::resolve_lookup_keys(lid_mapping_->cache(), std::move(user));
}

asio::awaitable<device_registry::UserLookupKeys> Client::resolve_lookup_keys_for_jid(Jid jid) {
  auto self = shared_from_this();
  co_return co_await device_registry::resolve_lookup_keys_for_jid(lid_mapping_->cache(), std::move(jid));
}

asio::awaitable<std::optional<DeviceListRecord>> Client::load_device_record(std::string user) {
  auto self = shared_from_this();
  co_return co_await device_registry::load_device_record(lid_mapping_->registry_parts(), std::move(user));
}

asio::awaitable<std::optional<std::vector<Jid>>> Client::get_devices_from_registry(Jid jid) {
  auto self = shared_from_this();
  co_return co_await device_registry::get_devices_from_registry(lid_mapping_->registry_parts(), std::move(jid));
}

asio::awaitable<bool> Client::has_device(std::string user, std::uint16_t device) {
  auto self = shared_from_this();
  co_return co_await device_registry::has_device(lid_mapping_->registry_parts(), std::move(user), device);
}

asio::awaitable<bool> Client::is_from_known_device(Jid jid) {
  auto self = shared_from_this();
  co_return co_await device_registry::is_from_known_device(lid_mapping_->registry_parts(), std::move(jid));
}

// ---- Writes ----

asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> Client::process_device_list_response_guarded(
    usync::DeviceListResponse response, const RegistryGuard& guard, bool authoritative) {
  auto self = shared_from_this();
  device_registry::ClearDeviceRecord clear = [self](std::string user, DeviceListRecord stale) {
    return self->clear_device_record(std::move(user), std::move(stale));
  };
  co_return co_await device_registry::process_device_list_response_guarded(lid_mapping_->registry_parts(), std::move(response), guard,
                                                                          authoritative, std::move(clear));
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::update_device_lists_guarded(
    std::vector<DeviceListRecord> records, const RegistryGuard& guard) {
  auto self = shared_from_this();
  co_return co_await device_registry::update_device_lists_guarded(lid_mapping_->registry_parts(), std::move(records), guard);
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::update_device_list_guarded(DeviceListRecord record,
                                                                                          const RegistryGuard& guard) {
  auto self = shared_from_this();
  co_return co_await device_registry::update_device_list_guarded(lid_mapping_->registry_parts(), std::move(record), guard);
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::update_device_list(DeviceListRecord record) {
  auto self = shared_from_this();
  co_return co_await device_registry::update_device_list(lid_mapping_->registry_parts(), std::move(record));
}

asio::awaitable<void> Client::clear_device_record(std::string user, DeviceListRecord record) {
  auto self = shared_from_this();
  auto removal = device_registry::companion_removal_list(record);
  registry_log()->info("Clearing device record for user {}: removing {} non-primary device(s) due to raw_id change",
                       user_log(user), removal.size());
  co_await delete_sessions_for_devices(std::move(user), std::move(removal));
}

asio::awaitable<void> Client::delete_sessions_for_devices(std::string user, std::vector<std::uint16_t> devices) {
  auto self = shared_from_this();
  const auto keys = co_await resolve_lookup_keys(std::move(user));
  auto cache = signal_store_->cache();
  for (const auto& [form, server] : keys.signal_namespaces()) {
    const Jid base(form, server);
    for (std::uint16_t d : devices) {
      co_await cache->delete_session(oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(base.with_device(d)));
    }
  }
  co_await signal_store_->flush_signal_cache_batch_safe_logged("delete_sessions_for_devices");
}

asio::awaitable<std::expected<void, store::StoreError>> Client::delete_sender_key_rows_for_device(std::string user,
                                                                                                  std::uint16_t device) {
  auto self = shared_from_this();
  const auto keys = co_await resolve_lookup_keys(std::move(user));
  // The device in each address form, as group send writes its rows.
  std::vector<Jid> forms;
  forms.reserve(4);
  for (const auto& [form, server] : keys.signal_namespaces()) forms.push_back(Jid(form, server).with_device(device));
  auto rows = device_registry::sender_key_device_texts(forms, false, std::nullopt, std::nullopt);
  auto deleted = co_await persistence_->backend()->delete_sender_key_device_rows(std::move(rows));
  if (!deleted) co_return deleted;
  auto& cache = *ports_.sender_key_devices;
  co_await cache.invalidate_device(std::string(keys.canonical_key()), device);
  if (auto pn = keys.phone_key()) co_await cache.invalidate_device(std::string(*pn), device);
  co_return deleted;
}

void Client::react_to_local_identity_change(Jid device) {
  auto self = weak_from_this().lock();
  if (!self) return;
  runtime_->spawn_detached(identity_change_task(std::move(self), std::move(device)));
}

asio::awaitable<void> Client::clear_registry_after_identity_change(Jid device) {
  auto self = shared_from_this();
  // Only a contact's primary device speaks for its whole list; the account's own changes
  // are handled where they are found.
  if (device.device != 0 || is_own_jid(device)) co_return;
  std::string user(device.user_view());
  registry_log()->info("Local identity change detected for {}: clearing device record", user_log(device));
  if (auto record = co_await load_device_record(user)) co_await clear_device_record(user, std::move(*record));
  co_await invalidate_device_cache(user);
}

asio::awaitable<void> Client::invalidate_device_cache(std::string user) {
  auto self = shared_from_this();
  co_await device_registry::invalidate_device_cache(lid_mapping_->registry_parts(), std::move(user));
}

asio::awaitable<void> Client::invalidate_device_cache_guarded(std::string user, const RegistryGuard& guard) {
  auto self = shared_from_this();
  co_await device_registry::invalidate_device_cache_guarded(lid_mapping_->registry_parts(), std::move(user), guard);
}

asio::awaitable<void> Client::migrate_device_registry_on_lid_discovery(std::string phone, std::string lid) {
  auto self = shared_from_this();
  co_await device_registry::migrate_device_registry_on_lid_discovery(lid_mapping_->registry_parts(), std::move(phone), std::move(lid));
}

// ---- Device sets of a send ----

asio::awaitable<std::expected<device_registry::DmDevices, oriel_core::Error>> Client::resolve_dm_devices_uncached(
    Jid requested, Jid wire, bool force_refresh) {
  auto self = shared_from_this();
  auto own_pn = pn();
  if (!own_pn) co_return std::unexpected(oriel_core::Error("not logged in"));
  co_return co_await device_registry::resolve_dm_devices_uncached(lid_mapping_->registry_parts(), device_list_lookup(),
                                                                  std::move(requested), std::move(wire),
                                                                  std::move(*own_pn), lid(), force_refresh);
}

asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> Client::resolve_group_devices_uncached(
    std::shared_ptr<const cache_store::GroupInfo> group, bool force_refresh) {
  auto self = shared_from_this();
  // The account as the group addresses it.
  std::optional<Jid> own = pn();
  if (group->addressing_mode == cache_store::AddressingMode::Lid) {
    if (auto own_lid = lid()) own = std::move(own_lid);
  }
  if (!own) co_return std::unexpected(oriel_core::Error("not logged in"));
  co_return co_await device_registry::resolve_group_devices_uncached(device_list_lookup(), std::move(group),
                                                                     std::move(*own), force_refresh);
}

}  // namespace oriel::client
