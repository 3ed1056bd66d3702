/*
 * Turns a media reference and a route into the download requests to try, each pairing a URL with
 * what its body needs afterwards: a key for encrypted media, a hash for plain media. The key or
 * hash is settled first, then a static URL ends the work with a single request; otherwise one
 * path-and-query tail is built and joined to each host that passes the hostname check. The
 * encoding helpers keep the path and auth text from changing the structure of the URL.
 */
#include <sodium.h>

#include <fmt/format.h>

#include "oriel_core/download/download_utils.hpp"
#include "oriel_core/log.hpp"

namespace oriel_core::download {

namespace {

bool is_port(std::string_view digits) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow; "65536" gets this
  // far and fails the range test.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Appends `text` with every byte outside 0x21..0x7E, and each byte of `also`, as %XX.
void append_encoded(std::string& out, std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and break both the comparison
    // and the table index; unsigned, it becomes %C3. A '%' passes unchanged, so an escaped path is
    // not escaped twice.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b > 0x7E || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

bool is_valid_media_hostname(std::string_view hostname) {
  std::string_view rest;
  if (hostname.starts_with('[')) {
    const auto close = hostname.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hostname.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return false;
    }
    // For "[::1]:443" this leaves ":443"; "[::1]x" leaves "x", which the last line refuses.
    rest = hostname.substr(close + 1);
  } else {
    const auto colon = hostname.find(':');
    const std::string_view name = hostname.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!is_name_char(c)) return false;
    }
    // The colon stays in the rest, so "host:" ends in an empty port and fails.
    rest = colon == std::string_view::npos ? std::string_view() : hostname.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && is_port(rest.substr(1));
}

std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string base64_url_no_pad(std::span<const std::uint8_t> bytes) {
  // The macro's length includes the terminating NUL: 32 bytes need 44, of which 43 are text.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(size - 1);  // the terminator
  return out;
}

std::expected<std::vector<DownloadRequest>, Error> DownloadUtils::prepare_download_requests(
    const Downloadable& reference, const MediaRoute& route) {
  const bool encrypted = reference.is_encrypted();
  const MediaType media_type = reference.app_info();
  MediaDecryption decryption;
  // Checked ahead of the URL, so even a reference with a static URL fails without its key or hash.
  if (encrypted) {
    auto key = reference.media_key();
    if (!key) return std::unexpected(Error("Missing media_key for encrypted media"));
    decryption.value = MediaDecryption::Encrypted{copy_of(*key), media_type};
  } else {
    auto hash = reference.file_sha256();
    if (!hash) return std::unexpected(Error("Missing file_sha256 for unencrypted media"));
    decryption.value = MediaDecryption::Plain{copy_of(*hash)};
  }

  std::vector<DownloadRequest> requests;
  if (auto url = reference.static_url()) {
    requests.push_back({std::string(*url), std::move(decryption)});
    return requests;
  }
  auto path = reference.direct_path();
  if (!path) return std::unexpected(Error("Missing direct_path"));
  if (!path->starts_with('/')) return std::unexpected(Error("direct_path must begin with '/'"));
  // The token is the hash of the bytes as served: the ciphertext's when encrypted.
  auto token_hash = encrypted ? reference.file_enc_sha256() : reference.file_sha256();
  if (!token_hash) {
    return std::unexpected(Error(encrypted ? "Missing file_enc_sha256" : "Missing file_sha256 for unencrypted media"));
  }

  // Everything after the host is the same for every host.
  std::string tail;
  // A bare '#' would start a fragment and cut off the query; in the auth value '&' would also
  // start another parameter.
  append_encoded(tail, *path, "#");
  if (route.auth) {
    tail += "?auth=";
    append_encoded(tail, *route.auth, "#&");
    tail += "&token=";
  } else {
    tail += "?token=";
  }
  tail += base64_url_no_pad(*token_hash);

  requests.reserve(route.hosts.size());
  for (std::size_t i = 0; i < route.hosts.size(); ++i) {
    const std::string& host = route.hosts[i].hostname;
    if (!is_valid_media_hostname(host)) {
      log::logger("oriel_core::download")->warn("Leaving out media host {} of {}: its name is not a valid host", i + 1,
                                                route.hosts.size());
      // A bad host is skipped, not fatal, so the result can be an empty list without an error.
      continue;
    }
    requests.push_back({fmt::format("https://{}{}", host, tail), decryption});
  }
  return requests;
}

}  // namespace oriel_core::download
