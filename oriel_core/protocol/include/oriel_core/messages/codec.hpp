// The entry points through which the client turns a Message (and the few records the receive
// path meets on their own) into bytes and back. Thin names over the generated codec, with
// the limits every decode uses: nesting depth 100 and a 32 MiB element budget.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "oriel_proto/wire.hpp"

namespace oriel_proto {
struct Message;
struct MessageContextInfo;
struct MessageSecretMessage;
struct ReactionMessage;
}  // namespace oriel_proto

namespace oriel_core::codec {

using oriel_proto::wire::DecodeError;
using oriel_proto::wire::SizeCache;

// Decodes the whole slice as one Message; the partly decoded value is dropped on error.
std::expected<oriel_proto::Message, DecodeError> message_decode(std::span<const std::uint8_t> bytes);
std::expected<oriel_proto::ReactionMessage, DecodeError> reaction_message_decode(
    std::span<const std::uint8_t> bytes);
std::expected<oriel_proto::MessageSecretMessage, DecodeError> message_secret_message_decode(
    std::span<const std::uint8_t> bytes);

// A new vector holding exactly the encoding. Throws oriel_proto::wire::EncodeError (an
// internal fault, never outside input) above 2,147,483,647 bytes.
std::vector<std::uint8_t> message_to_vec(const oriel_proto::Message& message);
// Appends the encoding to `out`; same limit.
void message_encode_into(const oriel_proto::Message& message, std::vector<std::uint8_t>& out);
// The encoded length; same limit.
std::size_t message_encoded_len(const oriel_proto::Message& message);

// The two passes on the caller's cache: compute_size fills an empty cache (no size check),
// write_to appends the encoding using that cache. Room may be reserved in between; the
// message must not change between the two calls.
std::uint32_t message_compute_size(const oriel_proto::Message& message, SizeCache& cache);
void message_write_to(const oriel_proto::Message& message, SizeCache& cache,
                      std::vector<std::uint8_t>& out);

// The same three passes for the message-level context.
std::uint32_t message_context_info_compute_size(const oriel_proto::MessageContextInfo& context,
                                                SizeCache& cache);
void message_context_info_write_to(const oriel_proto::MessageContextInfo& context,
                                   SizeCache& cache, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> message_context_info_to_vec(const oriel_proto::MessageContextInfo& context);
// Merges encoded bytes into `context` (scalars replaced, records merged, lists appended);
// fails only on malformed bytes, and then `context` may hold part of them.
std::expected<void, DecodeError> message_context_info_merge(oriel_proto::MessageContextInfo& context,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace oriel_core::codec
