// The collections of app state and the parser of a sync answer: one PatchList per
// collection node. Reads the stanza only; downloads and processing come later.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/appstate.pb.hpp"

namespace oriel_appstate {

// Unknown stays last: the client counts the collections by its value.
enum class PatchName : std::uint8_t { CriticalBlock, CriticalUnblockLow, RegularLow, RegularHigh, Regular, Unknown };

// The wire name ("critical_block", ..., "unknown").
std::string_view as_str(PatchName name);
// The variant name ("RegularHigh").
std::string_view debug_name(PatchName name);
// The variant whose wire name equals `wire` exactly, else Unknown.
PatchName patch_name_from_wire(std::string_view wire);

// The error the server reports for one collection.
struct CollectionSyncError {
  struct Conflict {
    bool has_more_patches = false;
    bool operator==(const Conflict&) const = default;
  };
  struct Fatal {
    std::uint16_t code = 0;
    std::string text;
    bool operator==(const Fatal&) const = default;
  };
  struct Retryable {
    std::uint16_t code = 0;
    std::string text;
    bool operator==(const Retryable&) const = default;
  };
  std::variant<Conflict, Fatal, Retryable> kind;
  bool operator==(const CollectionSyncError&) const = default;
};

// One collection of a sync answer.
struct PatchList {
  PatchName name = PatchName::Unknown;
  bool has_more_patches = false;
  std::optional<oriel_proto::ExternalBlobReference> snapshot_ref;
  // Set by the processor once the snapshot is downloaded and decoded.
  std::optional<oriel_proto::SyncdSnapshot> snapshot;
  std::vector<oriel_proto::SyncdPatch> patches;
  std::optional<CollectionSyncError> error;
};

namespace patch_decode {

// The first "collection" of the first "sync" child of the answer.
std::expected<PatchList, oriel_core::Error> parse_patch_list_ref(const oriel_binary::NodeRef& response);
// Every "collection" of the answer's "sync" node (or of `response` itself when it is one), in
// document order; the first failing collection fails the call.
std::expected<std::vector<PatchList>, oriel_core::Error> parse_patch_lists_ref(const oriel_binary::NodeRef& response);
std::expected<PatchList, oriel_core::Error> parse_single_collection(const oriel_binary::Node& collection);

// An error code: an optional '+' and decimal digits up to 65535; anything else is 0.
std::uint16_t parse_error_code(std::string_view text);

}  // namespace patch_decode
}  // namespace oriel_appstate
