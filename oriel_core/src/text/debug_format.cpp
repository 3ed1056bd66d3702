/*
 * Renders a byte string as a double-quoted literal for debug output. Each step reads one
 * character: valid UTF-8 is copied or escaped, and a byte that starts no valid character is
 * written as a two-digit hex escape, so malformed input is shown rather than rejected.
 */
#include "oriel_core/text/debug_format.hpp"

#include <fmt/format.h>

#include "oriel_core/text/utf8.hpp"

namespace oriel_core::text {
namespace {

// Characters shown as \u{..}: controls, and format characters that would otherwise be
// invisible or reorder the text around them.
bool escaped_as_unicode(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  return false;
}

}  // namespace

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto rest = s.substr(i);
    // Four bytes hold the longest character. Only a fault at offset 0 concerns the current one; a
    // later offset belongs to a following character, perhaps cut by the window.
    auto bad = validate_utf8(rest.substr(0, std::min<std::size_t>(rest.size(), 4)));
    std::size_t len;
    if (bad && bad->valid_up_to == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    auto b0 = static_cast<unsigned char>(s[i]);
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = b0 < 0x80 ? b0 : b0 < 0xE0 ? (b0 & 0x1F) : b0 < 0xF0 ? (b0 & 0x0F) : (b0 & 0x07);
    // For the bytes C3 A9, the lead leaves 3 and this step gives 3 << 6 | 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (escaped_as_unicode(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace oriel_core::text
