// The server's acceptance of the login: the connection's login generation, the login time,
// the server clock offset and the account's LID, then the post-login sequence.

#include "client/connection_core.hpp"
#include "oriel/client/post_login_port.hpp"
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
