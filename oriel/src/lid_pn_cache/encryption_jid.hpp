#pragma once

// Moving a JID between its phone-number and LID forms with what the LID-PN cache knows
// now. Neither takes the mutation lock, writes or fails; agent, device and integrator are
// kept. The cache must outlive the awaitables.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::lid_pn_cache {

// The address to encrypt to: a JID on the user (hosted) server whose number has a current
// LID becomes that LID on the LID (hosted LID) server; any other JID is returned as it is,
// with no lookup for other servers.
boost::asio::awaitable<oriel_binary::Jid> resolve_encryption_jid(std::shared_ptr<const LidPnCache> cache,
                                                                 oriel_binary::Jid jid);

// The same user in the other form: a LID JID to its phone-number JID (by the LID index), a
// phone-number JID to its current LID JID; none without a mapping and for every other
// server, the hosted ones included.
boost::asio::awaitable<std::optional<oriel_binary::Jid>> swap_pn_lid_namespace(std::shared_ptr<const LidPnCache> cache,
                                                                               oriel_binary::Jid jid);

}  // namespace oriel::lid_pn_cache
