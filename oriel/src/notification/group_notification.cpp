#include "notification/group_notification.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "notification/attr_read.hpp"
#include "oriel_binary/attrs.hpp"
#include "notification/notification_text.hpp"

namespace oriel::notification {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using Tag = GroupNotificationActionTag;

namespace {

// Tag texts by value; Ephemeral's second form is matched apart.
constexpr std::array<std::string_view, 43> kTagTexts{
    "add",
    "remove",
    "promote",
    "demote",
    "modify",
    "subject",
    "description",
    "locked",
    "unlocked",
    "announcement",
    "not_announcement",
    "ephemeral",
    "membership_approval_mode",
    "membership_approval_request",
    "created_membership_requests",
    "revoked_membership_requests",
    "member_add_mode",
    "no_frequently_forwarded",
    "frequently_forwarded_ok",
    "invite",
    "revoke",
    "growth_locked",
    "growth_unlocked",
    "create",
    "delete",
    "link",
    "unlink",
    "linked_group_promote",
    "linked_group_demote",
    "suspended",
    "unsuspended",
    "auto_add_disabled",
    "is_capi_hosted_group",
    "group_safety_check",
    "limit_sharing_enabled",
    "allow_admin_reports",
    "not_allow_admin_reports",
    "reports",
    "allow_non_admin_sub_group_creation",
    "not_allow_non_admin_sub_group_creation",
    "created_sub_group_suggestion",
    "revoked_sub_group_suggestions",
    "change_number",
};

template <class E, std::size_t N>
std::expected<E, std::string> enum_from(std::string_view text, const std::array<std::string_view, N>& texts,
                                        std::string_view type) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(fmt::format("unknown {}: {}", type, text));
}

std::optional<std::uint64_t> u64_attr(const NodeRef& node, std::string_view key) {
  AttrParserRef a(node);
  return a.optional_u64(key);
}

std::optional<std::uint32_t> u32_attr(const NodeRef& node, std::string_view key) {
  auto v = u64_attr(node, key);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

template <class F>
void each_child(const NodeRef& node, std::string_view tag, F&& f) {
  if (node.children() == nullptr) return;
  for (const auto& child : node.get_children_by_tag(tag)) f(child);
}

std::vector<Jid> child_jids(const NodeRef& node, std::string_view tag) {
  std::vector<Jid> out;
  each_child(node, tag, [&](const NodeRef& child) {
    if (auto jid = jid_attr(child, "jid")) out.push_back(std::move(*jid));
  });
  return out;
}

GroupNotificationAction read_action(const NodeRef& child) {
  GroupNotificationAction a;
  a.tag = group_action_tag_from(child.tag.view());
  switch (a.tag) {
    case Tag::Add:
    case Tag::Remove:
      a.participants = parse_participants(child);
      a.reason = text_attr(child, "reason");
      break;
    case Tag::Promote:
    case Tag::Demote:
    case Tag::Modify:
    case Tag::LinkedGroupPromote:
    case Tag::LinkedGroupDemote:
      a.participants = parse_participants(child);
      break;
    case Tag::Subject:
      a.text = text_attr(child, "subject").value_or("");
      a.subject_owner = jid_attr(child, "s_o");
      a.subject_time = u64_attr(child, "s_t");
      break;
    case Tag::Description:
      a.text = text_attr(child, "id").value_or("");
      if (child.get_optional_child("delete") == nullptr) {
        if (const auto* body = child.get_optional_child("body")) {
          if (auto text = body->content_as_string()) a.body = std::string(text->view());
        }
      }
      break;
    case Tag::Locked:
      a.threshold = text_attr(child, "threshold");
      break;
    case Tag::Ephemeral:
      a.expiration = u32_attr(child, "expiration").value_or(0);
      a.trigger = u32_attr(child, "trigger");
      break;
    case Tag::MembershipApprovalMode:
      if (const auto* join = child.get_optional_child("group_join")) {
        const auto* state = join->get_attr("state");
        a.enabled = state != nullptr && state->to_string() == "on";
      }
      break;
    case Tag::CreatedMembershipRequests:
      a.requested_users = parse_requested_users(child);
      [[fallthrough]];
    case Tag::MembershipApprovalRequest:
      a.request_method = parse_request_method(child);
      a.parent_group_jid = jid_attr(child, "parent_group_jid");
      break;
    case Tag::RevokedMembershipRequests:
      a.jids = parse_participant_jids(child);
      break;
    case Tag::MemberAddMode:
      a.text = content_text(child);
      break;
    case Tag::Invite:
      a.text = text_attr(child, "code").value_or("");
      break;
    case Tag::GrowthLocked:
      a.expiration = u32_attr(child, "expiration").value_or(0);
      a.text = text_attr(child, "type").value_or("");
      break;
    case Tag::Delete:
      a.reason = text_attr(child, "reason");
      break;
    case Tag::Link:
      a.text = text_attr(child, "link_type").value_or("");
      a.node = child.to_owned();
      break;
    case Tag::Unlink:
      a.text = text_attr(child, "unlink_type").value_or("");
      a.reason = text_attr(child, "unlink_reason");
      a.node = child.to_owned();
      break;
    case Tag::Create:
    case Tag::CreatedSubGroupSuggestion:
    case Tag::RevokedSubGroupSuggestions:
      a.node = child.to_owned();
      break;
    case Tag::LimitSharingEnabled:
      a.trigger = u32_attr(child, "trigger");
      break;
    case Tag::ChangeNumber:
      a.jid = jid_attr(child, "jid");
      a.jids = parse_sub_group_suggestion_jids(child);
      break;
    case Tag::Unknown:
      a.text = std::string(child.tag.view());
      break;
    default:
      break;
  }
  return a;
}

}  // namespace

GroupNotificationActionTag group_action_tag_from(std::string_view text) {
  for (std::size_t i = 0; i < kTagTexts.size(); ++i) {
    if (kTagTexts[i] == text) return static_cast<Tag>(i);
  }
  if (text == "not_ephemeral") return Tag::Ephemeral;
  return Tag::Unknown;
}

std::string_view group_action_tag_text(GroupNotificationActionTag tag) {
  const auto i = static_cast<std::size_t>(tag);
  return i < kTagTexts.size() ? kTagTexts[i] : std::string_view();
}

std::string_view GroupNotificationAction::log_name() const {
  return tag == Tag::Unknown ? std::string_view(text) : group_action_tag_text(tag);
}

std::expected<MembershipRequestMethod, std::string> membership_request_method_from(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kTexts{"invite_link", "linked_group_join", "non_admin_add"};
  return enum_from<MembershipRequestMethod>(text, kTexts, "MembershipRequestMethod");
}

std::expected<GroupHistorySentState, std::string> group_history_sent_state_from(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kTexts{"HISTORY_NOT_SENT", "HISTORY_SENT", "NOTICE_SENT"};
  return enum_from<GroupHistorySentState>(text, kTexts, "GroupHistorySentState");
}

std::expected<GroupParticipantType, std::string> group_participant_type_from(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kTexts{"participant", "admin", "superadmin"};
  return enum_from<GroupParticipantType>(text, kTexts, "GroupParticipantType");
}

MembershipRequestMethod parse_request_method(const NodeRef& node) {
  auto text = text_attr(node, "request_method");
  if (!text) return MembershipRequestMethod::InviteLink;
  return membership_request_method_from(*text).value_or(MembershipRequestMethod::InviteLink);
}

std::vector<GroupParticipantInfo> parse_participants(const NodeRef& node) {
  std::vector<GroupParticipantInfo> out;
  each_child(node, "participant", [&](const NodeRef& child) {
    auto jid = jid_attr(child, "jid");
    if (!jid) return;
    GroupParticipantInfo p;
    p.jid = std::move(*jid);
    p.phone_number = jid_attr(child, "phone_number");
    p.display_name = text_attr(child, "display_name");
    auto type = text_attr(child, "type");
    p.participant_type =
        type ? group_participant_type_from(*type).value_or(GroupParticipantType::Participant)
             : GroupParticipantType::Participant;
    p.lid = jid_attr(child, "lid");
    p.username = text_attr(child, "username");
    if (!p.username) p.username = text_attr(child, "participant_username");
    p.join_time = u64_attr(child, "join_time");
    if (auto state = text_attr(child, "group_history_sent_state")) {
      if (auto parsed = group_history_sent_state_from(*state)) p.group_history_sent_state = *parsed;
    }
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<GroupParticipantInfo> parse_requested_users(const NodeRef& node) {
  std::vector<GroupParticipantInfo> out;
  each_child(node, "requested_user", [&](const NodeRef& child) {
    auto jid = jid_attr(child, "jid");
    if (!jid) return;
    GroupParticipantInfo p;
    p.jid = std::move(*jid);
    p.phone_number = jid_attr(child, "phone_number");
    p.username = text_attr(child, "username");
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<Jid> parse_participant_jids(const NodeRef& node) { return child_jids(node, "participant"); }

std::vector<Jid> parse_sub_group_suggestion_jids(const NodeRef& node) {
  return child_jids(node, "sub_group_suggestion");
}

std::optional<GroupNotification> GroupNotification::try_from_node_ref(const NodeRef& node) {
  auto from = jid_attr(node, "from");
  if (!from) return std::nullopt;
  GroupNotification n;
  n.from = std::move(*from);
  n.id = text_attr(node, "id");
  n.notify = text_attr(node, "notify");
  n.offline = text_attr(node, "offline");
  n.participant = jid_attr(node, "participant");
  n.participant_pn = jid_attr(node, "participant_pn");
  n.participant_username = text_attr(node, "participant_username");
  n.participant_country_code = text_attr(node, "participant_country_code");
  n.timestamp = u64_attr(node, "t").value_or(0);
  const auto* mode = node.get_attr("addressing_mode");
  n.is_lid_addressing = mode != nullptr && mode->to_string() == "lid";
  if (const auto* children = node.children()) {
    n.actions.reserve(children->size());
    for (const auto& child : *children) {
      if (child.tag.view() == "missing_participant_identification") {
        n.missing_participant_identification = true;
        continue;
      }
      n.actions.push_back(read_action(child));
    }
  }
  return n;
}

}  // namespace oriel::notification
