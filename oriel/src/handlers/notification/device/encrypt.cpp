// The "encrypt" notification: a contact's new identity resets what the client knows about
// it (device record, sessions, identities, our status sender key) and re-establishes a
// session in the background; a low pre-key stock starts a forced upload with retries; a
// digest request starts the key-bundle check.

#include "device_registry/device_sync_host.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include <fmt/format.h>

#include "address/signal_address.hpp"
#include "oriel/cache_store/key_text.hpp"
#include "tctoken/tctoken_port.hpp"
#include "handlers/notification/device.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/session_port.hpp"
#include "stanza/devices_encrypt.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "handlers/notification/device/device_log.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;
namespace devices = stanza::devices;

asio::awaitable<void> DeviceNotifications::reissue_task(std::shared_ptr<const void> alive,
                                                        std::shared_ptr<tctoken::TcTokenPort> tokens, Jid sender) {
  co_await tctoken::reissue_tc_token(std::move(alive), std::move(tokens), std::move(sender));
}

asio::awaitable<void> DeviceNotifications::reestablish_task(std::shared_ptr<const void> alive,
                                                            std::shared_ptr<prekeys::SessionPort> sessions,
                                                            Jid sender) {
  if (!alive) co_return;
  std::vector<Jid> one{std::move(sender)};
  auto done = co_await sessions->ensure_sessions(std::move(one));
  if (!done) device_log()->warn("Identity change: failed to re-establish session: {}", done.error().message());
}

asio::awaitable<void> DeviceNotifications::digest_task(std::shared_ptr<const void> alive,
                                                       std::shared_ptr<prekeys::PreKeyPort> prekeys) {
  if (!alive) co_return;
  auto checked = co_await prekeys->validate_digest_key();
  if (!checked) device_log()->warn("Digest key validation failed: {}", checked.error().chain_text());
}

asio::awaitable<void> DeviceNotifications::upload_task(std::shared_ptr<const void> alive, DeviceNotifications& self) {
  if (!alive) co_return;
  co_await self.run_prekey_low_upload();
}

asio::awaitable<void> DeviceNotifications::handle_encrypt_notification(SharedNode node) {
  using Kind = devices::EncryptNotificationAction::Kind;
  const auto action = devices::classify_encrypt_notification(node->root());
  switch (action.kind) {
    case Kind::IdentityChange:
      co_await handle_identity_change(std::move(node));
      break;
    case Kind::PreKeyLow:
      co_await handle_prekey_low();
      break;
    case Kind::DigestKey:
      handle_digest_key();
      break;
    case Kind::Unhandled:
      device_log()->warn("Unhandled encrypt notification child: {}",
                         action.first_child ? fmt::format("Some({:?})", *action.first_child) : std::string("None"));
      break;
    case Kind::Ignored:
      break;
  }
}

asio::awaitable<void> DeviceNotifications::handle_identity_change(SharedNode node) {
  using Outcome = devices::IdentityChangeNotice::Outcome;
  const auto snap = ctx_.persistence_manager()->get_device_snapshot();
  const auto notice = devices::IdentityChangeNotice::read(node->root(), snap->device.pn, snap->device.lid);
  switch (notice.outcome) {
    case Outcome::MissingFrom:
      device_log()->warn("Identity change notification missing required 'from' attribute");
      co_return;
    case Outcome::FromCompanion:
      device_log()->debug("Ignoring identity change from companion device {}", ObservedJid{notice.sender}.to_string());
      co_return;
    case Outcome::SelfPrimary:
      device_log()->debug("Ignoring self-primary identity change");
      co_return;
    case Outcome::Proceed:
      break;
  }
  const Jid& sender = notice.sender;
  const std::string user(sender.user_view());
  auto host = needs_.devices->device_sync_host();
  std::optional<std::string> current_lid;
  if (host) {
    auto parts = host->registry_parts();
    if (auto record = co_await device_registry::load_device_record(parts, user)) {
      co_await host->clear_device_record(user, std::move(*record));
    }
    co_await device_registry::invalidate_device_cache(parts, user);
    if (devices::identity_sender_has_lid_form(sender)) current_lid = co_await parts.lid_pn->get_current_lid(user);
  }
  const Jid resolved = devices::resolve_identity_sender(sender, current_lid);
  const auto addresses = devices::identity_change_addresses(resolved, sender, notice.lid);

  const auto& cache = needs_.signal->cache();
  auto backend = ctx_.persistence_manager()->backend();
  bool had_prior_identity = false;
  for (const auto& address : addresses) {
    auto identity = co_await cache->get_identity(address, backend);
    if (!identity) {
      device_log()->warn("Identity change: failed reading stored identity for {}: {}; proceeding with reset",
                         address::observe_protocol_address(address), identity.error()->message());
      had_prior_identity = true;
      break;
    }
    if (*identity) {
      had_prior_identity = true;
      break;
    }
  }
  if (!had_prior_identity) {
    device_log()->info(
        "Identity change for {} (had_prior_identity=false): device record cleared, skipping session reset",
        user_log(user));
    co_return;
  }
  device_log()->info("Identity change for {} (had_prior_identity=true): resetting session", user_log(user));
  for (const auto& address : addresses) {
    auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
    auto guard = co_await lock->lock();
    co_await cache->delete_session(address);
    co_await cache->delete_identity(address);
  }
  {
    const Jid status = Jid::status_broadcast();
    auto guard = co_await needs_.signal->group_distribution_lock(status);
    const std::string group = status.to_string();
    for (const auto* own : {&snap->device.pn, &snap->device.lid}) {
      if (!*own) continue;
      const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(**own);
      const auto name = oriel_signal::protocol::SenderKeyName::from_parts(group, address.as_str());
      co_await cache->delete_sender_key(name.as_str());
    }
  }
  co_await needs_.signal->flush_signal_cache_batch_safe_logged("identity change");
  if (!sender.is_bot() && !sender.is_status_broadcast()) {
    auto task = reissue_task(ctx_.keep_alive(), needs_.tc_tokens, sender);
    ctx_.runtime()->spawn_detached(std::move(task));
  }
  events::IdentityChange event;
  event.jid = sender;
  event.timestamp = oriel_core::time::now_utc();
  event.implicit = false;  // announced by the service, not found locally
  ctx_.event_bus().dispatch(std::move(event));
  if (!notice.offline || ctx_.connection().state().offline_sync_completed.load(std::memory_order_acquire)) {
    auto task = reestablish_task(ctx_.keep_alive(), needs_.sessions, sender);
    ctx_.runtime()->spawn_detached(std::move(task));
  } else {
    device_log()->debug(
        "Identity change for {} arrived during offline resume; deferring session re-establishment to next send",
        user_log(user));
  }
}

asio::awaitable<void> DeviceNotifications::handle_prekey_low() {
  co_await ctx_.persistence_manager()->modify_device([](store::Device& d) { d.server_has_prekeys = false; });
  auto task = upload_task(ctx_.keep_alive(), *this);
  ctx_.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> DeviceNotifications::run_prekey_low_upload() {
  co_await needs_.offline->wait_for_end();
  if (!ctx_.connection().state().connected.load()) {
    device_log()->debug("Pre-key upload skipped: disconnected during offline delivery wait");
    co_return;
  }
  auto lock = needs_.prekeys->upload_lock();
  auto guard = co_await lock->lock();
  if (ctx_.persistence_manager()->get_device_snapshot()->device.server_has_prekeys) {
    device_log()->debug("Pre-key upload already completed by another task, skipping");
    co_return;
  }
  auto done = co_await needs_.prekeys->upload(true, std::nullopt);
  if (!done) {
    device_log()->warn("Failed to upload pre-keys after prekey_low notification: {}", done.error().chain_text());
  }
}

void DeviceNotifications::handle_digest_key() {
  auto task = digest_task(ctx_.keep_alive(), needs_.prekeys);
  ctx_.runtime()->spawn_detached(std::move(task));
}

}  // namespace oriel::handlers::notification::device
