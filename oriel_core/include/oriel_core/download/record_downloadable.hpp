// A decoded schema record that names a stored file in the usual fields (direct_path,
// media_key, file_enc_sha256, file_sha256, file_length) seen as a Downloadable of one media
// type, without a static URL, encrypted exactly when its media key is present.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oriel_core/download/downloadable.hpp"

namespace oriel_core::download {

// A borrowing view: `record` must outlive the view and every text or byte view it returns,
// and must not change while they are in use.
template <class Record, MediaType Type>
class RecordDownloadable final : public Downloadable {
 public:
  explicit RecordDownloadable(const Record& record) : record_(record) {}

  std::optional<std::string_view> direct_path() const override {
    if (!record_.direct_path) return std::nullopt;
    return std::string_view(*record_.direct_path);
  }
  std::optional<std::span<const std::uint8_t>> media_key() const override { return view(record_.media_key); }
  std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override {
    return view(record_.file_enc_sha256);
  }
  std::optional<std::span<const std::uint8_t>> file_sha256() const override { return view(record_.file_sha256); }
  std::optional<std::uint64_t> file_length() const override { return record_.file_length; }
  MediaType app_info() const override { return Type; }
  std::optional<std::string_view> static_url() const override { return std::nullopt; }
  bool is_encrypted() const override { return record_.media_key.has_value(); }

 private:
  static std::optional<std::span<const std::uint8_t>> view(const std::optional<std::vector<std::uint8_t>>& field) {
    if (!field) return std::nullopt;
    return std::span<const std::uint8_t>(*field);
  }
  const Record& record_;
};

}  // namespace oriel_core::download
