/*
 * Builds the group metadata request and parses its answer into typed values. parse_response picks
 * the group element and hands it to GroupInfoResponse, which reads attributes and children in turn
 * and calls the participant and ephemeral parsers for nested elements. Fields are read in one of
 * two ways: lenient readers turn a missing or unreadable value into an absent one, while strict
 * readers return an error that fails the whole answer. The first strict error ends the parse, so a
 * caller gets a complete response or none.
 */
#include "groups/group_query.hpp"

#include <algorithm>
#include <iterator>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/int_parse.hpp"

namespace oriel::groups {

namespace {

using oriel_binary::ValueRef;

// Lenient readers: a missing or unreadable value is absent, never an error.
std::optional<std::string> text_attr(const NodeRef& node, std::string_view key) {
  const ValueRef* v = node.get_attr(key);
  if (!v) return std::nullopt;
  return v->to_string();
}

std::optional<Jid> jid_attr(const NodeRef& node, std::string_view key) {
  const ValueRef* v = node.get_attr(key);
  if (!v) return std::nullopt;
  return v->to_jid();
}

// A JID that names a user: a bare server address is no member, phone number or LID.
std::optional<Jid> user_jid_attr(const NodeRef& node, std::string_view key) {
  auto jid = jid_attr(node, key);
  if (jid && jid->user.view().empty()) return std::nullopt;
  return jid;
}

std::optional<std::uint64_t> lenient_u64_attr(const NodeRef& node, std::string_view key) {
  const ValueRef* v = node.get_attr(key);
  if (!v) return std::nullopt;
  // as_str may build its text in this buffer, so it has to outlive the parse.
  std::string scratch;
  auto r = oriel_binary::parse_u64(v->as_str(scratch));
  if (!r) return std::nullopt;
  return *r;
}

bool has_child(const NodeRef& node, std::string_view tag) { return node.get_optional_child(tag) != nullptr; }

// A member mode from the child's content, compared exactly with the wire texts; anything
// else (no child, child elements, no content, unknown text) is absent. Byte content counts
// as text: the codec hands every text that is not a dictionary token over as bytes, so
// reading text content alone would never see these modes.
template <class Mode>
std::optional<Mode> mode_child(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  if (!child) return std::nullopt;
  std::string_view text;
  if (auto s = child->content_str()) {
    text = *s;
  } else if (auto b = child->content_bytes()) {
    // A view over the node's own bytes, without a copy; it is used up by the comparison below and
    // does not leave the function.
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return std::nullopt;
  }
  auto mode = Mode::try_from(text);
  if (!mode) return std::nullopt;
  return *mode;
}

Error attr_reader_error(const oriel_binary::BinaryError& e) { return Error(e.message()); }

}  // namespace

// Has three outcomes: a missing attribute is a success holding an empty optional, a readable one a
// success holding the number, and malformed text an error. Callers therefore test twice, first the
// outer result for failure and then the inner optional for presence.
std::expected<std::optional<std::uint64_t>, Error> optional_u64_attr(const NodeRef& node, std::string_view name) {
  const ValueRef* v = node.get_attr(name);
  if (!v) return std::optional<std::uint64_t>();
  std::string scratch;
  std::string_view text = v->as_str(scratch);
  auto r = oriel_binary::parse_u64(text);
  if (!r) {
    return std::unexpected(
        Error(fmt::format("invalid '{}' attribute '{}': {}", name, text, oriel_binary::int_error_text(r.error()))));
  }
  return std::optional<std::uint64_t>(*r);
}

std::expected<std::optional<std::uint32_t>, Error> optional_bounded_u32_attr(const NodeRef& node,
                                                                             std::string_view name,
                                                                             std::uint64_t bound) {
  auto r = optional_u64_attr(node, name);
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return std::optional<std::uint32_t>();
  // The bound is inclusive: with a bound of 100, 100 passes and 101 is an error. The narrowing
  // cast below loses nothing only while `bound` itself fits in 32 bits, which a caller passing a
  // new bound must keep true.
  if (**r > bound) return std::unexpected(Error(fmt::format("'{}' attribute exceeds {}: {}", name, bound, **r)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**r));
}

// Requires the tag and a `jid` that names a user. The other addresses, the username and the type
// are read leniently, but a bad flag or number among the detail attributes fails the participant,
// and with it the group that contains it.
std::expected<GroupParticipantResponse, Error> GroupParticipantResponse::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "participant") {
    return std::unexpected(Error(fmt::format("expected <participant>, got <{}>", node.tag.view())));
  }
  GroupParticipantResponse p;
  auto jid = user_jid_attr(node, "jid");
  if (!jid) return std::unexpected(Error("participant missing required 'jid' attribute"));
  p.jid = std::move(*jid);
  p.phone_number = user_jid_attr(node, "phone_number");
  p.lid = user_jid_attr(node, "lid");
  p.username = text_attr(node, "username");
  // The second attribute name is only a fallback; when both are present, `username` wins.
  if (!p.username) p.username = text_attr(node, "participant_username");
  if (const ValueRef* t = node.get_attr("type")) {
    std::string scratch;
    // An unknown type is no error: the participant keeps the default type.
    if (auto ty = ParticipantType::try_from(t->as_str(scratch))) p.participant_type = *ty;
  }

  // The detail attributes; an invalid protocol boolean fails the participant.
  oriel_binary::AttrParserRef reader(node);
  GroupParticipantDetails d;
  d.participant_label = reader.optional_string("participant_label");
  d.group_history_sent = reader.get_bool("group_history_sent", false);
  d.display_name = reader.optional_string("display_name");
  // An absent attribute means addressable, so only an explicit false value clears the flag.
  d.addressable = reader.get_bool("addressable", false).value_or(true);
  // The reader reports invalid values here and not at each read, so this check has to come after
  // the last read from it and before the details are stored.
  if (auto fin = reader.finish(); !fin) return std::unexpected(attr_reader_error(fin.error()));
  auto mtime = optional_u64_attr(node, "participant_label_mtime");
  if (!mtime) return std::unexpected(std::move(mtime).error());
  auto join = optional_u64_attr(node, "join_time");
  if (!join) return std::unexpected(std::move(join).error());
  d.participant_label_mtime = *mtime;
  d.join_time = *join;
  // Details are allocated only when some field differs from its default, which keeps large
  // participant lists small. Code that reads `details` must take a null pointer as all defaults.
  if (d != GroupParticipantDetails{}) p.details = std::make_unique<GroupParticipantDetails>(std::move(d));
  return p;
}

std::expected<GroupEphemeralSettings, Error> GroupEphemeralSettings::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "ephemeral") {
    return std::unexpected(Error(fmt::format("expected <ephemeral>, got <{}>", node.tag.view())));
  }
  auto expiration = optional_bounded_u32_attr(node, "expiration", kMaxEphemeralExpiration);
  if (!expiration) return std::unexpected(std::move(expiration).error());
  auto trigger = optional_bounded_u32_attr(node, "trigger", kMaxTrigger);
  if (!trigger) return std::unexpected(std::move(trigger).error());
  // Either value may be absent. An element with neither attribute still gives a settings object,
  // which the caller can tell from a group with no such element.
  return GroupEphemeralSettings{*expiration, *trigger};
}

std::expected<GroupInfoResponse, Error> GroupInfoResponse::try_from_node_ref(const NodeRef& node) {
  const std::string_view tag = node.tag.view();
  if (tag != "group" && tag != "community") {
    return std::unexpected(Error(fmt::format("expected <group> or <community>, got <{}>", tag)));
  }
  GroupInfoResponse g;

  const ValueRef* id = node.get_attr("id");
  if (!id) return std::unexpected(Error("missing required attribute id"));
  // The id comes in three forms: a JID value is taken over as it is, text containing '@' must
  // parse as a full JID, and bare text such as "123" becomes the user part of a group JID.
  if (const auto* j = id->jid()) {
    g.id = j->to_owned();
  } else {
    std::string_view text = id->str()->view();
    if (text.find('@') != std::string_view::npos) {
      auto parsed = Jid::from_str(text);
      if (!parsed) return std::unexpected(Error(parsed.error().display()));
      g.id = std::move(*parsed);
    } else {
      g.id = Jid::group(text);
    }
  }

  g.subject = text_attr(node, "subject").value_or(std::string());
  g.notify = text_attr(node, "notify");
  // A missing mode keeps the default, but an unknown one is an error: group_info_from_response
  // decides by this mode whether to build the LID to phone-number table, so a guess would give
  // wrong participant data.
  if (const ValueRef* m = node.get_attr("addressing_mode")) {
    std::string scratch;
    auto mode = AddressingMode::try_from(m->as_str(scratch));
    if (!mode) return std::unexpected(Error(mode.error().message()));
    g.addressing_mode = *mode;
  }
  g.creator = jid_attr(node, "creator");
  g.creator_pn = jid_attr(node, "creator_pn");
  g.creator_username = text_attr(node, "creator_username");
  g.creator_country_code = text_attr(node, "creator_country_code");
  g.creation = lenient_u64_attr(node, "creation");
  g.p_v_id = text_attr(node, "p_v_id");
  g.a_v_id = text_attr(node, "a_v_id");
  g.open_thread_id = text_attr(node, "open_thread_id");
  g.missing_participant_identification = has_child(node, "missing_participant_identification");
  g.s_t = lenient_u64_attr(node, "s_t");
  g.s_o = jid_attr(node, "s_o");
  g.s_o_pn = jid_attr(node, "s_o_pn");
  g.s_o_username = text_attr(node, "s_o_username");

  // The size the server states is stored separately from the participants parsed below; the two
  // are not compared.
  auto size = optional_bounded_u32_attr(node, "size", kMaxGroupSize);
  if (!size) return std::unexpected(std::move(size).error());
  g.size = *size;

  // Participants in document order, at most kMaxGroupSize of them; the count is taken
  // first only to size the list and to name it in the error.
  auto children = node.get_children_by_tag("participant");
  const auto count = static_cast<std::uint64_t>(std::distance(children.begin(), children.end()));
  g.participants.reserve(static_cast<std::size_t>(std::min(count, kMaxGroupSize)));
  for (const NodeRef& child : children) {
    // Checked before the next child is parsed, so exactly kMaxGroupSize participants pass and one
    // more fails the answer. The list is not cut short, because a partial one would look like the
    // complete membership.
    if (g.participants.size() == kMaxGroupSize) {
      return std::unexpected(Error(fmt::format("group-info participant count exceeds {}: {}", kMaxGroupSize, count)));
    }
    auto p = GroupParticipantResponse::try_from_node_ref(child);
    // One bad participant fails the whole group; skipping it would leave a member silently missing
    // from the list that sends are based on.
    if (!p) return std::unexpected(std::move(p).error());
    g.participants.push_back(std::move(*p));
  }

  g.locked = has_child(node, "locked");
  g.announcement = has_child(node, "announcement");
  if (const NodeRef* eph = node.get_optional_child("ephemeral")) {
    auto e = GroupEphemeralSettings::try_from_node_ref(*eph);
    if (!e) return std::unexpected(std::move(e).error());
    g.ephemeral = *e;
  }

  if (const NodeRef* join = node.get_optional_child_by_tag({"membership_approval_mode", "group_join"})) {
    const ValueRef* state = join->get_attr("state");
    std::string scratch;
    // With the element present, a missing `state` or any text other than "on" gives false; without
    // the element the field keeps its default.
    g.membership_approval_mode = state && state->as_str(scratch) == "on";
  }
  // Modes with unknown text stay absent and do not fail the answer, unlike the addressing mode
  // above.
  g.member_add_mode = mode_child<MemberAddMode>(node, "member_add_mode");
  g.member_link_mode = mode_child<MemberLinkMode>(node, "member_link_mode");

  // The body and the description's attributes are read independently, so an id or author is kept
  // even when there is no body.
  if (const NodeRef* desc = node.get_optional_child("description")) {
    if (const NodeRef* body = desc->get_optional_child("body")) {
      if (auto text = body->content_as_string()) g.description_body = std::string(text->view());
    }
    g.description_id = text_attr(*desc, "id");
    g.description_participant = jid_attr(*desc, "participant");
    g.description_participant_pn = jid_attr(*desc, "participant_pn");
    g.description_participant_username = text_attr(*desc, "participant_username");
    g.description_t = lenient_u64_attr(*desc, "t");
  }

  // The element's presence alone marks the group as a parent; approval is required only on an
  // exact match of the mode text.
  if (const NodeRef* parent = node.get_optional_child("parent")) {
    g.parent = true;
    const ValueRef* mode = parent->get_attr("default_membership_approval_mode");
    std::string scratch;
    g.parent_requires_approval = mode && mode->as_str(scratch) == "request_required";
  }
  if (const NodeRef* linked = node.get_optional_child("linked_parent")) g.linked_parent = jid_attr(*linked, "jid");

  g.default_sub_group = has_child(node, "default_sub_group");
  g.general_chat = has_child(node, "general_chat");
  g.allow_non_admin_sub_group_creation = has_child(node, "allow_non_admin_sub_group_creation");
  g.no_frequently_forwarded = has_child(node, "no_frequently_forwarded");
  g.member_share_group_history_mode = mode_child<MemberShareHistoryMode>(node, "member_share_group_history_mode");

  if (const NodeRef* growth = node.get_optional_child("growth_locked")) {
    // The lock is recorded whenever the element is present. A missing type becomes empty text and
    // a missing or unreadable expiration becomes 0, so 0 cannot be told apart from an expiration
    // that was not given.
    g.growth_locked = GroupGrowthLock{text_attr(*growth, "type").value_or(std::string()),
                                      lenient_u64_attr(*growth, "expiration").value_or(0)};
  }
  g.support = has_child(node, "support");

  if (const NodeRef* suspended = node.get_optional_child("suspended")) {
    g.suspended = true;
    oriel_binary::AttrParserRef reader(*suspended);
    g.can_auto_file = reader.optional_bool("can_auto_file");
    // An invalid boolean fails the whole group, whereas an absent one just leaves can_auto_file
    // empty.
    if (auto fin = reader.finish(); !fin) return std::unexpected(attr_reader_error(fin.error()));
  }

  // Once the element is present its type must be there and known; an unknown status is an error
  // here, not an absent value.
  if (const NodeRef* appeal = node.get_optional_child("appeal_status")) {
    auto type = text_attr(*appeal, "type");
    if (!type) return std::unexpected(Error("appeal_status missing required 'type' attribute"));
    auto status = GroupAppealStatus::try_from(*type);
    if (!status) return std::unexpected(Error(fmt::format("invalid appeal status '{}'", *type)));
    g.appeal_status = *status;
  }
  if (const NodeRef* update = node.get_optional_child("appeal_update_time")) {
    auto value = optional_u64_attr(*update, "value");
    if (!value) return std::unexpected(std::move(value).error());
    // The parse succeeded but found no attribute. An absent element is fine and leaves the field
    // unset, while an element without its value is malformed.
    if (!*value) return std::unexpected(Error("appeal_update_time missing required 'value' attribute"));
    g.appeal_update_time = *value;
  }

  g.allow_admin_reports = has_child(node, "allow_admin_reports");
  g.hidden_group = has_child(node, "hidden_group");
  g.incognito = has_child(node, "incognito");
  g.group_history = has_child(node, "group_history");
  g.auto_add_disabled = has_child(node, "auto_add_disabled");
  g.capi = has_child(node, "capi");
  if (const NodeRef* evo = node.get_optional_child("evolution_version")) {
    // Follows the same pattern as appeal_update_time, with an upper bound added: no element is
    // accepted, but an element needs a readable value within the bound.
    auto value = optional_bounded_u32_attr(*evo, "value", kMaxEvolutionVersion);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) return std::unexpected(Error("evolution_version missing required 'value' attribute"));
    g.evolution_version = *value;
  }
  g.group_safety_check = has_child(node, "group_safety_check");
  g.participant_label_enabled = has_child(node, "participant_label_enabled");
  if (const NodeRef* limit = node.get_optional_child("limit_sharing_enabled")) {
    g.limit_sharing_enabled = true;
    // The trigger is optional here: the element alone enables the limit, and only a malformed or
    // too large trigger fails the answer.
    auto trigger = optional_bounded_u32_attr(*limit, "trigger", kMaxTrigger);
    if (!trigger) return std::unexpected(std::move(trigger).error());
    g.limit_sharing_trigger = *trigger;
  }
  return g;
}

// Asks for the group's metadata, adding the participant hash only when the caller already holds a
// copy. With the hash the server can answer that nothing changed, without sending the list again.
request::InfoQuery GroupQueryIq::build_iq() const {
  auto query = oriel_binary::NodeBuilder("query").attr("request", "interactive");
  // attr is called on the moved builder and its result assigned back; dropping the assignment
  // would lose the hash.
  if (phash) query = std::move(query).attr("phash", *phash);
  std::vector<oriel_binary::Node> content;
  content.push_back(std::move(query).build());
  return request::InfoQuery::get_ref("w:g2", group, oriel_binary::NodeContent(std::move(content)));
}

std::expected<GroupQueryIq::Response, Error> GroupQueryIq::parse_response(const NodeRef& root) const {
  const NodeRef* el = root.get_optional_child("group");
  if (!el) el = root.get_optional_child("community");
  // Neither element present is a success with an empty Response, meaning the group is unchanged
  // from the hash sent. Callers must keep the metadata they hold in that case and not read it as
  // an empty group.
  if (!el) return Response();
  auto g = GroupInfoResponse::try_from_node_ref(*el);
  if (!g) return std::unexpected(std::move(g).error());
  return Response(std::move(*g));
}

}  // namespace oriel::groups
