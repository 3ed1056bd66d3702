/*
 * Converts LidPnEntry and LearningSource to and from their JSON form. Reading goes through
 * EntrySax, which takes an object or a four-element array and stores each member as its event
 * arrives; finish() then builds the entry or returns the error. Both from_json_text() and
 * from_json() end up there, so they share its checks. A semantic error leaves the parser running,
 * and a later syntax error replaces it. Writing fills an ordered JSON object and dumps it.
 */
#include "oriel_core/types/lid_pn.hpp"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace oriel_core::types::lid_pn {

namespace {

// Indexed by the numeric value of LearningSource::Value: try_from(), parse() and as_str() cast
// between the two, so the order here must match the enum.
constexpr std::array<std::string_view, LearningSource::kCount> kWire = {
    "usync",
    "peer_pn_message",
    "peer_lid_message",
    "recipient_latest_lid",
    "migration_sync_latest",
    "migration_sync_old",
    "blocklist_active",
    "blocklist_inactive",
    "pairing",
    "device_notification",
    "other",
};

// The positions are used throughout EntrySax: 0 to 3 are the slots tested in string() and
// integer(), the indexes of kExpected and seen_, and the element order of the array form.
constexpr std::array<std::string_view, 4> kFields = {"lid", "phone_number", "created_at", "learning_source"};
constexpr std::array<std::string_view, 4> kExpected = {"a string", "a string", "i64", "a known wire enum string"};
constexpr std::string_view kStruct = "struct LidPnEntry";

// Reads one entry straight from the parser's events: no tree is built, and a member the
// entry does not know is skipped however deep it nests.
class EntrySax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string error;

  bool null() override { return failed_ || scalar("null"); }
  bool boolean(bool v) override { return failed_ || scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(number_integer_t v) override { return integer(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    // 9223372036854775808 is one past the signed maximum, so fits is false. Whether that matters
    // is left to integer(), because the value may sit in an unknown member or a string field.
    const bool fits = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return integer(fits ? static_cast<std::int64_t>(v) : 0, fits);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return failed_ || scalar(fmt::format("floating point `{}`", v));
  }
  bool string(string_t& v) override {
    if (failed_) return true;
    if (!at_member()) return scalar_outside("string");
    const int f = field();
    if (f == kOverflow) return true;
    if (f == kSkip) return true;
    if (f == 0) {
      lid_ = std::move(v);
    } else if (f == 1) {
      phone_ = std::move(v);
    } else if (f == 3) {
      auto s = LearningSource::try_from(v);
      if (!s) return fail(s.error().message());
      source_ = *s;
    } else {
      return mistyped("string");
    }
    return true;
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Top::Object, "map"); }
  bool start_array(std::size_t) override { return open(Top::Array, "sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys at greater depth belong to a skipped value and must not touch slot_ or seen_.
    if (failed_ || depth_ != 1) return true;
    // Stays kSkip for an unknown key, so the value that follows is ignored.
    slot_ = kSkip;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i]) {
        if (seen_[i]) return fail(fmt::format("duplicate field `{}`", kFields[i]));
        seen_[i] = true;
        slot_ = static_cast<int>(i);
      }
    }
    return true;
  }
  // Only the position: the parser's own text quotes the input, which may be personal.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // Overwrites an earlier semantic message, and also applies when extra text follows a complete
    // entry. Returning false stops the parser.
    error = fmt::format("syntax error at byte {}", position);
    failed_ = true;
    done_ = false;
    return false;
  }

  std::expected<LidPnEntry, std::string> finish() {
    if (failed_ || !done_) return std::unexpected(error.empty() ? std::string("invalid JSON") : error);
    // All four optionals are filled here: done_ is set only after close() has found every field,
    // and a value that did not fit its field has set failed_.
    return LidPnEntry::with_timestamp(std::move(*lid_), std::move(*phone_), *created_, *source_);
  }

 private:
  enum class Top : std::uint8_t { None, Object, Array };

  // Records the first semantic error and keeps reading (every later event is ignored),
  // so that text which is no JSON at all is reported as such.
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error = std::move(message);
    }
    return true;
  }
  // An integer value; `fits` is false for one beyond the signed 64-bit range.
  bool integer(std::int64_t v, bool fits) {
    if (failed_) return true;
    if (!at_member()) return scalar_outside("integer");
    const int f = field();
    if (f == kOverflow || f == kSkip) return true;
    if (f != 2) return mistyped("integer");
    if (!fits) return fail("invalid value: integer, expected i64");
    created_ = v;
    return true;
  }
  // A value directly inside the top-level container (not inside a skipped member).
  bool at_member() const { return depth_ == 1; }
  bool scalar_outside(const std::string& what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", what, kStruct));
    return true;  // inside a skipped member
  }
  bool scalar(const std::string& what) {
    if (!at_member()) return scalar_outside(what);
    const int f = field();
    if (f == kOverflow) return true;
    if (f == kSkip) return true;
    return mistyped(what);
  }
  static constexpr int kSkip = -1;      // a member the entry does not know
  static constexpr int kOverflow = -2;  // a fifth array element (the error is set)

  // The field the current value fills: the keyed member, or the next array element.
  // Counts array elements as they come.
  int field() {
    // To be called once per value, as it uses up the slot or advances count_. A second call would
    // see kSkip in an object and the next position in an array.
    if (top_ == Top::Object) {
      last_field_ = slot_;
      slot_ = kSkip;
      return last_field_;
    }
    const std::size_t i = count_++;
    if (i >= kFields.size()) {
      fail(fmt::format("invalid length {}, expected {} with 4 elements", i + 1, kStruct));
      return kOverflow;
    }
    last_field_ = static_cast<int>(i);
    return last_field_;
  }
  // The value of the last field read has the wrong type.
  bool mistyped(const std::string& what) {
    // last_field_ must be 0 to 3 here, so callers sort out kSkip and kOverflow first.
    return fail(
        fmt::format("invalid type: {}, expected {}", what, kExpected[static_cast<std::size_t>(last_field_)]));
  }
  bool open(Top t, const char* what) {
    // The outermost container is the entry itself; a nested one is a value, which either belongs
    // to an unknown member or has the wrong type.
    if (!failed_ && depth_ == 0) {
      top_ = t;
      depth_ = 1;
      return true;
    }
    if (!failed_ && depth_ == 1) {
      const int f = field();
      if (f != kSkip && f != kOverflow) mistyped(what);
    }
    // For {"x":{"lid":1}} depth_ goes to 2 here, so the inner key and number are passed over until
    // close() brings it back to 1.
    ++depth_;  // a skipped value, or one read after an error
    return true;
  }
  bool close() {
    // The decrement comes first, so depth_ stays balanced even after an error; only the outermost
    // bracket goes on to the completeness checks.
    if (--depth_ > 0 || failed_) return true;
    // A surplus element has already failed in field(), so only a shortage is left to test.
    if (top_ == Top::Array && count_ < kFields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with 4 elements", count_, kStruct));
    }
    if (top_ == Top::Object) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
      }
    }
    done_ = true;
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  int slot_ = kSkip;
  int last_field_ = -1;
  std::size_t count_ = 0;
  std::array<bool, 4> seen_{};
  bool done_ = false;
  bool failed_ = false;
  std::optional<std::string> lid_;
  std::optional<std::string> phone_;
  std::optional<std::int64_t> created_;
  std::optional<LearningSource> source_;
};

}  // namespace

std::expected<LearningSource, Error> LearningSource::try_from(std::string_view text) {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == text) return LearningSource(static_cast<Value>(i));
  }
  return std::unexpected(Error(fmt::format("unknown LearningSource: {}", text)));
}

// Never fails: text outside the table becomes Other, where try_from() returns an error.
LearningSource LearningSource::parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == text) return LearningSource(static_cast<Value>(i));
  }
  return Other;
}

std::string_view LearningSource::as_str() const noexcept { return kWire[static_cast<std::size_t>(v_)]; }

LidPnEntry LidPnEntry::with_timestamp(std::string_view lid, std::string_view phone_number, std::int64_t created_at,
                                      LearningSource source) {
  // Copies the characters into new strings, so the views need not outlive the call; from_owned()
  // moves its arguments instead.
  return LidPnEntry{std::make_shared<const std::string>(lid), std::make_shared<const std::string>(phone_number),
                    created_at, source};
}

LidPnEntry LidPnEntry::from_owned(std::string lid, std::string phone_number, std::int64_t created_at,
                                  LearningSource source) {
  return LidPnEntry{std::make_shared<const std::string>(std::move(lid)),
                    std::make_shared<const std::string>(std::move(phone_number)), created_at, source};
}

std::string to_json_text(const LidPnEntry& entry) {
  nlohmann::ordered_json j;
  to_json(j, entry);
  // Compact output; bytes that are not valid UTF-8 are written as U+FFFD instead of making dump()
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<LidPnEntry, std::string> from_json_text(std::string_view text) {
  EntrySax sax;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok && sax.error.empty()) sax.error = "invalid JSON";
  return sax.finish();
}

void to_json(nlohmann::ordered_json& j, const LidPnEntry& entry) {
  j = nlohmann::ordered_json::object();
  j["lid"] = std::string(entry.lid_view());
  j["phone_number"] = std::string(entry.phone_view());
  j["created_at"] = entry.created_at;
  j["learning_source"] = std::string(entry.learning_source.as_str());
}

void from_json(const nlohmann::json& j, LidPnEntry& entry) {
  // Dumps the tree back to text so that it passes the same EntrySax checks. An object in j holds
  // each key once, so the duplicate check cannot fire on this path.
  auto r = from_json_text(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // entry is assigned only on success, so a throw here leaves it unchanged.
  if (!r) throw nlohmann::json::other_error::create(501, r.error(), &j);
  entry = std::move(*r);
}

}  // namespace oriel_core::types::lid_pn
