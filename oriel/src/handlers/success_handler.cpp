// The server's acceptance of the login: the connection's login generation, the login time,
// the server clock offset and the account's LID, then the post-login sequence; and the
// registration of the core's own handlers.

#include "client/connection_core.hpp"
#include "handlers/handlers.hpp"
#include "oriel/post_login/post_login_port.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

asio::awaitable<void> ConnectionCore::handle_success(SharedNode node) {
  auto self = shared_from_this();
  auto log = oriel_core::log::logger("oriel::client::login");
  if (expected_disconnect.load()) {
    log->debug("Ignoring <success> stanza: expected disconnect pending");
    co_return;
  }
  if (logged_in.exchange(true)) {
    log->debug("Ignoring duplicate <success> stanza (already logged in)");
    co_return;
  }
  const std::uint64_t gen = connection_generation.fetch_add(1) + 1;
  log->info("Successfully authenticated with DezuzUvu servers! (gen={})", gen);
  login_generation.store(gen);
  connection_state_event.notify_waiters();
  last_login_ms.store(oriel_core::stats::SessionStats::now_ms());
  rate_limited_backoff.store(false);
  update_server_time_offset(node->root());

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
  ports_.post_login->start_post_login(std::move(lid), gen);
}

}  // namespace oriel::client

namespace oriel::client {

namespace {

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

}  // namespace

void ConnectionCore::register_handlers() {
  router_.register_handler(std::make_shared<SuccessHandler>(*this));
  router_.register_handler(handlers::make_failure_handler(*this));
  router_.register_handler(handlers::make_stream_error_handler(*this));
  router_.register_handler(handlers::make_ack_handler(*this));
  router_.register_handler(handlers::make_iq_handler(*this));
  router_.register_handler(handlers::make_ib_handler(weak_from_this()));
}

}  // namespace oriel::client
