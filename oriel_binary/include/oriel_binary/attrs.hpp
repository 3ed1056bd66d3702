// Attribute readers: a handler asks for each attribute it needs; failures are recorded
// and reported together by finish() ("Multiple attribute parsing errors: {}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_binary {

// "true", "True", "TRUE", "1", "t", "T" and the matching false texts; anything else is none.
std::optional<bool> coerce_protocol_bool(std::string_view text) noexcept;

// Reads a received node. Lives on the handler's stack for one node; `node` must outlive it.
class AttrParserRef {
 public:
  explicit AttrParserRef(const NodeRef& node) : attrs_(&node.attrs) {}

  // The first value with this key; records "Required attribute '{}' not found" when
  // required and absent.
  const ValueRef* get_raw(std::string_view key, bool required);
  // A text value borrowed, or the JID's text form.
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<std::string_view> optional_str_view(std::string_view key) const noexcept;
  // Fails at once with MissingAttr (not recorded).
  BinaryResult<std::string> required_string(std::string_view key);
  std::optional<std::int64_t> get_i64(std::string_view key, bool required);
  std::int64_t unix_time(std::string_view key) { return get_i64(key, true).value_or(0); }
  std::int64_t unix_milli(std::string_view key) { return unix_time(key); }
  std::optional<std::int64_t> optional_unix_time(std::string_view key) { return get_i64(key, false); }
  std::optional<std::int64_t> optional_unix_milli(std::string_view key) { return get_i64(key, false); }
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::optional<bool> get_bool(std::string_view key, bool required);
  bool optional_bool(std::string_view key) { return get_bool(key, false).value_or(false); }
  std::optional<bool> optional_bool_value(std::string_view key) { return get_bool(key, false); }
  std::optional<Jid> get_jid(std::string_view key, bool required);
  std::optional<Jid> optional_jid(std::string_view key) { return get_jid(key, false); }
  // The empty JID (empty user on the user server) on failure.
  Jid jid(std::string_view key) { return get_jid(key, true).value_or(Jid()); }
  // Returns the parse error instead of recording it.
  BinaryResult<std::optional<Jid>> optional_jid_result(std::string_view key);
  BinaryResult<Jid> required_jid(std::string_view key);

  // AttrList with a copy of every recorded failure, or success. May be called again.
  BinaryResult<void> finish() const;
  const std::vector<BinaryError>& errors() const noexcept { return errors_; }

 private:
  void record(std::string msg) { errors_.push_back(BinaryError::attr_parse(std::move(msg))); }
  const ValueRef* find(std::string_view key) const noexcept;
  template <class T, class Parse>
  std::optional<T> number(const ValueRef* v, std::string_view key, std::string_view type, Parse parse);

  std::vector<BinaryError> errors_;
  const AttrsRef* attrs_;
};

// Reads an owned node with a smaller set of the same accessors and messages.
class AttrParser {
 public:
  explicit AttrParser(const Node& node) : attrs_(&node.attrs) {}

  const NodeValue* get_raw(std::string_view key, bool required);
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<std::string> get_string_value(std::string_view key, bool required);
  std::optional<bool> get_bool(std::string_view key, bool required);
  bool optional_bool(std::string_view key) { return get_bool(key, false).value_or(false); }
  BinaryResult<void> finish() const;
  const std::vector<BinaryError>& errors() const noexcept { return errors_; }

 private:
  std::vector<BinaryError> errors_;
  const Attrs* attrs_;
};

}  // namespace oriel_binary
