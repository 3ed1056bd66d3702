#pragma once
// A history-sync notification naming a blob the stand-in's media hosts serve sealed, as the
// phone sends one after its upload.

#include <cstdint>
#include <vector>

#include "oriel_proto/message.pb.hpp"
#include "oriel_standin/media_service.hpp"

namespace oriel::testing {

// A RECENT notification naming `blob`, sealed and stored on `media`.
inline oriel_proto::HistorySyncNotification sealed_history_notification(oriel_standin::MediaStandIn& media,
                                                                         const std::vector<std::uint8_t>& blob) {
  const auto uploaded = media.upload_sealed(blob, oriel_core::download::MediaType::History);
  oriel_proto::HistorySyncNotification n;
  n.sync_type = oriel_proto::HistorySyncType::RECENT;
  n.direct_path = uploaded.direct_path;
  n.media_key = uploaded.media_key;
  n.file_enc_sha256 = uploaded.file_enc_sha256;
  n.file_sha256 = uploaded.file_sha256;
  n.file_length = uploaded.file_length;
  return n;
}

}  // namespace oriel::testing
