#include "oriel_core/history_sync/field_walker.hpp"

#include <fmt/format.h>

namespace oriel_core::history_sync {

std::string HistorySyncError::debug() const {
  switch (kind) {
    case Kind::DecompressionError:
      return fmt::format("DecompressionError({} \"{}\")",
                         io_kind == oriel_binary::IoError::Kind::InvalidData ? "InvalidData" : "Other", text);
    case Kind::ProtobufDecodeError:
      return fmt::format("ProtobufDecodeError(\"{}\")", text);
    case Kind::MalformedProtobuf:
      return fmt::format("MalformedProtobuf(\"{}\")", text);
    case Kind::UnreadConversations:
      break;
  }
  return "UnreadConversations";
}

HistorySyncError malformed_varint() { return HistorySyncError::malformed("truncated or overlong varint"); }

HistorySyncError field_overflow(std::string_view kind, std::size_t pos, std::size_t len, std::size_t buf) {
  return HistorySyncError::malformed(
      fmt::format("{} field overflows buffer: pos={}, len={}, buf={}", kind, pos, len, buf));
}

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t* pos) noexcept {
  std::uint64_t v = 0;
  std::size_t p = *pos;
  for (unsigned i = 0; i < 10; ++i) {
    if (p >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[p++];
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *pos = p;
      return v;
    }
  }
  return std::nullopt;
}

FieldWalker::FieldWalker(std::span<const std::uint8_t> compressed, std::size_t cap) : reader_(compressed, cap) {}

std::expected<std::optional<FieldSpan>, HistorySyncError> FieldWalker::next_field() {
  reader_.consume(pending_);
  pending_ = 0;
  auto have = [&](std::size_t n) -> std::expected<bool, HistorySyncError> {
    auto r = reader_.ensure(n);
    if (!r) return std::unexpected(HistorySyncError::decompression(std::move(r.error())));
    return *r;
  };
  auto one = have(1);
  if (!one) return std::unexpected(std::move(one.error()));
  if (!*one) {
    if (reader_.finished()) return std::nullopt;
    return std::unexpected(HistorySyncError::malformed("zlib stream truncated (missing terminator)"));
  }
  if (auto r = have(10); !r) return std::unexpected(std::move(r.error()));
  std::size_t pos = 0;
  const auto tag = read_varint(reader_.buffered(), &pos);
  if (!tag) return std::unexpected(malformed_varint());
  const std::size_t tag_len = pos;
  const auto wire = static_cast<std::uint32_t>(*tag & 7);
  std::size_t header = tag_len;
  std::size_t span = 0;
  switch (wire) {
    case 0: {
      if (auto r = have(tag_len + 10); !r) return std::unexpected(std::move(r.error()));
      if (!read_varint(reader_.buffered(), &pos)) return std::unexpected(malformed_varint());
      span = pos;
      break;
    }
    case 1:
    case 5: {
      const std::size_t width = wire == 1 ? 8 : 4;
      auto r = have(tag_len + width);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::unexpected(HistorySyncError::malformed(wire == 1 ? "fixed64 field truncated"
                                                                             : "fixed32 field truncated"));
      span = tag_len + width;
      break;
    }
    case 2: {
      if (auto r = have(tag_len + 10); !r) return std::unexpected(std::move(r.error()));
      const auto len = read_varint(reader_.buffered(), &pos);
      if (!len) return std::unexpected(malformed_varint());
      header = pos;
      if (*len > SIZE_MAX - header) {
        return std::unexpected(
            HistorySyncError::malformed(fmt::format("field span overflows: header={}, len={}", header, *len)));
      }
      span = header + static_cast<std::size_t>(*len);
      auto r = have(span);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::unexpected(HistorySyncError::malformed("length-delimited field truncated"));
      break;
    }
    default:
      return std::unexpected(HistorySyncError::malformed(fmt::format("unknown wire type {}", wire)));
  }
  pending_ = span;
  return FieldSpan{reader_.buffered().data(), span, header, static_cast<std::uint32_t>(*tag >> 3), wire};
}

std::size_t FieldWalker::parsed_bytes() const noexcept {
  const std::size_t window = reader_.buffered().size();
  const std::size_t unread = window > pending_ ? window - pending_ : 0;
  const std::size_t total = reader_.total_out();
  return total > unread ? total - unread : 0;
}

}  // namespace oriel_core::history_sync
