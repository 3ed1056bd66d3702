#pragma once

// Transport acks of received stanzas: which stanzas the intake acknowledges, the ack's
// exact encoding written straight from the received node, and the pong that answers a
// server ping.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::client {

// The error of building an answer to a received stanza.
class StanzaResponseError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    MissingAttribute,     // "stanza is missing required '{}' attribute"
    LocalIdentity,        // "the local device identity is unavailable"
    UnsupportedClass,     // "the stanza class does not support this response"
    Encode,               // "failed to encode stanza response"
  };
  static StanzaResponseError missing_attribute(std::string_view name);
  static StanzaResponseError local_identity();
  static StanzaResponseError unsupported_class();
  static StanzaResponseError encode();
  Kind kind() const { return kind_; }

 private:
  StanzaResponseError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Whether `text` is the literal `lit`: its fixed length lets the compare run inline, with
// no call, on the intake's per-stanza checks.
template <std::size_t N>
bool is_literal(std::string_view text, const char (&lit)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

// Whether `from` (text parsed as a JID, or a JID) is the status broadcast address.
bool is_status_broadcast_value(const oriel_binary::ValueRef* from);
// Whether the node's `from` is the status broadcast address.
bool is_status_broadcast_stanza(const oriel_binary::NodeRef& node);

// Whether the intake sends a transport ack for this received top-level stanza: it needs
// `id` and `from`; "call", "notification" and "receipt" always, "status" from the status
// broadcast, "message" from a newsletter or the status broadcast, nothing else.
bool should_ack(const oriel_binary::NodeRef& node);
// The same, with the node's `from` and `id` attributes (the first pair of each, or null)
// already read.
bool should_ack(const oriel_binary::NodeRef& node, const oriel_binary::ValueRef* from, const oriel_binary::ValueRef* id);

// The marshalled ack of `node` (flags byte 0, then the binary node): attributes class, id,
// to (the stanza's from), from (`own_pn`, for "message" and "status" only), participant,
// recipient, type, with received values written back in their received form. With
// `drop_echoed_participant` a receipt's participant equal to its from is left out; an
// encrypt notification with an identity child loses its type.
std::expected<std::vector<std::uint8_t>, StanzaResponseError> encode_ack_bytes(
    const oriel_binary::NodeRef& node, const std::optional<oriel_binary::Jid>& own_pn, bool drop_echoed_participant);

}  // namespace oriel::client
