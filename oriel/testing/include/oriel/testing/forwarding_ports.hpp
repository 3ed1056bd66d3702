#pragma once

// Test providers that forward every call of a port to the service's own port: a test
// derives from one, replaces the calls it records or changes, and passes it in
// ClientParts::ports; the assembly hands it the own port (client::Forwarding). Needs the
// client's sources on the include path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lid_pn_cache/lid_port.hpp"
#include "message/receive_state_port.hpp"
#include "oriel/testing/forwarding_devices.hpp"
#include "oriel/service/ports.hpp"
#include "pair/linking_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"

namespace oriel::testing {

struct ForwardingOfflineDelivery : client::Forwarding<prekeys::OfflineDeliveryPort> {
  boost::asio::awaitable<void> wait_for_end() override { return own().wait_for_end(); }
  boost::asio::awaitable<void> complete(std::int32_t count) override { return own().complete(count); }
  void on_stanza_arrived(std::uint64_t remaining) override { own().on_stanza_arrived(remaining); }
  void on_live() override { own().on_live(); }
};

struct ForwardingLinking : client::Forwarding<pair::LinkingPort> {
  boost::asio::awaitable<void> handle_pairing_iq(SharedNode node) override {
    return own().handle_pairing_iq(std::move(node));
  }
  boost::asio::awaitable<bool> handle_linking_notification(SharedNode node) override {
    return own().handle_linking_notification(std::move(node));
  }
};

struct ForwardingReceiveAnswers : client::Forwarding<receipt::ReceiveAnswerPort> {
  boost::asio::awaitable<void> ack_received_message(SharedInfo info) override {
    return own().ack_received_message(std::move(info));
  }
  boost::asio::awaitable<bool> dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                            bool is_unavailable, bool hide) override {
    return own().dispatch_undecryptable_event(std::move(info), unavailable_type, is_unavailable, hide);
  }
  void spawn_nack(SharedInfo info, nack::NackReason reason, std::string failure_reason) override {
    own().spawn_nack(std::move(info), reason, std::move(failure_reason));
  }
  boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, retry::RetryReason reason, bool hide) override {
    return own().handle_decrypt_failure(std::move(info), reason, hide);
  }
  boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) override {
    return own().request_resend_unacknowledged(std::move(info));
  }
  boost::asio::awaitable<bool> run_pdo_request(SharedInfo info) override { return own().run_pdo_request(std::move(info)); }
  void spawn_stanza_nack(const SharedNode& node, std::string reason) override {
    own().spawn_stanza_nack(node, std::move(reason));
  }
};

struct ForwardingSessions : client::Forwarding<prekeys::SessionPort> {
  boost::asio::awaitable<Result> ensure_sessions(std::vector<oriel_binary::Jid> devices) override {
    return own().ensure_sessions(std::move(devices));
  }
  boost::asio::awaitable<Result> ensure_sessions_resolved(std::vector<oriel_binary::Jid> devices) override {
    return own().ensure_sessions_resolved(std::move(devices));
  }
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> has_session(oriel_binary::Jid device) override {
    return own().has_session(std::move(device));
  }
  boost::asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
      std::vector<oriel_binary::Jid> devices, std::optional<prekeys::PreKeyFetchReason> reason) override {
    return own().fetch_pre_keys(std::move(devices), std::move(reason));
  }
  // Out of line, with peek_by_key and try_take_by_key: the message's type is complete only
  // there.
  boost::asio::awaitable<void> add_recent_message(
      oriel_binary::Jid to, std::string id, oriel_proto::Message message,
      std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded) override;
  boost::asio::awaitable<std::optional<oriel_proto::Message>> peek_by_key(events::ChatMessageId key) override;
  boost::asio::awaitable<std::optional<oriel_proto::Message>> try_take_by_key(events::ChatMessageId key) override;
};

// Sessions whose pre-key fetches the server refuses with `code`; the other calls are
// forwarded. Keeps the reason each fetch was asked with.
struct RefusedPreKeyFetches final : ForwardingSessions {
  explicit RefusedPreKeyFetches(std::uint16_t code) : code(code) {}
  boost::asio::awaitable<std::expected<prekeys::PreKeyFetchOutcome, request::IqError>> fetch_pre_keys(
      std::vector<oriel_binary::Jid>, std::optional<prekeys::PreKeyFetchReason> reason) override {
    reasons.push_back(std::move(reason));
    co_return std::unexpected(request::IqError::server_error(code, "refused", std::nullopt, 30u));
  }
  const std::uint16_t code;
  std::vector<std::optional<prekeys::PreKeyFetchReason>> reasons;
};

struct ForwardingPreKeys : client::Forwarding<prekeys::PreKeyPort> {
  boost::asio::awaitable<void> maintain_at_login() override { return own().maintain_at_login(); }
  boost::asio::awaitable<Result> upload(bool force, std::optional<std::uint32_t> count) override {
    return own().upload(force, count);
  }
  std::shared_ptr<oriel_core::sync::Mutex> upload_lock() override { return own().upload_lock(); }
  boost::asio::awaitable<Result> validate_digest_key() override { return own().validate_digest_key(); }
};

struct ForwardingOfflineReceipts : client::Forwarding<receipt::OfflineReceiptPort> {
  boost::asio::awaitable<void> flush() override { return own().flush(); }
  void clear() override { own().clear(); }
};

struct ForwardingReceiveState : client::Forwarding<message::ReceiveStatePort> {
  boost::asio::awaitable<bool> flush_inbound_commits() override { return own().flush_inbound_commits(); }
  void force_live_dropping_entries() override { own().force_live_dropping_entries(); }
  bool inbound_drain_active() const override { return own().inbound_drain_active(); }
  bool drain_batching() override { return own().drain_batching(); }
  boost::asio::awaitable<void> settle_at_teardown() override { return own().settle_at_teardown(); }
  bool reset_connection_scoped() override { return own().reset_connection_scoped(); }
  boost::asio::awaitable<void> flush_message_secrets() override { return own().flush_message_secrets(); }
};

struct ForwardingLids : client::Forwarding<lid_pn_cache::LidPort> {
  boost::asio::awaitable<LidAnswer> query_lids(std::vector<oriel_binary::Jid> jids) override {
    return own().query_lids(std::move(jids));
  }
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props() override { return own().ab_props(); }
  boost::asio::awaitable<std::optional<std::string>> add_pairing_mapping(std::string lid_user,
                                                                         std::string pn_user) override {
    return own().add_pairing_mapping(std::move(lid_user), std::move(pn_user));
  }
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid_user, std::string pn_user, oriel_core::types::lid_pn::LearningSource source) override {
    return own().add_lid_pn_mapping(std::move(lid_user), std::move(pn_user), source);
  }
};

struct ForwardingSenderKeyDevices : client::Forwarding<sender_key_device_cache::SenderKeyDevicePort> {
  boost::asio::awaitable<void> invalidate_group(std::string group) override {
    return own().invalidate_group(std::move(group));
  }
  boost::asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) override {
    return own().invalidate_device(std::move(user), device);
  }
  boost::asio::awaitable<void> update_sender_key_devices(std::string group,
                                                         std::vector<oriel_binary::Jid> devices) override {
    return own().update_sender_key_devices(std::move(group), std::move(devices));
  }
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> reset_sender_key_device_tracking(
      std::string group) override {
    return own().reset_sender_key_device_tracking(std::move(group));
  }
};

}  // namespace oriel::testing
