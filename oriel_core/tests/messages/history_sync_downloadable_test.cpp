// A history-sync notification read through the download interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel_core/messages/history_sync_downloadable.hpp"

namespace oriel_core::messages {
namespace {

using Bytes = std::vector<std::uint8_t>;
using download::MediaType;

std::optional<Bytes> copy(std::optional<std::span<const std::uint8_t>> view) {
  if (!view) return std::nullopt;
  return Bytes(view->begin(), view->end());
}

TEST(HistorySyncDownloadable, Table) {
  struct Row {
    const char* name;
    oriel_proto::HistorySyncNotification notification;
    bool encrypted;
  };
  oriel_proto::HistorySyncNotification full;
  full.file_sha256 = Bytes(32, 0x01);
  full.file_length = 1ull << 40;
  full.media_key = Bytes(32, 0x03);
  full.file_enc_sha256 = Bytes(32, 0x04);
  full.direct_path = "/v/t62.1/blob";
  full.inline_payload = Bytes{0x78, 0x9c};
  oriel_proto::HistorySyncNotification empty_key;
  empty_key.media_key = Bytes{};
  empty_key.direct_path = "";
  oriel_proto::HistorySyncNotification plain;
  plain.file_sha256 = Bytes(32, 0x11);
  plain.direct_path = "/v/t62.1/plain";
  const Row rows[] = {
      {"all present", full, true},
      {"all absent", {}, false},
      {"empty media key counts as encrypted", empty_key, true},
      {"plain", plain, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& n = row.notification;
    HistorySyncDownloadable view(n);
    const download::Downloadable& d = view;
    EXPECT_EQ(d.direct_path(), n.direct_path);
    EXPECT_EQ(copy(d.media_key()), n.media_key);
    EXPECT_EQ(copy(d.file_enc_sha256()), n.file_enc_sha256);
    EXPECT_EQ(copy(d.file_sha256()), n.file_sha256);
    EXPECT_EQ(d.file_length(), n.file_length);
    EXPECT_EQ(d.app_info(), MediaType::History);
    EXPECT_EQ(d.static_url(), std::nullopt);
    EXPECT_EQ(d.is_encrypted(), row.encrypted);
  }
}

// A present empty field is an empty view, not an absent one.
TEST(HistorySyncDownloadable, EmptyFieldsArePresent) {
  oriel_proto::HistorySyncNotification n;
  n.media_key = Bytes{};
  n.direct_path = "";
  HistorySyncDownloadable view(n);
  ASSERT_TRUE(view.media_key().has_value());
  EXPECT_TRUE(view.media_key()->empty());
  ASSERT_TRUE(view.direct_path().has_value());
  EXPECT_TRUE(view.direct_path()->empty());
}

TEST(MediaType, KeyInfoLabels) {
  struct Row {
    MediaType type;
    int value;
    const char* label;
  };
  const Row rows[] = {
      {MediaType::Image, 0, "DezuzUvu Image Keys"},
      {MediaType::Video, 1, "DezuzUvu Video Keys"},
      {MediaType::Audio, 2, "DezuzUvu Audio Keys"},
      {MediaType::Document, 3, "DezuzUvu Document Keys"},
      {MediaType::History, 4, "DezuzUvu History Keys"},
      {MediaType::AppState, 5, "DezuzUvu App State Keys"},
      {MediaType::Value6, 6, "DezuzUvu Image Keys"},
      {MediaType::StickerPack, 7, "DezuzUvu Sticker Pack Keys"},
      {MediaType::StickerPackThumbnail, 8, "DezuzUvu Sticker Pack Thumbnail Keys"},
      {MediaType::LinkThumbnail, 9, "DezuzUvu Link Thumbnail Keys"},
      {MediaType::Value10, 10, "DezuzUvu Image Keys"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.type), row.value);
    EXPECT_EQ(download::media_key_info(row.type), row.label);
  }
}

}  // namespace
}  // namespace oriel_core::messages
