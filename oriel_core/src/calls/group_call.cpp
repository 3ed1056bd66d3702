#include "oriel_core/stanza/group_call.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "oriel_core/stanza/call.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_core::types::group_call {

namespace {
std::atomic<ReleaseInspector> release_inspector{nullptr};
}  // namespace

void wipe_and_release(std::uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  oriel_signal::crypto::secure_zero(oriel_signal::crypto::MutableByteView(p, n));
  if (auto inspect = release_inspector.load(std::memory_order_acquire)) inspect(p, n);
  ::operator delete(p);
}

void set_release_inspector(ReleaseInspector inspector) noexcept {
  release_inspector.store(inspector, std::memory_order_release);
}

}  // namespace oriel_core::types::group_call

namespace oriel_core::stanza::group_call {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;

namespace {

std::unexpected<Error> fail(std::string_view message) { return std::unexpected(group_stanza_error(message)); }

std::span<const NodeRef> children_of(const NodeRef& node) {
  const auto* list = node.children();
  if (!list) return {};
  return {list->data(), list->size()};
}

std::vector<std::uint8_t> binary_content(const NodeRef* node) {
  if (!node) return {};
  const auto* bytes = node->content_bytes();
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

WipedBytes secret_content(const NodeRef* node) {
  if (!node) return {};
  const auto* bytes = node->content_bytes();
  if (!bytes) return {};
  return WipedBytes(bytes->begin(), bytes->end());
}

// An optional text attribute; `empty_is_absent` turns an empty value into none.
std::optional<std::string> optional_text(AttrParserRef& attrs, std::string_view name, bool empty_is_absent = false) {
  auto text = attrs.optional_string(name);
  if (text && empty_is_absent && text->empty()) return std::nullopt;
  return text;
}

std::string dotted_ipv4(std::span<const std::uint8_t> a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// Adds without wrapping: the largest value stays.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t long_user_bytes(const Jid& jid) {
  const std::size_t n = jid.user.view().size();
  return n > 24 ? n : 0;
}

}  // namespace

Error group_stanza_error(std::string_view message) { return Error(std::string(message)); }

Parsed<std::string> required_string(AttrParserRef& attrs, std::string_view name) {
  auto text = attrs.optional_string(name);
  if (!text || text->empty()) return fail("missing group-call string attribute");
  return std::move(*text);
}

Parsed<Jid> required_jid(AttrParserRef& attrs, std::string_view name) {
  auto jid = attrs.get_jid(name, false);
  if (!jid) return fail("missing or invalid group-call jid");
  return std::move(*jid);
}

Parsed<std::optional<std::uint32_t>> optional_u32(AttrParserRef& attrs, std::string_view name) {
  const auto* value = attrs.get_raw(name, false);
  if (!value) return std::optional<std::uint32_t>();
  std::string scratch;
  auto n = text::parse_int<std::uint32_t>(value->as_str(scratch));
  if (!n) return fail("invalid group-call integer attribute");
  return std::optional<std::uint32_t>(*n);
}

Parsed<std::uint32_t> required_u32(AttrParserRef& attrs, std::string_view name) {
  auto n = optional_u32(attrs, name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return fail("missing group-call integer attribute");
  return **n;
}

bool bool_attr(AttrParserRef& attrs, std::string_view name) {
  const auto* value = attrs.get_raw(name, false);
  if (!value) return false;
  std::string scratch;
  return value->as_str(scratch) == "1";
}

Parsed<void> finish_attrs(const AttrParserRef& attrs) {
  if (!attrs.finish()) return fail("unexpected group-call attributes");
  return {};
}

// ---- The snapshot ----

Parsed<std::optional<GroupCallUpdate>> parse_group_snapshot(const NodeRef& node, GroupSnapshotEnvelope envelope) {
  const bool offer = envelope == GroupSnapshotEnvelope::Offer;
  if (node.tag.view() != (offer ? "offer" : "group_update")) return fail("unexpected group snapshot envelope");
  const NodeRef* info = node.get_optional_child("group_info");
  if (!info) {
    if (!offer) return fail("group_update is missing group_info");
    return std::optional<GroupCallUpdate>();
  }
  AttrParserRef attrs(node);
  auto call_id = required_string(attrs, "call-id");
  if (!call_id) return std::unexpected(std::move(call_id.error()));
  auto creator = required_jid(attrs, "call-creator");
  if (!creator) return std::unexpected(std::move(creator.error()));
  if (!offer) {
    if (auto done = finish_attrs(attrs); !done) return std::unexpected(std::move(done.error()));
  }
  auto update = parse_group_info(*info, std::move(*call_id), std::move(*creator));
  if (!update) return std::unexpected(std::move(update.error()));

  if (offer) {
    AttrParserRef offer_attrs(node);
    if (auto group = offer_attrs.get_jid("group-jid", false)) {
      if (update->group_jid && *update->group_jid != *group) return fail("group_info group-jid does not match offer");
      update->group_jid = std::move(*group);
    }
    AttrParserRef info_attrs(*info);
    if (auto id = info_attrs.optional_string("call-id"); id && *id != update->call_id) {
      return fail("group_info call-id does not match offer");
    }
    if (auto c = info_attrs.get_jid("call-creator", false); c && *c != update->call_creator) {
      return fail("group_info call-creator does not match offer");
    }
    if (offer_attrs.get_raw("joinable", false)) update->joinable = bool_attr(offer_attrs, "joinable");
    return std::optional<GroupCallUpdate>(std::move(*update));
  }

  if (const NodeRef* av = node.get_optional_child("av_upgrade")) {
    AttrParserRef av_attrs(*av);
    update->av_upgradable = bool_attr(av_attrs, "av-upgradable");
  }
  if (const NodeRef* relay = node.get_optional_child("relay")) {
    auto parsed = parse_group_relay(*relay);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    update->relay = std::move(*parsed);
  }
  return std::optional<GroupCallUpdate>(std::move(*update));
}

Parsed<GroupCallUpdate> parse_group_update(const NodeRef& node) {
  auto snapshot = parse_group_snapshot(node, GroupSnapshotEnvelope::GroupUpdate);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot) return fail("group_update is missing group_info");
  return std::move(**snapshot);
}

Parsed<GroupCallUpdate> parse_group_info(const NodeRef& node, std::string call_id, Jid call_creator) {
  GroupCallUpdate update;
  update.call_id = std::move(call_id);
  update.call_creator = std::move(call_creator);
  AttrParserRef attrs(node);
  update.group_jid = attrs.get_jid("group-jid", false);
  auto media = required_string(attrs, "media");
  if (!media) return std::unexpected(std::move(media.error()));
  update.media = std::move(*media);
  auto transaction = required_u32(attrs, "transaction-id");
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  update.transaction_id = *transaction;
  auto limit = required_u32(attrs, "connected-limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  update.connected_limit = *limit;
  update.joinable = bool_attr(attrs, "joinable");
  update.rekey = bool_attr(attrs, "rekey");
  for (const NodeRef& user : node.get_children_by_tag("user")) {
    auto participant = parse_group_participant(user);
    if (!participant) return std::unexpected(std::move(participant.error()));
    update.participants.push_back(std::move(*participant));
  }
  return update;
}

Parsed<GroupCallParticipant> parse_group_participant(const NodeRef& node) {
  GroupCallParticipant p;
  AttrParserRef attrs(node);
  auto jid = required_jid(attrs, "jid");
  if (!jid) return std::unexpected(std::move(jid.error()));
  p.jid = std::move(*jid);
  p.user_pn = attrs.get_jid("user_pn", false);
  p.state = optional_text(attrs, "state", true);
  p.type = optional_text(attrs, "type");
  for (const NodeRef& device : node.get_children_by_tag("device")) {
    auto d = parse_group_device(device);
    if (!d) return std::unexpected(std::move(d.error()));
    p.devices.push_back(std::move(*d));
  }
  return p;
}

Parsed<GroupCallDevice> parse_group_device(const NodeRef& node) {
  GroupCallDevice d;
  AttrParserRef attrs(node);
  auto jid = required_jid(attrs, "jid");
  if (!jid) return std::unexpected(std::move(jid.error()));
  d.jid = std::move(*jid);
  d.platform = optional_text(attrs, "platform");
  auto pid = optional_u32(attrs, "pid");
  if (!pid) return std::unexpected(std::move(pid.error()));
  d.pid = *pid;
  if (const NodeRef* capability = node.get_optional_child("capability")) {
    AttrParserRef cap_attrs(*capability);
    auto ver = optional_u32(cap_attrs, "ver");
    if (!ver) return std::unexpected(std::move(ver.error()));
    d.capability_ver = *ver;
    d.capability = binary_content(capability);
  }
  return d;
}

Parsed<GroupCallRelay> parse_group_relay(const NodeRef& node) {
  GroupCallRelay relay;
  AttrParserRef attrs(node);
  auto transaction = optional_u32(attrs, "transaction-id");
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  relay.transaction_id = *transaction;
  auto self_pid = optional_u32(attrs, "self_pid");
  if (!self_pid) return std::unexpected(std::move(self_pid.error()));
  relay.self_pid = *self_pid;
  auto uuid = required_string(attrs, "uuid");
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  relay.uuid = std::move(*uuid);
  auto participant_uuid = required_string(attrs, "participant_uuid");
  if (!participant_uuid) return std::unexpected(std::move(participant_uuid.error()));
  relay.participant_uuid = std::move(*participant_uuid);
  relay.attribute_padding = bool_attr(attrs, "attribute_padding");
  auto tag_len = optional_u32(attrs, "warp_mi_tag_len");
  if (!tag_len) return std::unexpected(std::move(tag_len.error()));
  relay.warp_mi_tag_len = *tag_len;
  for (const NodeRef& te2 : node.get_children_by_tag("te2")) {
    auto endpoint = parse_group_relay_endpoint(te2);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    relay.endpoints.push_back(std::move(*endpoint));
  }
  relay.key = secret_content(node.get_optional_child("key"));
  relay.hbh_key = secret_content(node.get_optional_child("hbh_key"));
  const auto children = children_of(node);
  relay.tokens = parse_indexed_tokens(children, "token");
  relay.auth_tokens = parse_indexed_tokens(children, "auth_token");
  return relay;
}

Parsed<GroupCallRelayEndpoint> parse_group_relay_endpoint(const NodeRef& node) {
  GroupCallRelayEndpoint e;
  AttrParserRef attrs(node);
  for (auto [name, field] : {std::pair{"relay_id", &e.relay_id}, std::pair{"token_id", &e.token_id},
                             std::pair{"auth_token_id", &e.auth_token_id}}) {
    auto n = required_u32(attrs, name);
    if (!n) return std::unexpected(std::move(n.error()));
    *field = *n;
  }
  auto name = required_string(attrs, "relay_name");
  if (!name) return std::unexpected(std::move(name.error()));
  e.relay_name = std::move(*name);
  e.domain_name = optional_text(attrs, "domain_name");
  auto rtt = optional_u32(attrs, "c2r_rtt");
  if (!rtt) return std::unexpected(std::move(rtt.error()));
  e.c2r_rtt = *rtt;
  e.is_fna = bool_attr(attrs, "is_fna");
  e.address = binary_content(&node);
  if (e.address.size() == 6) {
    e.ip = dotted_ipv4(e.address);
    e.port = static_cast<std::uint16_t>((e.address[4] << 8) | e.address[5]);
  }
  return e;
}

std::vector<WipedBytes> parse_indexed_tokens(std::span<const NodeRef> children, std::string_view name) {
  constexpr std::uint64_t kSlots = 64;
  std::vector<WipedBytes> tokens;
  for (const NodeRef& child : children) {
    if (child.tag.view() != name) continue;
    const auto* bytes = child.content_bytes();
    if (!bytes) continue;
    std::uint64_t index = tokens.size();
    if (const auto* id = child.get_attr("id")) {
      std::string scratch;
      if (auto n = text::parse_int<std::uint64_t>(id->as_str(scratch))) index = *n;
    }
    if (index >= kSlots) continue;
    if (index >= tokens.size()) tokens.resize(index + 1);
    // A fresh buffer: the one replaced is released, and so wiped, whatever its size.
    tokens[index] = WipedBytes(bytes->begin(), bytes->end());
  }
  return tokens;
}

// ---- The controls ----

Parsed<bool> parse_raise_hand(const NodeRef& node) {
  if (node.tag.view() != "user_action") return fail("expected a user_action stanza");
  AttrParserRef attrs(node);
  auto action = required_string(attrs, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  if (auto id = required_string(attrs, "call-id"); !id) return std::unexpected(std::move(id.error()));
  if (auto creator = required_jid(attrs, "call-creator"); !creator) return std::unexpected(std::move(creator.error()));
  if (auto done = finish_attrs(attrs); !done) return std::unexpected(std::move(done.error()));
  if (*action != "raise_hand") return fail("unsupported group user action");
  const NodeRef* hand = node.get_optional_child("raise_hand");
  if (!hand) return fail("user_action is missing raise_hand");
  AttrParserRef hand_attrs(*hand);
  auto state = hand_attrs.optional_str_view("raise-hand-state");
  if (state == "1") return true;
  if (state == "0") return false;
  return fail("invalid raise-hand-state");
}

Parsed<ScreenShare> parse_screen_share(const NodeRef& node) {
  if (node.tag.view() != "screen_share") return fail("expected a screen_share stanza");
  AttrParserRef attrs(node);
  if (auto id = required_string(attrs, "call-id"); !id) return std::unexpected(std::move(id.error()));
  if (auto creator = required_jid(attrs, "call-creator"); !creator) return std::unexpected(std::move(creator.error()));
  ScreenShare share;
  auto state = required_u32(attrs, "screenshare_state");
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != 1 && *state != 2) return fail("unsupported screen-share state");
  share.screenshare_state = *state;
  auto version = required_u32(attrs, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  share.version = *version;
  auto id = optional_u32(attrs, "screen_share_id");
  if (!id) return std::unexpected(std::move(id.error()));
  share.screen_share_id = *id;
  if (auto done = finish_attrs(attrs); !done) return std::unexpected(std::move(done.error()));
  return share;
}

Parsed<WaitingRoom> parse_waiting_room(const NodeRef& node) {
  if (node.tag.view() != "waiting_room") return fail("expected a waiting_room stanza");
  WaitingRoom room;
  AttrParserRef attrs(node);
  auto call_id = required_string(attrs, "call-id");
  if (!call_id) return std::unexpected(std::move(call_id.error()));
  room.call_id = std::move(*call_id);
  auto creator = required_jid(attrs, "call-creator");
  if (!creator) return std::unexpected(std::move(creator.error()));
  room.call_creator = std::move(*creator);
  auto token = required_string(attrs, "link-token");
  if (!token) return std::unexpected(std::move(token.error()));
  room.link_token = std::move(*token);
  auto media_text = required_string(attrs, "media");
  if (!media_text) return std::unexpected(std::move(media_text.error()));
  auto media = parse_call_link_media(std::move(*media_text));
  if (!media) return std::unexpected(std::move(media.error()));
  room.media = *media;
  room.enabled = bool_attr(attrs, "enabled");
  room.is_admin = bool_attr(attrs, "is_admin");
  auto transaction = optional_u32(attrs, "transaction-id");
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  room.transaction_id = *transaction;

  std::uint64_t retained = 0;
  for (const NodeRef& child : node.get_children_by_tag("user")) {
    if (room.users.size() >= WaitingRoom::kMaxUsers) return fail("waiting-room snapshot exceeds the user limit");
    AttrParserRef user_attrs(child);
    WaitingRoomUser user;
    auto jid = required_jid(user_attrs, "jid");
    if (!jid) return std::unexpected(std::move(jid.error()));
    user.jid = std::move(*jid);
    user.user_pn = user_attrs.get_jid("user_pn", false);
    auto state = required_string(user_attrs, "state");
    if (!state) return std::unexpected(std::move(state.error()));
    user.state = std::move(*state);
    retained = saturating_add(retained, 88);
    retained = saturating_add(retained, user.state.size());
    retained = saturating_add(retained, long_user_bytes(user.jid));
    if (user.user_pn) retained = saturating_add(retained, long_user_bytes(*user.user_pn));
    if (retained > WaitingRoom::kMaxRetainedBytes) return fail("waiting-room snapshot exceeds the retained-byte limit");
    room.users.push_back(std::move(user));
  }
  return room;
}

Parsed<WaitingRoom> parse_waiting_room_update(const NodeRef& node) {
  if (node.tag.view() != "waiting_room_update") return fail("expected a waiting_room_update stanza");
  AttrParserRef attrs(node);
  auto call_id = required_string(attrs, "call-id");
  if (!call_id) return std::unexpected(std::move(call_id.error()));
  auto creator = required_jid(attrs, "call-creator");
  if (!creator) return std::unexpected(std::move(creator.error()));
  if (auto done = finish_attrs(attrs); !done) return std::unexpected(std::move(done.error()));
  const NodeRef* inner = node.get_optional_child("waiting_room");
  if (!inner) return fail("waiting_room_update is missing waiting_room");
  auto room = parse_waiting_room(*inner);
  if (!room) return room;
  if (room->call_id != *call_id || room->call_creator != *creator) return fail("waiting-room update identity mismatch");
  return room;
}

Parsed<GroupCallEncRekey> parse_group_enc_rekey(const NodeRef& node) {
  if (node.tag.view() != "enc_rekey") return fail("expected an enc_rekey stanza");
  GroupCallEncRekey rekey;
  AttrParserRef attrs(node);
  auto call_id = required_string(attrs, "call-id");
  if (!call_id) return std::unexpected(std::move(call_id.error()));
  rekey.call_id = std::move(*call_id);
  auto creator = required_jid(attrs, "call-creator");
  if (!creator) return std::unexpected(std::move(creator.error()));
  rekey.call_creator = std::move(*creator);
  auto transaction = required_u32(attrs, "transaction-id");
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  rekey.transaction_id = *transaction;
  if (auto done = finish_attrs(attrs); !done) return std::unexpected(std::move(done.error()));
  const NodeRef* encopt = node.get_optional_child("encopt");
  if (!encopt) return fail("enc_rekey is missing encopt");
  const NodeRef* enc = node.get_optional_child("enc");
  if (!enc) return fail("enc_rekey is missing enc");
  AttrParserRef encopt_attrs(*encopt);
  auto keygen = required_u32(encopt_attrs, "keygen");
  if (!keygen) return std::unexpected(std::move(keygen.error()));
  rekey.keygen = *keygen;
  AttrParserRef enc_attrs(*enc);
  auto type = required_string(enc_attrs, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  rekey.enc_type = std::move(*type);
  auto version = required_u32(enc_attrs, "v");
  if (!version) return std::unexpected(std::move(version.error()));
  rekey.enc_version = *version;
  if (rekey.keygen != 2 || rekey.enc_version != 2 || (rekey.enc_type != "msg" && rekey.enc_type != "pkmsg")) {
    return fail("unsupported group epoch encryption");
  }
  rekey.ciphertext = binary_content(enc);
  if (rekey.ciphertext.empty()) return fail("enc_rekey has no ciphertext");
  return rekey;
}

Parsed<CallLinkMedia> parse_call_link_media(std::string text) {
  if (text == "audio") return CallLinkMedia::Audio;
  if (text == "video") return CallLinkMedia::Video;
  return fail("unsupported call-link media");
}

std::optional<oriel_binary::Node> build_call_control_ack(const NodeRef& node,
                                                         std::optional<std::string_view> control_tag) {
  return stanza::call::build_typed_call_ack(node, control_tag);
}

}  // namespace oriel_core::stanza::group_call
