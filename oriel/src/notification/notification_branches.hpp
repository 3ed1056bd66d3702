#pragma once

// The notification branches that need no wait: each reads the stanza, logs and raises its
// event on the bus from the caller's task, and never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oriel/events/event.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/time.hpp"

namespace oriel::events {
class CoreEventBus;
}  // namespace oriel::events

namespace oriel::notification {

// `secs` Unix seconds as a date-time, or now when no representable date has them.
oriel_core::time::UtcDateTime seconds_or_now(std::uint64_t secs);
// The notification's `t`, or now when absent, unparsable or past the calendar.
oriel_core::time::UtcDateTime notification_timestamp(const oriel_binary::NodeRef& node);
// Seconds (either sign) as a date-time; none outside the calendar.
std::optional<oriel_core::time::UtcDateTime> seconds_date(std::int64_t secs);

void handle_picture_notification(const events::CoreEventBus& bus, const oriel_binary::NodeRef& node);
void handle_status_notification(const events::CoreEventBus& bus, const oriel_binary::NodeRef& node);
void handle_mex_notification(const events::CoreEventBus& bus, const oriel_binary::NodeRef& node);
void handle_newsletter_notification(const events::CoreEventBus& bus, events::SharedNode node);
void handle_disappearing_mode_notification(const events::CoreEventBus& bus, const oriel_binary::NodeRef& node);

// The reactions of one newsletter `message` element: each with a non-empty `code`, its
// `count` 0 when absent or unparsable.
std::vector<events::NewsletterReactionCount> parse_reaction_counts(const oriel_binary::NodeRef& message);

// A known collection named by a "server_sync" notification, with the server's version.
struct ServerSyncCollection {
  std::string name;       // wire form ("regular_high")
  std::string enum_name;  // for logs ("RegularHigh")
  std::uint64_t version = 0;
};
// The known collections in order of first mention, each once: version 0 when any of its
// entries has version 0 (absent or unparsable reads 0), else its highest version.
std::vector<ServerSyncCollection> parse_server_sync(const oriel_binary::NodeRef& node);

// The mex payload as compact JSON text, or the parser's message. Nesting deeper than 256
// is refused.
std::optional<std::string> mex_json_text(std::string_view body, std::string* error);

}  // namespace oriel::notification
