#pragma once
// The "notification" handler the core registers: the router's notification routes in the
// order they were added, then a log line for a notification none of them handled.

#include <memory>

#include "oriel/service/stanza_router.hpp"

namespace oriel::client {

// `router` must outlive the handler (the core owns both).
std::shared_ptr<StanzaHandler> make_notification_dispatch(const StanzaRouter& router);

}  // namespace oriel::client
