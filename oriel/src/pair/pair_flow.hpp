#pragma once

// QR linking and the completion of every link: the answer to the server's pair-device iq
// with the rotating QR codes, and the handling of its pair-success iq. Both run as part of
// the client's iq handling, whose caller keeps the client alive while they run. The
// rotation task they start holds the client only weakly.

#include <boost/asio/awaitable.hpp>

#include "pair/linking_service.hpp"

namespace oriel::pair {

// Acknowledges the pair-device iq, replaces the QR slots' senders (so an earlier rotation
// stops) and starts a detached rotation task over the iq's refs: the first code is shown
// for 60 s, each later one for 20 s, until a stop, the login or the end of the refs; then
// QrCodesExpired, and a disconnect unless a pair-code flow is outstanding. Returns once the
// task is started.
boost::asio::awaitable<void> handle_iq(LinkingService& linking, SharedNode iq);

// Verifies the pair-success iq's identity container against this device's ADV secret and
// the account's signature, signs it as this device, stores the account in the device
// record, records the own LID mapping, answers with the signed identity, stops the QR
// rotation and raises PairSuccess; every failure answers the server as the protocol says
// and raises PairError where a link was refused. Nothing is stored unless every check
// passed.
boost::asio::awaitable<void> handle_pair_success(LinkingService& linking, SharedNode iq);

}  // namespace oriel::pair
