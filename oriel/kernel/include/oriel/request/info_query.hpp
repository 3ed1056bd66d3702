#pragma once

// One IQ request as its sender describes it, before it becomes an `iq` node.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/duration.hpp"

namespace oriel::request {

// How long a request waits for its answer when it names no timeout of its own.
inline constexpr oriel_core::Duration kDefaultIqTimeout{std::chrono::seconds(75)};

enum class InfoQueryType : std::uint8_t { Get, Set };

// "get" or "set".
std::string_view to_string(InfoQueryType t) noexcept;

// The IQ request record. A plain value owned by its caller until it is sent.
struct InfoQuery {
  // The `xmlns` attribute; must be a program-lifetime text (a literal).
  std::string_view namespace_;
  InfoQueryType query_type = InfoQueryType::Get;
  oriel_binary::Jid to;
  // Written as `target` only when its user text is not empty.
  std::optional<oriel_binary::Jid> target;
  // The request id to use; when absent the sender makes a new one.
  std::optional<std::string> id;
  std::optional<oriel_binary::NodeContent> content;
  // Absent means kDefaultIqTimeout.
  std::optional<oriel_core::Duration> timeout;

  // A "get" query addressed to a copy of `to`, with no target, id or timeout.
  static InfoQuery get_ref(std::string_view ns, const oriel_binary::Jid& to,
                           std::optional<oriel_binary::NodeContent> content) {
    InfoQuery q;
    q.namespace_ = ns;
    q.query_type = InfoQueryType::Get;
    q.to = to;
    q.content = std::move(content);
    return q;
  }

  // The wait for the answer: the query's own timeout or kDefaultIqTimeout.
  oriel_core::Duration effective_timeout() const noexcept { return timeout.value_or(kDefaultIqTimeout); }
};

}  // namespace oriel::request
