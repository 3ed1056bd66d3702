#pragma once

// The client's cache of the server's A/B properties: numbered settings whose values are
// text. Protocol code asks two kinds of question: is a flag on, and what is a number. Only
// the tracked codes are kept; the server's answer fills the cache (apply_props).
//
// One cache per client, shared by std::shared_ptr; it must outlive the awaitables of its
// members. Readers share the values lock; apply_props holds it exclusively while it writes.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/sync/rw_lock.hpp"

namespace oriel_core::store {

// A property as its readers name it: the value used when the server sent none (a flag or a
// number), its name, and its code.
struct AbProp {
  std::variant<bool, std::int64_t> default_value;
  std::string_view name;
  std::uint32_t code;
};

// The properties the client reads.
namespace ab_props {
inline constexpr AbProp kLidTrustedTokenIssueToLid{false, "lid_trusted_token_issue_to_lid", 14303};
inline constexpr AbProp kPrivacyTokenOnAllOneOnOne{false, "privacy_token_sending_on_all_1_on_1_messages", 10518};
inline constexpr AbProp kNctTokenSendEnabled{false, "dz_nct_token_send_enabled", 24941};
inline constexpr AbProp kLidOneOnOneMigrationEnabled{false, "lid_one_on_one_migration_enabled", 9435};
inline constexpr AbProp kTctokenDuration{std::int64_t{604800}, "tctoken_duration", 865};
inline constexpr AbProp kTctokenNumBuckets{std::int64_t{4}, "tctoken_num_buckets", 909};
inline constexpr AbProp kTctokenDurationSender{std::int64_t{604800}, "tctoken_duration_sender", 996};
inline constexpr AbProp kTctokenNumBucketsSender{std::int64_t{4}, "tctoken_num_buckets_sender", 997};
}  // namespace ab_props

// The codes kept: the eight above and four the client stores without reading by name.
inline constexpr std::uint32_t kTrackedAbPropCodes[] = {9435, 10518, 11261, 11262, 14303, 865,
                                                         996,  909,   997,   24941, 15491, 9666};

// Whether a stored value switches a flag on: "1", or "true" / "enabled" in any ASCII case.
bool ab_prop_flag_value(std::string_view value) noexcept;

class AbPropsCache {
 public:
  // Empty, unseeded, tracking kTrackedAbPropCodes.
  AbPropsCache();

  // The flag: the stored value by ab_prop_flag_value; without one the default when it is a
  // flag, false when it is a number.
  boost::asio::awaitable<bool> is_enabled(AbProp prop) const;
  // The number: the stored value as a decimal signed 64-bit number (optional sign, digits
  // only); without one, or when it does not parse, the default when it is a number, 0 when
  // it is a flag.
  boost::asio::awaitable<std::int64_t> get_int(AbProp prop) const;

  // Stores the tracked pairs in order (later ones replace earlier ones) and drops the rest.
  // A full answer (`delta_update` false) first empties the cache and then marks it seeded;
  // a delta only adds and replaces.
  boost::asio::awaitable<void> apply_props(std::vector<std::pair<std::uint32_t, std::string>> props, bool delta_update);

  // Whether a full answer was ever applied (acquire).
  bool is_seeded() const noexcept { return seeded_.load(std::memory_order_acquire); }

 private:
  mutable sync::RwLock lock_;
  std::unordered_map<std::uint32_t, std::string> values_;
  const std::unordered_set<std::uint32_t> tracked_;
  std::atomic<bool> seeded_{false};
};

}  // namespace oriel_core::store
