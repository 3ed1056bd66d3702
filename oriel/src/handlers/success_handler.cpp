// The server's acceptance of the login: the connection's login generation, the login time,
// the server clock offset and the account's LID, then the post-login sequence; and the
// service's construction and the registration of its handlers.

#include "handlers/handlers.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/post_login/post_login_port.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/stats/session_stats.hpp"

namespace oriel::handlers {

namespace asio = boost::asio;

ServerStanzaService::ServerStanzaService(client::ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(needs) {}

asio::awaitable<void> ServerStanzaService::handle_success(client::SharedNode node) {
  auto log = oriel_core::log::logger("oriel::client::login");
  client::ConnectionPort& connection = ctx_.connection();
  client::ConnectionState& state = connection.state();
  if (state.expected_disconnect.load()) {
    log->debug("Ignoring <success> stanza: expected disconnect pending");
    co_return;
  }
  if (state.logged_in.exchange(true)) {
    log->debug("Ignoring duplicate <success> stanza (already logged in)");
    co_return;
  }
  const std::uint64_t gen = state.connection_generation.fetch_add(1) + 1;
  log->info("Successfully authenticated with DezuzUvu servers! (gen={})", gen);
  state.login_generation.store(gen);
  state.connection_state_event.notify_waiters();
  state.last_login_ms.store(oriel_core::stats::SessionStats::now_ms());
  state.rate_limited_backoff.store(false);
  connection.update_server_time_offset(node->root());

  std::optional<oriel_binary::Jid> lid;
  if (const auto* raw = node->root().get_attr("lid")) {
    if (auto parsed = raw->to_jid()) {
      lid = std::move(*parsed);
    } else {
      log->warn("Failed to parse LID from success stanza: {}", raw->to_string());
    }
  } else {
    log->warn("LID not found in <success> stanza. Group messaging may fail.");
  }
  needs_.post_login->start_post_login(std::move(lid), gen);
}

namespace {

class SuccessHandler final : public client::StanzaHandler {
 public:
  explicit SuccessHandler(ServerStanzaService& service) : service_(service) {}
  std::string_view tag() const override { return "success"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode node, bool*) override {
    co_await service_.handle_success(std::move(node));
    co_return true;
  }

 private:
  ServerStanzaService& service_;
};

}  // namespace

std::shared_ptr<client::StanzaHandler> make_success_handler(ServerStanzaService& service) {
  return std::make_shared<SuccessHandler>(service);
}

void ServerStanzaService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(make_success_handler(*this));
  router.register_handler(make_failure_handler(*this));
  router.register_handler(make_stream_error_handler(*this));
  router.register_handler(make_iq_handler(*this));
  router.register_handler(make_ib_handler(*this));
}

}  // namespace oriel::handlers
