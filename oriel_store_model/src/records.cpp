#include "oriel/store/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "oriel_core/text/debug_format.hpp"

namespace oriel::store {

namespace {

// A parsed JSON value that keeps object members in document order, repeats included, so
// that a repeated key can be reported.
struct JMember;
struct JVal {
  enum class T : std::uint8_t { Null, Bool, Int, UInt, Float, Str, Arr, Obj };
  T t = T::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<JVal> arr;
  std::vector<JMember> obj;
};
struct JMember {
  std::string key;
  JVal value;
};

// Nesting beyond this depth is refused, which also bounds the recursion of the readers.
constexpr std::size_t kMaxDepth = 32;

class TreeSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JVal root;
  std::string error;

  bool null() override { return place(JVal{}) != nullptr; }
  bool boolean(bool v) override {
    JVal j;
    j.t = JVal::T::Bool;
    j.b = v;
    return place(std::move(j)) != nullptr;
  }
  bool number_integer(number_integer_t v) override {
    JVal j;
    j.t = JVal::T::Int;
    j.i = v;
    return place(std::move(j)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) override {
    JVal j;
    j.t = JVal::T::UInt;
    j.u = v;
    return place(std::move(j)) != nullptr;
  }
  bool number_float(number_float_t v, const string_t&) override {
    JVal j;
    j.t = JVal::T::Float;
    j.f = v;
    return place(std::move(j)) != nullptr;
  }
  bool string(string_t& v) override {
    JVal j;
    j.t = JVal::T::Str;
    j.s = std::move(v);
    return place(std::move(j)) != nullptr;
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(JVal::T::Obj); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(JVal::T::Arr); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool open(JVal::T t) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    JVal j;
    j.t = t;
    JVal* p = place(std::move(j));
    stack_.push_back(p);
    return true;
  }
  // Containers on the stack are never moved while open: only the innermost one grows.
  JVal* place(JVal v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JVal* top = stack_.back();
    if (top->t == JVal::T::Arr) {
      top->arr.push_back(std::move(v));
      return &top->arr.back();
    }
    top->obj.push_back(JMember{std::move(key_), std::move(v)});
    return &top->obj.back().value;
  }
  std::vector<JVal*> stack_;
  std::string key_;
};

std::expected<JVal, std::string> parse_tree(std::string_view text) {
  TreeSax sax;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

std::string unexpected_text(const JVal& v) {
  switch (v.t) {
    case JVal::T::Null:
      return "null";
    case JVal::T::Bool:
      return fmt::format("boolean `{}`", v.b);
    case JVal::T::Int:
      return fmt::format("integer `{}`", v.i);
    case JVal::T::UInt:
      return fmt::format("integer `{}`", v.u);
    case JVal::T::Float:
      return fmt::format("floating point `{}`", v.f);
    case JVal::T::Str:
      return fmt::format("string {}", oriel_core::text::debug_str(v.s));
    case JVal::T::Arr:
      return "sequence";
    case JVal::T::Obj:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JVal& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

template <class T>
std::expected<T, std::string> read_int(const JVal& v, std::string_view type) {
  if (v.t == JVal::T::UInt) {
    if (v.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v.u);
  } else if (v.t == JVal::T::Int) {
    if (v.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v.i < 0 || static_cast<std::uint64_t>(v.i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return static_cast<T>(v.i);
    }
  } else {
    return std::unexpected(invalid_type(v, type));
  }
  return std::unexpected(fmt::format("invalid value: {}, expected {}", unexpected_text(v), type));
}

template <class T>
std::expected<std::optional<T>, std::string> read_opt_int(const JVal& v, std::string_view type) {
  if (v.t == JVal::T::Null) return std::optional<T>();
  auto r = read_int<T>(v, type);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(*r);
}

std::expected<bool, std::string> read_bool(const JVal& v) {
  if (v.t != JVal::T::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.b;
}

std::expected<std::string, std::string> read_str(const JVal& v) {
  if (v.t != JVal::T::Str) return std::unexpected(invalid_type(v, "a string"));
  return v.s;
}

std::expected<std::optional<std::string>, std::string> read_opt_str(const JVal& v) {
  if (v.t == JVal::T::Null) return std::optional<std::string>();
  auto r = read_str(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<std::string>(std::move(*r));
}

std::string invalid_length(std::size_t n, std::string_view what, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} elements", n, what, fields);
}

// Reads the members of an object in document order, rejecting repeats of known keys.
// `slot(name)` gives the index of a known key or -1; `read(index, value)` reads one.
template <std::size_t N, class Read>
std::expected<std::array<bool, N>, std::string> read_members(const JVal& obj, const std::array<const char*, N>& keys,
                                                             Read&& read) {
  std::array<bool, N> seen{};
  for (const auto& [k, v] : obj.obj) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k != keys[i]) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", k));
      seen[i] = true;
      auto r = read(i, v);
      if (!r) return std::unexpected(std::move(r).error());
      break;
    }
  }
  return seen;
}

constexpr std::array<const char*, 3> kDeviceKeys = {"device_id", "key_index", "is_hosted"};
constexpr std::array<const char*, 5> kListKeys = {"user", "devices", "timestamp", "phash", "raw_id"};

std::expected<void, std::string> read_device_field(DeviceInfo& out, std::size_t i, const JVal& v) {
  switch (i) {
    case 0: {
      auto r = read_int<std::uint32_t>(v, "u32");
      if (!r) return std::unexpected(std::move(r).error());
      out.device_id = *r;
      return {};
    }
    case 1: {
      auto r = read_opt_int<std::uint32_t>(v, "u32");
      if (!r) return std::unexpected(std::move(r).error());
      out.key_index = *r;
      return {};
    }
    default: {
      auto r = read_bool(v);
      if (!r) return std::unexpected(std::move(r).error());
      out.is_hosted = *r;
      return {};
    }
  }
}

std::expected<DeviceInfo, std::string> decode_device(const JVal& v) {
  DeviceInfo out;
  if (v.t == JVal::T::Arr) {
    // The flag has a default, so it may be left off the end.
    if (v.arr.size() < 2 || v.arr.size() > 3)
      return std::unexpected(invalid_length(v.arr.size(), "struct DeviceInfo", 3));
    for (std::size_t i = 0; i < v.arr.size(); ++i) {
      auto r = read_device_field(out, i, v.arr[i]);
      if (!r) return std::unexpected(std::move(r).error());
    }
    return out;
  }
  if (v.t != JVal::T::Obj) return std::unexpected(invalid_type(v, "struct DeviceInfo"));
  auto seen =
      read_members(v, kDeviceKeys, [&](std::size_t i, const JVal& fv) { return read_device_field(out, i, fv); });
  if (!seen) return std::unexpected(std::move(seen).error());
  if (!(*seen)[0]) return std::unexpected(std::string("missing field `device_id`"));
  return out;
}

std::expected<void, std::string> read_list_field(DeviceListRecord& out, std::size_t i, const JVal& v) {
  switch (i) {
    case 0: {
      auto r = read_str(v);
      if (!r) return std::unexpected(std::move(r).error());
      out.user = std::move(*r);
      return {};
    }
    case 1: {
      if (v.t != JVal::T::Arr) return std::unexpected(invalid_type(v, "a sequence"));
      out.devices.clear();
      out.devices.reserve(v.arr.size());
      for (const JVal& d : v.arr) {
        auto r = decode_device(d);
        if (!r) return std::unexpected(std::move(r).error());
        out.devices.push_back(*r);
      }
      return {};
    }
    case 2: {
      auto r = read_int<std::int64_t>(v, "i64");
      if (!r) return std::unexpected(std::move(r).error());
      out.timestamp = *r;
      return {};
    }
    case 3: {
      auto r = read_opt_str(v);
      if (!r) return std::unexpected(std::move(r).error());
      out.phash = std::move(*r);
      return {};
    }
    default: {
      auto r = read_opt_int<std::uint32_t>(v, "u32");
      if (!r) return std::unexpected(std::move(r).error());
      out.raw_id = *r;
      return {};
    }
  }
}

std::expected<DeviceListRecord, std::string> decode_list(const JVal& v) {
  DeviceListRecord out;
  if (v.t == JVal::T::Arr) {
    // The two optional fields may be left off the end.
    if (v.arr.size() < 3 || v.arr.size() > 5) {
      return std::unexpected(invalid_length(v.arr.size(), "struct DeviceListRecord", 5));
    }
    for (std::size_t i = 0; i < v.arr.size(); ++i) {
      auto r = read_list_field(out, i, v.arr[i]);
      if (!r) return std::unexpected(std::move(r).error());
    }
    return out;
  }
  if (v.t != JVal::T::Obj) return std::unexpected(invalid_type(v, "struct DeviceListRecord"));
  auto seen = read_members(v, kListKeys, [&](std::size_t i, const JVal& fv) { return read_list_field(out, i, fv); });
  if (!seen) return std::unexpected(std::move(seen).error());
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*seen)[i]) return std::unexpected(fmt::format("missing field `{}`", kListKeys[i]));
  }
  return out;
}

nlohmann::ordered_json device_json(const DeviceInfo& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = d.device_id;
  j["key_index"] = d.key_index ? nlohmann::ordered_json(*d.key_index) : nlohmann::ordered_json(nullptr);
  j["is_hosted"] = d.is_hosted;
  return j;
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Written directly: the text is the same as the JSON tree's compact dump (numbers and
// booleans only), without building the tree, since every stored device list is written
// device by device.
void append_json(std::string& out, const DeviceInfo& info) {
  constexpr std::string_view kId = R"({"device_id":)";
  constexpr std::string_view kKey = R"(,"key_index":)";
  constexpr std::string_view kHosted = R"(,"is_hosted":true})";
  constexpr std::string_view kLocal = R"(,"is_hosted":false})";
  char digits[std::numeric_limits<std::uint32_t>::digits10 + 1];
  out += kId;
  out.append(digits, std::to_chars(digits, std::end(digits), info.device_id).ptr);
  out += kKey;
  if (info.key_index) {
    out.append(digits, std::to_chars(digits, std::end(digits), *info.key_index).ptr);
  } else {
    out += "null";
  }
  out += info.is_hosted ? kHosted : kLocal;
}

std::string to_json(const DeviceInfo& info) {
  std::string out;
  out.reserve(72);  // the longest object is 65 characters
  append_json(out, info);
  return out;
}

std::string to_json(const DeviceListRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user"] = r.user;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : r.devices) devices.push_back(device_json(d));
  j["devices"] = std::move(devices);
  j["timestamp"] = r.timestamp;
  j["phash"] = r.phash ? nlohmann::ordered_json(*r.phash) : nlohmann::ordered_json(nullptr);
  if (r.raw_id) j["raw_id"] = *r.raw_id;
  return dump(j);
}

std::expected<DeviceListRecord, std::string> device_list_record_from_json(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return decode_list(*tree);
}

std::expected<DeviceInfo, std::string> device_info_from_json(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return decode_device(*tree);
}

MsgSecretEntry MsgSecretEntry::create(const oriel_binary::Jid& chat, const oriel_binary::Jid& sender,
                                      std::span<const std::uint8_t> secret, std::string msg_id, std::int64_t expires_at,
                                      std::int64_t message_ts) {
  MsgSecretEntry e;
  e.chat = chat.to_non_ad_arc_str();
  e.sender = sender_id_for(chat, e.chat, sender);
  e.secret = oriel_core::SharedBytes::from_vector(std::vector<std::uint8_t>(secret.begin(), secret.end()));
  e.msg_id = std::move(msg_id);
  e.expires_at = expires_at;
  e.message_ts = message_ts;
  return e;
}

std::shared_ptr<const std::string> MsgSecretEntry::sender_id_for(const oriel_binary::Jid& chat,
                                                                 std::shared_ptr<const std::string> chat_text,
                                                                 const oriel_binary::Jid& sender) {
  if (sender == chat) return chat_text;
  return sender.to_non_ad_arc_str();
}

}  // namespace oriel::store
