// One streaming pass over the top-level fields of a compressed history blob: each field is
// inflated once and handed out in place, so memory stays within the largest top-level field
// plus the inflater's window. Also the parse's error and the malformation errors the walker
// and the in-memory scanners share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oriel_binary/error.hpp"
#include "oriel_binary/zlib_pool.hpp"

namespace oriel_core::history_sync {

// The error of a whole history parse. Its debug form is the kind name followed by the
// payload in parentheses (a text in double quotes); UnreadConversations prints its name.
struct HistorySyncError {
  enum class Kind : std::uint8_t { DecompressionError, ProtobufDecodeError, MalformedProtobuf, UnreadConversations };
  Kind kind = Kind::MalformedProtobuf;
  // DecompressionError: the inflater's error kind; the text of every kind but the last.
  oriel_binary::IoError::Kind io_kind = oriel_binary::IoError::Kind::InvalidData;
  std::string text;

  static HistorySyncError decompression(oriel_binary::IoError e) {
    return {Kind::DecompressionError, e.kind, std::move(e.message)};
  }
  static HistorySyncError malformed(std::string text) {
    return {Kind::MalformedProtobuf, oriel_binary::IoError::Kind::InvalidData, std::move(text)};
  }
  std::string debug() const;
};

HistorySyncError malformed_varint();
// "{kind} field overflows buffer: pos={}, len={}, buf={}".
HistorySyncError field_overflow(std::string_view kind, std::size_t pos, std::size_t len, std::size_t buf);

// Reads one varint at `*pos` of `bytes` (at most 10 bytes, the tenth at most 1) and moves
// `*pos` past it; none when it is cut off or overlong.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t* pos) noexcept;

// One top-level field: tag, length prefix if any, payload; valid until the next call.
struct FieldSpan {
  const std::uint8_t* bytes = nullptr;
  std::size_t span_len = 0;
  std::size_t header_len = 0;
  std::uint32_t field_number = 0;
  std::uint32_t wire_type = 0;

  std::span<const std::uint8_t> payload() const { return {bytes + header_len, span_len - header_len}; }
};

class FieldWalker {
 public:
  // `compressed` is borrowed: it must stay alive and unchanged for the walker's life.
  FieldWalker(std::span<const std::uint8_t> compressed, std::size_t cap);

  // The next top-level field, or none at the proper end of the stream.
  std::expected<std::optional<FieldSpan>, HistorySyncError> next_field();
  // Decompressed bytes before the read position once the last span is consumed.
  std::size_t parsed_bytes() const noexcept;

  std::size_t total_out() const noexcept { return reader_.total_out(); }
  std::size_t total_in() const noexcept { return reader_.total_in(); }
  std::size_t input_len() const noexcept { return reader_.input_len(); }

 private:
  oriel_binary::zlib_pool::InflateReader reader_;
  std::size_t pending_ = 0;
};

}  // namespace oriel_core::history_sync
