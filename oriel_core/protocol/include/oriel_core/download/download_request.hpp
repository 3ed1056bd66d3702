// Download requests: one URL per media host for a stored file reference, each carrying the
// key or hash its body must pass. Pure functions of their inputs; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel_core/download/downloadable.hpp"
#include "oriel_core/download/media_type.hpp"
#include "oriel_core/error.hpp"

namespace oriel_core::download {

// One host of a route.
struct MediaHost {
  std::string hostname;
};

// What the requests are prepared from: the hosts in the media connection's order and its
// authorisation token (a secret: never logged).
struct MediaRoute {
  std::vector<MediaHost> hosts;
  std::optional<std::string> auth;
};

// What a downloaded body must pass: the media key and type of an encrypted file, or the
// SHA-256 of a plain one. The key is a secret: no text form of it exists.
struct MediaDecryption {
  struct Encrypted {
    std::vector<std::uint8_t> media_key;
    MediaType media_type;
  };
  struct Plain {
    std::vector<std::uint8_t> file_sha256;
  };
  std::variant<Encrypted, Plain> value;

  const Encrypted* encrypted() const { return std::get_if<Encrypted>(&value); }
  const Plain* plain() const { return std::get_if<Plain>(&value); }
};

// One download attempt: the complete URL (its query carries the authorisation) and what the
// body must pass.
struct DownloadRequest {
  std::string url;
  MediaDecryption decryption;
};

// Whether `hostname` may be put in a URL: [A-Za-z0-9.-]+ or a bracketed IPv6 literal, with
// an optional ":port" of 1 to 65535.
bool is_valid_media_hostname(std::string_view hostname);

// `url` reduced to scheme, host and path: everything from the first '?' or '#' on is gone.
std::string_view url_without_query(std::string_view url);

// The URL-safe base64 of `bytes` without padding (43 characters for 32 bytes).
std::string base64_url_no_pad(std::span<const std::uint8_t> bytes);

}  // namespace oriel_core::download
