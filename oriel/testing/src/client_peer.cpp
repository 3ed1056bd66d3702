#include "oriel/testing/client_peer.hpp"

#include "client/connection_core.hpp"

namespace oriel::testing {

bool ClientPeer::has_pending_iq_waiters(const client::Client& client) { return client.core().iq_waiters().has_pending(); }

}  // namespace oriel::testing
