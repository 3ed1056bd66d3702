#pragma once

// The keepalive ping and the clock helpers with which the keepalive loop measures idleness.
// Times are Unix milliseconds; 0 stands for "never".

#include <cstdint>
#include <expected>
#include <optional>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"

namespace oriel::request {

// The ping: a "get" in namespace "w:p" to the user server, no content, no id of its own.
// Its answer carries nothing the client reads; a "result" is success.
struct KeepaliveSpec {
  using Response = void;
  // Absent: the default IQ timeout.
  std::optional<oriel_core::Duration> timeout;

  InfoQuery build_iq() const;
  std::expected<void, oriel_core::Error> parse_response(const oriel_binary::NodeRef&) const { return {}; }
};

// The process-wide wall clock in Unix milliseconds; a reading before the epoch gives 0.
std::uint64_t now_ms();
// Milliseconds since `t`: none for 0, and 0 when the clock reads earlier than `t`.
std::optional<std::uint64_t> ms_since(std::uint64_t t);

}  // namespace oriel::request
