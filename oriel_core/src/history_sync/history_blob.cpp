#include "oriel_core/history_sync/history_blob.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "oriel_binary/jid.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/history.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_core::history_sync {

namespace {

using Bytes = std::span<const std::uint8_t>;
using oriel_binary::Server;

constexpr std::uint32_t kMaxUnwraps = 39;

void warn_wire_type(std::uint32_t wire) {
  oriel_core::log::logger("oriel_core::history_sync")
      ->warn("Unknown wire type {} in history sync, cannot skip", wire);
}

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
bool utf8(Bytes b) { return !oriel_binary::validate_utf8(b.data(), b.size()); }

// One field of an in-memory message.
struct Field {
  std::uint64_t tag = 0;
  std::uint64_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t varint = 0;  // wire type 0
  Bytes value;               // wire types 1, 2 and 5
};

enum class Step : std::uint8_t { Field, End, Malformed, Group, Unknown };

// Reads the next field at `*pos`. A group's start or end tag and wire types 6 and 7 are
// reported without skipping (`f.wire` tells which).
Step next(Bytes bytes, std::size_t* pos, Field& f) {
  if (*pos >= bytes.size()) return Step::End;
  const auto tag = read_varint(bytes, pos);
  if (!tag) return Step::Malformed;
  f.tag = *tag;
  f.number = *tag >> 3;
  f.wire = static_cast<std::uint32_t>(*tag & 7);
  switch (f.wire) {
    case 0: {
      const auto v = read_varint(bytes, pos);
      if (!v) return Step::Malformed;
      f.varint = *v;
      return Step::Field;
    }
    case 1:
    case 5: {
      const std::size_t w = f.wire == 1 ? 8 : 4;
      if (bytes.size() - *pos < w) return Step::Malformed;
      f.value = bytes.subspan(*pos, w);
      *pos += w;
      return Step::Field;
    }
    case 2: {
      const auto len = read_varint(bytes, pos);
      if (!len || *len > bytes.size() - *pos) return Step::Malformed;
      f.value = bytes.subspan(*pos, static_cast<std::size_t>(*len));
      *pos += static_cast<std::size_t>(*len);
      return Step::Field;
    }
    case 3:
    case 4:
      return Step::Group;
    default:
      return Step::Unknown;
  }
}

// Skips a group whose start tag was just read, to its matching end tag.
bool skip_group(Bytes bytes, std::size_t* pos, std::uint64_t number, unsigned depth) {
  if (depth > 100) return false;
  Field f;
  for (;;) {
    switch (next(bytes, pos, f)) {
      case Step::Field:
        break;
      case Step::Group:
        if (f.wire == 4) return f.number == number;
        if (!skip_group(bytes, pos, f.number, depth + 1)) return false;
        break;
      default:
        return false;
    }
  }
}

// A read part's walk: Continue, stop the message (skip) or hand it to the full decode.
enum class Verdict : std::uint8_t { Go, Skip, FallBack };

// Strict walks (the in-place scan) stop at what the scan cannot settle; lenient walks (the
// predicates over a canonical encoding) skip groups and stop quietly at damage.
struct Walk {
  bool strict = true;
  Bytes bytes;
  std::size_t pos = 0;
  Field f;

  // Go with `f` filled, or a verdict; `*done` set at the end of the bytes.
  Verdict step(bool* done) {
    for (;;) {
      *done = false;
      switch (next(bytes, &pos, f)) {
        case Step::End:
          *done = true;
          return Verdict::Go;
        case Step::Malformed:
          if (!strict) *done = true;
          return strict ? Verdict::Skip : Verdict::Go;
        case Step::Unknown:
          warn_wire_type(f.wire);
          if (!strict) *done = true;
          return strict ? Verdict::Skip : Verdict::Go;
        case Step::Group:
          if (strict) return Verdict::FallBack;
          if (f.wire == 4 || !skip_group(bytes, &pos, f.number, 0)) {
            *done = true;
            return Verdict::Go;
          }
          continue;
        case Step::Field:
          if (strict && (f.number == 0 || f.tag > 0xFFFFFFFFull)) return Verdict::Skip;
          return Verdict::Go;
      }
    }
  }
};

// Runs `on_field(Field&) -> Verdict` over each field of `bytes`.
template <class F>
Verdict walk(Bytes bytes, bool strict, F&& on_field) {
  Walk w{strict, bytes, 0, {}};
  for (;;) {
    bool done = false;
    const Verdict v = w.step(&done);
    if (v != Verdict::Go) return v;
    if (done) return Verdict::Go;
    if (const Verdict r = on_field(w.f); r != Verdict::Go) return r;
  }
}

struct Wrapper {
  std::uint32_t field;
  std::uint32_t inner;
};
constexpr std::array<Wrapper, 6> kWrappers{{{31, 2}, {40, 1}, {37, 1}, {55, 1}, {53, 1}, {58, 1}}};

struct Kind {
  std::uint32_t field;
  std::uint32_t context;
};
constexpr std::array<Kind, 27> kForwardKinds{{{3, 17},  {4, 17},  {5, 17},  {6, 17},  {7, 17},  {8, 17},  {9, 17},
                                              {13, 17}, {18, 17}, {25, 3},  {26, 17}, {28, 7},  {29, 3},  {30, 17},
                                              {36, 8},  {38, 17}, {39, 4},  {42, 8},  {43, 3},  {45, 15}, {48, 15},
                                              {49, 5},  {60, 5},  {64, 5},  {75, 1},  {78, 6},  {86, 11}}};

bool is_poll_or_event_field(std::uint64_t n) { return n == 49 || n == 60 || n == 64 || n == 75; }

// What one content level holds.
struct Level {
  std::optional<Bytes> secret;  // MessageContextInfo field 3
  bool bot = false;             // MessageContextInfo field 7
  bool poll_or_event = false;
  std::array<bool, kForwardKinds.size()> forwarded{};
  std::optional<Bytes> inner;  // the followed wrapper's inner message
};

// Reads one content level into `level`.
Verdict scan_message_level(Bytes content, bool strict, Level& level) {
  std::array<std::optional<Bytes>, kWrappers.size()> wrapper_inner{};
  std::array<unsigned, kWrappers.size()> wrapper_seen{};
  const Verdict v = walk(content, strict, [&](Field& f) {
    if (f.number == 35) {
      if (f.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
      return walk(f.value, strict, [&](Field& m) {
        if (m.number != 3 && m.number != 7) return Verdict::Go;
        if (m.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
        if (m.number == 3) level.secret = m.value;
        else level.bot = true;
        return Verdict::Go;
      });
    }
    for (std::size_t i = 0; i < kWrappers.size(); ++i) {
      if (f.number != kWrappers[i].field) continue;
      if (f.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
      if (++wrapper_seen[i] > 1 && strict) return Verdict::FallBack;
      unsigned inner_seen = 0;
      const Verdict w = walk(f.value, strict, [&](Field& m) {
        if (m.number != kWrappers[i].inner) return Verdict::Go;
        if (m.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
        if (++inner_seen > 1 && strict) return Verdict::FallBack;
        wrapper_inner[i] = m.value;
        return Verdict::Go;
      });
      return w;
    }
    for (std::size_t i = 0; i < kForwardKinds.size(); ++i) {
      if (f.number != kForwardKinds[i].field) continue;
      if (f.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
      if (is_poll_or_event_field(f.number)) level.poll_or_event = true;
      return walk(f.value, strict, [&](Field& k) {
        if (k.number != kForwardKinds[i].context) return Verdict::Go;
        if (k.wire != 2) return strict ? Verdict::Skip : Verdict::Go;
        return walk(k.value, strict, [&](Field& c) {
          if (c.number != 22) return Verdict::Go;
          if (c.wire != 0) return strict ? Verdict::Skip : Verdict::Go;
          level.forwarded[i] = c.varint != 0;
          return Verdict::Go;
        });
      });
    }
    return Verdict::Go;
  });
  if (v != Verdict::Go) return v;
  for (const auto& inner : wrapper_inner) {
    if (inner) {
      level.inner = inner;
      break;
    }
  }
  return Verdict::Go;
}

// The content flags: the top level's secret and the predicates' answers.
struct ContentFacts {
  std::optional<Bytes> top_secret;
  bool invokes_bot = false;
  bool is_poll_or_event = false;
  bool forwarded = false;
  bool too_deep = false;  // a 40th wrapper is present
};

// Follows the wrapper chain: at most `kMaxUnwraps` unwraps settle every flag; one more
// level is read (lenient only) for the poll and bot predicates, which unwrap 40 times.
Verdict unwrap_to_base(Bytes content, bool strict, ContentFacts& facts) {
  Level level;
  if (const Verdict v = scan_message_level(content, strict, level); v != Verdict::Go) return v;
  facts.top_secret = level.secret;
  const bool top_bot = level.bot;
  for (std::uint32_t unwraps = 0; level.inner; ++unwraps) {
    if (unwraps == kMaxUnwraps) {
      if (strict) return Verdict::FallBack;
      facts.too_deep = true;
      Level next_level;
      (void)scan_message_level(*level.inner, strict, next_level);
      level = next_level;
      break;
    }
    Level next_level;
    if (const Verdict v = scan_message_level(*level.inner, strict, next_level); v != Verdict::Go) return v;
    level = next_level;
  }
  facts.invokes_bot = top_bot || level.bot;
  facts.is_poll_or_event = level.poll_or_event;
  facts.forwarded = !facts.too_deep && std::ranges::any_of(level.forwarded, [](bool b) { return b; });
  return Verdict::Go;
}

ContentFacts facts_of(const oriel_proto::Message& content) {
  const auto bytes = oriel_proto::encode(content);
  ContentFacts facts;
  (void)unwrap_to_base(bytes, false, facts);
  return facts;
}

// One string field: UTF-8 checked.
std::optional<std::string_view> read_str_field(const Field& f) {
  if (f.wire != 2 || !utf8(f.value)) return std::nullopt;
  return as_text(f.value);
}

// One MessageKey occurrence merged into the key state.
struct KeyState {
  bool present = false;
  bool from_me = false;
  std::optional<Bytes> id;
  std::optional<Bytes> participant;
};

Verdict merge_message_key_fields(Bytes key, KeyState& state) {
  state.present = true;
  return walk(key, true, [&](Field& f) {
    switch (f.number) {
      case 2:
        if (f.wire != 0) return Verdict::Skip;
        state.from_me = f.varint != 0;
        return Verdict::Go;
      case 3:
      case 4:
        if (f.wire != 2) return Verdict::Skip;
        (f.number == 3 ? state.id : state.participant) = f.value;
        return Verdict::Go;
      default:
        return Verdict::Go;
    }
  });
}

struct StoredState {
  KeyState key;
  bool has_message = false;
  unsigned message_count = 0;
  ContentFacts facts;
  std::optional<std::uint64_t> timestamp;
  std::optional<Bytes> participant;
  std::optional<Bytes> secret;
};

Verdict scan_stored_message(Bytes stored, StoredState& s) {
  return walk(stored, true, [&](Field& f) {
    switch (f.number) {
      case 1:
        if (f.wire != 2) return Verdict::Skip;
        return merge_message_key_fields(f.value, s.key);
      case 2:
        if (f.wire != 2) return Verdict::Skip;
        if (++s.message_count > 1) return Verdict::FallBack;
        s.has_message = true;
        return unwrap_to_base(f.value, true, s.facts);
      case 3:
        if (f.wire != 0) return Verdict::Skip;
        s.timestamp = f.varint;
        return Verdict::Go;
      case 5:
      case 49:
        if (f.wire != 2) return Verdict::Skip;
        (f.number == 5 ? s.participant : s.secret) = f.value;
        return Verdict::Go;
      default:
        return Verdict::Go;
    }
  });
}

bool excluded_chat(std::string_view id) {
  const auto scan = oriel_binary::parse_jid_scan(id);
  if (scan.status != oriel_binary::JidScan::Status::Ok) return false;
  return scan.server == Server::Bot || scan.server == Server::Group || scan.server == Server::Newsletter;
}

template <class T>
T saturating_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

// The parse's running state across conversations.
struct Driver {
  HistoryMsgSecretRecordVisitor& sink;
  std::size_t running = 0;
  bool hinted = false;

  void give(const HistoryMsgSecretRecordRef& record) {
    const std::size_t n = sink.visit(record);
    running = n > SIZE_MAX - running ? SIZE_MAX : running + n;
  }

  void message(Bytes bytes, std::string_view chat, std::size_t index) {
    auto fast = fast_extract(bytes);
    if (auto* rec = std::get_if<HistoryMsgSecretRecordRef>(&fast)) {
      rec->chat_jid = chat;
      rec->conversation_index = index;
      give(*rec);
    } else if (std::holds_alternative<FastFallBack>(fast)) {
      if (auto owned = decode_extract(bytes)) {
        HistoryMsgSecretRecordRef rec{owned->message_timestamp,
                                      chat,
                                      owned->message_id,
                                      owned->message_secret,
                                      index,
                                      owned->key_participant ? std::optional<std::string_view>(*owned->key_participant)
                                                             : std::nullopt,
                                      owned->participant ? std::optional<std::string_view>(*owned->participant)
                                                         : std::nullopt,
                                      owned->from_me,
                                      owned->is_poll_or_event,
                                      owned->invokes_bot};
        give(rec);
      }
    }
  }

  void conversation(Bytes bytes, std::size_t index, HistorySyncResult& result) {
    std::optional<std::string_view> id;
    std::optional<Bytes> token;
    std::optional<std::uint64_t> token_time;
    std::optional<std::uint64_t> sender_time;
    std::size_t pos = 0;
    Field f;
    for (bool go = true; go;) {
      switch (next(bytes, &pos, f)) {
        case Step::End:
        case Step::Malformed:
          go = false;
          continue;
        case Step::Group:
        case Step::Unknown:
          warn_wire_type(f.wire);
          go = false;
          continue;
        case Step::Field:
          break;
      }
      if (f.wire == 2 && f.number == 1) {
        if (!utf8(f.value)) return;
        id = as_text(f.value);
      } else if (f.wire == 2 && f.number == 2) {
        if (id && !id->empty()) message(f.value, *id, index);
      } else if (f.wire == 2 && f.number == 21) {
        token = f.value;
      } else if (f.wire == 0 && f.number == 22) {
        token_time = f.varint;
      } else if (f.wire == 0 && f.number == 28) {
        sender_time = f.varint;
      }
    }
    if (id && !id->empty() && token && !token->empty() && token_time && !excluded_chat(*id)) {
      result.tc_token_candidates.push_back(
          TcTokenCandidate{sender_time, std::string(*id), std::vector<std::uint8_t>(token->begin(), token->end()),
                           *token_time});
    }
  }

  void capacity_hint(const FieldWalker& walker) {
    if (hinted || running < 128) return;
    hinted = true;
    const std::size_t out = walker.total_out();
    const std::size_t in = walker.total_in();
    const std::size_t total = in == 0 ? out : saturating_mul(out, walker.input_len()) / in;
    std::size_t estimate = saturating_mul(running, total) / std::max<std::size_t>(walker.parsed_bytes(), 1);
    estimate = estimate > SIZE_MAX - estimate / 8 ? SIZE_MAX : estimate + estimate / 8;
    estimate = std::min(estimate, kReserveCap);
    const std::size_t additional = estimate > running ? estimate - running : 0;
    if (additional > sink.free_capacity()) sink.reserve(additional);
  }
};

}  // namespace

HistoryMsgSecretRecord HistoryMsgSecretRecord::from(const HistoryMsgSecretRecordRef& r) {
  auto opt = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  return HistoryMsgSecretRecord{r.message_timestamp,
                                std::string(r.chat_jid),
                                std::string(r.message_id),
                                std::vector<std::uint8_t>(r.message_secret.begin(), r.message_secret.end()),
                                r.conversation_index,
                                opt(r.key_participant),
                                opt(r.participant),
                                r.from_me,
                                r.is_poll_or_event,
                                r.invokes_bot};
}

FastExtract fast_extract(std::span<const std::uint8_t> history_message) {
  if (history_message.empty()) return FastSkip{};
  StoredState s;
  bool stored = false;
  const Verdict v = walk(history_message, true, [&](Field& f) {
    if (f.number != 1) return Verdict::Go;
    if (f.wire != 2) return Verdict::Skip;
    stored = true;
    return scan_stored_message(f.value, s);
  });
  if (v == Verdict::Skip) return FastSkip{};
  if (v == Verdict::FallBack) return FastFallBack{};
  if (!stored || !s.key.present || !s.key.id) return FastSkip{};
  const auto text = [](const std::optional<Bytes>& b, bool* ok) -> std::optional<std::string_view> {
    if (!b) return std::nullopt;
    if (!utf8(*b)) *ok = false;
    return as_text(*b);
  };
  bool ok = true;
  const auto id = text(s.key.id, &ok);
  const auto key_participant = text(s.key.participant, &ok);
  const auto participant = text(s.participant, &ok);
  if (!ok) return FastSkip{};
  const std::optional<Bytes> secret = s.secret ? s.secret : s.facts.top_secret;
  if (!secret || s.facts.forwarded) return FastSkip{};
  return HistoryMsgSecretRecordRef{s.timestamp,      {}, *id, *secret, 0, key_participant, participant,
                                   s.key.from_me,    s.facts.is_poll_or_event,
                                   s.facts.invokes_bot};
}

std::optional<HistoryMsgSecretRecord> decode_extract(std::span<const std::uint8_t> history_message) {
  auto decoded = oriel_proto::codec::history_sync_msg_decode(history_message);
  if (!decoded || !decoded->message) return std::nullopt;
  const auto& info = *decoded->message;
  if (!info.key || !info.key->id) return std::nullopt;
  ContentFacts facts;
  if (info.message) facts = facts_of(*info.message);
  if (facts.forwarded) return std::nullopt;
  HistoryMsgSecretRecord rec;
  if (info.message_secret) {
    rec.message_secret = *info.message_secret;
  } else if (info.message && info.message->message_context_info && info.message->message_context_info->message_secret) {
    rec.message_secret = *info.message->message_context_info->message_secret;
  } else {
    return std::nullopt;
  }
  rec.message_id = *info.key->id;
  rec.key_participant = info.key->participant;
  rec.participant = info.participant;
  rec.message_timestamp = info.message_timestamp;
  rec.from_me = info.key->from_me.value_or(false);
  rec.is_poll_or_event = facts.is_poll_or_event;
  rec.invokes_bot = facts.invokes_bot;
  return rec;
}

bool message_invokes_bot(const oriel_proto::Message& content) { return facts_of(content).invokes_bot; }
bool message_is_forwarded(const oriel_proto::Message& content) { return facts_of(content).forwarded; }
bool message_is_poll_or_event(const oriel_proto::Message& content) { return facts_of(content).is_poll_or_event; }

namespace {

// Walks an entry's string fields 1 and 2 (UTF-8 checked) through `on_text(number, text)`;
// false when the entry is malformed or `on_text` refused it.
template <class F>
bool walk_text_entry(Bytes entry, F&& on_text) {
  std::size_t pos = 0;
  Field f;
  for (;;) {
    const Step st = next(entry, &pos, f);
    if (st == Step::End) return true;
    if (st == Step::Malformed) return false;
    if (st != Step::Field) {
      warn_wire_type(f.wire);
      return false;
    }
    if (f.wire != 2 || (f.number != 1 && f.number != 2)) continue;
    const auto text = read_str_field(f);
    if (!text || !on_text(f.number, *text)) return false;
  }
}

bool names_own_user(std::string_view id, std::string_view own_user) {
  if (id.find('@') == std::string_view::npos) return id == own_user;
  const auto scan = oriel_binary::parse_jid_scan(id);
  return scan.status == oriel_binary::JidScan::Status::Ok && scan.agent == 0 &&
         (scan.server == Server::Pn || scan.server == Server::Hosted || scan.server == Server::Legacy) &&
         scan.user == own_user;
}

}  // namespace

std::optional<std::string> extract_own_pushname(std::span<const std::uint8_t> entry, std::string_view own_user) {
  bool matched = false;
  std::optional<std::string_view> name;
  const bool ok = walk_text_entry(entry, [&](std::uint64_t number, std::string_view text) {
    if (number == 2) {
      name = text;
      return true;
    }
    matched = true;
    return names_own_user(text, own_user);
  });
  if (!ok || !matched || !name || *name == "-") return std::nullopt;
  return std::string(*name);
}

std::optional<HistoryLidMapping> extract_lid_mapping(std::span<const std::uint8_t> entry) {
  std::optional<std::string_view> phone;
  std::optional<std::string_view> lid;
  const bool ok = walk_text_entry(entry, [&](std::uint64_t number, std::string_view text) {
    (number == 1 ? phone : lid) = text;
    return true;
  });
  if (!ok || !phone || !lid) return std::nullopt;
  auto pn = oriel_binary::Jid::from_str(*phone);
  auto l = oriel_binary::Jid::from_str(*lid);
  if (!pn || !l) return std::nullopt;
  if (pn->server != Server::Pn && pn->server != Server::Legacy) return std::nullopt;
  if (l->server != Server::Lid) return std::nullopt;
  if (pn->user_view().empty() || l->user_view().empty()) return std::nullopt;
  return HistoryLidMapping{std::string(pn->user_view()), std::string(l->user_view())};
}

std::expected<HistorySyncResult, HistorySyncError> process_history_sync_bytes_with_record_sink(
    oriel_binary::SharedBytes compressed, std::optional<std::string_view> own_user, bool keep_payload,
    HistoryMsgSecretRecordVisitor& sink) {
  HistorySyncResult result;
  Driver driver{sink};
  {
    FieldWalker walker(compressed.span(), kDecompressedCap);
    for (;;) {
      auto field = walker.next_field();
      if (!field) return std::unexpected(std::move(field.error()));
      if (!*field) break;
      const FieldSpan& span = **field;
      if (span.wire_type != 2) continue;
      const Bytes payload = span.payload();
      switch (span.field_number) {
        case 2: {
          const std::size_t index = result.conversation_count++;
          if (!payload.empty()) driver.conversation(payload, index, result);
          driver.capacity_hint(walker);
          break;
        }
        case 7:
          if (own_user && !result.own_push_name) result.own_push_name = extract_own_pushname(payload, *own_user);
          break;
        case 15:
          if (auto m = extract_lid_mapping(payload)) result.lid_mappings.push_back(std::move(*m));
          break;
        case 19:
          if (!payload.empty()) result.nct_salt = std::vector<std::uint8_t>(payload.begin(), payload.end());
          break;
        default:
          break;
      }
    }
    result.decompressed_size = walker.total_out();
  }
  if (keep_payload) result.compressed_payload = std::move(compressed);
  return result;
}

}  // namespace oriel_core::history_sync
