#pragma once

// The app-state sync request: one "set" IQ in namespace "w:sync:app:state" to the server's
// own address, naming each collection with the version it holds or asking for a snapshot.
// Both sync paths build it here; the answer is parsed by oriel_appstate::patch_decode.

#include <cstdint>
#include <span>

#include "oriel/request/info_query.hpp"
#include "oriel_appstate/patch_decode.hpp"

namespace oriel::app_state {

inline constexpr std::string_view kAppStateSyncNamespace = "w:sync:app:state";

// One collection of a request: with `return_snapshot` it carries no version.
struct CollectionRequest {
  oriel_appstate::PatchName name = oriel_appstate::PatchName::Unknown;
  std::uint64_t version = 0;
  bool return_snapshot = false;
};

// The batched sync's rule: a snapshot exactly for a collection stored at version 0.
CollectionRequest collection_at(oriel_appstate::PatchName name, std::uint64_t stored_version);

// "sync" holding one "collection" per entry, in order, with the attributes "name",
// "return_snapshot" and, only when that is "false", "version". No timeout or id of its own.
request::InfoQuery build_sync_request(std::span<const CollectionRequest> collections);

}  // namespace oriel::app_state
