// What every service may ask of the client context beyond its own calls.

#include "oriel/client/client_context.hpp"

#include "oriel/store/persistence_manager.hpp"

namespace oriel::client {

bool is_own_user(const ClientContext& ctx, const oriel_binary::Jid& jid) {
  auto snap = ctx.persistence_manager()->get_device_snapshot();
  const store::Device& d = snap->device;
  const std::string_view user = jid.user_view();
  if (d.pn && d.pn->user_view() == user) return true;
  return d.lid && d.lid->user_view() == user;
}

}  // namespace oriel::client
