#include "presence/presence_port.hpp"

#include "oriel_core/log.hpp"

namespace oriel::presence {

boost::asio::awaitable<PresencePort::Result> NoPresence::set_available() {
  oriel_core::log::logger("oriel::presence")->debug("initial presence not run");
  co_return Result();
}

boost::asio::awaitable<void> NoPresence::resubscribe_subscriptions() {
  oriel_core::log::logger("oriel::presence")->debug("presence subscriptions not renewed");
  co_return;
}

}  // namespace oriel::presence
