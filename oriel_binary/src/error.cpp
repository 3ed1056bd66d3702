#include "oriel_binary/error.hpp"

#include <fmt/format.h>

namespace oriel_binary {

std::string Utf8Error::display() const {
  if (error_len != 0) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len,
                       valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      std::uint8_t c = s[i + k];
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += need + 1;
  }
  return std::nullopt;
}

BinaryError BinaryError::io(IoError e) {
  Detail d;
  d.io = std::move(e);
  return with_detail(Kind::Io, std::move(d));
}
BinaryError BinaryError::invalid_token(std::uint8_t byte) {
  BinaryError b(Kind::InvalidToken);
  b.byte_ = byte;
  return b;
}
BinaryError BinaryError::attr_parse(std::string text) {
  Detail d;
  d.text = std::move(text);
  return with_detail(Kind::AttrParse, std::move(d));
}
BinaryError BinaryError::missing_attr(std::string key) {
  Detail d;
  d.text = std::move(key);
  return with_detail(Kind::MissingAttr, std::move(d));
}
BinaryError BinaryError::invalid_utf8(Utf8Error e) {
  BinaryError b(Kind::InvalidUtf8);
  b.utf8_ = e;
  return b;
}
BinaryError BinaryError::zlib(std::string text) {
  Detail d;
  d.text = std::move(text);
  return with_detail(Kind::Zlib, std::move(d));
}
BinaryError BinaryError::jid(JidError e) {
  Detail d;
  d.jid = std::move(e);
  return with_detail(Kind::Jid, std::move(d));
}
BinaryError BinaryError::leftover_data(std::size_t n) {
  BinaryError b(Kind::LeftoverData);
  b.count_ = n;
  return b;
}
BinaryError BinaryError::attr_list(std::vector<BinaryError> errors) {
  Detail d;
  d.list = std::move(errors);
  return with_detail(Kind::AttrList, std::move(d));
}

const std::string& BinaryError::text() const noexcept {
  static const std::string kEmpty;
  return d_ ? d_->text : kEmpty;
}

const std::vector<BinaryError>& BinaryError::list() const noexcept {
  static const std::vector<BinaryError> kEmpty;
  return d_ ? d_->list : kEmpty;
}

namespace {
std::string list_debug(const std::vector<BinaryError>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += l[i].debug();
  }
  out += "]";
  return out;
}
}  // namespace

std::string BinaryError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", d_ ? d_->io.message : std::string());
    case Kind::InvalidToken:
      return fmt::format("Invalid token read from stream: {}", byte_);
    case Kind::InvalidNode:
      return "Invalid node format";
    case Kind::NonStringKey:
      return "Attribute key was not a string";
    case Kind::AttrParse:
      return fmt::format("Attribute parsing failed: {}", text());
    case Kind::MissingAttr:
      return fmt::format("Missing required attribute: {}", text());
    case Kind::InvalidUtf8:
      return fmt::format("Data is not valid UTF-8: {}", utf8_.display());
    case Kind::Zlib:
      return fmt::format("Zlib decompression error: {}", text());
    case Kind::Jid:
      return fmt::format("JID parsing error: {}", jid_error() ? jid_error()->display() : std::string());
    case Kind::UnexpectedEof:
      return "Unexpected end of binary data";
    case Kind::EmptyData:
      return "Received empty data where payload was expected";
    case Kind::LeftoverData:
      return fmt::format("Leftover data after decoding: {} bytes", count_);
    case Kind::AttrList:
      return fmt::format("Multiple attribute parsing errors: {}", list_debug(list()));
    case Kind::MaxDepthExceeded:
      return "Node nesting exceeded the maximum depth";
    case Kind::PlanMismatch:
      return "Exact-marshal encode diverged from its size plan";
  }
  return {};
}

std::string BinaryError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", debug_quote(d_ ? d_->io.message : std::string()));
    case Kind::InvalidToken:
      return fmt::format("InvalidToken({})", byte_);
    case Kind::InvalidNode:
      return "InvalidNode";
    case Kind::NonStringKey:
      return "NonStringKey";
    case Kind::AttrParse:
      return fmt::format("AttrParse({})", debug_quote(text()));
    case Kind::MissingAttr:
      return fmt::format("MissingAttr({})", debug_quote(text()));
    case Kind::InvalidUtf8:
      return fmt::format("InvalidUtf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})",
                         utf8_.valid_up_to,
                         utf8_.error_len ? fmt::format("Some({})", utf8_.error_len) : "None");
    case Kind::Zlib:
      return fmt::format("Zlib({})", debug_quote(text()));
    case Kind::Jid:
      return fmt::format("Jid({})", jid_error() ? jid_error()->debug() : std::string());
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::EmptyData:
      return "EmptyData";
    case Kind::LeftoverData:
      return fmt::format("LeftoverData({})", count_);
    case Kind::AttrList:
      return fmt::format("AttrList({})", list_debug(list()));
    case Kind::MaxDepthExceeded:
      return "MaxDepthExceeded";
    case Kind::PlanMismatch:
      return "PlanMismatch";
  }
  return {};
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace oriel_binary
