#include "oriel_noise/framing.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "log.hpp"

namespace oriel_noise::framing {
namespace {

void put_length(std::uint8_t* p, std::size_t len) {
  p[0] = static_cast<std::uint8_t>(len >> 16);
  p[1] = static_cast<std::uint8_t>(len >> 8);
  p[2] = static_cast<std::uint8_t>(len);
}

}  // namespace

FramingError frame_too_large(std::size_t len) {
  return FramingError(fmt::format("Frame is too large (max: {}, got: {})", kMaxFrameSize, len));
}

std::expected<Bytes, FramingError> encode_frame(ByteView payload, std::optional<ByteView> header) {
  if (payload.size() >= kMaxFrameSize) return std::unexpected(frame_too_large(payload.size()));
  const std::size_t header_len = header ? header->size() : 0;
  Bytes out(header_len + 3 + payload.size());
  std::uint8_t* p = out.data();
  if (header_len != 0) std::memcpy(p, header->data(), header_len);
  put_length(p + header_len, payload.size());
  if (!payload.empty()) std::memcpy(p + header_len + 3, payload.data(), payload.size());
  return out;
}

std::expected<void, FramingError> append_frame_header_into(std::size_t length, Bytes& buffer) {
  if (length >= kMaxFrameSize) return std::unexpected(frame_too_large(length));
  if (buffer.capacity() - buffer.size() < length + 3) buffer.reserve(buffer.size() + length + 3);
  std::uint8_t len[3];
  put_length(len, length);
  buffer.insert(buffer.end(), len, len + 3);
  return {};
}

FrameDecoder::FrameDecoder() { replace_buffer(kInitialCapacity); }

void FrameDecoder::replace_buffer(std::size_t capacity) {
  auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (len_ != 0) std::memcpy(fresh.get(), chunk_.get() + begin_, len_);
  chunk_ = std::move(fresh);
  cap_ = capacity;
  begin_ = 0;
}

void FrameDecoder::reserve(std::size_t additional) {
  if (spare() >= additional) return;
  // Frames handed out may still point into the chunk, so the buffered bytes are moved to
  // its front only when nobody else holds it.
  if (chunk_.use_count() == 1 && cap_ >= len_ + additional) {
    if (len_ != 0) std::memmove(chunk_.get(), chunk_.get() + begin_, len_);
    begin_ = 0;
    return;
  }
  replace_buffer(len_ + additional);
}

void FrameDecoder::feed(ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  if (spare() < n) {
    reserve(std::max(n, kInitialCapacity));
    if (capacity() > kLargeCapacity) oversized_ = true;
    if (spare() < n) reserve(n);
  }
  std::memcpy(chunk_.get() + begin_ + len_, bytes.data(), n);
  len_ += n;
}

std::optional<Frame> FrameDecoder::decode_frame() {
  if (len_ < 3) return std::nullopt;
  const std::uint8_t* p = chunk_.get() + begin_;
  const std::size_t frame_len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
  if (len_ < frame_len + 3) {
    // Grow towards the announced length by at most 64 KiB at a time, so a peer's length
    // field alone cannot make us reserve 16 MiB. Grow only once less than 1 KiB of room is
    // left: a large frame arriving in small reads then moves its bytes once per step, not
    // once per read.
    const std::size_t missing = std::min(frame_len + 3 - len_, kLargeCapacity);
    if (spare() < std::min(missing, kInitialCapacity)) {
      reserve(std::max(missing, kInitialCapacity));
      if (capacity() > kLargeCapacity) oversized_ = true;
    }
    return std::nullopt;
  }
  Frame frame(chunk_, chunk_.get() + begin_ + 3, frame_len);
  begin_ += frame_len + 3;
  len_ -= frame_len + 3;
  static const auto log = detail::logger("oriel_noise::framing");
  log->trace("<-- Decoded frame: {} bytes", frame_len);
  if ((oversized_ || capacity() > kLargeCapacity) && len_ <= kInitialCapacity) {
    replace_buffer(kInitialCapacity);
    oversized_ = false;
  }
  return frame;
}

}  // namespace oriel_noise::framing
