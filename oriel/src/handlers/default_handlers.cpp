// The router's handlers. "success" logs the client in; failure, stream:error, ack, iq and
// ib are the server's own stanzas; the others are placeholders of subsystems still to
// come: they log the stanza and report it handled, so the intake's ack rule applies.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "oriel/client/client.hpp"
#include "oriel/client/stanza_router.hpp"
#include "oriel/handlers/offline_resume.hpp"
#include "handlers.hpp"
#include "oriel/handlers/notification/device.hpp"
#include "oriel_core/log.hpp"
#include "oriel/send/types.hpp"  // send29
#include "oriel/usync/specs.hpp"  // lid27
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {

class SuccessHandler final : public StanzaHandler {
 public:
  std::string_view tag() const override { return "success"; }
  asio::awaitable<bool> handle(std::shared_ptr<Client> client, SharedNode node, bool*) override {
    co_await client->handle_success(std::move(node));
    co_return true;
  }
};

// A client error as the core error the hooks carry (text and causes kept).
std::expected<void, oriel_core::Error> as_core_result(const std::expected<void, request::ClientError>& r) {
  if (r) return {};
  return std::unexpected(static_cast<const oriel_core::Error&>(r.error()));
}

class PlaceholderHandler final : public StanzaHandler {
 public:
  explicit PlaceholderHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const override { return tag_; }
  asio::awaitable<bool> handle(std::shared_ptr<Client> client, SharedNode node, bool*) override {
    // Device-list, encrypt and account-sync notifications have their handlers already.
    if (tag_ == "notification") {
      // Linking notifications, then the device machinery's; the rest stays a placeholder.
      auto linking = client->hooks().handle_linking_notification;
      auto linked = linking(client, node);
      if (co_await std::move(linked)) co_return true;
      auto route = client->hooks().route_device_notification;
      auto routed = route(client, node);
      if (co_await std::move(routed)) co_return true;
    }
    oriel_core::log::logger("oriel::client::hooks")->debug("<{}> stanza left unprocessed", tag_);
    co_return true;
  }

 private:
  std::string_view tag_;
};

}  // namespace

// `tag` is one of the router's literals.
std::shared_ptr<StanzaHandler> make_default_handler(std::string_view tag) {
  if (tag == "success") return std::make_shared<SuccessHandler>();
  if (tag == "failure") return handlers::make_failure_handler();
  if (tag == "stream:error") return handlers::make_stream_error_handler();
  if (tag == "ack") return handlers::make_ack_handler();
  if (tag == "iq") return handlers::make_iq_handler();
  if (tag == "ib") return handlers::make_ib_handler();
  return std::make_shared<PlaceholderHandler>(tag);
}

bool StanzaRouter::register_handler(std::shared_ptr<StanzaHandler> handler) {
  std::string tag(handler->tag());
  if (handlers_.contains(tag)) {
    // A fixed set of handlers is registered at assembly; a second one for a tag is a fault
    // of the program.
    std::fputs(fmt::format("Handler for tag '{}' already registered\n", tag).c_str(), stderr);
    std::abort();
  }
  return handlers_.emplace(std::move(tag), std::move(handler)).second;
}

std::shared_ptr<StanzaHandler> StanzaRouter::find(std::string_view tag) const {
  auto it = handlers_.find(tag);
  return it == handlers_.end() ? nullptr : it->second;
}

ClientHooks ClientHooks::defaults() {
  auto log = [] { return oriel_core::log::logger("oriel::client::hooks"); };
  ClientHooks h;
  h.handle_message = [log](std::shared_ptr<Client>, SharedNode node, bool* ack_suppressed) -> asio::awaitable<void> {
    // Not acknowledged: without the receive pipeline nothing is stored, so the server must
    // deliver it again.
    *ack_suppressed = true;
    const auto* id = node->root().get_attr("id");
    log()->debug("message stanza {} left unprocessed and unacknowledged", id ? id->to_string() : std::string("-"));
    co_return;
  };
  h.handle_receipt_inline = [log](const std::shared_ptr<Client>&, const SharedNode&) {
    log()->debug("receipt left unprocessed");
  };
  h.spawn_stanza_nack = [log](const std::shared_ptr<Client>&, const SharedNode& node, std::string reason) {
    log()->debug("nack ({}) for <{}> not sent", reason, node->root().tag.view());
  };
  h.start_post_login = [](const std::shared_ptr<Client>& client, std::optional<oriel_binary::Jid> lid,
                          std::uint64_t gen) { Client::spawn_post_login_task(client, std::move(lid), gen); };
  h.on_offline_stanza_arrived = [](const std::shared_ptr<Client>& client, std::uint64_t remaining) {
    handlers::on_offline_stanza_arrived(client, remaining);
  };
  h.check_phash_against_ack = [](const std::shared_ptr<Client>& client, PhashWaiter waiter, SharedNode ack) {
    Client::check_phash_against_ack(client, ack->root(), std::move(waiter));
  };
  h.flush_inbound_commits = [](std::shared_ptr<Client>) -> asio::awaitable<bool> { co_return true; };
  h.flush_offline_receipts = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.handle_pairing_iq = [log](std::shared_ptr<Client> client, SharedNode node) -> asio::awaitable<void> {
    co_await ClientHooks::pairing_iq_default(std::move(client), std::move(node));
  };
  // ---- pair25 ----
  h.add_lid_pn_mapping = [](std::shared_ptr<Client> client, std::string lid, std::string pn)
      -> asio::awaitable<std::optional<std::string>> {
    auto added = co_await client->add_lid_pn_mapping(std::move(lid), std::move(pn), lid_pn_cache::LearningSource::Pairing);
    if (added) co_return std::nullopt;
    co_return added.error().message();
  };
  h.handle_linking_notification = [](std::shared_ptr<Client> client, SharedNode node) -> asio::awaitable<bool> {
    co_return co_await ClientHooks::linking_notification_default(std::move(client), std::move(node));
  };
  h.send_unified_session = [log](std::shared_ptr<Client>) -> asio::awaitable<void> {
    log()->debug("unified-session stanza not sent");
    co_return;
  };
  // ---- life23 ----
  h.teardown_inbound_commits = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.reset_connection_scoped = [](const std::shared_ptr<Client>&) { return false; };
  h.flush_message_secrets = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.complete_offline_sync = [](std::shared_ptr<Client> client, std::int32_t count) -> asio::awaitable<void> {
    client->complete_offline_sync(count);
    client->offline_sync_ended.store(true, std::memory_order_release);
    co_return;
  };
  h.wait_for_offline_delivery_end = [](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    co_await client->wait_for_offline_delivery_end();
  };
  h.resync_app_state = [log](std::shared_ptr<Client>, std::vector<std::string> collections,
                             std::uint64_t generation) -> asio::awaitable<void> {
    log()->debug("app-state re-sync of {} collection(s) for gen={} not run", collections.size(), generation);
    co_return;
  };
  h.flush_pending_device_sync = [](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    co_await client->flush_pending_device_sync();
  };
  // ---- lid27 ----
  h.query_lids = [](std::shared_ptr<Client> client, std::vector<oriel_binary::Jid> jids)
      -> asio::awaitable<std::expected<std::vector<usync::UsyncLidMapping>, request::IqError>> {
    usync::LidQuerySpec spec{std::move(jids), client->generate_request_id()};
    co_return co_await client->execute(std::move(spec));
  };
  h.get_user_devices = [](std::shared_ptr<Client> client, std::vector<oriel_binary::Jid> jids) {
    return client->get_user_devices(std::move(jids));
  };
  h.get_user_devices_owned = [](std::shared_ptr<Client> client, std::vector<oriel_binary::Jid> jids) {
    return client->get_user_devices_owned(std::move(jids));
  };
  h.refresh_user_devices = [](std::shared_ptr<Client> client, std::vector<oriel_binary::Jid> jids) {
    return client->refresh_user_devices(std::move(jids));
  };
  h.invalidate_sender_key_entries_for_device = [](std::shared_ptr<Client> client, std::string user,
                                                  std::uint16_t device) -> asio::awaitable<void> {
    co_await client->sender_key_device_cache().invalidate_entries_for_device(std::move(user), device);
  };
  h.handle_local_identity_change = [](std::shared_ptr<Client> client, oriel_binary::Jid device) -> asio::awaitable<void> {
    co_await client->clear_registry_after_identity_change(std::move(device));
  };
  h.ab_props = [](const std::shared_ptr<Client>&) -> std::shared_ptr<const oriel_core::store::AbPropsCache> {
    return nullptr;
  };
  // ---- usync28 ----
  h.route_device_notification = [](std::shared_ptr<Client> client, SharedNode node) -> asio::awaitable<bool> {
    co_return co_await handlers::notification::device::route_device_notification(std::move(client), std::move(node));
  };
  h.upload_pre_keys_with_retry_count = [](std::shared_ptr<Client> client, bool force, std::optional<std::uint32_t> count)
      -> asio::awaitable<std::expected<void, oriel_core::Error>> {
    std::optional<std::size_t> wanted;
    if (count) wanted = *count;
    auto done = co_await client->upload_pre_keys_with_retry_count(force, wanted);
    co_return as_core_result(done);
  };
  // The client's own lock, shared with its owner so the guard keeps the client alive.
  h.pre_key_upload_lock = [](const std::shared_ptr<Client>& client) {
    return std::shared_ptr<oriel_core::sync::Mutex>(client, &client->prekey_upload_lock());
  };
  h.validate_digest_key = [](std::shared_ptr<Client> client) -> asio::awaitable<std::expected<void, oriel_core::Error>> {
    auto done = co_await client->validate_digest_key();
    co_return as_core_result(done);
  };
  h.ensure_e2e_sessions = [](std::shared_ptr<Client> client, std::vector<oriel_binary::Jid> jids)
      -> asio::awaitable<std::expected<void, oriel_core::Error>> {
    auto done = co_await client->ensure_e2e_sessions(std::move(jids));
    co_return as_core_result(done);
  };
  h.reissue_tc_token_after_identity_change = [log](std::shared_ptr<Client>, oriel_binary::Jid) -> asio::awaitable<void> {
    log()->debug("trusted-contact token not re-issued");
    co_return;
  };
  // ---- prekey26 ----
  h.invalidate_device_cache = [](std::shared_ptr<Client> client, std::string user) -> asio::awaitable<void> {
    co_await client->invalidate_device_cache(std::move(user));
  };
  h.invalidate_sender_key_device_cache = [](std::shared_ptr<Client> client, std::string group) -> asio::awaitable<void> {
    co_await client->sender_key_device_cache().invalidate(std::move(group));
  };
  h.force_live_dropping_entries = [](const std::shared_ptr<Client>&) {};
  h.clear_offline_receipt_buffer = [](const std::shared_ptr<Client>&) {};
  h.on_offline_sync_live = [](const std::shared_ptr<Client>&) {};
  // ---- bot23 ----
  h.check_session_exists = [](std::shared_ptr<Client> client,
                              oriel_binary::Jid device) -> asio::awaitable<std::expected<bool, oriel_core::Error>> {
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
    auto sessions = client->signal_stores().session_store.clone_box();
    auto answer = co_await sessions->has_session(address);
    if (!answer) co_return std::unexpected(oriel_core::Error(answer.error().message()));
    co_return *answer;
  };
  h.upload_pre_keys_at_login = [](std::shared_ptr<Client> client) -> asio::awaitable<void> {
    client->spawn_post_login_prekey_maintenance(client->login_generation.load(std::memory_order_acquire));
    co_return;
  };
  auto skipped = [log](const char* what) {
    return [log, what](std::shared_ptr<Client>) -> asio::awaitable<std::expected<void, oriel_core::Error>> {
      log()->debug("{} not run", what);
      co_return std::expected<void, oriel_core::Error>();
    };
  };
  h.get_blocklist = skipped("blocklist fetch");
  h.sync_own_device_list = [](std::shared_ptr<Client> client) { return client->sync_own_device_list(); };
  h.set_presence_available = skipped("initial presence");
  h.resubscribe_presence_subscriptions = [log](std::shared_ptr<Client>) -> asio::awaitable<void> {
    log()->debug("presence subscriptions not renewed");
    co_return;
  };
  h.sync_collections_batched = [log](std::shared_ptr<Client>, std::vector<std::string> collections, BootstrapTicket)
      -> asio::awaitable<std::expected<BatchedSyncOutcome, oriel_core::Error>> {
    log()->debug("app-state sync of {} collections not run", collections.size());
    co_return BatchedSyncOutcome{};
  };
  h.settle_bootstrap = [log](const std::shared_ptr<Client>&, BootstrapTicket ticket, bool armed) {
    log()->debug("bootstrap gate of gen={} not settled (armed={})", ticket.generation, armed);
  };
  h.dispatch_app_state_sync_failed = [log](const std::shared_ptr<Client>&, const BatchedSyncOutcome&, bool) {
    log()->debug("app-state sync failure not reported");
  };
  h.report_background_sync_stranded = [log](const std::shared_ptr<Client>&, std::string_view label, BootstrapTicket,
                                            const std::vector<std::string>&, bool,
                                            const std::expected<BatchedSyncOutcome, oriel_core::Error>&) {
    log()->debug("{} not reported", label);
  };
  h.pair_with_code = [](std::shared_ptr<Client>, oriel_core::pair_code::PairCodeOptions)
      -> asio::awaitable<std::expected<std::string, PairCodeFailure>> {
    co_return std::unexpected(PairCodeFailure{oriel_core::Error("pair-code linking is not built"), std::nullopt});
  };
  h.pair_code_outstanding = [](const std::shared_ptr<Client>&, std::int64_t) { return false; };
  // ---- send29 ----
  h.send_group_branch = [log](std::shared_ptr<Client>, oriel_binary::Jid, std::shared_ptr<const oriel_proto::Message>,
                              std::optional<oriel_core::types::EditAttribute>, std::vector<oriel_binary::Node>,
                              std::string, bool, bool,
                              bool) -> asio::awaitable<std::expected<send::SendBranchResult, oriel_core::Error>> {
    log()->debug("group send not built");
    auto e = send::GroupError::internal(std::make_shared<const oriel_core::Error>("group send is not built"));
    std::string text = e.message();
    co_return std::unexpected(oriel_core::Error(std::move(text), std::move(e)));
  };
  h.maybe_include_tc_token = [](std::shared_ptr<Client>, oriel_binary::Jid, std::vector<oriel_binary::Node>&,
                                std::int64_t) -> asio::awaitable<bool> { co_return false; };
  h.issue_tc_token_after_send = [log](std::shared_ptr<Client>, oriel_binary::Jid) -> asio::awaitable<void> {
    log()->debug("trusted-contact token issuance not built");
    co_return;
  };
  return h;
}

}  // namespace oriel::client
