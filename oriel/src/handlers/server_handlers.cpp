// The server's failure, stream-error and iq stanzas. Failure and stream errors decide
// through the client's flags whether the connection loop reconnects at once, after backoff,
// or stops, and tell the application why through an event. None touches the device record.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers/handlers.hpp"
#include "handlers/failure.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/node_log.hpp"
#include "oriel_binary/builder.hpp"
#include "pair/linking_port.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/stanza/connect_failure.hpp"
#include "oriel_core/text/debug_format.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;
using client::SharedNode;
using client::StanzaHandler;
using events::ConnectFailureReason;
using oriel_binary::NodeRef;

namespace {

std::shared_ptr<spdlog::logger> lifecycle_log() { return oriel_core::log::logger("oriel::client::lifecycle"); }

// The end of the connection after a stream error: the transport closed in a task of its
// own (the intake does not wait for the socket), then the connection's signal.
void end_connection(client::ConnectionPort& connection) {
  connection.state().logged_in.store(false);
  lifecycle_log()->info("Notifying connection shutdown from stream error handler");
  connection.end_connection(true);
}

class FailureHandler final : public StanzaHandler {
 public:
  explicit FailureHandler(ServerStanzaService& service) : service_(service) {}
  std::string_view tag() const override { return "failure"; }
  asio::awaitable<bool> handle(client::ClientContext&, SharedNode node, bool*) override {
    client::ConnectionPort& connection = service_.context().connection();
    client::ConnectionState& state = connection.state();
    const NodeRef& root = node->root();
    state.expected_disconnect.store(true);
    auto lookup = [&root](std::string_view name) { return attr_text(root, name); };
    const auto stanza = oriel_core::stanza::ConnectFailureStanza::parse(lookup);
    const ConnectFailureReason reason = ConnectFailureReason::from_code(stanza.reason.value_or(0));
    using V = ConnectFailureReason::Value;
    if (reason.value() == V::InternalServerError || reason.value() == V::ServiceUnavailable) {
      // The coming end of the stream is then unexpected: reconnect after backoff.
      state.expected_disconnect.store(false);
    } else {
      state.auto_reconnect.store(false);
    }
    connection.end_connection(false);

    auto log = lifecycle_log();
    auto bus = service_.context().event_bus();
    switch (reason.value()) {
      case V::LoggedOut:
      case V::AccountLocked:
      case V::UnknownLogout: {
        log->warn("Got {} connect failure, logging out: {}", reason.debug(), client::node_for_log(root));
        events::LoggedOut out{true, reason, std::nullopt};
        if (auto m = stanza.logout_message()) out.logout_message = events::LogoutMessage{m->header, m->subtext, m->locale};
        bus.dispatch(std::move(out));
        co_return true;
      }
      case V::TempBanned:
        if (stanza.code && stanza.expire && *stanza.expire <= kMaxBanSecs) {
          log->warn("Temporary ban connect failure: {}", client::node_for_log(root));
          events::TemporaryBan ban;
          ban.code = static_cast<std::uint32_t>(*stanza.code);
          ban.expire = oriel_core::Duration::from_secs(*stanza.expire);
          ban.message = stanza.message;
          ban.url = stanza.url;
          ban.node = node;
          bus.dispatch(std::move(ban));
          co_return true;
        }
        break;
      case V::ClientOutdated:
        log->error("Client is outdated and was rejected by server.");
        bus.dispatch(events::ClientOutdated{node});
        co_return true;
      default:
        break;
    }
    log->warn("Unknown connect failure: {}", client::node_for_log(root));
    bus.dispatch(events::ConnectFailure{reason, stanza.message, node});
    co_return true;
  }

 private:
  ServerStanzaService& service_;
};

class StreamErrorHandler final : public StanzaHandler {
 public:
  explicit StreamErrorHandler(ServerStanzaService& service) : service_(service) {}
  std::string_view tag() const override { return "stream:error"; }
  asio::awaitable<bool> handle(client::ClientContext&, SharedNode node, bool*) override {
    client::ConnectionPort& connection = service_.context().connection();
    client::ConnectionState& state = connection.state();
    const NodeRef& root = node->root();
    const std::string code = attr_text(root, "code").value_or("");
    auto log = lifecycle_log();
    auto bus = service_.context().event_bus();
    auto logged_out = [&] { bus.dispatch(events::LoggedOut{false, ConnectFailureReason::from_code(401), std::nullopt}); };
    auto stop_for_good = [&] {
      state.expected_disconnect.store(true);
      state.auto_reconnect.store(false);
    };

    std::string conflict_type;
    if (const NodeRef* conflict = root.get_optional_child("conflict")) conflict_type = attr_text(*conflict, "type").value_or("");
    if (!conflict_type.empty()) {
      log->info("Got stream error indicating client was removed or replaced (conflict={}). Logging out.", conflict_type);
      stop_for_good();
      if (conflict_type == "replaced") {
        bus.dispatch(events::StreamReplaced{});
      } else {
        logged_out();
      }
      end_connection(connection);
    } else if (code == "515") {
      log->info("Got 515 stream error, server is closing stream (expected after pairing). Will auto-reconnect.");
      state.expected_disconnect.store(true);
      end_connection(connection);
    } else if (code == "516") {
      log->info("Got 516 stream error (device removed). Logging out.");
      stop_for_good();
      logged_out();
      end_connection(connection);
    } else if (code == "401") {
      log->info("Got 401 stream error (unauthorized). Logging out.");
      stop_for_good();
      logged_out();
      end_connection(connection);
    } else if (code == "409") {
      log->info("Got 409 stream error (conflict). Another session replaced this one.");
      stop_for_good();
      bus.dispatch(events::StreamReplaced{});
      end_connection(connection);
    } else if (code == "429") {
      log->warn("Got 429 stream error (rate limited). Will auto-reconnect with extended backoff.");
      state.logged_in.store(false);
      state.reconnect_attempt.fetch_add(5);
      state.rate_limited_backoff.store(true);
    } else if (code == "503") {
      log->info("Got 503 service unavailable, will auto-reconnect.");
      state.logged_in.store(false);
    } else if (root.get_optional_child("xml-not-well-formed")) {
      log->warn("Stream error <xml-not-well-formed>: closing socket to recycle the stream");
      state.logged_in.store(false);
      bus.dispatch(events::StreamError{code, node});
      end_connection(connection);
    } else if (const NodeRef* ack = root.get_optional_child("ack")) {
      log->warn(
          "Stream error carrying <ack> (class={}, id={}): the server is still owed a transport ack for that stanza and "
          "recycles the stream until it arrives; reconnect follows on stream end",
          oriel_core::text::debug_str(attr_text(*ack, "class").value_or("")), attr_text(*ack, "id").value_or(""));
      bus.dispatch(events::StreamError{code, node});
    } else {
      log->warn("Unknown stream error: {}", client::node_for_log(root));
      bus.dispatch(events::StreamError{code, node});
    }
    co_return true;
  }

 private:
  ServerStanzaService& service_;
};

class IqHandler final : public StanzaHandler {
 public:
  explicit IqHandler(ServerStanzaService& service) : service_(service) {}
  std::string_view tag() const override { return "iq"; }
  asio::awaitable<bool> handle(client::ClientContext&, SharedNode node, bool*) override {
    if (co_await service_.handle_iq(node)) co_return true;
    auto log = oriel_core::log::logger("oriel::handlers::iq");
    if (attr_text(node->root(), "type") == "result") {
      log->debug("Received late IQ response (waiter already removed): {}", client::node_for_log(node->root()));
    } else {
      log->warn("Received unhandled IQ: {}", client::node_for_log(node->root()));
    }
    co_return true;
  }

 private:
  ServerStanzaService& service_;
};

}  // namespace

std::optional<std::string> attr_text(const NodeRef& node, std::string_view name) {
  const auto* v = node.get_attr(name);
  if (!v) return std::nullopt;
  return v->to_string();
}

std::string debug_client_error(const client::ClientError& e) {
  using K = client::ClientError::Kind;
  switch (e.kind()) {
    case K::NotConnected: return "NotConnected";
    case K::NotLoggedIn: return "NotLoggedIn";
    case K::Socket: return fmt::format("Socket({})", oriel_core::text::debug_str(e.socket_error()->message()));
    case K::EncryptSend:
      return fmt::format("EncryptSend({})", oriel_core::text::debug_str(e.encrypt_send_error()->message()));
    case K::Iq: return fmt::format("Iq({})", e.iq_error()->debug());
    case K::Internal: return fmt::format("Internal({})", oriel_core::text::debug_str(e.message()));
  }
  return oriel_core::text::debug_str(e.message());
}

std::uint8_t temp_ban_reason(std::int32_t code) {
  switch (code) {
    case 101: return 0;
    case 102: return 1;
    case 103: return 2;
    case 104: return 3;
    case 105: return 5;
    case 106: return 4;
    default: return 5;
  }
}

oriel_binary::Node build_pong(std::string to, std::optional<std::string> id) {
  auto b = oriel_binary::NodeBuilder("iq").attr("to", std::move(to)).attr("type", "result");
  if (id) b = std::move(b).attr("id", std::move(*id));
  return std::move(b).build();
}

std::shared_ptr<StanzaHandler> make_failure_handler(ServerStanzaService& service) {
  return std::make_shared<FailureHandler>(service);
}
std::shared_ptr<StanzaHandler> make_stream_error_handler(ServerStanzaService& service) {
  return std::make_shared<StreamErrorHandler>(service);
}
std::shared_ptr<StanzaHandler> make_iq_handler(ServerStanzaService& service) { return std::make_shared<IqHandler>(service); }

asio::awaitable<bool> ServerStanzaService::handle_iq(SharedNode node) {
  const NodeRef& root = node->root();
  const auto type = attr_text(root, "type");
  if (!type || *type == "get") {
    bool ping = root.get_optional_child("ping") != nullptr;
    if (!ping) ping = attr_text(root, "xmlns") == "urn:xmpp:ping";
    if (ping) {
      oriel_core::log::logger("oriel::client::node_io")->debug("Received ping, sending pong.");
      oriel_binary::Jid from("", oriel_binary::Server::Pn);
      if (const auto* f = root.get_attr("from")) {
        if (auto jid = f->to_jid()) from = std::move(*jid);
      }
      auto pong = build_pong(from.to_string(), attr_text(root, "id"));
      auto alive = ctx_.keep_alive();
      auto sent = co_await ctx_.send_node(std::move(pong));
      if (!sent) {
        oriel_core::log::logger("oriel::client::node_io")
            ->warn("Failed to send pong: {}", debug_client_error(sent.error()));
      }
      co_return true;
    }
  }
  // Pairing requests are taken only from the bare user server.
  if (attr_text(root, "from") != oriel_binary::Jid("", oriel_binary::Server::Pn).to_string()) co_return false;
  const auto* children = root.children();
  if (!children) co_return false;
  for (const NodeRef& child : *children) {
    const std::string_view tag = child.tag.view();
    if (tag != "pair-device" && tag != "pair-success") continue;
    auto linking = needs_.linking.shared();
    co_await linking->handle_pairing_iq(node);
    co_return true;
  }
  co_return false;
}

}  // namespace oriel::handlers
