// The linking service: where pairing stanzas reach the flows, and the connection-scoped
// reset.

#include "pair/linking_service.hpp"

#include "oriel/service/client_context.hpp"
#include "pair/linking_connection.hpp"
#include "oriel_core/log.hpp"
#include "pair/pair_flow.hpp"
#include "pair/code/pair_code_flow.hpp"
#include "pair_internal.hpp"
#include "pair/passkey/passkey_flow.hpp"

namespace oriel::pair {

namespace asio = boost::asio;

bool from_user_server(const oriel_binary::NodeRef& node) {
  const auto* from = node.get_attr("from");
  if (from == nullptr) return false;
  auto jid = from->to_jid();
  return jid && *jid == oriel_binary::Jid("", oriel_binary::Server::Pn);
}

std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr || v->str() == nullptr) return std::nullopt;
  return v->to_string();
}

namespace {

// The connection the flows run on: the context's, with the unified-session announcement
// after a link. Every call finds the client gone once it is.
class ContextLinkingConnection final : public LinkingConnection {
 public:
  ContextLinkingConnection(client::ClientContext& ctx, client::PortRef<post_login::UnifiedSessionPort> unified)
      : alive_(ctx.keep_alive()), ctx_(ctx), unified_(unified) {}

  bool logged_in() const override {
    auto held = alive_.lock();
    return held && ctx_.connection().state().logged_in.load();
  }
  void update_server_time_offset(const oriel_binary::NodeRef& node) override {
    if (auto held = alive_.lock()) ctx_.connection().update_server_time_offset(node);
  }
  asio::awaitable<IqResult> send_iq_then(request::InfoQuery query, std::move_only_function<void()> then) override {
    auto held = alive_.lock();
    if (!held) co_return std::unexpected(request::IqError::not_connected());
    co_return co_await ctx_.connection().send_iq_then(std::move(query), std::move(then));
  }
  void link_completed() override {
    auto held = alive_.lock();
    if (!held) return;
    ctx_.runtime()->spawn_detached(announce(held, *unified_));
    ctx_.connection().state().expected_disconnect.store(true);
  }
  asio::awaitable<void> disconnect() override {
    auto held = alive_.lock();
    if (!held) co_return;
    co_await ctx_.connection().disconnect();
  }

 private:
  static asio::awaitable<void> announce(std::shared_ptr<const void>, post_login::UnifiedSessionPort& unified) {
    co_await unified.send_unified_session();
  }

  std::weak_ptr<const void> alive_;
  client::ClientContext& ctx_;
  client::PortRef<post_login::UnifiedSessionPort> unified_;
};

}  // namespace

LinkingService::LinkingService(client::ClientContext& ctx, Needs needs)
    : ctx_(ctx),
      needs_(std::move(needs)),
      connection_(std::make_shared<ContextLinkingConnection>(ctx, needs_.unified_sessions)) {}

asio::awaitable<void> LinkingService::drop_connection_scoped() { co_await reset_pairing_state(); }

std::shared_ptr<const store::BoundDevice> LinkingService::device_snapshot() const {
  return ctx_.persistence_manager()->get_device_snapshot();
}

asio::awaitable<void> LinkingService::handle_pairing_iq(SharedNode node) {
  auto alive = ctx_.keep_alive();
  if (const auto* children = node->root().children()) {
    for (const auto& child : *children) {
      if (child.tag.view() == "pair-device") {
        co_await pair::handle_iq(*this, std::move(node));
        co_return;
      }
      if (child.tag.view() == "pair-success") {
        co_await pair::handle_pair_success(*this, std::move(node));
        co_return;
      }
    }
  }
  oriel_core::log::logger("oriel::pair")->debug("pairing iq without pair-device or pair-success left unanswered");
}

bool is_linking_notification_type(const oriel_binary::ValueRef* value) {
  if (value == nullptr || value->str() == nullptr) return false;
  const std::string_view type = value->str()->view();
  return type == "link_code_companion_reg" || type == "companion_reg_refresh" || type == "passkey_prologue_request" ||
         type == "crsc_continuation";
}

bool is_linking_notification(const oriel_binary::NodeRef& notification) {
  return is_linking_notification_type(notification.get_attr("type"));
}

asio::awaitable<bool> LinkingService::handle_linking_notification(SharedNode node) {
  auto alive = ctx_.keep_alive();
  if (!is_linking_notification(node->root())) co_return false;
  const auto type = pair::text_attr(node->root(), "type");
  if (*type == "link_code_companion_reg" || *type == "companion_reg_refresh") {
    // These change the ADV secret or start stage two: only the server may send them.
    const bool refresh = *type == "companion_reg_refresh";
    if (!pair::from_user_server(node->root())) {
      oriel_core::log::logger(refresh ? "Client/PairRefresh" : "Client/PairCode")
          ->warn("ignoring {} notification from a non-server JID", *type);
      co_return true;
    }
    if (refresh) {
      co_await pair_code::handle_companion_reg_refresh(*this, std::move(node));
    } else {
      co_await pair_code::handle_pair_code_notification(*this, std::move(node));
    }
    co_return true;
  }
  if (*type == "passkey_prologue_request") {
    co_await passkey::handle_passkey_notification(*this, std::move(node));
    co_return true;
  }
  if (*type == "crsc_continuation") {
    co_await passkey::handle_passkey_continuation(*this, std::move(node));
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> LinkingService::reset_pairing_state() {
  auto alive = ctx_.keep_alive();
  co_await clear_connection_scoped_pair_code();
  auto guard = co_await state_.passkey_m.lock();
  state_.passkey.session.reset();
  state_.passkey.handoff_key.reset();
}

}  // namespace oriel::pair
