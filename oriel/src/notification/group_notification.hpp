#pragma once

// A "w:gp2" notification read into its header and the ordered list of its changes, one per
// child element. A pure reader: attributes that are absent or do not convert read as
// absent, empty, 0 or the stated default; it never fails on a child.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::notification {

// The kind of a change, by its tag text, numbered in this order; "ephemeral" and
// "not_ephemeral" share one value. Unknown carries any other tag.
enum class GroupNotificationActionTag : std::uint8_t {
  Add,
  Remove,
  Promote,
  Demote,
  Modify,
  Subject,
  Description,
  Locked,
  Unlocked,
  Announcement,
  NotAnnouncement,
  Ephemeral,
  MembershipApprovalMode,
  MembershipApprovalRequest,
  CreatedMembershipRequests,
  RevokedMembershipRequests,
  MemberAddMode,
  NoFrequentlyForwarded,
  FrequentlyForwardedOk,
  Invite,
  Revoke,
  GrowthLocked,
  GrowthUnlocked,
  Create,
  Delete,
  Link,
  Unlink,
  LinkedGroupPromote,
  LinkedGroupDemote,
  Suspended,
  Unsuspended,
  AutoAddDisabled,
  IsCapiHostedGroup,
  GroupSafetyCheck,
  LimitSharingEnabled,
  AllowAdminReports,
  NotAllowAdminReports,
  Reports,
  AllowNonAdminSubGroupCreation,
  NotAllowNonAdminSubGroupCreation,
  CreatedSubGroupSuggestion,
  RevokedSubGroupSuggestions,
  ChangeNumber,
  Unknown,
};

// The tag of a child's text (exact); Unknown for any other.
GroupNotificationActionTag group_action_tag_from(std::string_view text);
// The tag's text as written on the wire ("ephemeral" for both ephemeral forms); empty for
// Unknown.
std::string_view group_action_tag_text(GroupNotificationActionTag tag);

enum class MembershipRequestMethod : std::uint8_t { InviteLink, LinkedGroupJoin, NonAdminAdd };
enum class GroupHistorySentState : std::uint8_t { HistoryNotSent, HistorySent, NoticeSent };
enum class GroupParticipantType : std::uint8_t { Participant, Admin, Superadmin };

// The value, or "unknown <Type>: {text}".
std::expected<MembershipRequestMethod, std::string> membership_request_method_from(std::string_view text);
std::expected<GroupHistorySentState, std::string> group_history_sent_state_from(std::string_view text);
std::expected<GroupParticipantType, std::string> group_participant_type_from(std::string_view text);

// One member an action names.
struct GroupParticipantInfo {
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> phone_number;
  std::optional<std::string> display_name;
  std::optional<GroupParticipantType> participant_type;  // always set for a "participant" child
  std::optional<oriel_binary::Jid> lid;
  std::optional<std::string> username;
  std::optional<std::uint64_t> join_time;
  std::optional<GroupHistorySentState> group_history_sent_state;
};

// One change. `tag` says which fields it carries (the rest stay empty):
//   add, remove: participants, reason; promote, demote, modify, linked_group_promote,
//   linked_group_demote: participants; subject: text (the subject), subject_owner,
//   subject_time; description: text (its id), body; locked: threshold; ephemeral:
//   expiration, trigger; membership_approval_mode: enabled; membership_approval_request:
//   request_method, parent_group_jid; created_membership_requests: those and
//   requested_users; revoked_membership_requests and change_number: jids (the
//   sub-group suggestions for the latter) and, for change_number, jid; member_add_mode,
//   invite (code), growth_locked (type), link (link_type), unlink (unlink_type): text;
//   growth_locked: expiration; delete: reason; unlink: reason (unlink_reason);
//   create, link, unlink, created_sub_group_suggestion, revoked_sub_group_suggestions:
//   node; limit_sharing_enabled: trigger; Unknown: text (the tag as written).
struct GroupNotificationAction {
  GroupNotificationActionTag tag = GroupNotificationActionTag::Unknown;
  std::vector<GroupParticipantInfo> participants;
  std::optional<std::string> reason;
  std::string text;
  std::optional<oriel_binary::Jid> subject_owner;
  std::optional<std::uint64_t> subject_time;
  std::optional<std::string> body;
  std::optional<std::string> threshold;
  std::uint32_t expiration = 0;
  std::optional<std::uint32_t> trigger;
  bool enabled = false;
  MembershipRequestMethod request_method = MembershipRequestMethod::InviteLink;
  std::optional<oriel_binary::Jid> parent_group_jid;
  std::vector<GroupParticipantInfo> requested_users;
  std::vector<oriel_binary::Jid> jids;
  std::optional<oriel_binary::Jid> jid;
  std::optional<oriel_binary::Node> node;

  // The tag text for logs: the Unknown tag's own text.
  std::string_view log_name() const;
};

struct GroupNotification {
  oriel_binary::Jid from;
  std::optional<std::string> id;
  std::optional<std::string> notify;
  std::optional<std::string> offline;
  std::optional<oriel_binary::Jid> participant;
  std::optional<oriel_binary::Jid> participant_pn;
  std::optional<std::string> participant_username;
  std::optional<std::string> participant_country_code;
  std::uint64_t timestamp = 0;
  bool is_lid_addressing = false;
  std::vector<GroupNotificationAction> actions;
  bool missing_participant_identification = false;

  // None exactly when `from` is absent or not a JID. The type is not looked at.
  static std::optional<GroupNotification> try_from_node_ref(const oriel_binary::NodeRef& node);
};

// `request_method` of an element; invite_link when absent or unknown.
MembershipRequestMethod parse_request_method(const oriel_binary::NodeRef& node);
// The named children of an action element in document order, each without a usable `jid`
// left out; content that is not a child list gives an empty list.
std::vector<GroupParticipantInfo> parse_participants(const oriel_binary::NodeRef& node);
std::vector<GroupParticipantInfo> parse_requested_users(const oriel_binary::NodeRef& node);
std::vector<oriel_binary::Jid> parse_participant_jids(const oriel_binary::NodeRef& node);
std::vector<oriel_binary::Jid> parse_sub_group_suggestion_jids(const oriel_binary::NodeRef& node);

// A copy of `slot` (unchanged), or with `is_last` the value moved out (slot left empty).
template <class T>
std::optional<T> clone_or_take_last(std::optional<T>& slot, bool is_last) {
  if (!is_last) return slot;
  std::optional<T> taken = std::move(slot);
  slot.reset();
  return taken;
}

}  // namespace oriel::notification
