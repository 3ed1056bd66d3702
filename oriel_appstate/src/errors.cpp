/*
 * Builds app state errors whose message and debug text come from one table, looked up by the
 * numeric value of the error kind. Two kinds carry numbers: their factory functions construct the
 * plain error first and then replace its message with a formatted one, while debug() prints the
 * same numbers from the stored fields.
 */
#include "oriel_appstate/errors.hpp"

#include <fmt/format.h>

namespace oriel_appstate {

namespace {

struct Names {
  const char* name;
  const char* text;
};

// Row order must match the order of AppStateError::Kind, since names() uses the enum value
// directly as the index; a new kind needs its row at the same position. Rows with {} hold the raw
// pattern, which an error built by the plain constructor would show unformatted.
constexpr Names kNames[] = {
    {"MissingPreviousSetValueOperation", "missing value MAC of previous SET operation"},
    {"MismatchingLTHash", "mismatching LTHash"},
    {"MismatchingContentMAC", "mismatching content MAC"},
    {"MismatchingIndexMAC", "mismatching index MAC"},
    {"KeyNotFound", "didn't find app state key"},
    {"MissingValueBlob", "missing value blob in record"},
    {"ValueBlobTooShort", "value blob too short (need at least 48 bytes for IV + MAC)"},
    {"DecryptionFailed", "decryption failed"},
    {"DecodeFailed", "failed to decode protobuf"},
    {"MissingIndexMAC", "missing index MAC in record"},
    {"MissingKeyId", "missing key ID in record"},
    {"SnapshotMACMismatch", "snapshot MAC mismatch"},
    {"PatchSnapshotMACMismatch", "patch snapshot MAC mismatch"},
    {"PatchMACMismatch", "patch MAC mismatch"},
    {"PatchVersionMismatch", "patch version mismatch: expected {}, got {}"},
    {"DuplicateIndexInPatch", "duplicate index within a single patch"},
    {"UnsupportedSyncdOperation", "unsupported syncd operation {} in patch"},
};

const Names& names(AppStateError::Kind k) { return kNames[static_cast<std::size_t>(k)]; }

}  // namespace

AppStateError::AppStateError(Kind kind) : Error(names(kind).text), kind_(kind) {}

// Expected 5 and got 7 give the message "patch version mismatch: expected 5, got 7" and the debug
// text "PatchVersionMismatch { expected: 5, got: 7 }".
AppStateError AppStateError::patch_version_mismatch(std::uint64_t expected, std::uint64_t got) {
  AppStateError e(Kind::PatchVersionMismatch);
  e.expected_ = expected;
  e.got_ = got;
  e.set_message(fmt::format("patch version mismatch: expected {}, got {}", expected, got));
  return e;
}

AppStateError AppStateError::unsupported_syncd_operation(std::int32_t operation) {
  AppStateError e(Kind::UnsupportedSyncdOperation);
  e.operation_ = operation;
  e.set_message(fmt::format("unsupported syncd operation {} in patch", operation));
  return e;
}

std::string AppStateError::debug() const {
  switch (kind_) {
    case Kind::PatchVersionMismatch:
      return fmt::format("PatchVersionMismatch {{ expected: {}, got: {} }}", expected_, got_);
    case Kind::UnsupportedSyncdOperation:
      return fmt::format("UnsupportedSyncdOperation({})", operation_);
    default:
      return names(kind_).name;
  }
}

}  // namespace oriel_appstate
