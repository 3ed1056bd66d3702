#include "text.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "oriel_core/text/utf8.hpp"

namespace dezuzuvu {
namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) { return oriel_core::text::is_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return oriel_core::text::lossy_utf8(bytes); }

std::string trim_white_space(std::string_view text) { return std::string(oriel_core::text::trim(text)); }

std::string to_upper(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = oriel_core::text::decode_char(text, i, cp);
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    i += n;
    if (cp >= 'a' && cp <= 'z') {
      out.push_back(static_cast<char>(cp - 'a' + 'A'));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0xDF) {
      out += "SS";
    } else {
      const char32_t up =
          utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)) : cp;
      append_utf8(out, up);
    }
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out.push_back(' ');
  return out;
}

std::expected<void, std::string> write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 &&
      !std::ferror(stdout)) {
    return {};
  }
  const int err = errno != 0 ? errno : EIO;
  return std::unexpected(fmt::format("printing: {}", std::strerror(err)));
}

VerbResult print_output(std::string_view text) {
  if (auto printed = write_stdout(text); !printed) return std::unexpected(printed.error());
  return 0;
}

}  // namespace dezuzuvu
