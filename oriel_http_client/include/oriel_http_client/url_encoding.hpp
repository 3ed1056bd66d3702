#pragma once
// Encodings for outside text placed in URLs and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oriel_http_client {

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '~', so the text
// stays one path segment ('/', '?', '#', '.' and '%' are all encoded).
std::string percent_encode_segment(std::string_view text);

// An application/x-www-form-urlencoded body of the fields, in order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace oriel_http_client
