#pragma once

// The group metadata query ("w:g2") and the typed reading of its answer: the group record,
// its participants, its disappearing-message settings and the small enumerations of the
// answer. Reading is strict about required attributes, bounded numbers, the appeal status
// and participant records, and lenient elsewhere (unknown mode texts, unparsable optional
// JIDs and times are simply absent). Nothing here logs, sends or waits; every function may
// be called from any thread. Records own their data and never borrow from the frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::groups {

using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_core::Error;
using AddressingMode = oriel_core::types::AddressingMode;

// Largest group the answer may describe, in participants and in its "size".
inline constexpr std::uint64_t kMaxGroupSize = 19999;
inline constexpr std::uint64_t kMaxEphemeralExpiration = 2147483647;
inline constexpr std::uint64_t kMaxTrigger = 20;
inline constexpr std::uint64_t kMaxEvolutionVersion = 100;

// An enumeration read from an exact, case-sensitive wire text. `Def` holds the unscoped
// `Value` enum (its enumerators are reachable through the alias), `kName` and `kTexts` in
// discriminant order.
template <class Def>
class WireEnum : public Def {
 public:
  using Value = typename Def::Value;
  constexpr WireEnum(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }

  // The value whose text is `text`, else "unknown {kName}: {text}".
  static std::expected<WireEnum, Error> try_from(std::string_view text) {
    for (std::size_t i = 0; i < Def::kTexts.size(); ++i) {
      if (Def::kTexts[i] == text) return WireEnum(static_cast<Value>(i));
    }
    return std::unexpected(Error(fmt::format("unknown {}: {}", Def::kName, text)));
  }
  std::string_view wire_text() const { return Def::kTexts[static_cast<std::size_t>(v_)]; }

 private:
  Value v_;
};

struct MemberAddModeDef {
  enum Value : std::uint8_t { AdminAdd, AllMemberAdd };
  static constexpr std::string_view kName = "MemberAddMode";
  static constexpr std::array<std::string_view, 2> kTexts{"admin_add", "all_member_add"};
};
struct MemberLinkModeDef {
  enum Value : std::uint8_t { AdminLink, AllMemberLink };
  static constexpr std::string_view kName = "MemberLinkMode";
  static constexpr std::array<std::string_view, 2> kTexts{"admin_link", "all_member_link"};
};
struct MemberShareHistoryModeDef {
  enum Value : std::uint8_t { AdminShare, AllMemberShare };
  static constexpr std::string_view kName = "MemberShareHistoryMode";
  static constexpr std::array<std::string_view, 2> kTexts{"admin_share", "all_member_share"};
};
struct GroupAppealStatusDef {
  enum Value : std::uint8_t { Approved, InReview, None, Rejected };
  static constexpr std::string_view kName = "GroupAppealStatus";
  static constexpr std::array<std::string_view, 4> kTexts{"approved", "in_review", "none", "rejected"};
};
struct ParticipantTypeDef {
  enum Value : std::uint8_t { Member, Admin, SuperAdmin };
  static constexpr std::string_view kName = "ParticipantType";
  static constexpr std::array<std::string_view, 3> kTexts{"member", "admin", "superadmin"};
};

using MemberAddMode = WireEnum<MemberAddModeDef>;
using MemberLinkMode = WireEnum<MemberLinkModeDef>;
using MemberShareHistoryMode = WireEnum<MemberShareHistoryModeDef>;
using GroupAppealStatus = WireEnum<GroupAppealStatusDef>;
using ParticipantType = WireEnum<ParticipantTypeDef>;

// Absent when `node` has no attribute `name`; else its text as an unsigned decimal (one
// optional leading "+", digits only, at most 64 bits), or the error
// "invalid '{name}' attribute '{text}': {parse error}".
std::expected<std::optional<std::uint64_t>, Error> optional_u64_attr(const NodeRef& node, std::string_view name);

// optional_u64_attr, then a value above `bound` fails with "'{name}' attribute exceeds
// {bound}: {value}". `bound` must fit in 32 bits.
std::expected<std::optional<std::uint32_t>, Error> optional_bounded_u32_attr(const NodeRef& node,
                                                                             std::string_view name,
                                                                             std::uint64_t bound);

// The rarely set facts of a participant, kept out of line.
struct GroupParticipantDetails {
  std::optional<std::string> participant_label;
  std::optional<std::uint64_t> participant_label_mtime;
  std::optional<std::uint64_t> join_time;
  std::optional<std::string> display_name;
  std::optional<bool> group_history_sent;
  bool addressable = true;

  friend bool operator==(const GroupParticipantDetails&, const GroupParticipantDetails&) = default;
};

// One "participant" child. Its jid, phone number and LID name a user: a bare server
// address counts as an unparsable value (a missing jid, an absent phone number or LID).
struct GroupParticipantResponse {
  Jid jid;
  std::optional<Jid> phone_number;
  std::optional<Jid> lid;
  std::optional<std::string> username;
  ParticipantType participant_type = ParticipantType::Member;
  // Set only when some detail differs from its default.
  std::unique_ptr<GroupParticipantDetails> details;

  static std::expected<GroupParticipantResponse, Error> try_from_node_ref(const NodeRef& node);
};

// The "ephemeral" child.
struct GroupEphemeralSettings {
  std::optional<std::uint32_t> expiration;
  std::optional<std::uint32_t> trigger;

  static std::expected<GroupEphemeralSettings, Error> try_from_node_ref(const NodeRef& node);
  friend bool operator==(const GroupEphemeralSettings&, const GroupEphemeralSettings&) = default;
};

// The "growth_locked" child: "" and 0 for an absent or unreadable attribute.
struct GroupGrowthLock {
  std::string lock_type;
  std::uint64_t expiration = 0;
  friend bool operator==(const GroupGrowthLock&, const GroupGrowthLock&) = default;
};

// A "group" or "community" element. Booleans without a further note are true exactly when
// a child of that tag exists.
struct GroupInfoResponse {
  Jid id;
  std::string subject;
  std::optional<std::string> notify;
  AddressingMode addressing_mode = AddressingMode::Pn;
  std::optional<Jid> creator;
  std::optional<Jid> creator_pn;
  std::optional<std::string> creator_username;
  std::optional<std::string> creator_country_code;
  std::optional<std::uint64_t> creation;
  std::optional<std::string> p_v_id;
  std::optional<std::string> a_v_id;
  std::optional<std::string> open_thread_id;
  bool missing_participant_identification = false;
  std::optional<std::uint64_t> s_t;
  std::optional<Jid> s_o;
  std::optional<Jid> s_o_pn;
  std::optional<std::string> s_o_username;
  std::optional<std::uint32_t> size;
  std::vector<GroupParticipantResponse> participants;
  bool locked = false;
  bool announcement = false;
  std::optional<GroupEphemeralSettings> ephemeral;
  // "membership_approval_mode" > "group_join" with state exactly "on".
  bool membership_approval_mode = false;
  // The three member modes: the child's content (text, or bytes read as text) matched
  // exactly; anything else is absent.
  std::optional<MemberAddMode> member_add_mode;
  std::optional<MemberLinkMode> member_link_mode;
  std::optional<std::string> description_body;
  std::optional<std::string> description_id;
  std::optional<Jid> description_participant;
  std::optional<Jid> description_participant_pn;
  std::optional<std::string> description_participant_username;
  std::optional<std::uint64_t> description_t;
  bool parent = false;
  // "parent"'s default_membership_approval_mode is exactly "request_required".
  bool parent_requires_approval = false;
  std::optional<Jid> linked_parent;
  bool default_sub_group = false;
  bool general_chat = false;
  bool allow_non_admin_sub_group_creation = false;
  bool no_frequently_forwarded = false;
  std::optional<MemberShareHistoryMode> member_share_group_history_mode;
  std::optional<GroupGrowthLock> growth_locked;
  bool support = false;
  bool suspended = false;
  bool can_auto_file = false;
  std::optional<GroupAppealStatus> appeal_status;
  std::optional<std::uint64_t> appeal_update_time;
  bool allow_admin_reports = false;
  bool hidden_group = false;
  bool incognito = false;
  bool group_history = false;
  bool auto_add_disabled = false;
  bool capi = false;
  std::optional<std::uint32_t> evolution_version;
  bool group_safety_check = false;
  bool participant_label_enabled = false;
  bool limit_sharing_enabled = false;
  std::optional<std::uint32_t> limit_sharing_trigger;

  static std::expected<GroupInfoResponse, Error> try_from_node_ref(const NodeRef& node);
};

// One metadata query of a group, carrying the participant hash of what the caller holds.
struct GroupQueryIq {
  // Absent: the server found the caller's hash current (not modified).
  using Response = std::optional<GroupInfoResponse>;

  Jid group;
  std::optional<std::string> phash;

  static GroupQueryIq with_phash(Jid group, std::optional<std::string> phash) {
    return GroupQueryIq{std::move(group), std::move(phash)};
  }

  // A "get" in "w:g2" to the group: query request="interactive" [phash].
  request::InfoQuery build_iq() const;
  // The first "group" child of the result, else the first "community" child, else absent.
  std::expected<Response, Error> parse_response(const NodeRef& root) const;
};

}  // namespace oriel::groups
