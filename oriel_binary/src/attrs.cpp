/*
 * Typed reads of a stanza's attributes, over a received node's list and an owned node's list. One
 * family of getters returns an empty optional on trouble and notes the problem on the parser, so a
 * handler can read several attributes in a row and then call finish once, after the last read, for
 * a single result. The required_ getters and optional_jid_result instead hand their error straight
 * to the caller, who must check it there, as finish does not repeat it.
 */
#include "oriel_binary/attrs.hpp"

#include <fmt/format.h>

namespace oriel_binary {

// Exact spellings only: "tRUE", "yes", " 1" and the empty text give none, which is distinct from
// false.
std::optional<bool> coerce_protocol_bool(std::string_view t) noexcept {
  if (t == "true" || t == "True" || t == "TRUE" || t == "1" || t == "t" || t == "T") return true;
  if (t == "false" || t == "False" || t == "FALSE" || t == "0" || t == "f" || t == "F") return false;
  return std::nullopt;
}

namespace {

std::string missing(std::string_view key) { return fmt::format("Required attribute '{}' not found", key); }

// The list is only read, so finish leaves the parser's errors in place and may be called again.
BinaryResult<void> finish_list(const std::vector<BinaryError>& errors) {
  if (errors.empty()) return {};
  return Unexpected(BinaryError::attr_list(errors));
}

// The two parsers store problems differently, so each passes its own callback; it runs only when
// the text is no boolean.
template <class Record>
std::optional<bool> bool_of(std::string_view key, std::string_view text, Record&& record) {
  auto b = coerce_protocol_bool(text);
  if (!b) record(fmt::format("Failed to parse bool from '{}' for key '{}'", text, key));
  return b;
}

}  // namespace

// With duplicate keys the first pair in received order wins. The pointer refers into the attribute
// list.
const ValueRef* AttrParserRef::find(std::string_view key) const noexcept {
  for (const AttrRef& a : *attrs_) {
    if (a.key.view() == key) return &a.value;
  }
  return nullptr;
}

const ValueRef* AttrParserRef::get_raw(std::string_view key, bool required) {
  const ValueRef* v = find(key);
  if (!v && required) record(missing(key));
  return v;
}

// A value held as a structured JID also gives none, since there is no stored text to borrow;
// optional_string renders it instead.
std::optional<std::string_view> AttrParserRef::optional_str_view(std::string_view key) const noexcept {
  const ValueRef* v = find(key);
  if (!v || !v->str()) return std::nullopt;
  return v->str()->view();
}

std::optional<std::string> AttrParserRef::optional_string(std::string_view key) {
  const ValueRef* v = find(key);
  if (!v) return std::nullopt;
  return v->to_string();
}

BinaryResult<std::string> AttrParserRef::required_string(std::string_view key) {
  const ValueRef* v = find(key);
  if (!v) return Unexpected(BinaryError::missing_attr(std::string(key)));
  return v->to_string();
}

template <class T, class Parse>
std::optional<T> AttrParserRef::number(const ValueRef* v, std::string_view key, std::string_view type, Parse parse) {
  if (!v) return std::nullopt;
  // Backs the view when the value is a JID, so it must live until the message below is built.
  std::string scratch;
  std::string_view text = v->as_str(scratch);
  auto r = parse(text);
  if (!r) {
    record(fmt::format("Failed to parse {} from '{}' for key '{}': {}", type, text, key, int_error_text(r.error())));
    return std::nullopt;
  }
  return *r;
}

std::optional<std::int64_t> AttrParserRef::get_i64(std::string_view key, bool required) {
  // An absent required key is noted once, by get_raw; number then returns none for the null
  // without a second message.
  return number<std::int64_t>(get_raw(key, required), key, "i64", parse_i64);
}

std::optional<std::uint64_t> AttrParserRef::optional_u64(std::string_view key) {
  // Goes through find, so absence is silent, but text that is no valid u64 is still recorded.
  return number<std::uint64_t>(find(key), key, "u64", parse_u64);
}

std::optional<bool> AttrParserRef::get_bool(std::string_view key, bool required) {
  const ValueRef* v = get_raw(key, required);
  if (!v) return std::nullopt;
  std::string scratch;
  return bool_of(key, v->as_str(scratch), [&](std::string m) { record(std::move(m)); });
}

std::optional<Jid> AttrParserRef::get_jid(std::string_view key, bool required) {
  const ValueRef* v = get_raw(key, required);
  if (!v) return std::nullopt;
  if (auto j = v->jid()) return j->to_owned();
  // The value is either a JID or a text, so str() is not null here.
  auto r = Jid::from_str(v->str()->view());
  if (!r) {
    record(fmt::format("Invalid JID: {}", v->str()->view()));
    return std::nullopt;
  }
  return std::move(*r);
}

BinaryResult<std::optional<Jid>> AttrParserRef::optional_jid_result(std::string_view key) {
  const ValueRef* v = find(key);
  // Absence is a success holding an empty optional; only malformed text is an error.
  if (!v) return std::optional<Jid>();
  if (auto j = v->jid()) return std::optional<Jid>(j->to_owned());
  auto r = Jid::from_str(v->str()->view());
  if (!r) return Unexpected(BinaryError::jid(std::move(r).error()));
  return std::optional<Jid>(std::move(*r));
}

BinaryResult<Jid> AttrParserRef::required_jid(std::string_view key) {
  const ValueRef* v = find(key);
  if (!v) return Unexpected(BinaryError::missing_attr(std::string(key)));
  if (auto j = v->jid()) return j->to_owned();
  auto r = Jid::from_str(v->str()->view());
  if (!r) return Unexpected(BinaryError::jid(std::move(r).error()));
  return std::move(*r);
}

BinaryResult<void> AttrParserRef::finish() const { return finish_list(errors_); }

// ---- AttrParser ----

const NodeValue* AttrParser::get_raw(std::string_view key, bool required) {
  const NodeValue* v = attrs_->get(key);
  if (!v && required) errors_.push_back(BinaryError::attr_parse(missing(key)));
  return v;
}

std::optional<std::string> AttrParser::optional_string(std::string_view key) {
  const NodeValue* v = attrs_->get(key);
  if (!v) return std::nullopt;
  return node_value_to_string(*v);
}

std::optional<std::string> AttrParser::get_string_value(std::string_view key, bool required) {
  const NodeValue* v = get_raw(key, required);
  if (!v) return std::nullopt;
  return node_value_to_string(*v);
}

std::optional<bool> AttrParser::get_bool(std::string_view key, bool required) {
  const NodeValue* v = get_raw(key, required);
  if (!v) return std::nullopt;
  // A JID value is rendered as text too, so it ends as a recorded parse failure.
  std::string text = node_value_to_string(*v);
  return bool_of(key, text, [&](std::string m) { errors_.push_back(BinaryError::attr_parse(std::move(m))); });
}

BinaryResult<void> AttrParser::finish() const { return finish_list(errors_); }

}  // namespace oriel_binary
