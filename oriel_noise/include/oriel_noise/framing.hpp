#pragma once

// Frames: a 3-byte big-endian length, then the payload. Plain byte handling, no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "oriel_core/error.hpp"
#include "oriel_noise/bytes.hpp"

namespace oriel_noise::framing {

// Exclusive bound on a payload length: 2^24.
inline constexpr std::size_t kMaxFrameSize = 16'777'216;

// The error of frame encoding; only its message matters to callers.
class FramingError : public oriel_core::Error {
 public:
  using oriel_core::Error::Error;
};

// "Frame is too large (max: 16777216, got: {len})".
FramingError frame_too_large(std::size_t len);

// `header` (if given), the length of `payload` and `payload`, allocated once at the exact
// size. Fails for payloads of kMaxFrameSize bytes or more.
std::expected<Bytes, FramingError> encode_frame(ByteView payload, std::optional<ByteView> header);

// Appends only the 3-byte length, first reserving room for the payload the caller appends
// next. `buffer` is untouched on failure.
std::expected<void, FramingError> append_frame_header_into(std::size_t length, Bytes& buffer);

// One received frame payload. The caller owns it outright and may rewrite it in place; it
// shares storage with the decoder it came from but never overlaps what the decoder writes.
class Frame {
 public:
  Frame() = default;
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  MutableByteView bytes() { return {data_, size_}; }
  ByteView bytes() const { return {data_, size_}; }
  // Shortens the frame to `n` bytes when it is longer.
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }
  Bytes to_vec() const { return Bytes(data_, data_ + size_); }

 private:
  friend class FrameDecoder;
  Frame(std::shared_ptr<std::uint8_t[]> chunk, std::uint8_t* data, std::size_t size)
      : chunk_(std::move(chunk)), data_(data), size_(size) {}
  std::shared_ptr<std::uint8_t[]> chunk_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Reassembles frames from the transport's byte stream. One per reader; not thread-safe.
// The buffer starts at 1 KiB, reserves at most 64 KiB ahead for a partial frame (once less
// than 1 KiB of room is left, so small reads do not regrow it each time), and goes back to a
// fresh 1 KiB buffer once it has grown past 64 KiB and at most 1 KiB is pending.
class FrameDecoder {
 public:
  static constexpr std::size_t kInitialCapacity = 1024;
  static constexpr std::size_t kLargeCapacity = 65'536;

  FrameDecoder();

  // Appends received bytes.
  void feed(ByteView bytes);
  // The next complete frame, or none when the buffer does not hold one yet. Call it in a
  // loop after each feed: one read may carry several frames or part of one.
  std::optional<Frame> decode_frame();

  // Bytes buffered and not yet returned.
  std::size_t buffered() const { return len_; }
  // Room for bytes without a new allocation, counted from the first buffered byte.
  std::size_t capacity() const { return cap_ - begin_; }
  bool buffer_oversized() const { return oversized_; }

 private:
  std::size_t spare() const { return cap_ - begin_ - len_; }
  // Makes room for `additional` bytes after the buffered ones.
  void reserve(std::size_t additional);
  void replace_buffer(std::size_t capacity);

  std::shared_ptr<std::uint8_t[]> chunk_;
  std::size_t cap_ = 0;    // size of chunk_
  std::size_t begin_ = 0;  // offset of the first buffered byte in chunk_
  std::size_t len_ = 0;
  bool oversized_ = false;
};

}  // namespace oriel_noise::framing
