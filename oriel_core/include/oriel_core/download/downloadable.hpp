// The download code's view of a stored file reference: where the file is, how its bytes are
// checked, and whether it is encrypted. A history-sync notification and an app-state external
// blob reference both present themselves this way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "oriel_core/download/media_type.hpp"

namespace oriel_core::download {

// Every text and byte string returned is a view into the reference behind the
// implementation: it stays valid while that reference lives and is not changed. An absent
// field gives an absent result; a present empty field gives an empty view. Calls read only,
// so one object may be used from several threads at once.
class Downloadable {
 public:
  virtual ~Downloadable() = default;

  // The path of the file on a media host.
  virtual std::optional<std::string_view> direct_path() const = 0;
  // The media key of an encrypted file (key material: never log or print it).
  virtual std::optional<std::span<const std::uint8_t>> media_key() const = 0;
  // SHA-256 of the encrypted file.
  virtual std::optional<std::span<const std::uint8_t>> file_enc_sha256() const = 0;
  // SHA-256 of the plaintext.
  virtual std::optional<std::span<const std::uint8_t>> file_sha256() const = 0;
  // The file length; the download code takes it only as a buffer capacity hint.
  virtual std::optional<std::uint64_t> file_length() const = 0;
  // The media type whose label expands the media key.
  virtual MediaType app_info() const = 0;
  // A complete URL that replaces the per-host URLs.
  virtual std::optional<std::string_view> static_url() const = 0;
  // True when the file is encrypted.
  virtual bool is_encrypted() const = 0;
};

}  // namespace oriel_core::download
