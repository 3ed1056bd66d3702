#include "usync/response.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_core/messages/verified_name.hpp"

namespace oriel::usync {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using oriel_core::Error;

namespace {

constexpr std::array<std::string_view, 11> kResultTagTexts{"contact", "devices", "status",   "text_status",
                                                           "disappearing_mode", "business", "picture", "lid",
                                                           "username", "bot",  "feature"};

template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The reader's recorded failures as one error of the answer.
Result<void> finish(const AttrParserRef& attrs) {
  if (auto r = attrs.finish(); !r) return fail(r.error().message());
  return {};
}

template <class N>
Result<std::optional<N>> checked(std::string_view name, std::optional<std::uint64_t> v, std::string_view type) {
  if (!v) return std::optional<N>();
  if (*v > std::numeric_limits<N>::max()) return fail(fmt::format("'{}' value {} exceeds {}", name, *v, type));
  return std::optional<N>(static_cast<N>(*v));
}
Result<std::optional<std::uint16_t>> checked_u16(std::string_view name, std::optional<std::uint64_t> v) {
  return checked<std::uint16_t>(name, v, "u16");
}
Result<std::optional<std::uint32_t>> checked_u32(std::string_view name, std::optional<std::uint64_t> v) {
  return checked<std::uint32_t>(name, v, "u32");
}

std::optional<std::string> text_of(const NodeRef& node) {
  if (auto s = node.content_as_string()) return s->str();
  return std::nullopt;
}

// Text content of the first child with that tag.
std::optional<std::string> optional_child_text(const NodeRef& element, std::string_view name) {
  const NodeRef* child = element.get_optional_child(name);
  return child ? text_of(*child) : std::nullopt;
}

Result<const NodeRef*> required_child(const NodeRef& element, std::string_view name) {
  const NodeRef* child = element.get_optional_child(name);
  if (!child) return fail(fmt::format("<{}> is missing required <{}> child", element.tag.view(), name));
  return child;
}

Result<UsyncContactResult> parse_contact(const NodeRef& e) {
  AttrParserRef a(e);
  const auto* type = a.get_raw("type", true);
  UsyncContactResult r;
  r.username = a.optional_string("username");
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  r.type = type->to_string();
  r.text = text_of(e);
  return r;
}

Result<UsyncDevicesResult> parse_devices(const NodeRef& e) {
  UsyncDevicesResult r;
  if (const NodeRef* list = e.get_optional_child("device-list")) {
    AttrParserRef la(*list);
    UsyncDeviceListResult dl;
    dl.hash = la.optional_string("hash");
    if (auto f = finish(la); !f) return std::unexpected(f.error());
    if (const auto* children = list->children()) dl.devices.reserve(children->size());
    for (const NodeRef& dev : list->get_children_by_tag("device")) {
      AttrParserRef da(dev);
      if (!da.get_raw("id", false)) return fail("USync device is missing 'id'");
      auto id = checked_u16("id", da.optional_u64("id"));
      if (!id) return std::unexpected(id.error());
      auto key_index = checked_u32("key-index", da.optional_u64("key-index"));
      if (!key_index) return std::unexpected(key_index.error());
      bool hosted = da.get_bool("is_hosted", false).value_or(false);
      if (auto f = finish(da); !f) return std::unexpected(f.error());
      dl.devices.push_back(UsyncDeviceResult{id->value_or(0), *key_index, hosted});
    }
    r.device_list = std::move(dl);
  }
  if (const NodeRef* kil = e.get_optional_child("key-index-list")) {
    AttrParserRef ka(*kil);
    if (!ka.get_raw("ts", false)) return fail("USync key-index-list is missing 'ts'");
    UsyncKeyIndexResult k;
    k.ts = ka.get_i64("ts", false).value_or(0);
    k.expected_ts = ka.get_i64("expected_ts", false);
    if (auto f = finish(ka); !f) return std::unexpected(f.error());
    if (kil->content) {
      const auto* bytes = kil->content_bytes();
      if (!bytes) return fail("USync key-index-list contains non-binary signed key bytes");
      k.signed_key_bytes.emplace(bytes->begin(), bytes->end());
    }
    r.key_index = std::move(k);
  }
  return r;
}

Result<UsyncStatusResult> parse_status(const NodeRef& e) {
  AttrParserRef a(e);
  UsyncStatusResult r;
  r.code = a.optional_u64("code");
  r.t = a.get_i64("t", false);
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  if (auto text = text_of(e)) {
    if (!text->empty()) r.text = std::move(*text);
  } else if (r.code == 401u) {
    // A status hidden from us comes back as 401 with no content: an empty status.
    r.text = std::string();
  }
  return r;
}

Result<UsyncTextStatusResult> parse_text_status(const NodeRef& e) {
  AttrParserRef a(e);
  UsyncTextStatusResult r;
  r.text = a.optional_string("text");
  auto duration = checked_u32("ephemeral_duration_sec", a.optional_u64("ephemeral_duration_sec"));
  if (!duration) return std::unexpected(duration.error());
  r.ephemeral_duration_sec = *duration;
  r.last_update_time = a.optional_string("last_update_time");
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  if (const NodeRef* emoji = e.get_optional_child("emoji")) {
    AttrParserRef ea(*emoji);
    r.emoji = ea.optional_string("content");
    if (auto f = finish(ea); !f) return std::unexpected(f.error());
  }
  return r;
}

Result<UsyncDisappearingModeResult> parse_disappearing_mode(const NodeRef& e) {
  AttrParserRef a(e);
  UsyncDisappearingModeResult r;
  auto duration = checked_u32("duration", a.optional_u64("duration"));
  if (!duration) return std::unexpected(duration.error());
  r.duration = duration->value_or(0);
  if (!a.get_raw("t", false)) return fail("USync disappearing mode is missing 't'");
  r.t = a.get_i64("t", false).value_or(0);
  r.ephemerality_disabled = a.get_bool("ephemerality_disabled", false).value_or(false);
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  return r;
}

// The verified name as its element carries it (attributes and certificate bytes); a name
// with none of its parts counts as no name.
std::optional<oriel_core::types::VerifiedName> verified_name_of(const NodeRef& node) {
  auto v = oriel_core::messages::verified_name_from_node(node);
  if (!v.name && !v.serial && !v.issuer && !v.certificate) return std::nullopt;
  return v;
}

UsyncBusinessResult parse_business(const NodeRef& e) {
  UsyncBusinessResult r;
  const NodeRef* vn = e.get_optional_child("verified_name");
  if (vn && !vn->get_optional_child("error")) r.verified_name = verified_name_of(*vn);
  return r;
}

Result<UsyncPictureResult> parse_picture(const NodeRef& e) {
  AttrParserRef a(e);
  if (!a.get_raw("id", false)) return fail(fmt::format("<{}> is missing required '{}' attribute", e.tag.view(), "id"));
  UsyncPictureResult r;
  r.id = a.optional_u64("id").value_or(0);
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  return r;
}

Result<UsyncLidResult> parse_lid(const NodeRef& e) {
  AttrParserRef a(e);
  UsyncLidResult r;
  if (auto v = a.optional_jid("val")) r.lid = v->to_non_ad();
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  if (r.lid && r.lid->server != Server::Lid && r.lid->server != Server::HostedLid) {
    return fail(fmt::format("<{}> contains a non-LID '{}' attribute", e.tag.view(), "val"));
  }
  return r;
}

Result<std::unique_ptr<UsyncBotProfileResult>> parse_bot_profile(const NodeRef& bot) {
  auto profile_r = required_child(bot, "profile");
  if (!profile_r) return std::unexpected(profile_r.error());
  const NodeRef& profile = **profile_r;
  auto r = std::make_unique<UsyncBotProfileResult>();

  std::array<std::pair<std::string_view, std::string*>, 4> texts{{{"name", &r->name},
                                                                  {"attributes", &r->attributes},
                                                                  {"description", &r->description},
                                                                  {"category", &r->category}}};
  for (auto& [name, out] : texts) {
    auto child = required_child(profile, name);
    if (!child) return std::unexpected(child.error());
    auto text = text_of(**child);
    if (!text) return fail(fmt::format("<{}> is missing text content", name));
    *out = std::move(*text);
  }
  r->is_default = optional_child_text(profile, "default") == "true";
  {
    AttrParserRef pa(profile);
    r->persona_id = pa.optional_string("persona_id").value_or(std::string());
    if (auto f = finish(pa); !f) return std::unexpected(f.error());
  }
  if (const NodeRef* prompts = profile.get_optional_child("prompts")) {
    for (const NodeRef& p : prompts->get_children_by_tag("prompt")) {
      r->prompts.push_back(UsyncBotPrompt{optional_child_text(p, "emoji").value_or(std::string()),
                                          optional_child_text(p, "text").value_or(std::string())});
    }
  }
  if (const NodeRef* commands = profile.get_optional_child("commands")) {
    for (const NodeRef& c : commands->get_children_by_tag("command")) {
      r->commands.push_back(UsyncBotCommand{optional_child_text(c, "name").value_or(std::string()),
                                            optional_child_text(c, "description").value_or(std::string())});
    }
    r->commands_description = optional_child_text(*commands, "description").value_or(std::string());
  }
  if (auto meta = optional_child_text(profile, "is_meta_created")) r->is_meta_created = *meta == "true";
  if (const NodeRef* creator = profile.get_optional_child("creator")) {
    r->creator_name = optional_child_text(*creator, "name");
    r->creator_profile_url = optional_child_text(*creator, "profile_url");
  }
  if (const NodeRef* pro = profile.get_optional_child("posing_as_professional")) {
    AttrParserRef a(*pro);
    const auto* type = a.get_raw("type", true);
    if (auto f = finish(a); !f) return std::unexpected(f.error());
    r->professional_type = UsyncBotProfessionalType::from(type->to_string());
  }
  return r;
}

Result<std::vector<UsyncFeatureResult>> parse_features(const NodeRef& e) {
  std::vector<UsyncFeatureResult> out;
  const auto* children = e.children();
  if (!children) return out;
  for (const NodeRef& child : *children) {
    auto feature = usync_feature_try_from(child.tag.view());
    if (!feature) continue;
    AttrParserRef a(child);
    const auto* value = a.get_raw("value", true);
    if (auto f = finish(a); !f) return std::unexpected(f.error());
    out.push_back(UsyncFeatureResult{*feature, value->to_string()});
  }
  return out;
}

template <class T>
Result<UsyncProtocolResult::Data> wrap(Result<T>&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  return UsyncProtocolResult::Data(std::move(*r));
}

Result<UsyncProtocolResult::Data> parse_data(UsyncProtocolResultTag tag, const NodeRef& e) {
  using T = UsyncProtocolResultTag;
  switch (tag) {
    case T::Contact:
      return wrap(parse_contact(e));
    case T::Devices:
      return wrap(parse_devices(e));
    case T::Status:
      return wrap(parse_status(e));
    case T::TextStatus:
      return wrap(parse_text_status(e));
    case T::DisappearingMode:
      return wrap(parse_disappearing_mode(e));
    case T::Business:
      return UsyncProtocolResult::Data(parse_business(e));
    case T::Picture:
      return wrap(parse_picture(e));
    case T::Lid:
      return wrap(parse_lid(e));
    case T::Username:
      return UsyncProtocolResult::Data(UsyncUsernameResult{text_of(e)});
    case T::Bot:
      return wrap(parse_bot_profile(e));
    case T::Feature:
      return wrap(parse_features(e));
  }
  return fail("unreachable usync result tag");
}

}  // namespace

std::string_view to_text(UsyncProtocolResultTag tag) noexcept { return kResultTagTexts[static_cast<std::size_t>(tag)]; }

std::expected<UsyncProtocolResultTag, Error> usync_protocol_result_tag_try_from(std::string_view text) {
  for (std::size_t i = 0; i < kResultTagTexts.size(); ++i) {
    if (kResultTagTexts[i] == text) return static_cast<UsyncProtocolResultTag>(i);
  }
  return fail(fmt::format("unknown UsyncProtocolResultTag: {}", text));
}

UsyncBotProfessionalType UsyncBotProfessionalType::from(std::string_view text) {
  using K = UsyncBotProfessionalType::Kind;
  if (text == "unknown") return {K::Unknown, {}};
  if (text == "yes") return {K::Yes, {}};
  if (text == "no") return {K::No, {}};
  return {K::Other, std::string(text)};
}

const UsyncProtocolResult* UsyncUserResult::first(UsyncProtocolResultTag tag) const noexcept {
  for (const auto& r : results) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

UsyncProtocolResult* UsyncUserResult::first(UsyncProtocolResultTag tag) noexcept {
  for (auto& r : results) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

std::string usync_subprotocol_error_message(std::string_view protocol_name, const UsyncSubprotocolError& error) {
  std::string out = fmt::format("usync {} error ", protocol_name);
  if (error.code) {
    out += fmt::format("{}", *error.code);
  } else {
    out += "unknown";
  }
  if (error.text && !error.text->empty()) {
    out += ": ";
    out += *error.text;
  }
  return out;
}

std::expected<std::optional<UsyncSubprotocolError>, Error> parse_subprotocol_error(const NodeRef& element) {
  const NodeRef* err = element.get_optional_child("error");
  if (!err) return std::optional<UsyncSubprotocolError>();
  AttrParserRef a(*err);
  UsyncSubprotocolError e;
  auto code = checked_u16("code", a.optional_u64("code"));
  if (!code) return std::unexpected(code.error());
  e.code = *code;
  e.text = a.optional_string("text");
  auto backoff = checked_u32("backoff", a.optional_u64("backoff"));
  if (!backoff) return std::unexpected(backoff.error());
  e.backoff = *backoff;
  if (auto f = finish(a); !f) return std::unexpected(f.error());
  return std::optional<UsyncSubprotocolError>(std::move(e));
}

std::expected<UsyncProtocolResult, Error> parse_protocol_result(UsyncProtocolResultTag tag, const NodeRef& element) {
  auto err = parse_subprotocol_error(element);
  if (!err) return std::unexpected(err.error());
  if (*err) return UsyncProtocolResult{tag, std::move(**err)};
  auto data = parse_data(tag, element);
  if (!data) return std::unexpected(data.error());
  return UsyncProtocolResult{tag, std::move(*data)};
}

std::expected<UsyncResponse, Error> parse_usync_response(const NodeRef& node) {
  const NodeRef* usync = node.get_optional_child("usync");
  if (!usync) return fail("USync response is missing <usync>");
  UsyncResponse out;

  if (const NodeRef* result = usync->get_optional_child("result")) {
    if (const auto* children = result->children()) {
      for (const NodeRef& child : *children) {
        auto kind = usync_protocol_kind_try_from(child.tag.view());
        if (!kind) continue;
        auto error = parse_subprotocol_error(child);
        if (!error) return std::unexpected(error.error());
        AttrParserRef a(child);
        auto refresh = checked_u32("refresh", a.optional_u64("refresh"));
        if (!refresh) return std::unexpected(refresh.error());
        if (auto f = finish(a); !f) return std::unexpected(f.error());
        out.protocols.push_back(UsyncProtocolState{*kind, std::move(*error), *refresh});
      }
    }
  }

  const NodeRef* list = usync->get_optional_child("list");
  if (!list) return fail("USync response is missing <list>");
  if (const auto* children = list->children()) out.users.reserve(children->size());
  for (const NodeRef& user : list->get_children_by_tag("user")) {
    AttrParserRef a(user);
    UsyncUserResult u;
    u.jid = a.optional_jid("jid");
    u.pn_jid = a.optional_jid("pn_jid");
    if (auto f = finish(a); !f) return std::unexpected(f.error());
    bool has_contact = false;
    if (const auto* results = user.children()) {
      u.results.reserve(results->size());
      for (const NodeRef& child : *results) {
        auto tag = usync_protocol_result_tag_try_from(child.tag.view());
        if (!tag) continue;
        auto r = parse_protocol_result(*tag, child);
        if (!r) return std::unexpected(r.error());
        has_contact = has_contact || *tag == UsyncProtocolResultTag::Contact;
        u.results.push_back(std::move(*r));
      }
    }
    if (u.jid || has_contact) out.users.push_back(std::move(u));
  }
  return out;
}

}  // namespace oriel::usync
