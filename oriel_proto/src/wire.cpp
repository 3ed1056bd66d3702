#include "oriel_proto/wire.hpp"

namespace oriel_proto::wire {

std::string DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::EndOfInput:
      return "unexpected end of buffer";
    case DecodeErrorKind::OverlongVarint:
      return "varint exceeded maximum length of 10 bytes";
    case DecodeErrorKind::BadWireType:
      return "invalid wire type: " + std::to_string(a);
    case DecodeErrorKind::BadFieldNumber:
      return "invalid field number";
    case DecodeErrorKind::NestedTooLong:
      return "message length exceeds the size limit (2 GiB protobuf maximum, or a configured "
             "DecodeOptions limit)";
    case DecodeErrorKind::WireTypeMismatch:
      return "wire type mismatch on field " + std::to_string(a) + ": expected " +
             std::to_string(b) + ", got " + std::to_string(c);
    case DecodeErrorKind::BadUtf8:
      return "invalid UTF-8 in string field";
    case DecodeErrorKind::TooDeep:
      return "recursion limit exceeded";
    case DecodeErrorKind::BadEndGroup:
      return "invalid end-group tag: field number " + std::to_string(a);
    case DecodeErrorKind::ElementMemory:
      return "element memory limit exceeded";
  }
  return "unexpected end of buffer";
}

bool valid_utf8(const char* data, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      else if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void SizeCache::throw_exhausted() {
  throw EncodeError("size cache exhausted: the record changed between size and write pass");
}

void SizeCache::throw_mismatch() {
  throw EncodeError("write pass disagrees with the size pass");
}

void SizeCache::grow() {
  std::vector<std::uint32_t> room(std::size_t{capacity_} * 2);
  std::memcpy(room.data(), slots_, std::size_t{count_} * sizeof(std::uint32_t));
  more_ = std::move(room);
  slots_ = more_.data();
  capacity_ *= 2;
}

bool Reader::read_varint_slow(std::uint64_t& v) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return fail(DecodeErrorKind::EndOfInput);
    std::uint8_t b = *p++;
    result |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      v = result;
      return true;
    }
  }
  return fail(DecodeErrorKind::OverlongVarint);
}

bool Reader::read_tag_slow(std::uint32_t& tag) {
  std::uint64_t key;
  if (!read_varint(key)) return false;
  if (key > 0xFFFF'FFFFu || (key >> 3) == 0) return fail(DecodeErrorKind::BadFieldNumber);
  std::uint32_t wire_type = static_cast<std::uint32_t>(key & 7);
  if (wire_type > 5) return fail(DecodeErrorKind::BadWireType, wire_type);
  tag = static_cast<std::uint32_t>(key);
  return true;
}

bool Reader::skip(std::uint32_t tag) {
  switch (tag & 7) {
    case kVarint: {
      std::uint64_t v;
      return read_varint(v);
    }
    case kFixed64:
      if (end - p < 8) return fail(DecodeErrorKind::EndOfInput);
      p += 8;
      return true;
    case kLengthDelimited: {
      std::size_t n;
      if (!read_length(n)) return false;
      p += n;
      return true;
    }
    case kStartGroup:
      return skip_group(tag >> 3);
    case kFixed32:
      if (end - p < 4) return fail(DecodeErrorKind::EndOfInput);
      p += 4;
      return true;
    default:  // a stray end-group key
      return fail(DecodeErrorKind::BadWireType, tag & 7);
  }
}

std::size_t Reader::count_ahead(std::uint32_t tag) const {
  Reader scan = *this;
  std::size_t count = 0;
  for (;;) {
    std::size_t n;
    if (!scan.read_length(n)) return count;
    scan.p += n;
    ++count;
    // Find the next field with the same key, skipping others (groups end the count).
    for (;;) {
      if (scan.p >= scan.end) return count;
      std::uint32_t next;
      if (!scan.read_tag(next) || (next & 7) == kStartGroup) return count;
      if (next == tag) break;
      if (!scan.skip(next)) return count;
    }
  }
}

bool Reader::skip_group(std::uint32_t number) {
  if (depth == 0) return fail(DecodeErrorKind::TooDeep);
  --depth;
  for (;;) {
    std::uint32_t tag;
    if (p >= end) return fail(DecodeErrorKind::EndOfInput);
    if (!read_tag(tag)) return false;
    if ((tag & 7) == kEndGroup) {
      if ((tag >> 3) != number) return fail(DecodeErrorKind::BadEndGroup, tag >> 3);
      ++depth;
      return true;
    }
    if (!skip(tag)) return false;
  }
}

}  // namespace oriel_proto::wire
