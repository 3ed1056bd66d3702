#include "oriel_core/messages/inspection.hpp"

#include <array>

#include <fmt/format.h>

#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/proto_helpers.hpp"

namespace oriel_core::messages {
namespace {

namespace wire = oriel_proto::wire;

constexpr std::array<std::uint32_t, 2> kDeviceSentPath{31, 2};
constexpr std::array<std::uint32_t, 3> kHistoryPayloadPath{12, 6, 11};
constexpr std::array<std::uint32_t, 5> kWrappedHistoryPayloadPath{31, 2, 12, 6, 11};

Error decode_failure(const wire::DecodeError& e) { return Error(e.message()); }

// Strips n bytes of value n (n = the last byte); version 3 plaintexts are not padded.
std::expected<std::size_t, Error> unpadded_length(const std::vector<std::uint8_t>& plaintext,
                                                  std::uint8_t version) {
  if (version == 3) return plaintext.size();
  if (plaintext.empty()) return std::unexpected(Error("plaintext is empty, cannot unpad"));
  std::uint8_t n = plaintext.back();
  if (n == 0 || n > plaintext.size()) {
    return std::unexpected(Error(fmt::format("invalid padding length: {}", n)));
  }
  for (std::size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return std::unexpected(Error("invalid padding bytes"));
  }
  return plaintext.size() - n;
}

}  // namespace

std::expected<DecodedPlaintext, Error> decode_plaintext_detached_history_sync(
    std::vector<std::uint8_t> plaintext, std::uint8_t version) {
  auto length = unpadded_length(plaintext, version);
  if (!length) return std::unexpected(length.error());
  plaintext.resize(*length);
  oriel_binary::SharedBytes content = oriel_binary::SharedBytes::from_vector(std::move(plaintext));
  std::span<const std::uint8_t> bytes(content.data(), content.size());

  auto wrapped = contains_nested_message_field(bytes, kDeviceSentPath);
  if (!wrapped) return std::unexpected(decode_failure(wrapped.error()));
  std::span<const std::uint32_t> path = *wrapped ? std::span<const std::uint32_t>(kWrappedHistoryPayloadPath)
                                                 : std::span<const std::uint32_t>(kHistoryPayloadPath);
  auto redaction = redact_nested_bytes_field(bytes, path);
  if (!redaction) return std::unexpected(decode_failure(redaction.error()));

  auto decoded = codec::message_decode(redaction->bytes ? std::span<const std::uint8_t>(*redaction->bytes)
                                                        : bytes);
  if (!decoded) {
    return std::unexpected(
        Error(fmt::format("Failed to decode decrypted plaintext: {}", decoded.error().message())));
  }
  DecodedPlaintext out{std::move(*decoded), std::nullopt};

  oriel_proto::Message* base = &out.message;
  if (base->device_sent_message && base->device_sent_message->message) {
    base = &*base->device_sent_message->message;
  }
  if (base->protocol_message && base->protocol_message->history_sync_notification) {
    DetachedHistorySync detached{std::move(*base->protocol_message->history_sync_notification),
                                 std::nullopt};
    base->protocol_message->history_sync_notification.reset();
    if (detached.notification.inline_payload) {
      detached.payload =
          oriel_binary::SharedBytes::from_vector(std::move(*detached.notification.inline_payload));
      detached.notification.inline_payload.reset();
    }
    out.history_sync = std::move(detached);
  }
  if (redaction->range) {
    if (!out.history_sync) {
      return std::unexpected(Error("inline history-sync payload had no decoded notification"));
    }
    auto [start, end] = *redaction->range;
    out.history_sync->payload = content.slice(start, end - start);
  }
  return out;
}

oriel_proto::Message unwrap_device_sent(oriel_proto::Message message) {
  if (!message.device_sent_message || !message.device_sent_message->message) return message;
  oriel_proto::Message inner = std::move(*message.device_sent_message->message);
  inner.message_context_info = proto_helpers::merge_dsm_context(
      std::move(inner.message_context_info), std::move(message.message_context_info));
  return inner;
}

bool is_sender_key_distribution_only(const oriel_proto::Message& m) {
  if (!m.sender_key_distribution_message_2 && !m.sender_key_distribution_message_15) return false;
  // The common content kinds first: any of them settles the answer at once.
  if (m.text || m.extended_text_message || m.image_message || m.video_message_9 ||
      m.audio_message || m.document_message || m.reaction_message || m.protocol_message ||
      m.sticker_message || m.contact_message || m.location_message || m.live_location_message) {
    return false;
  }
  // Complete test: the encoding must consist of fields 2, 15 and 35 alone.
  wire::SizeCache cache;
  std::uint64_t total = m.size_pass(cache);
  auto part = [](const auto& box, std::uint64_t key_size) -> std::uint64_t {
    if (!box) return 0;
    wire::SizeCache c;
    return key_size + wire::delimited_size(box->size_pass(c));
  };
  std::uint64_t allowed = part(m.sender_key_distribution_message_2, 1) +
                          part(m.sender_key_distribution_message_15, 1) +
                          part(m.message_context_info, 2);
  return total == allowed;
}

}  // namespace oriel_core::messages
