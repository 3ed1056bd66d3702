// What every service may ask of the client context beyond its own calls.

#include "oriel/service/client_context.hpp"

#include <spdlog/spdlog.h>

#include "oriel/service/connection_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

bool is_own_user(const ClientContext& ctx, const oriel_binary::Jid& jid) {
  auto snap = ctx.persistence_manager()->get_device_snapshot();
  const store::Device& d = snap->device;
  const std::string_view user = jid.user_view();
  if (d.pn && d.pn->user_view() == user) return true;
  return d.lid && d.lid->user_view() == user;
}

void log_sync_error(ClientContext& ctx, std::string_view what, const oriel_core::Error& error) {
  const ConnectionState& state = ctx.connection().state();
  bool quiet = state.expected_disconnect.load() || !state.is_running.load();
  if (const auto* iq = oriel_core::find_cause<request::IqError>(error)) {
    quiet = quiet || iq->kind() == request::IqError::Kind::NotConnected ||
            iq->kind() == request::IqError::Kind::InternalChannelClosed;
  }
  auto log = oriel_core::log::logger("oriel::client::accessors");
  if (quiet) {
    log->debug("Skipping {} during shutdown: {}", what, error.message());
  } else {
    log->warn("Failed {}: {}", what, error.message());
  }
}

}  // namespace oriel::client
