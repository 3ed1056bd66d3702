// What the receive side does with a decrypted plaintext before dispatching it: unpad and
// decode it while cutting a large inline history-sync payload out without copying it,
// unwrap a device-sent copy, and test for distribution-only content. Two byte scanners
// look into encoded messages without decoding them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oriel_binary/shared_bytes.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_core::messages {

// The history-sync notification taken out of a decoded message, with its inline payload
// as a slice of the plaintext buffer (shared, not copied) when it carried one.
struct DetachedHistorySync {
  oriel_proto::HistorySyncNotification notification;
  std::optional<oriel_binary::SharedBytes> payload;
};

struct DecodedPlaintext {
  oriel_proto::Message message;  // without its history-sync notification, if it had one
  std::optional<DetachedHistorySync> history_sync;
};

// Unpads (version 3 plaintexts carry no padding) and decodes `plaintext`; `version` is the
// "v" of the enc element (2 when missing). Errors: "plaintext is empty, cannot unpad",
// "invalid padding length: {n}", "invalid padding bytes", a scanner decode error,
// "Failed to decode decrypted plaintext: {error}", "inline history-sync payload had no
// decoded notification".
std::expected<DecodedPlaintext, Error> decode_plaintext_detached_history_sync(
    std::vector<std::uint8_t> plaintext, std::uint8_t version);

// The content of a device-sent copy with the wrapper's message-level context merged in
// (merge_dsm_context); the message unchanged when field 31 is unset or holds no message.
// Pure: it does not check who sent the copy. Contract for the receive pipeline: only a
// message that really comes from one of the account's own devices may be unwrapped (and
// have its inline history payload honoured); a copy from anyone else must be refused
// before this is called, or a contact could pass off content as sent by this account.
oriel_proto::Message unwrap_device_sent(oriel_proto::Message message);

// True when field 2 or 15 is set and no field other than 2, 15 and 35 is.
bool is_sender_key_distribution_only(const oriel_proto::Message& message);

// Whether `bytes` holds a length-delimited field path[0] (with a two-number path: whose
// value holds a length-delimited field path[1], one level down). `path` has 1 or 2 numbers.
std::expected<bool, oriel_proto::wire::DecodeError> contains_nested_message_field(
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> path);

// The result of cutting a nested bytes field out of an encoding.
struct Redaction {
  // Start and end offset, in the scanned bytes, of the last removed field's value.
  std::optional<std::pair<std::size_t, std::size_t>> range;
  // The bytes without the field; none when nothing was removed.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Removes every field at `path` (length-delimited fields, outermost first), rewriting the
// lengths of the records that held it; nothing is copied unless something is removed.
std::expected<Redaction, oriel_proto::wire::DecodeError> redact_nested_bytes_field(
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> path);

}  // namespace oriel_core::messages
