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

class PlaceholderHandler final : public StanzaHandler {
 public:
  explicit PlaceholderHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const override { return tag_; }
  asio::awaitable<bool> handle(std::shared_ptr<Client>, SharedNode, bool*) override {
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
  h.check_phash_against_ack = [log](const std::shared_ptr<Client>&, PhashWaiter, SharedNode) {
    log()->debug("participant-hash check skipped");
  };
  h.flush_inbound_commits = [](std::shared_ptr<Client>) -> asio::awaitable<bool> { co_return true; };
  h.flush_offline_receipts = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.handle_pairing_iq = [log](std::shared_ptr<Client>, SharedNode node) -> asio::awaitable<void> {
    log()->debug("pairing iq <{}> left unanswered", node->root().tag.view());
    co_return;
  };
  // ---- life23 ----
  h.teardown_inbound_commits = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.reset_connection_scoped = [](const std::shared_ptr<Client>&) { return false; };
  h.flush_message_secrets = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.complete_offline_sync = [log](std::shared_ptr<Client> client, std::int32_t count) -> asio::awaitable<void> {
    // Nothing waits for offline delivery yet: the gate goes live at once.
    client->offline_sync_completed.store(true);
    client->offline_sync_ended.store(true);
    client->swap_message_semaphore(Client::kLivePermits);
    log()->debug("offline delivery ended after {} item(s); live mode", count);
    client->event_bus().dispatch(events::OfflineSyncCompleted{count});
    co_return;
  };
  h.wait_for_offline_delivery_end = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.resync_app_state = [log](std::shared_ptr<Client>, std::vector<std::string> collections,
                             std::uint64_t generation) -> asio::awaitable<void> {
    log()->debug("app-state re-sync of {} collection(s) for gen={} not run", collections.size(), generation);
    co_return;
  };
  h.flush_pending_device_sync = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  // ---- bot23 ----
  h.check_session_exists = [](std::shared_ptr<Client> client,
                              oriel_binary::Jid device) -> asio::awaitable<std::expected<bool, oriel_core::Error>> {
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device);
    auto sessions = client->signal_stores().session_store.clone_box();
    auto answer = co_await sessions->has_session(address);
    if (!answer) co_return std::unexpected(oriel_core::Error(answer.error().message()));
    co_return *answer;
  };
  h.upload_pre_keys_at_login = [log](std::shared_ptr<Client>) -> asio::awaitable<void> {
    log()->debug("pre-key upload at login not run");
    co_return;
  };
  auto skipped = [log](const char* what) {
    return [log, what](std::shared_ptr<Client>) -> asio::awaitable<std::expected<void, oriel_core::Error>> {
      log()->debug("{} not run", what);
      co_return std::expected<void, oriel_core::Error>();
    };
  };
  h.get_blocklist = skipped("blocklist fetch");
  h.validate_digest_key = skipped("digest key validation");
  h.sync_own_device_list = skipped("own device list sync");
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
  return h;
}

}  // namespace oriel::client
