// The error of all app-state processing: a kind with its fixed text, no cause.
#pragma once

#include <cstdint>
#include <string>

#include "oriel_core/error.hpp"

namespace oriel_appstate {

class AppStateError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    MissingPreviousSetValueOperation,
    MismatchingLTHash,
    MismatchingContentMAC,
    MismatchingIndexMAC,
    KeyNotFound,
    MissingValueBlob,
    ValueBlobTooShort,
    DecryptionFailed,
    DecodeFailed,
    MissingIndexMAC,
    MissingKeyId,
    SnapshotMACMismatch,
    PatchSnapshotMACMismatch,
    PatchMACMismatch,
    PatchVersionMismatch,
    DuplicateIndexInPatch,
    UnsupportedSyncdOperation,
  };

  // A kind without fields (not PatchVersionMismatch or UnsupportedSyncdOperation).
  explicit AppStateError(Kind kind);
  static AppStateError patch_version_mismatch(std::uint64_t expected, std::uint64_t got);
  static AppStateError unsupported_syncd_operation(std::int32_t operation);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  std::int32_t operation() const noexcept { return operation_; }
  // The variant's name with its fields, e.g. "PatchVersionMismatch { expected: 6, got: 5 }".
  std::string debug() const;
  bool operator==(const AppStateError& o) const noexcept {
    return kind_ == o.kind_ && expected_ == o.expected_ && got_ == o.got_ && operation_ == o.operation_;
  }

 private:
  Kind kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::int32_t operation_ = 0;
};

}  // namespace oriel_appstate
