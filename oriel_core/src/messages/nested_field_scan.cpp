#include "oriel_core/messages/inspection.hpp"

#include "append_varint.hpp"

namespace oriel_core::messages {
namespace {

namespace wire = oriel_proto::wire;

bool find_length_delimited(wire::Reader& r, std::uint32_t number, bool& found) {
  found = false;
  while (!r.at_end()) {
    std::uint32_t tag;
    if (!r.read_tag(tag)) return false;
    if (tag == ((number << 3) | wire::kLengthDelimited)) {
      found = true;
      return true;
    }
    if (!r.skip(tag)) return false;
  }
  return true;
}

// Scans `data` (at offset `base` of the outer input); see redact_nested_bytes_field.
bool redact(std::span<const std::uint8_t> data, std::size_t base, std::span<const std::uint32_t> path,
            Redaction& out, wire::DecodeError& error) {
  wire::Reader r(data.data(), data.size());
  const std::uint8_t* copied = data.data();  // input before this is in out.bytes already
  auto fail = [&] {
    error = r.error;
    return false;
  };
  auto flush_to = [&](const std::uint8_t* upto) {
    if (!out.bytes) out.bytes.emplace().reserve(data.size());
    out.bytes->insert(out.bytes->end(), copied, upto);
  };
  while (!r.at_end()) {
    const std::uint8_t* field_start = r.p;
    std::uint32_t tag;
    if (!r.read_tag(tag)) return fail();
    if (tag != ((path[0] << 3) | wire::kLengthDelimited)) {
      if (!r.skip(tag)) return fail();
      continue;
    }
    const std::uint8_t* key_end = r.p;
    const std::uint8_t* value;
    std::size_t n;
    if (!r.read_view(value, n)) return fail();
    std::size_t value_off = base + static_cast<std::size_t>(value - data.data());
    if (path.size() == 1) {
      flush_to(field_start);
      copied = r.p;
      out.range = std::pair(value_off, value_off + n);
      continue;
    }
    Redaction inner;
    if (!redact(std::span(value, n), value_off, path.subspan(1), inner, error)) return false;
    if (inner.range) out.range = inner.range;
    if (inner.bytes) {
      flush_to(field_start);
      out.bytes->insert(out.bytes->end(), field_start, key_end);
      append_varint(*out.bytes, inner.bytes->size());
      out.bytes->insert(out.bytes->end(), inner.bytes->begin(), inner.bytes->end());
      copied = r.p;
    }
  }
  if (out.bytes) out.bytes->insert(out.bytes->end(), copied, data.data() + data.size());
  return true;
}

}  // namespace

std::expected<bool, oriel_proto::wire::DecodeError> contains_nested_message_field(
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> path) {
  wire::Reader r(bytes.data(), bytes.size());
  while (!r.at_end()) {
    bool found;
    if (!find_length_delimited(r, path[0], found)) return std::unexpected(r.error);
    if (!found) return false;
    const std::uint8_t* value;
    std::size_t n;
    if (!r.read_view(value, n)) return std::unexpected(r.error);
    if (path.size() == 1) return true;
    wire::Reader inner(value, n);
    if (!find_length_delimited(inner, path[1], found)) return std::unexpected(inner.error);
    if (found) return true;
  }
  return false;
}

std::expected<Redaction, oriel_proto::wire::DecodeError> redact_nested_bytes_field(
    std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> path) {
  Redaction out;
  wire::DecodeError error;
  if (!redact(bytes, 0, path, out, error)) return std::unexpected(error);
  return out;
}

}  // namespace oriel_core::messages
