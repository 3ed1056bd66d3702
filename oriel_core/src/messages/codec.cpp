#include "oriel_core/messages/codec.hpp"

#include "oriel_proto/message.pb.hpp"

#include "oriel_proto/runtime.hpp"

namespace oriel_core::codec {

std::expected<oriel_proto::Message, DecodeError> message_decode(std::span<const std::uint8_t> bytes) {
  return oriel_proto::decode<oriel_proto::Message>(bytes);
}

std::expected<oriel_proto::ReactionMessage, DecodeError> reaction_message_decode(
    std::span<const std::uint8_t> bytes) {
  return oriel_proto::decode<oriel_proto::ReactionMessage>(bytes);
}

std::expected<oriel_proto::MessageSecretMessage, DecodeError> message_secret_message_decode(
    std::span<const std::uint8_t> bytes) {
  return oriel_proto::decode<oriel_proto::MessageSecretMessage>(bytes);
}

std::vector<std::uint8_t> message_to_vec(const oriel_proto::Message& message) {
  return oriel_proto::encode(message);
}

void message_encode_into(const oriel_proto::Message& message, std::vector<std::uint8_t>& out) {
  oriel_proto::encode_into(message, out);
}

std::size_t message_encoded_len(const oriel_proto::Message& message) {
  return oriel_proto::encoded_len(message);
}

std::uint32_t message_compute_size(const oriel_proto::Message& message, SizeCache& cache) {
  return message.compute_size(cache);
}

void message_write_to(const oriel_proto::Message& message, SizeCache& cache,
                      std::vector<std::uint8_t>& out) {
  message.write_to(cache, out);
}

std::uint32_t message_context_info_compute_size(const oriel_proto::MessageContextInfo& context,
                                                SizeCache& cache) {
  return context.compute_size(cache);
}

void message_context_info_write_to(const oriel_proto::MessageContextInfo& context,
                                   SizeCache& cache, std::vector<std::uint8_t>& out) {
  context.write_to(cache, out);
}

std::vector<std::uint8_t> message_context_info_to_vec(const oriel_proto::MessageContextInfo& context) {
  return oriel_proto::encode(context);
}

std::expected<void, DecodeError> message_context_info_merge(oriel_proto::MessageContextInfo& context,
                                                            std::span<const std::uint8_t> bytes) {
  return oriel_proto::merge_from(context, bytes);
}

}  // namespace oriel_core::codec
