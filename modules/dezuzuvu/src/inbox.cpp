#include "inbox.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "allowlist.hpp"
#include "args.hpp"
#include "message_db.hpp"
#include "registry.hpp"
#include "text.hpp"

namespace dezuzuvu {
namespace {

using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A message row as the query has it; `recent` reads no rowid, `inbox` no from_me.
struct Row {
  std::int64_t rowid = 0;
  std::string_view from;
  std::optional<std::string_view> display;
  std::string_view body;
  std::int64_t at = 0;
  bool from_me = false;
  bool is_group = false;
};

Row read_row(const Query& q, bool with_rowid) {
  Row r;
  int c = 0;
  if (with_rowid) r.rowid = q.integer(c++);
  r.from = q.bytes(c++);
  if (!q.is_null(c)) r.display = q.bytes(c);
  ++c;
  r.body = q.bytes(c++);
  r.at = q.integer(c++);
  if (!with_rowid) r.from_me = q.integer(c++) != 0;
  r.is_group = q.integer(c++) != 0;
  return r;
}

std::string compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view resolve_sender(std::string_view from, const std::map<std::string, std::string>& lids) {
  if (lids.empty()) return from;
  const auto it = lids.find(std::string(from));
  return it == lids.end() ? from : std::string_view(it->second);
}

// One row as printed: a compact JSON line ("from_me" before "group" for `recent`), or
// "{name}: {body}" after `prefix`.
void append_row(std::string& out, const Row& r, std::string_view sender, bool json, bool with_from_me,
                std::string_view prefix) {
  if (json) {
    ordered_json j = ordered_json::object();
    j["from"] = sender;
    j["display"] = r.display ? ordered_json(*r.display) : ordered_json(nullptr);
    j["body"] = r.body;
    j["at"] = r.at;
    if (with_from_me) j["from_me"] = r.from_me;
    j["group"] = r.is_group;
    out += compact(j);
  } else {
    out += prefix;
    out += r.display ? *r.display : sender;
    out += ": ";
    out += r.body;
  }
  out += '\n';
}

// Rolls back an open transaction on every path that does not commit.
class Transaction {
 public:
  explicit Transaction(sqlite3* db, const char* begin) : db_(db) { exec(db_, begin); }
  ~Transaction() {
    if (open_) try {
        exec(db_, "ROLLBACK");
      } catch (...) {
      }
  }
  void commit() {
    exec(db_, "COMMIT");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

// lid_numbers for the session database at `path`.
std::map<std::string, std::string> lid_numbers_in(const fs::path& path) {
  std::map<std::string, std::string> map;
  if (!path_exists(path)) return map;
  auto db = open_connection(path, SQLITE_OPEN_READONLY);
  if (!db) return map;
  try {
    Query q(db->get(), "SELECT lid, phone_number FROM lid_pn_mapping");
    try {
      while (q.step()) {
        if (!q.is_text(0) || !q.is_text(1)) continue;
        map[std::string(q.bytes(0))] = std::string(q.bytes(1));
      }
    } catch (const std::exception&) {
      // Keep the rows read so far.
    }
  } catch (const std::exception&) {
    return {};
  }
  return map;
}

// The message database beside the identity's session database, and the LID map read from
// the latter: where each file is found once.
struct IdentityFiles {
  fs::path session;
  fs::path messages;
};

std::expected<IdentityFiles, std::string> identity_files(const std::string& identity_name) {
  auto session = session_path(identity_name);
  if (!session) return std::unexpected(session.error());
  fs::path messages = *session;
  messages.replace_filename("messages.db");
  return IdentityFiles{std::move(*session), std::move(messages)};
}

}  // namespace

std::map<std::string, std::string> lid_numbers(std::string_view identity_name) {
  const auto path = session_path(identity_name);
  if (!path) return {};
  return lid_numbers_in(*path);
}

std::int64_t parse_cursor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude > kMax + 1) return 0;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

VerbResult inbox_verb(const Args& args) {
  const bool json = has_flag(args, "--json");
  const bool peek = has_flag(args, "--peek");
  auto identity = web_identity(args);
  if (!identity) return std::unexpected(identity.error());
  auto files = identity_files(identity->name);
  if (!files) return std::unexpected(files.error());
  if (!path_exists(files->messages)) return 0;
  auto db = open_message_connection(files->messages);
  if (!db) return std::unexpected(db.error());

  const AllowList allowed = allowlist();
  const auto lids = lid_numbers_in(files->session);

  // Cursor, rows and the cursor's advance share one write transaction, so two runs at
  // the same time never hand out the same message.
  std::optional<Transaction> tx;
  std::int64_t cursor = 0;
  sqlite3* handle = db->get();
  try {
    tx.emplace(handle, peek ? "BEGIN" : "BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }
  try {
    Query c(handle, "SELECT value FROM meta WHERE key = 'dispatch_cursor'");
    if (c.step()) cursor = parse_cursor(c.bytes(0));
  } catch (const std::exception&) {
    cursor = 0;
  }
  // Each row is printed, or skipped for its sender, as it is read; the highest rowid read
  // is where the cursor moves, since every row up to it was printed or skipped.
  std::int64_t highest = cursor;
  std::string out;
  try {
    Query q(handle,
            "SELECT rowid, from_id, display, body, at, is_group FROM messages "
            "WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC");
    q.bind(1, cursor);
    while (q.step()) {
      const Row r = read_row(q, true);
      highest = std::max(highest, r.rowid);
      const std::string_view sender = resolve_sender(r.from, lids);
      if (is_allowed(sender, allowed)) append_row(out, r, sender, json, false, "");
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }

  // The cursor moves only once the output has left the process.
  if (auto printed = write_stdout(out); !printed)
    return std::unexpected(printed.error() + " — the cursor was not moved");
  if (peek || highest <= cursor) return 0;
  try {
    Query w(handle,
            "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    w.bind(1, std::to_string(highest));
    w.step();
    tx->commit();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("advancing the cursor: {}", e.what()));
  }
  return 0;
}

VerbResult recent_verb(const Args& args) {
  std::uint64_t count = 20;
  const Args pos = positionals(args);
  if (!pos.empty()) {
    const auto parsed = parse_count(pos[0]);
    if (!parsed) return std::unexpected(std::string("how many? e.g. `recent 20`"));
    count = *parsed;
  }
  const bool all = has_flag(args, "--all");
  const bool json = has_flag(args, "--json");
  const bool only_allowed = has_flag(args, "--allowed");
  AllowList allowed;
  if (only_allowed) allowed = allowlist();

  auto identity = web_identity(args);
  if (!identity) return std::unexpected(identity.error());
  auto files = identity_files(identity->name);
  if (!files) return std::unexpected(files.error());
  if (!path_exists(files->messages))
    return std::unexpected(fmt::format(
        "nothing received yet ({} does not exist) — is `marlo dezuzuvu listen` running?",
        files->messages.string()));
  auto db = open_message_connection(files->messages);
  if (!db) return std::unexpected(db.error());
  const auto lids = lid_numbers_in(files->session);

  // Read newest first, printed oldest first.
  std::vector<std::string> lines;
  try {
    const std::string sql = std::string("SELECT from_id, display, body, at, from_me, is_group "
                                        "FROM messages ") +
                            (all ? "" : "WHERE from_me = 0 ") + "ORDER BY at DESC, rowid DESC LIMIT ?1";
    Query q(db->get(), sql.c_str());
    // A count beyond the signed range would read as "no limit"; clamp it.
    q.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(
                  count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    while (q.step()) {
      const Row r = read_row(q, false);
      const std::string_view sender = resolve_sender(r.from, lids);
      if (only_allowed && !is_allowed(sender, allowed)) continue;
      std::string line;
      append_row(line, r, sender, json, true, r.from_me ? "→ " : "← ");
      lines.push_back(std::move(line));
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }

  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return print_output(out);
}

}  // namespace dezuzuvu
