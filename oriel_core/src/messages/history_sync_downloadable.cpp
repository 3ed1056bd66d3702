#include "oriel_core/messages/history_sync_downloadable.hpp"

#include <vector>

namespace oriel_core::messages {
namespace {

std::optional<std::span<const std::uint8_t>> bytes_view(const std::optional<std::vector<std::uint8_t>>& field) {
  if (!field) return std::nullopt;
  return std::span<const std::uint8_t>(*field);
}

}  // namespace

std::optional<std::string_view> HistorySyncDownloadable::direct_path() const {
  if (!notification_.direct_path) return std::nullopt;
  return std::string_view(*notification_.direct_path);
}

std::optional<std::span<const std::uint8_t>> HistorySyncDownloadable::media_key() const {
  return bytes_view(notification_.media_key);
}

std::optional<std::span<const std::uint8_t>> HistorySyncDownloadable::file_enc_sha256() const {
  return bytes_view(notification_.file_enc_sha256);
}

std::optional<std::span<const std::uint8_t>> HistorySyncDownloadable::file_sha256() const {
  return bytes_view(notification_.file_sha256);
}

std::optional<std::uint64_t> HistorySyncDownloadable::file_length() const { return notification_.file_length; }

}  // namespace oriel_core::messages
