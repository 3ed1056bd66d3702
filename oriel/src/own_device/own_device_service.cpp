// The own-device steps of a received message: app-state key shares stored, key requests
// captured for the answer after dispatch, the LID migration sync handed on, the phone's
// placeholder answers, history-sync notifications, and the protocol receipt.

#include "own_device/own_device_service.hpp"

#include "app_state/sync_port.hpp"
#include "history_sync/history_sync_port.hpp"
#include "history_sync/protocol_receipt.hpp"

#include <fmt/format.h>

#include "own_device/key_share.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/inbound_drain_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "retry/retry_port.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/send/types.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_proto/message.pb.hpp"
#include "own_device/own_device_log.hpp"

namespace oriel::own_device {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;

namespace {

auto receive_log() { return oriel_core::log::logger("oriel::message::receive"); }

// The gate of every step: the message must come from the account itself.
bool from_account(const events::SharedInfo& info, std::string_view kind) {
  if (info->source.is_from_me) return true;
  receive_log()->warn("[msg:{}] Dropping {} from non-self sender {}", info->id, kind,
                      ObservedJid{info->source.sender}.to_string());
  return false;
}

}  // namespace

namespace {

// An answer may go out once offline delivery is complete and no drain batch is open; read
// only while the answer task holds the client.
class ConnectionKeyShareReadiness final : public KeyShareReadiness {
 public:
  ConnectionKeyShareReadiness(client::ClientContext& ctx, client::PortRef<client::InboundDrainPort> drain)
      : ctx_(ctx), drain_(drain) {}
  oriel_core::sync::Notify::Listener listen_offline_delivery() override {
    return ctx_.connection().state().offline_sync_event.listen();
  }
  bool live() const override {
    return ctx_.connection().state().offline_sync_completed.load(std::memory_order_acquire) &&
           !drain_->drain_batching();
  }

 private:
  client::ClientContext& ctx_;
  client::PortRef<client::InboundDrainPort> drain_;
};

}  // namespace

OwnDeviceService::OwnDeviceService(client::ClientContext& ctx, Needs needs)
    : ctx_(ctx),
      needs_(std::move(needs)),
      readiness_(std::make_shared<ConnectionKeyShareReadiness>(ctx, needs_.drain)) {}

asio::awaitable<void> OwnDeviceService::handle_own_device_protocol_message(SharedMessage message, SharedInfo info) {
  auto alive = ctx_.keep_alive();
  if (!message || !message->protocol_message || !info) co_return;
  const auto& pm = *message->protocol_message;
  if (pm.app_state_sync_key_share) co_await handle_app_state_sync_key_share(info, *pm.app_state_sync_key_share);
  if (pm.app_state_sync_key_request) {
    co_await capture_app_state_sync_key_request(info, *pm.app_state_sync_key_request);
  }
  if (pm.lid_migration_mapping_sync && from_account(info, "lid_migration_mapping_sync")) {
    co_await needs_.lids->handle_migration_mapping_sync(pm.lid_migration_mapping_sync->payload);
  }
  // The answers of the phone to placeholder requests; anyone else's are ignored quietly
  // (the device-0 rule is checked there).
  if (pm.peer_data_operation_request_response_message && info->source.is_from_me) {
    co_await needs_.retries->handle_pdo_response(info, *pm.peer_data_operation_request_response_message);
  }
}

asio::awaitable<void> OwnDeviceService::handle_app_state_sync_key_share(SharedInfo info,
                                                                        oriel_proto::AppStateSyncKeyShare share) {
  auto alive = ctx_.keep_alive();
  if (!from_account(info, "app_state_sync_key_share")) co_return;
  auto backend = ctx_.persistence_manager()->get_device_snapshot()->backend;
  std::size_t failed = 0;
  std::vector<std::vector<std::uint8_t>> stored_ids;
  for (auto& [id, record] : key_share_records(share)) {
    const std::string id_text = oriel_core::text::hex_lower(id);
    auto put = co_await backend->set_sync_key(id, std::move(record));
    if (put) {
      stored_ids.push_back(std::move(id));
    } else {
      special_log()->error("Failed to store app state sync key {}: {:#}", id_text, put.error());
      ++failed;
    }
  }
  const std::size_t stored = stored_ids.size();
  if (stored > 0) needs_.app_state->key_share_stored(stored_ids);
  if (stored + failed > 0) {
    oriel_core::log::logger("Client/AppState")->info("Processed app state key share: {} stored, {} failed.", stored, failed);
  }
  if (stored > 0) mark_app_state_key_shared();
}

void OwnDeviceService::mark_app_state_key_shared() {
  app_state_key_shared_.store(true, std::memory_order_release);
  app_state_key_event_.notify_waiters();
}

asio::awaitable<void> OwnDeviceService::capture_app_state_sync_key_request(SharedInfo info,
                                                                           oriel_proto::AppStateSyncKeyRequest request) {
  auto alive = ctx_.keep_alive();
  if (!from_account(info, "app_state_sync_key_request")) co_return;
  // The keys are the account's secrets: they go only to another device of the account
  // that the device registry knows, never back to this device.
  const Jid requester = info->source.sender;
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  const auto is_this_device = [&](const std::optional<Jid>& own) {
    return own && own->user_view() == requester.user_view() && own->device == requester.device;
  };
  if (is_this_device(snapshot->device.pn) || is_this_device(snapshot->device.lid) ||
      !co_await needs_.devices->is_from_known_device(requester)) {
    receive_log()->warn("[msg:{}] Refusing app_state_sync_key_request from {}: not a known other device of this account",
                        info->id, ObservedJid{requester}.to_string());
    co_return;
  }
  if (state_.pending.put(info, PendingKeyRequest{requester, std::move(request)})) {
    receive_log()->debug("[msg:{}] Pending app-state key requests over capacity; the oldest was dropped", info->id);
  }
}

std::optional<PendingKeyRequest> OwnDeviceService::take_pending_key_request(
    const oriel_core::types::MessageInfo& info) {
  return state_.pending.take(info);
}

asio::awaitable<bool> OwnDeviceService::handle_history_sync(SharedInfo info,
                                                            oriel_core::messages::DetachedHistorySync history) {
  auto alive = ctx_.keep_alive();
  if (!from_account(info, "history_sync_notification")) co_return true;
  auto log = oriel_core::log::logger("oriel::history_sync");
  if (ctx_.connection().state().ignore_history_sync) {
    log->debug("Skipping history sync for message {} (Type: {})", info->id,
               history_sync::history_type_text(history.notification));
    co_await send_protocol_receipt(info->id, "hist_sync");
    co_return true;
  }
  // The history task sends the receipt and takes the blob; during the client's shutdown the
  // notification is only stored, and the next start runs it. One that is not kept (its row
  // could not be stored) leaves this message unacknowledged, so that it comes again.
  if (!needs_.history_sync) {
    log->warn("[msg:{}] No history sync handler; leaving the history sync notification unacknowledged", info->id);
    co_return false;
  }
  const bool kept = co_await needs_.history_sync->accept(info->id, std::move(history));
  co_return kept;
}

asio::awaitable<void> OwnDeviceService::send_protocol_receipt(std::string message_id, std::string receipt_type) {
  co_await history_sync::send_protocol_receipt(ctx_, std::move(message_id), std::move(receipt_type));
}

bool PendingKeyRequests::put(SharedInfo info, PendingKeyRequest request) {
  std::lock_guard lk(m_);
  for (auto& e : entries_) {
    if (e.first.get() == info.get()) {
      e.second = std::move(request);
      return false;
    }
  }
  entries_.emplace_back(std::move(info), std::move(request));
  if (entries_.size() <= kCapacity) return false;
  entries_.pop_front();
  return true;
}

std::optional<PendingKeyRequest> PendingKeyRequests::take(const oriel_core::types::MessageInfo& info) {
  std::lock_guard lk(m_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first.get() == &info) {
      PendingKeyRequest out = std::move(it->second);
      entries_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

std::size_t PendingKeyRequests::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

bool is_transport_unavailable(const oriel_core::Error& error) {
  for (const oriel_core::Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* iq = dynamic_cast<const request::IqError*>(e)) {
      if (iq->kind() == request::IqError::Kind::NotConnected || iq->is_transport_unavailable()) return true;
    } else if (const auto* c = dynamic_cast<const request::ClientError*>(e)) {
      using K = request::ClientError::Kind;
      if (c->kind() == K::NotConnected || c->kind() == K::NotLoggedIn) return true;
      if (c->kind() == K::Iq && c->iq_error() && c->iq_error()->is_transport_unavailable()) return true;
    } else if (const auto* s = dynamic_cast<const send::SendError*>(e)) {
      if (s->kind() == send::SendError::Kind::NotLoggedIn) return true;
    }
  }
  return false;
}

}  // namespace oriel::own_device
