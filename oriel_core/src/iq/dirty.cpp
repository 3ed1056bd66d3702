#include "oriel_core/iq/dirty.hpp"

#include <fmt/format.h>

namespace oriel_core::iq {

namespace {

constexpr std::pair<std::string_view, DirtyType::Kind> kNames[] = {
    {"account_sync", DirtyType::Kind::AccountSync},
    {"groups", DirtyType::Kind::Groups},
    {"syncd_app_state", DirtyType::Kind::SyncdAppState},
    {"newsletter_metadata", DirtyType::Kind::NewsletterMetadata},
};

}  // namespace

DirtyType DirtyType::from(std::string_view text) {
  for (const auto& [name, kind] : kNames) {
    if (name == text) return DirtyType(kind, {});
  }
  return DirtyType(Kind::Other, std::string(text));
}

std::string_view DirtyType::wire_name() const {
  for (const auto& [name, kind] : kNames) {
    if (kind == kind_) return name;
  }
  return other_;
}

DirtyBitParseError::DirtyBitParseError(std::string text, oriel_core::text::ParseIntError reason)
    : oriel_core::Error(fmt::format("invalid timestamp '{}': {}", text, reason.message())),
      text_(std::move(text)),
      reason_(reason) {}

std::expected<DirtyBit, DirtyBitParseError> DirtyBit::from_raw(std::string_view type,
                                                               std::optional<std::string_view> timestamp) {
  DirtyBit bit{DirtyType::from(type), std::nullopt};
  if (timestamp) {
    auto n = oriel_core::text::parse_int<std::uint64_t>(*timestamp);
    if (!n) return std::unexpected(DirtyBitParseError(std::string(*timestamp), n.error()));
    bit.timestamp = *n;
  }
  return bit;
}

}  // namespace oriel_core::iq
