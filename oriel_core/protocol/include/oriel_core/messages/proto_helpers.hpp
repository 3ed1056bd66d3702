// The one fixed way of looking through wrapper messages and of finding a message's
// per-content ContextInfo, and the merge of a device-sent copy's context with its wrapper's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oriel_proto/box.hpp"


namespace oriel_proto {
struct Message;
struct MessageContextInfo;
}  // namespace oriel_proto

namespace oriel_core::proto_helpers {

using oriel_proto::Message;

// Queries on a Message and one update. "Unwraps" means base-message unwrapping: field 31's
// message, then the wrappers at 40, 37, 55, 59, 53 and 58, each step once, in that order.
struct MessageExt {
  // The message reached by unwrapping; a reference into `message` (or `message` itself).
  static const Message& get_base_message(const Message& message);
  // Unwraps; the base's `text` when set and not empty, else its extended text's text when
  // that field is set (also when empty), else none. The view lives as long as `message`.
  static std::optional<std::string_view> text_content(const Message& message);
  // Unwraps; the forwarded flag of the first content kind (context-carrier order) that has
  // a ContextInfo; false when none has one.
  static bool is_forwarded(const Message& message);
  // True for the view-once wrappers (37, 55, 59) on the way down through 31 and 40, or a
  // view-once flag on the base's image, video (field 9), audio or extended text.
  static bool is_view_once(const Message& message);
  // Unwraps; whether the first ContextInfo mentions a JID that is a bot.
  static bool mentions_any_bot(const Message& message);
  // No unwrapping; the first set, non-zero `expiration` over the content kinds in order.
  static std::optional<std::uint32_t> get_ephemeral_expiration(const Message& message);
  // Sets `expiration` in the ContextInfo of the first content kind that is set (creating
  // the context), or moves a plain `text` into an extended text carrying it. False, and
  // nothing changed, for 0 or when there is nowhere to put it.
  static bool set_ephemeral_expiration(Message& message, std::uint32_t seconds);
};

struct MessageBuilderExt {
  // A message with only `text` set.
  static Message text(std::string_view text);
};

// The message-level context of a device-sent copy's content (`inner`) completed from the
// wrapping envelope's (`outer`): fields 3, 10 and 7 from `outer` when `inner` lacks them,
// field 14 always `outer`'s, field 15 `outer`'s when `inner`'s list is empty.
oriel_proto::Box<oriel_proto::MessageContextInfo> merge_dsm_context(
    oriel_proto::Box<oriel_proto::MessageContextInfo> inner,
    oriel_proto::Box<oriel_proto::MessageContextInfo> outer);

}  // namespace oriel_core::proto_helpers
