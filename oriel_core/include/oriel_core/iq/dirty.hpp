#pragma once

// Dirty bits: the server's notice that a class of account data should be fetched again,
// named by a type with an optional timestamp. Plain values; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oriel_core/error.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::iq {

// The kind of a dirty bit: four named kinds, or any other text.
class DirtyType {
 public:
  enum class Kind : std::uint8_t { AccountSync, Groups, SyncdAppState, NewsletterMetadata, Other };

  // Exact, case-sensitive match of the wire names; anything else (also "") is Other.
  static DirtyType from(std::string_view text);
  Kind kind() const { return kind_; }
  // The wire name; Other gives its text unchanged.
  std::string_view wire_name() const;
  friend bool operator==(const DirtyType&, const DirtyType&) = default;

 private:
  DirtyType(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
  Kind kind_;
  std::string other_;
};

// A timestamp that is not an unsigned 64-bit decimal: "invalid timestamp '{text}': {reason}".
class DirtyBitParseError : public oriel_core::Error {
 public:
  DirtyBitParseError(std::string text, oriel_core::text::ParseIntError reason);
  const std::string& text() const { return text_; }
  oriel_core::text::ParseIntError reason() const { return reason_; }

 private:
  std::string text_;
  oriel_core::text::ParseIntError reason_;
};

struct DirtyBit {
  DirtyType type;
  std::optional<std::uint64_t> timestamp;  // as the server sent it

  // Parses the timestamp (an optional leading '+', then digits only); the type never fails.
  static std::expected<DirtyBit, DirtyBitParseError> from_raw(std::string_view type,
                                                              std::optional<std::string_view> timestamp);
  friend bool operator==(const DirtyBit&, const DirtyBit&) = default;
};

}  // namespace oriel_core::iq
