#include "text.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

namespace dezuzuvu {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when the sequence there is
// ill-formed (then `len_bad` is the length of the maximal ill-formed prefix, at least 1).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len_bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len_bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
    len_bad = k + 1;
  }
  return n;
}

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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  char32_t cp;
  std::size_t bad;
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp, bad);
    if (n == 0) n = bad;  // not expected for valid input; keep the bytes
    else if (is_white_space(cp)) {
      i += n;
      continue;
    }
    if (begin == text.size()) begin = i;
    end = i + n;
    i += n;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp, bad);
    if (n == 0) {
      out.append(text.substr(i, bad));
      i += bad;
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
