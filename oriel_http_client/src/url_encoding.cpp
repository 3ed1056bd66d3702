/*
 * Escapes text for use in URLs and form bodies. Both encoders go byte by byte, so a character of
 * several UTF-8 bytes becomes several escapes.
 */
#include "oriel_http_client/url_encoding.hpp"

namespace oriel_http_client {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The byte 0xE9 gives "%E9": the high half 14 picks 'E', the low half 9 picks '9'. An unsigned
// byte keeps the index within 0 to 15.
void push_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Form encoding as browsers do it: letters, digits and "*-._" stay, a space becomes '+'.
void append_form_component(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      push_escaped(out, c);
    }
  }
}

}  // namespace

// Stricter than the form encoder: '.' and '*' are escaped and a space becomes "%20", so "a b.c"
// gives "a%20b%2Ec".
std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      push_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least its '=', so out is empty just before the first one, even when names
    // are empty.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

}  // namespace oriel_http_client
