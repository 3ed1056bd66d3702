#include "oriel_core/messages/message_utils.hpp"

#include "oriel_proto/message.pb.hpp"

#include <array>

#include "append_varint.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_core::messages {
namespace {

namespace wire = oriel_proto::wire;

// Random words drawn from the OS generator in batches, one pool per thread.
class PadRandom {
 public:
  std::uint32_t next() {
    if (used_ == words_.size()) {
      oriel_signal::crypto::random_bytes(
          std::span(reinterpret_cast<std::uint8_t*>(words_.data()), sizeof(words_)));
      used_ = 0;
    }
    return words_[used_++];
  }

 private:
  std::array<std::uint32_t, 64> words_{};
  std::size_t used_ = words_.size();
};

void append_padding(Bytes& out, std::uint8_t n) { out.insert(out.end(), n, n); }

// The encoded context with the room its splice takes (tag, length, body).
struct EncodedContext {
  wire::SizeCache cache;
  std::uint32_t length = 0;
  std::size_t splice_size() const { return 2 + wire::varint_size(length) + length; }
};

void splice(const oriel_proto::MessageContextInfo& context, EncodedContext& enc, Bytes& out) {
  out.push_back(0x9A);
  out.push_back(0x02);
  append_varint(out, enc.length);
  context.write_to(enc.cache, out);
}

void check_size(std::uint64_t n) {
  if (n > wire::kMaxEncodedSize) throw wire::EncodeError("plaintext exceeds 2 GiB");
}

constexpr std::size_t kMaxPadding = 16;

std::size_t context_part(const Bytes* ctx) {
  return ctx ? 2 + wire::varint_size(ctx->size()) + ctx->size() : 0;
}

// Steps shared by both direct-send builders. `recipient` holds exactly the content bytes:
// the own-devices copy is built around them first, then the context (`ctx`, encoded, or
// nullptr) is appended to both, then each is padded.
DmPlaintexts build_dm(Bytes recipient, const Bytes* ctx, const oriel_binary::Jid& destination) {
  std::size_t ctx_part = context_part(ctx);
  std::uint64_t m = recipient.size();
  oriel_binary::JidDsmDestination dest(destination);
  std::uint64_t d = dest.encoded_len();
  std::uint64_t h = 1 + wire::varint_size(d) + d + 1 + wire::varint_size(m) + m;
  check_size(2 + wire::varint_size(h) + h + ctx_part);

  DmPlaintexts out;
  out.own_devices.reserve(2 + wire::varint_size(h) + h + ctx_part + kMaxPadding);
  out.own_devices.push_back(0xFA);
  out.own_devices.push_back(0x01);
  append_varint(out.own_devices, h);
  out.own_devices.push_back(0x0A);
  append_varint(out.own_devices, d);
  oriel_binary::Utf8Sink sink{out.own_devices};
  dest.write_into(sink);
  out.own_devices.push_back(0x12);
  append_varint(out.own_devices, m);
  out.own_devices.insert(out.own_devices.end(), recipient.begin(), recipient.end());

  out.recipient = std::move(recipient);
  if (ctx) {
    for (Bytes* b : {&out.own_devices, &out.recipient}) {
      b->push_back(0x9A);
      b->push_back(0x02);
      append_varint(*b, ctx->size());
      b->insert(b->end(), ctx->begin(), ctx->end());
    }
  }
  out.recipient = MessageUtils::pad_message_v2(std::move(out.recipient));
  out.own_devices = MessageUtils::pad_message_v2(std::move(out.own_devices));
  return out;
}

}  // namespace

std::uint8_t MessageUtils::random_pad_len() {
  thread_local PadRandom random;
  return static_cast<std::uint8_t>((random.next() & 0x0F) + 1);
}

Bytes MessageUtils::pad_message_v2(Bytes bytes) {
  append_padding(bytes, random_pad_len());
  return bytes;
}

Bytes MessageUtils::encode_and_pad(const oriel_proto::Message& message) {
  return encode_and_pad_with_context(message, nullptr);
}

Bytes MessageUtils::encode_and_pad_with_context(const oriel_proto::Message& message,
                                                const oriel_proto::MessageContextInfo* context) {
  std::uint8_t n = random_pad_len();
  wire::SizeCache cache;
  std::uint64_t size = message.compute_size(cache);
  EncodedContext enc;
  std::size_t ctx_part = 0;
  if (context) {
    enc.length = context->compute_size(enc.cache);
    ctx_part = enc.splice_size();
  }
  check_size(size + ctx_part);
  Bytes out;
  out.reserve(size + ctx_part + n);
  message.write_to(cache, out);
  if (context) splice(*context, enc, out);
  append_padding(out, n);
  return out;
}

Bytes MessageUtils::pad_with_context_from_encoded(std::span<const std::uint8_t> encoded,
                                                  const oriel_proto::MessageContextInfo* context) {
  std::uint8_t n = random_pad_len();
  EncodedContext enc;
  std::size_t ctx_part = 0;
  if (context) {
    enc.length = context->compute_size(enc.cache);
    ctx_part = enc.splice_size();
  }
  check_size(encoded.size() + ctx_part);
  Bytes out;
  out.reserve(encoded.size() + ctx_part + n);
  out.assign(encoded.begin(), encoded.end());
  if (context) splice(*context, enc, out);
  append_padding(out, n);
  return out;
}

void push_message_field(const oriel_proto::MessageContextInfo& context, Bytes& buffer) {
  EncodedContext enc;
  enc.length = context.compute_size(enc.cache);
  splice(context, enc, buffer);
}

std::expected<DmPlaintexts, Error> MessageUtils::encode_dm_plaintexts(
    const oriel_proto::Message& message, const oriel_proto::MessageContextInfo* context,
    const oriel_binary::Jid& destination) {
  const oriel_proto::Message* content = &message;
  oriel_proto::Message copy;
  oriel_proto::MessageContextInfo merged;
  if (message.message_context_info) {
    copy = message;
    if (context) {
      Bytes bytes = codec::message_context_info_to_vec(*context);
      auto r = codec::message_context_info_merge(*copy.message_context_info, bytes);
      if (!r) return std::unexpected(Error("merge MessageContextInfo: " + r.error().message()));
    }
    merged = std::move(*copy.message_context_info);
    copy.message_context_info.reset();
    content = &copy;
    context = &merged;
  }
  Bytes ctx_bytes;
  if (context) ctx_bytes = codec::message_context_info_to_vec(*context);
  wire::SizeCache cache;
  std::uint64_t m = content->compute_size(cache);
  check_size(m);
  Bytes recipient;
  recipient.reserve(m + context_part(context ? &ctx_bytes : nullptr) + kMaxPadding);
  content->write_to(cache, recipient);
  return build_dm(std::move(recipient), context ? &ctx_bytes : nullptr, destination);
}

DmPlaintexts MessageUtils::dm_plaintexts_from_encoded(std::span<const std::uint8_t> encoded,
                                                      const oriel_proto::MessageContextInfo* context,
                                                      const oriel_binary::Jid& destination) {
  Bytes ctx_bytes;
  if (context) ctx_bytes = codec::message_context_info_to_vec(*context);
  const Bytes* ctx = context ? &ctx_bytes : nullptr;
  Bytes recipient;
  recipient.reserve(encoded.size() + context_part(ctx) + kMaxPadding);
  recipient.assign(encoded.begin(), encoded.end());
  return build_dm(std::move(recipient), ctx, destination);
}

}  // namespace oriel_core::messages
