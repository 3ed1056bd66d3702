// One learned pair of a user's two identifiers (LID and phone number), where it was
// learned, and its JSON form. Values only: no state, no I/O.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "oriel_core/error.hpp"

namespace oriel_core::types::lid_pn {

// Immutable text shared between copies of an entry.
using SharedText = std::shared_ptr<const std::string>;

// Where a pair was learned. Each source has one fixed wire string (its JSON and stored
// form), matched byte for byte.
class LearningSource {
 public:
  enum Value : std::uint8_t {
    Usync = 0,
    PeerPnMessage = 1,
    PeerLidMessage = 2,
    RecipientLatestLid = 3,
    MigrationSyncLatest = 4,
    MigrationSyncOld = 5,
    BlocklistActive = 6,
    BlocklistInactive = 7,
    Pairing = 8,
    DeviceNotification = 9,
    Other = 10,
  };
  static constexpr std::size_t kCount = 11;

  constexpr LearningSource() = default;  // Other; for readers that fill a value in place
  constexpr LearningSource(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The source whose wire string is exactly `text`; otherwise fails with
  // "unknown LearningSource: {text}".
  static std::expected<LearningSource, Error> try_from(std::string_view text);
  // As try_from, with Other for any text that is no wire string. Never fails, logs nothing.
  static LearningSource parse(std::string_view text) noexcept;
  std::string_view as_str() const noexcept;

  // Pairing, device notification and other: such a source may not re-bind a LID that
  // already has a phone number.
  constexpr bool is_weak() const { return v_ >= Pairing; }
  // Entries from these sources are dated 0, so they lose against any dated entry.
  constexpr bool is_backdated() const { return v_ == MigrationSyncOld || v_ == BlocklistInactive; }

 private:
  Value v_ = Other;
};

// One LID / phone-number pair. Never changed after it is built; copies share the texts.
// Nothing checks the texts or the time.
struct LidPnEntry {
  SharedText lid;
  SharedText phone_number;
  std::int64_t created_at = 0;  // Unix seconds
  LearningSource learning_source;

  // Copies each text into a new shared string.
  static LidPnEntry with_timestamp(std::string_view lid, std::string_view phone_number, std::int64_t created_at,
                                   LearningSource source);
  // Takes owned strings (rvalues) over into new shared strings.
  template <class S>
    requires std::same_as<S, std::string>
  static LidPnEntry with_timestamp(S&& lid, S&& phone_number, std::int64_t created_at, LearningSource source) {
    return from_owned(std::move(lid), std::move(phone_number), created_at, source);
  }
  static LidPnEntry from_owned(std::string lid, std::string phone_number, std::int64_t created_at,
                               LearningSource source);

  // The texts ("" for an entry built without them).
  std::string_view lid_view() const noexcept { return lid ? std::string_view(*lid) : std::string_view(); }
  std::string_view phone_view() const noexcept {
    return phone_number ? std::string_view(*phone_number) : std::string_view();
  }

  // Equal texts, time and source (the texts compared by value, not by handle).
  friend bool operator==(const LidPnEntry& a, const LidPnEntry& b) noexcept {
    return a.lid_view() == b.lid_view() && a.phone_view() == b.phone_view() && a.created_at == b.created_at &&
           a.learning_source == b.learning_source;
  }
};

// Compact JSON with exactly these members in this order: "lid", "phone_number",
// "created_at" (integer), "learning_source" (wire string). Texts are escaped; bytes that
// are not UTF-8 are written as U+FFFD.
std::string to_json_text(const LidPnEntry& entry);

// The strict reader. Accepts an object (the four members in any order, each exactly once,
// other members skipped whatever their value) or an array of exactly the four values in
// the order above. Errors: "missing field `k`", "duplicate field `k`", "invalid length n,
// expected struct LidPnEntry with 4 elements", "invalid type: ..., expected struct
// LidPnEntry" (another top-level value), "invalid type: ..., expected a known wire enum
// string" and "unknown LearningSource: {}" for the source, "invalid type: ..., expected
// i64" for a time that is no integer; "syntax error at byte n" for text that is no JSON.
std::expected<LidPnEntry, std::string> from_json_text(std::string_view text);
// The same, found by argument-dependent lookup from generic readers (the typed caches).
inline std::expected<LidPnEntry, std::string> from_json_text(std::string_view text, std::type_identity<LidPnEntry>) {
  return from_json_text(text);
}

// nlohmann adapters: writing as to_json_text; reading a parsed value (which cannot show a
// repeated key) throws nlohmann::json::other_error with the strict reader's message.
void to_json(nlohmann::ordered_json& j, const LidPnEntry& entry);
void from_json(const nlohmann::json& j, LidPnEntry& entry);

}  // namespace oriel_core::types::lid_pn
