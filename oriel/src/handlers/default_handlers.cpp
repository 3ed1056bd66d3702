// The router's handlers, one per top-level tag: "success" logs the client in; "failure",
// "stream:error", "ack", "iq" and "ib" are the server's own stanzas; "message" goes to the
// receive pipeline, "receipt" to the receipts, "notification" to linking, the device
// machinery and the privacy tokens; the others are placeholders of subsystems still to
// come. And the client's own group metadata, receive state, offline receipts and offline
// gate.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "oriel/client/client.hpp"
#include "receipt/receipt_service.hpp"
#include "client/connection_core.hpp"
#include "prekeys/session_service.hpp"
#include "groups/group_service.hpp"
#include "oriel/client/stanza_router.hpp"
#include "message/receive_service.hpp"
#include "message/receive_state_port.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "client/tctoken_lifecycle.hpp"
#include "pair/linking_port.hpp"
#include "handlers/offline_resume.hpp"
#include "handlers.hpp"
#include "handlers/notification/device.hpp"
#include "oriel_core/log.hpp"
#include "oriel/send/types.hpp"
#include "oriel/groups/group_send_branch.hpp"
#include "groups/group_info_port.hpp"
#include "groups/group_metadata_client.hpp"
#include "usync/specs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

void log_unprocessed(const oriel_binary::NodeRef& root) {
  static const auto log = oriel_core::log::logger("oriel::client::router");
  if (log->should_log(spdlog::level::debug)) log->debug("<{}> stanza left unprocessed", root.tag.view());
}

// The login: the connection's own.
class SuccessHandler final : public StanzaHandler {
 public:
  explicit SuccessHandler(ConnectionCore& core) : core_(core) {}
  std::string_view tag() const override { return "success"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    co_await core_.handle_success(std::move(node));
    co_return true;
  }

 private:
  ConnectionCore& core_;
};

// The receive pipeline: queued on the chat's lane; acknowledged once durable.
class MessageHandler final : public StanzaHandler {
 public:
  explicit MessageHandler(message::ReceiveService& receive) : receive_(receive) {}
  std::string_view tag() const override { return "message"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool* ack_suppressed) override {
    co_await receive_.handle_message(std::move(node), ack_suppressed);
    co_return true;
  }

 private:
  message::ReceiveService& receive_;
};

// A receipt raises its events, or starts the handling of a retry receipt; it never waits,
// so it is done within the intake's step.
class ReceiptHandler final : public StanzaHandler {
 public:
  explicit ReceiptHandler(receipt::ReceiptService& receipts) : receipts_(receipts) {}
  std::string_view tag() const override { return "receipt"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    receipts_.handle_receipt_inline(node);
    co_return true;
  }
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    receipts_.handle_receipt_inline(node);
    return true;
  }

 private:
  receipt::ReceiptService& receipts_;
};

// Linking's notifications, then the device machinery's ("devices", "encrypt",
// "account_sync"), then a contact's privacy token; any other is logged.
class NotificationHandler final : public StanzaHandler {
 public:
  explicit NotificationHandler(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  std::string_view tag() const override { return "notification"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    auto client = client_.lock();
    if (!client) co_return true;
    // Each route is entered only for its own notifications: most notifications pass by
    // all three, and a route's call is a task step with its own references.
    const oriel_binary::NodeRef& root = node->root();
    if (pair::is_linking_notification(root)) {
      auto linking = client->ports().linking;
      if (co_await linking->handle_linking_notification(node)) co_return true;
    }
    if (handlers::notification::device::is_device_notification(root) &&
        co_await handlers::notification::device::route_device_notification(client, node)) {
      co_return true;
    }
    if (tctoken_lifecycle::is_privacy_token_notification(root) &&
        co_await tctoken_lifecycle::route_privacy_token_notification(client, node)) {
      co_return true;
    }
    log_unprocessed(root);
    co_return true;
  }
  // A notification none of the three routes takes is only logged. Nothing here uses the
  // client, so it is not locked: the intake holds it while this runs.
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    if (client_.expired()) return true;
    const oriel_binary::NodeRef& root = node->root();
    // The type is read once for the three routes' checks.
    const oriel_binary::ValueRef* type = root.get_attr("type");
    std::string scratch;
    const std::string_view kind = type ? type->as_str(scratch) : std::string_view();
    if (pair::is_linking_notification_type(type) || handlers::notification::device::is_device_notification(root, kind) ||
        tctoken_lifecycle::is_privacy_token_notification(root, kind)) {
      return std::nullopt;
    }
    log_unprocessed(root);
    return true;
  }

 private:
  std::weak_ptr<Client> client_;
};

// The stanzas of subsystems still to come ("chatstate", "call", "presence"): logged and
// reported handled, so the intake's ack rule applies.
class PlaceholderHandler final : public StanzaHandler {
 public:
  explicit PlaceholderHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const override { return tag_; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    log_unprocessed(node->root());
    co_return true;
  }
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    log_unprocessed(node->root());
    return true;
  }

 private:
  std::string_view tag_;
};

}  // namespace

// `tag` is one of the router's literals. The server's own stanzas are the connection's; a
// handler that reaches the client's own work holds the client weakly.
std::shared_ptr<StanzaHandler> make_default_handler(std::string_view tag, const std::shared_ptr<Client>& client) {
  ConnectionCore& core = client->core();
  if (tag == "success") return std::make_shared<SuccessHandler>(core);
  if (tag == "failure") return handlers::make_failure_handler(core);
  if (tag == "stream:error") return handlers::make_stream_error_handler(core);
  if (tag == "ack") return handlers::make_ack_handler(core);
  if (tag == "iq") return handlers::make_iq_handler(core);
  if (tag == "ib") return handlers::make_ib_handler(client);
  if (tag == "message") return std::make_shared<MessageHandler>(client->receive_service());
  if (tag == "receipt") return std::make_shared<ReceiptHandler>(client->receipts());
  if (tag == "notification") return std::make_shared<NotificationHandler>(client);
  return std::make_shared<PlaceholderHandler>(tag);
}

bool StanzaRouter::register_handler(std::shared_ptr<StanzaHandler> handler) {
  std::string tag(handler->tag());
  if (entry(tag)) {
    // A fixed set of handlers is registered at assembly; a second one for a tag is a fault
    // of the program.
    std::fputs(fmt::format("Handler for tag '{}' already registered\n", tag).c_str(), stderr);
    std::abort();
  }
  handlers_.push_back(Entry{std::move(tag), std::move(handler)});
  return true;
}

const StanzaRouter::Entry* StanzaRouter::entry(std::string_view tag) const {
  for (const Entry& e : handlers_) {
    // The length, the first and the last byte first: most tags differ there, and no compare
    // call is made for them.
    if (e.tag.size() != tag.size()) continue;
    if (tag.empty()) return &e;
    if (e.tag.front() == tag.front() && e.tag.back() == tag.back() && e.tag == tag) return &e;
  }
  return nullptr;
}

std::shared_ptr<StanzaHandler> StanzaRouter::find(std::string_view tag) const {
  const Entry* e = entry(tag);
  return e ? e->handler : nullptr;
}

StanzaHandler* StanzaRouter::find_handler(std::string_view tag) const {
  const Entry* e = entry(tag);
  return e ? e->handler.get() : nullptr;
}

}  // namespace oriel::client

// ---- the client's own receive state, offline receipts and offline gate ----

namespace oriel::message {

namespace asio = boost::asio;

asio::awaitable<bool> flush_inbound_commits(std::shared_ptr<ReceiveStatePort> port) {
  co_return co_await port->flush_inbound_commits();
}

asio::awaitable<void> settle_at_teardown(std::shared_ptr<ReceiveStatePort> port) { co_await port->settle_at_teardown(); }

asio::awaitable<bool> ClientReceiveState::flush_inbound_commits() {
  auto c = client();
  if (!c) co_return false;
  // The offline gate's call after the end of offline delivery is the end of the drain.
  co_return co_await c->receive_service().flush_inbound_commits();
}

void ClientReceiveState::force_live_dropping_entries() {
  if (auto c = client()) c->receive_service().force_live_dropping_entries();
}

bool ClientReceiveState::inbound_drain_active() const {
  auto c = client();
  return c && c->receive_service().inbound_drain_active();
}

asio::awaitable<void> ClientReceiveState::settle_at_teardown() {
  if (auto c = client()) co_await c->receive_service().settle_at_teardown();
}

bool ClientReceiveState::reset_connection_scoped() {
  auto c = client();
  return c && c->receive_service().reset_connection_scoped();
}

asio::awaitable<void> ClientReceiveState::flush_message_secrets() {
  if (auto c = client()) co_await c->message_secrets().flush_message_secrets();
}

}  // namespace oriel::message

namespace oriel::receipt {

namespace asio = boost::asio;

asio::awaitable<void> flush_offline_receipts(std::shared_ptr<OfflineReceiptPort> port) { co_await port->flush(); }

asio::awaitable<void> ClientOfflineReceipts::flush() {
  if (auto c = client()) c->receipts().flush_offline_receipts();
  co_return;
}

void ClientOfflineReceipts::clear() {
  if (auto c = client()) c->receipts().clear_offline_receipt_buffer();
}

}  // namespace oriel::receipt

namespace oriel::prekeys {

namespace asio = boost::asio;

asio::awaitable<void> ClientOfflineDelivery::wait_for_end() {
  if (auto c = client()) co_await c->sessions().wait_for_offline_delivery_end();
}

asio::awaitable<void> ClientOfflineDelivery::complete(std::int32_t count) {
  auto c = client();
  if (!c) co_return;
  // The flag first: the tail commit that completing the sync starts reads it, and would
  // otherwise leave the batcher in its drain mode for the whole connection.
  c->state().offline_sync_ended.store(true, std::memory_order_release);
  c->sessions().complete_offline_sync(count);
}

void ClientOfflineDelivery::on_stanza_arrived(std::uint64_t remaining) {
  if (auto c = client()) handlers::on_offline_stanza_arrived(c, remaining);
}

void ClientOfflineDelivery::on_live() {
  if (auto c = client()) handlers::spawn_after_offline_task(c);
}

}  // namespace oriel::prekeys

namespace oriel::groups {

namespace asio = boost::asio;

asio::awaitable<GroupInfoPort::Result> ClientGroupInfo::query_group_info(oriel_binary::Jid group, bool refresh) {
  auto c = client();
  if (!c) co_return std::unexpected(oriel_core::Error("the client is gone"));
  auto query = c->group_service().groups().query_info_with_freshness(std::move(group), refresh);
  auto info = co_await std::move(query);
  if (!info) co_return std::unexpected(oriel_core::Error(info.error().message()));
  co_return *info;
}

}  // namespace oriel::groups
