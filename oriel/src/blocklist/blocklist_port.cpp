#include "blocklist/blocklist_port.hpp"

#include "oriel_core/log.hpp"

namespace oriel::blocklist {

boost::asio::awaitable<BlocklistPort::Result> NoBlocklist::fetch() {
  oriel_core::log::logger("oriel::blocklist")->debug("blocklist fetch not run");
  co_return Result();
}

}  // namespace oriel::blocklist
