#include "oriel/request/keepalive_spec.hpp"

#include "oriel_core/time.hpp"

namespace oriel::request {

InfoQuery KeepaliveSpec::build_iq() const {
  InfoQuery q = InfoQuery::get_ref("w:p", oriel_binary::Jid("", oriel_binary::Server::Pn), std::nullopt);
  q.timeout = timeout;
  return q;
}

std::uint64_t now_ms() {
  const std::int64_t ms = oriel_core::time::time_provider().now_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> ms_since(std::uint64_t t) {
  if (t == 0) return std::nullopt;
  const std::uint64_t now = now_ms();
  return now >= t ? now - t : 0;
}

}  // namespace oriel::request
