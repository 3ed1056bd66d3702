// The kind of a downloadable file. It selects the info label under which the file's media key
// is expanded into its IV, cipher key and MAC key.
#pragma once

#include <cstdint>
#include <string_view>

namespace oriel_core::download {

// Values 0, 6 and 10 share the image label, so a media key expands alike under any of them.
// This client itself produces only History (history-sync blobs) and AppState (app-state
// external blobs).
enum class MediaType : std::uint8_t {
  Image = 0,
  Video = 1,
  Audio = 2,
  Document = 3,
  History = 4,
  AppState = 5,
  Value6 = 6,
  StickerPack = 7,
  StickerPackThumbnail = 8,
  LinkThumbnail = 9,
  Value10 = 10,
};

// The key-expansion info label of `type`: ASCII, used as it stands without a terminator.
constexpr std::string_view media_key_info(MediaType type) {
  switch (type) {
    case MediaType::Image:
    case MediaType::Value6:
    case MediaType::Value10: return "DezuzUvu Image Keys";
    case MediaType::Video: return "DezuzUvu Video Keys";
    case MediaType::Audio: return "DezuzUvu Audio Keys";
    case MediaType::Document: return "DezuzUvu Document Keys";
    case MediaType::History: return "DezuzUvu History Keys";
    case MediaType::AppState: return "DezuzUvu App State Keys";
    case MediaType::StickerPack: return "DezuzUvu Sticker Pack Keys";
    case MediaType::StickerPackThumbnail: return "DezuzUvu Sticker Pack Thumbnail Keys";
    case MediaType::LinkThumbnail: return "DezuzUvu Link Thumbnail Keys";
  }
  return "DezuzUvu Image Keys";  // not reached for a value of the enumeration
}

}  // namespace oriel_core::download
