// A history-sync notification seen as a downloadable file reference: the encrypted history
// blob it points to on the media hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "oriel_core/download/downloadable.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel_core::messages {

// A borrowing view: it keeps a reference to `notification`, which must outlive the view and
// every text or byte view it returns, and must not change while they are in use. Reads the
// blob's path (field 5), media key (3), encrypted-file hash (4), plaintext hash (1) and
// length (2); the media type is History and there is never a static URL. The blob is
// encrypted exactly when the media key is present, also when it is empty.
class HistorySyncDownloadable final : public download::Downloadable {
 public:
  explicit HistorySyncDownloadable(const oriel_proto::HistorySyncNotification& notification)
      : notification_(notification) {}

  std::optional<std::string_view> direct_path() const override;
  std::optional<std::span<const std::uint8_t>> media_key() const override;
  std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override;
  std::optional<std::span<const std::uint8_t>> file_sha256() const override;
  std::optional<std::uint64_t> file_length() const override;
  download::MediaType app_info() const override { return download::MediaType::History; }
  std::optional<std::string_view> static_url() const override { return std::nullopt; }
  bool is_encrypted() const override { return notification_.media_key.has_value(); }

 private:
  const oriel_proto::HistorySyncNotification& notification_;
};

}  // namespace oriel_core::messages
