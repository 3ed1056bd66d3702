// The router's handlers. "success" logs the client in; the others are placeholders of
// subsystems still to come: they log the stanza and report it handled, so the intake's ack
// rule applies.

#include <fmt/format.h>

#include "oriel/client/client.hpp"
#include "oriel/client/stanza_router.hpp"
#include "oriel_core/log.hpp"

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
  return std::make_shared<PlaceholderHandler>(tag);
}

bool StanzaRouter::register_handler(std::shared_ptr<StanzaHandler> handler) {
  std::string tag(handler->tag());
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
  h.start_post_login = [log](const std::shared_ptr<Client>&, std::optional<oriel_binary::Jid>, std::uint64_t gen) {
    log()->debug("post-login sequence for gen={} not run", gen);
  };
  h.on_offline_stanza_arrived = [](const std::shared_ptr<Client>&, std::uint64_t) {};
  h.check_phash_against_ack = [log](const std::shared_ptr<Client>&, PhashWaiter, SharedNode) {
    log()->debug("participant-hash check skipped");
  };
  h.flush_inbound_commits = [](std::shared_ptr<Client>) -> asio::awaitable<bool> { co_return true; };
  h.flush_offline_receipts = [](std::shared_ptr<Client>) -> asio::awaitable<void> { co_return; };
  h.handle_pairing_iq = [log](std::shared_ptr<Client> client, SharedNode node) -> asio::awaitable<void> {
    co_await ClientHooks::pairing_iq_default(std::move(client), std::move(node));
  };
  // ---- pair25 ----
  h.add_lid_pn_mapping = [log](std::shared_ptr<Client>, std::string, std::string)
      -> asio::awaitable<std::optional<std::string>> {
    log()->debug("own LID-PN mapping left to the LID mapping subsystem");
    co_return std::nullopt;
  };
  h.handle_linking_notification = [](std::shared_ptr<Client> client, SharedNode node) -> asio::awaitable<bool> {
    co_return co_await ClientHooks::linking_notification_default(std::move(client), std::move(node));
  };
  h.send_unified_session = [log](std::shared_ptr<Client>) -> asio::awaitable<void> {
    log()->debug("unified-session stanza not sent");
    co_return;
  };
  return h;
}

}  // namespace oriel::client
