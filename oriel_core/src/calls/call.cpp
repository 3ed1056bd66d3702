#include "oriel_core/stanza/call.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/stanza/group_call.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::types::call {

namespace {
constexpr std::array<std::string_view, 14> kTagTexts{
    "offer",    "offer_notice", "preaccept",    "accept",    "reject",
    "terminate", "transport",   "relaylatency", "video",     "group_update",
    "enc_rekey", "waiting_room_update", "user_action", "screen_share"};
}  // namespace

std::optional<CallActionTag> CallActionTag::from_tag(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kTagTexts.size(); ++i) {
    if (kTagTexts[i] == text) return CallActionTag{static_cast<Value>(i)};
  }
  return std::nullopt;
}

std::expected<CallActionTag, Error> CallActionTag::try_from(std::string_view text) {
  if (auto tag = from_tag(text)) return *tag;
  return std::unexpected(Error(fmt::format("unknown CallActionTag: {}", text)));
}

std::string_view CallActionTag::text() const noexcept { return kTagTexts[value]; }

const std::string& CallAction::call_id() const noexcept {
  return std::visit(
      [](const auto& a) -> const std::string& {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, GroupUpdate>) {
          return a.update->call_id;
        } else if constexpr (std::is_same_v<A, EncRekey>) {
          return a.rekey->call_id;
        } else if constexpr (std::is_same_v<A, WaitingRoomUpdate>) {
          return a.room->call_id;
        } else {
          return a.call_id;
        }
      },
      value);
}

}  // namespace oriel_core::types::call

namespace oriel_core::stanza::call {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;

namespace {

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

std::optional<std::string_view> raw_text(const NodeRef& node, std::string_view key, std::string& scratch) {
  const auto* value = node.get_attr(key);
  if (!value) return std::nullopt;
  return value->as_str(scratch);
}

// Finishes `attrs`, failing with "<{tag}> attrs: {failure}".
std::expected<void, Error> finish(const AttrParserRef& attrs, std::string_view tag) {
  if (auto done = attrs.finish(); !done) return fail(fmt::format("<{}> attrs: {}", tag, done.error().message()));
  return {};
}

// Sets `out` to the text of `value` (a JID value's text form).
void assign_text(std::string& out, const oriel_binary::ValueRef& value) {
  if (const auto* s = value.str()) {
    out.assign(s->view());
  } else {
    out = value.jid()->to_string();
  }
}
void assign_text(std::optional<std::string>& out, const oriel_binary::ValueRef* value) {
  if (value) assign_text(out.emplace(), *value);
}

std::expected<void, Error> parse_audio_codec_into(const NodeRef& node, CallAudioCodec& codec);

// The "audio" children of `child`, each parsed in place into `out` (empty on entry).
std::expected<void, Error> audio_codecs_into(const NodeRef& child, std::vector<CallAudioCodec>& out) {
  const auto audios = child.get_children_by_tag("audio");
  std::size_t count = 0;
  for ([[maybe_unused]] const NodeRef& audio : audios) ++count;
  out.reserve(count);
  for (const NodeRef& audio : audios) {
    if (auto codec = parse_audio_codec_into(audio, out.emplace_back()); !codec) return codec;
  }
  return {};
}

std::expected<std::vector<CallAudioCodec>, Error> audio_codecs(const NodeRef& child) {
  std::vector<CallAudioCodec> out;
  if (auto done = audio_codecs_into(child, out); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// The action's fields parsed into `out`; the shared body of parse_action and the stanza's
// parse, which builds its action in place.
std::expected<void, Error> parse_action_into(const NodeRef& child, CallActionTag tag, CallAction& out);

// Reads the audio codec's attributes into `codec`.
std::expected<void, Error> parse_audio_codec_into(const NodeRef& node, CallAudioCodec& codec) {
  AttrParserRef attrs(node);
  const auto* enc = attrs.get_raw("enc", false);
  if (!enc) return fail(fmt::format("<audio> missing 'enc': {}", attrs.required_string("enc").error().message()));
  assign_text(codec.enc, *enc);
  std::string scratch;
  auto rate_text = raw_text(node, "rate", scratch);
  auto rate = rate_text ? text::parse_int<std::uint64_t>(*rate_text) : std::unexpected(text::ParseIntError{});
  if (!rate) return fail(fmt::format("<audio enc={}> missing or invalid 'rate'", codec.enc));
  if (*rate > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("<audio enc={}> 'rate'={} overflows u32", codec.enc, *rate));
  }
  if (auto f = finish(attrs, "audio"); !f) return f;
  codec.rate = static_cast<std::uint32_t>(*rate);
  return {};
}

std::optional<std::uint32_t> fitting_u32(std::optional<std::uint64_t> n) {
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Unix seconds as a date-time, when the calendar holds that day.
std::optional<time::UtcDateTime> utc_from_seconds(std::int64_t t) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (t > kLimit || t < -kLimit) return std::nullopt;
  const std::int64_t ms = t * 1000;
  if (!time::millis_representable(ms)) return std::nullopt;
  return time::UtcDateTime(std::chrono::milliseconds(ms));
}

}  // namespace

const NodeRef* find_action_child(const NodeRef& node, CallActionTag* tag) noexcept {
  const auto* children = node.children();
  if (!children) return nullptr;
  for (const NodeRef& child : *children) {
    if (auto t = CallActionTag::from_tag(child.tag.view())) {
      if (tag) *tag = *t;
      return &child;
    }
  }
  return nullptr;
}

std::optional<CallActionTag> find_typed_control(const NodeRef& node) noexcept {
  const auto* children = node.children();
  if (!children) return std::nullopt;
  for (const NodeRef& child : *children) {
    if (auto t = CallActionTag::from_tag(child.tag.view()); t && t->is_typed_control()) return t;
  }
  return std::nullopt;
}

std::expected<bool, Error> parse_call_stanza_into(const NodeRef& node, IncomingCall& call) {
  if (node.tag.view() != "call") return fail(fmt::format("expected <call>, got <{}>", node.tag.view()));
  CallActionTag tag;
  const NodeRef* child = find_action_child(node, &tag);
  if (!child) return false;

  AttrParserRef attrs(node);
  auto from = attrs.get_jid("from", false);
  if (!from) return fail("<call> missing 'from' attribute");
  call.from = std::move(*from);
  if (const auto* id = attrs.get_raw("id", false)) assign_text(call.id, *id);
  assign_text(call.notify, attrs.get_raw("notify", false));
  if (call.notify && call.notify->empty()) call.notify.reset();
  assign_text(call.platform, attrs.get_raw("platform", false));
  assign_text(call.version, attrs.get_raw("version", false));
  call.participant = attrs.get_jid("participant", false);
  call.recipient = attrs.get_jid("recipient", false);
  std::string scratch;
  auto t_text = raw_text(node, "t", scratch);
  auto t = t_text ? text::parse_int<std::int64_t>(*t_text) : std::unexpected(text::ParseIntError{});
  if (!t) return fail("<call> missing or invalid 't' attribute");
  auto when = utc_from_seconds(*t);
  if (!when) return fail(fmt::format("<call> 't'={} out of range", *t));
  call.timestamp = *when;
  call.offline = attrs.get_raw("offline", false) != nullptr;
  if (auto done = finish(attrs, "call"); !done) return std::unexpected(std::move(done.error()));

  if (auto action = parse_action_into(*child, tag, call.action); !action) return std::unexpected(std::move(action.error()));
  if (tag.value == CallActionTag::Offer) {
    auto snapshot = group_call::parse_group_snapshot(*child, group_call::GroupSnapshotEnvelope::Offer);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (*snapshot) call.group_info = std::make_unique<group_call::GroupCallUpdate>(std::move(**snapshot));
  }
  return true;
}

std::expected<std::optional<IncomingCall>, Error> parse_call_stanza(const NodeRef& node) {
  std::expected<std::optional<IncomingCall>, Error> out;
  auto parsed = parse_call_stanza_into(node, out->emplace());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) out->reset();
  return out;
}

std::expected<CallAction, Error> parse_action(const NodeRef& child, CallActionTag tag) {
  CallAction action;
  if (auto done = parse_action_into(child, tag, action); !done) return std::unexpected(std::move(done.error()));
  return action;
}

namespace {

std::expected<void, Error> parse_action_into(const NodeRef& child, CallActionTag tag, CallAction& out) {
  const std::string_view name = tag.text();
  AttrParserRef attrs(child);
  auto call_id = attrs.required_string("call-id");
  if (!call_id) return fail(fmt::format("<{}> missing 'call-id': {}", name, call_id.error().message()));
  auto creator = attrs.get_jid("call-creator", false);
  if (!creator) return fail(fmt::format("<{}> missing 'call-creator'", name));
  std::string id = std::move(*call_id);
  Jid by = std::move(*creator);

  using A = CallAction;
  auto done = [&]() { return finish(attrs, name); };
  auto set = [&](CallAction action) -> std::expected<void, Error> {
    out = std::move(action);
    return {};
  };
  switch (tag.value) {
    case CallActionTag::Offer: {
      auto& o = out.value.emplace<A::Offer>();
      o.call_id = std::move(id);
      o.call_creator = std::move(by);
      o.caller_pn = attrs.get_jid("caller_pn", false);
      assign_text(o.caller_country_code, attrs.get_raw("caller_country_code", false));
      assign_text(o.device_class, attrs.get_raw("device_class", false));
      o.joinable = attrs.optional_str_view("joinable") == "1";
      o.group_jid = attrs.get_jid("group-jid", false);
      if (auto f = done(); !f) return f;
      o.is_video = child.get_optional_child("video") != nullptr;
      return audio_codecs_into(child, o.audio);
    }
    case CallActionTag::OfferNotice: {
      A::OfferNotice o{std::move(id), std::move(by)};
      o.is_video = attrs.optional_str_view("media") == "video";
      o.is_group = attrs.optional_str_view("type") == "group";
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{std::move(o)});
    }
    case CallActionTag::PreAccept:
    case CallActionTag::Accept: {
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      auto audio = audio_codecs(child);
      if (!audio) return std::unexpected(std::move(audio.error()));
      if (tag.value == CallActionTag::Accept) return set(CallAction{A::Accept{std::move(id), std::move(by), std::move(*audio)}});
      return set(CallAction{A::PreAccept{std::move(id), std::move(by), std::move(*audio)}});
    }
    case CallActionTag::Reject: {
      A::Reject r{std::move(id), std::move(by), attrs.optional_string("reason")};
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{std::move(r)});
    }
    case CallActionTag::Terminate: {
      A::Terminate t;
      t.call_id = std::move(id);
      t.call_creator = std::move(by);
      t.reason = attrs.optional_string("reason");
      t.duration = fitting_u32(attrs.optional_u64("duration"));
      t.audio_duration = fitting_u32(attrs.optional_u64("audio_duration"));
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{std::move(t)});
    }
    case CallActionTag::Transport: {
      A::Transport t{std::move(id), std::move(by), attrs.optional_string("p2p-cand-round"),
                     attrs.optional_string("transport-message-type")};
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{std::move(t)});
    }
    case CallActionTag::RelayLatency: {
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{A::RelayLatency{std::move(id), std::move(by)}});
    }
    case CallActionTag::Video: {
      std::string scratch;
      auto state_text = raw_text(child, "state", scratch);
      auto state = state_text ? text::parse_int<std::int32_t>(*state_text) : std::unexpected(text::ParseIntError{});
      if (!state) return fail("<video> missing or non-numeric 'state'");
      A::Video v;
      v.call_id = std::move(id);
      v.call_creator = std::move(by);
      v.state = VideoState::from(*state);
      std::string orientation_scratch;
      if (auto o = raw_text(child, "device_orientation", orientation_scratch)) {
        if (auto n = text::parse_int<std::uint8_t>(*o); n && *n <= 3) v.device_orientation = *n;
      }
      v.dec = attrs.optional_string("dec");
      if (auto f = done(); !f) return std::unexpected(std::move(f.error()));
      return set(CallAction{std::move(v)});
    }
    case CallActionTag::GroupUpdate: {
      auto update = group_call::parse_group_update(child);
      if (!update) return std::unexpected(std::move(update.error()));
      return set(CallAction{A::GroupUpdate{std::make_unique<group_call::GroupCallUpdate>(std::move(*update))}});
    }
    case CallActionTag::EncRekey: {
      auto rekey = group_call::parse_group_enc_rekey(child);
      if (!rekey) return std::unexpected(std::move(rekey.error()));
      return set(CallAction{A::EncRekey{std::make_unique<group_call::GroupCallEncRekey>(std::move(*rekey))}});
    }
    case CallActionTag::WaitingRoomUpdate: {
      auto room = group_call::parse_waiting_room_update(child);
      if (!room) return std::unexpected(std::move(room.error()));
      return set(CallAction{A::WaitingRoomUpdate{std::make_unique<group_call::WaitingRoom>(std::move(*room))}});
    }
    case CallActionTag::UserAction: {
      auto raised = group_call::parse_raise_hand(child);
      if (!raised) return std::unexpected(std::move(raised.error()));
      return set(CallAction{A::UserAction{std::move(id), std::move(by), *raised}});
    }
    case CallActionTag::ScreenShare: {
      auto share = group_call::parse_screen_share(child);
      if (!share) return std::unexpected(std::move(share.error()));
      return set(CallAction{
          A::ScreenShare{std::move(id), std::move(by), share->screen_share_id, share->version, share->screenshare_state}});
    }
  }
  return fail(fmt::format("unknown CallActionTag: {}", name));
}

}  // namespace

std::expected<CallAudioCodec, Error> parse_audio_codec(const NodeRef& node) {
  CallAudioCodec codec;
  if (auto done = parse_audio_codec_into(node, codec); !done) return std::unexpected(std::move(done.error()));
  return codec;
}

std::optional<Node> build_typed_call_ack(const NodeRef& node, std::optional<std::string_view> control_tag) {
  if (node.tag.view() != "call" || !control_tag) return std::nullopt;
  const auto* id = node.get_attr("id");
  if (!id) return std::nullopt;
  const auto* from = node.get_attr("from");
  if (!from) return std::nullopt;
  using oriel_binary::CompactString;
  Node ack = NodeBuilder("ack").attr("class", "call").build();
  ack.attrs.insert(CompactString::from_static("id"), id->to_node_value());
  ack.attrs.insert(CompactString::from_static("to"), from->to_node_value());
  ack.attrs.insert(CompactString::from_static("type"), oriel_binary::NodeValue(CompactString(*control_tag)));
  if (const auto* participant = node.get_attr("participant")) {
    std::string a, b;
    if (participant->as_str(a) != from->as_str(b)) {
      ack.attrs.insert(CompactString::from_static("participant"), participant->to_node_value());
    }
  }
  if (const auto* recipient = node.get_attr("recipient")) {
    ack.attrs.insert(CompactString::from_static("recipient"), recipient->to_node_value());
  }
  return ack;
}

std::optional<Node> build_offer_ack_receipt(const IncomingCall& call, const std::optional<Jid>& own) {
  const auto* offer = call.action.get<CallAction::Offer>();
  if (!offer) return std::nullopt;
  // Built in place: the keys are distinct, so no pair needs the look-up of an insert.
  using oriel_binary::CompactString;
  using oriel_binary::NodeValue;
  Node child(CompactString::from_static("offer"));
  child.attrs.push_back(CompactString::from_static("call-id"), NodeValue(CompactString(offer->call_id)));
  child.attrs.push_back(CompactString::from_static("call-creator"), NodeValue(offer->call_creator));
  std::optional<Node> receipt(std::in_place, CompactString::from_static("receipt"));
  receipt->attrs.reserve(own ? 3 : 2);
  receipt->attrs.push_back(CompactString::from_static("to"), NodeValue(call.from));
  receipt->attrs.push_back(CompactString::from_static("id"), NodeValue(CompactString(call.id)));
  if (own) receipt->attrs.push_back(CompactString::from_static("from"), NodeValue(*own));
  auto& kids = receipt->content.emplace(std::in_place_index<2>);
  std::get<2>(kids).push_back(std::move(child));
  return receipt;
}

}  // namespace oriel_core::stanza::call
