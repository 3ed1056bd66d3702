#pragma once

// The exchanges of the post-login round: the server's A/B properties (full, or the changes
// since the hash of the last answer), the account's privacy settings, and the switch of the
// connection to active or passive. Pure request builders and answer readers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::client {

// The props answer: (config code, value) pairs in node order, and its attributes.
struct PropsResponse {
  std::vector<std::pair<std::uint32_t, std::string>> props;
  std::optional<std::string> ab_key;
  std::optional<std::string> hash;
  std::optional<std::uint32_t> refresh;
  std::optional<std::uint32_t> refresh_id;
  bool delta_update = false;

  // Reads a "props" node: "expected <props>, got <{tag}>" for another tag. Unusable "prop"
  // children (code absent, not a number or 0, no value) are skipped; a malformed number
  // attribute counts as absent.
  static std::expected<PropsResponse, oriel_core::Error> try_from_node_ref(const oriel_binary::NodeRef& node);
};

// get "abt" to the user server: <props protocol="1" [hash] [refresh_id]/>.
struct PropsSpec {
  using Response = PropsResponse;
  std::optional<std::string> hash;
  std::optional<std::uint32_t> refresh_id;

  request::InfoQuery build_iq() const;
  // The first "props" child ("<props> child not found" without one).
  std::expected<PropsResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& root) const;
};

// A word of a closed list (`Words::kWords`, in the order of `Words::Kind`), or any other
// text, the empty one included, kept verbatim as the open kind `Kind::Other`. Words compare
// whole, byte for byte.
template <class Words>
class OpenWord {
 public:
  using Kind = typename Words::Kind;

  OpenWord() = default;
  // A known kind (not Other).
  OpenWord(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  // Never fails: a word outside the list becomes the open kind.
  static OpenWord from(std::string_view word) {
    for (std::size_t i = 0; i < Words::kWords.size(); ++i) {
      if (Words::kWords[i] == word) return OpenWord(static_cast<Kind>(i));
    }
    OpenWord open;
    open.other_ = std::string(word);
    return open;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_open() const noexcept { return kind_ == Kind::Other; }
  // The wire word.
  std::string_view text() const noexcept {
    return is_open() ? std::string_view(other_) : Words::kWords[static_cast<std::size_t>(kind_)];
  }
  friend bool operator==(const OpenWord&, const OpenWord&) = default;

 private:
  Kind kind_ = Kind::Other;
  std::string other_;  // the open kind's word
};

struct PrivacyCategoryWords {
  enum class Kind : std::uint8_t { Last, Online, Profile, Status, GroupAdd, ReadReceipts, CallAdd, Messages, Defense, Other };
  static constexpr std::array<std::string_view, 9> kWords{"last",         "online",  "profile",  "status", "groupadd",
                                                          "readreceipts", "calladd", "messages", "defense"};
};
struct PrivacyValueWords {
  enum class Kind : std::uint8_t { All, Contacts, None, ContactBlacklist, MatchLastSeen, Known, Off, OnStandard, Other };
  static constexpr std::array<std::string_view, 8> kWords{"all",   "contacts", "none", "contact_blacklist",
                                                          "match_last_seen", "known", "off", "on_standard"};
};
using PrivacyCategory = OpenWord<PrivacyCategoryWords>;
using PrivacyValue = OpenWord<PrivacyValueWords>;

// One privacy setting as the server names it.
struct PrivacySetting {
  PrivacyCategory category;
  PrivacyValue value;
  friend bool operator==(const PrivacySetting&, const PrivacySetting&) = default;
};

// The account's privacy settings in answer order (duplicates kept).
struct PrivacySettingsResponse {
  std::vector<PrivacySetting> settings;
  // The value of the first setting of `category` (known kinds by kind, open ones by word),
  // or none.
  const PrivacyValue* get_value(const PrivacyCategory& category) const;
  // The same by the category's word, the value as its word.
  std::optional<std::string_view> get_value(std::string_view category) const;
};

// get "privacy" to the user server with one empty "privacy" child.
struct PrivacySettingsSpec {
  using Response = PrivacySettingsResponse;
  request::InfoQuery build_iq() const;
  // The first "privacy" child's "category" children ("<privacy> child not found",
  // "missing name in category", "missing value in category").
  std::expected<PrivacySettingsResponse, oriel_core::Error> parse_response(const oriel_binary::NodeRef& root) const;
};

// set "passive" to the user server with one empty "passive" or "active" child.
struct PassiveModeSpec {
  using Response = void;
  bool passive = false;
  request::InfoQuery build_iq() const;
  std::expected<void, oriel_core::Error> parse_response(const oriel_binary::NodeRef&) const { return {}; }
};

}  // namespace oriel::client
