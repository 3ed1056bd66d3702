// An external blob reference (a snapshot or a patch's mutations) as a downloadable file of
// the app-state media type.
#pragma once

#include "oriel_core/download/record_downloadable.hpp"
#include "oriel_proto/appstate.pb.hpp"

namespace oriel_appstate {

using ExternalBlobDownloadable =
    oriel_core::download::RecordDownloadable<oriel_proto::ExternalBlobReference, oriel_core::download::MediaType::AppState>;

}  // namespace oriel_appstate
