#include "inbox.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "allowlist.hpp"
#include "args.hpp"
#include "message_db.hpp"
#include "registry.hpp"
#include "text.hpp"

namespace dezuzuvu {
namespace {

using ordered_json = nlohmann::ordered_json;

struct Row {
  std::int64_t rowid = 0;
  std::string from;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool from_me = false;
  bool is_group = false;
};

std::string compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string resolve_sender(const std::string& from, const std::map<std::string, std::string>& lids) {
  const auto it = lids.find(from);
  return it == lids.end() ? from : it->second;
}

std::string shown_name(const Row& r, const std::string& sender) {
  return r.display ? *r.display : sender;
}

// One row as a compact JSON line; `recent` adds "from_me" before "group".
std::string json_line(const Row& r, const std::string& sender, bool with_from_me) {
  ordered_json j = ordered_json::object();
  j["from"] = sender;
  j["display"] = r.display ? ordered_json(*r.display) : ordered_json(nullptr);
  j["body"] = r.body;
  j["at"] = r.at;
  if (with_from_me) j["from_me"] = r.from_me;
  j["group"] = r.is_group;
  return compact(j) + "\n";
}

Row read_row(SQLite::Statement& q, bool with_rowid) {
  Row r;
  int c = 0;
  if (with_rowid) r.rowid = q.getColumn(c++).getInt64();
  r.from = q.getColumn(c++).getString();
  const auto display = q.getColumn(c++);
  if (!display.isNull()) r.display = display.getString();
  r.body = q.getColumn(c++).getString();
  r.at = q.getColumn(c++).getInt64();
  if (!with_rowid) r.from_me = q.getColumn(c++).getInt64() != 0;
  r.is_group = q.getColumn(c++).getInt64() != 0;
  return r;
}

// Rolls back an open transaction on every path that does not commit.
class Transaction {
 public:
  explicit Transaction(SQLite::Database& db, const char* begin) : db_(db) { db_.exec(begin); }
  ~Transaction() {
    if (open_) try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
  }
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
  }

 private:
  SQLite::Database& db_;
  bool open_ = true;
};

}  // namespace

std::map<std::string, std::string> lid_numbers(std::string_view identity_name) {
  std::map<std::string, std::string> map;
  const auto path = session_path(identity_name);
  if (!path || !path_exists(*path)) return map;
  try {
    SQLite::Database db(path->string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "SELECT lid, phone_number FROM lid_pn_mapping");
    try {
      while (q.executeStep()) {
        const auto lid = q.getColumn(0);
        const auto pn = q.getColumn(1);
        if (!lid.isText() || !pn.isText()) continue;
        map[lid.getString()] = pn.getString();
      }
    } catch (const std::exception&) {
      // Keep the rows read so far.
    }
  } catch (const std::exception&) {
    return {};
  }
  return map;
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
  auto path = messages_path(identity->name);
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return 0;
  auto db = open_messages(*path);
  if (!db) return std::unexpected(db.error());

  const AllowList allowed = allowlist();
  const auto lids = lid_numbers(identity->name);

  // Cursor, rows and the cursor's advance share one write transaction, so two runs at
  // the same time never hand out the same message.
  std::optional<Transaction> tx;
  std::int64_t cursor = 0;
  std::vector<Row> rows;
  try {
    tx.emplace(**db, peek ? "BEGIN" : "BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }
  try {
    SQLite::Statement c(**db, "SELECT value FROM meta WHERE key = 'dispatch_cursor'");
    if (c.executeStep()) cursor = parse_cursor(c.getColumn(0).getString());
  } catch (const std::exception&) {
    cursor = 0;
  }
  try {
    SQLite::Statement q(**db,
                        "SELECT rowid, from_id, display, body, at, is_group FROM messages "
                        "WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC");
    q.bind(1, static_cast<int64_t>(cursor));
    while (q.executeStep()) rows.push_back(read_row(q, true));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }

  std::int64_t highest = cursor;
  std::string out;
  for (const Row& r : rows) {
    highest = std::max(highest, r.rowid);
    const std::string sender = resolve_sender(r.from, lids);
    if (!is_allowed(sender, allowed)) continue;
    if (json) {
      out += json_line(r, sender, false);
    } else {
      out += shown_name(r, sender) + ": " + r.body + "\n";
    }
  }
  // The cursor moves only once the output has left the process.
  if (auto printed = write_stdout(out); !printed)
    return std::unexpected(printed.error() + " — the cursor was not moved");
  if (peek || highest <= cursor) return 0;
  try {
    SQLite::Statement w(**db,
                        "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    w.bind(1, std::to_string(highest));
    w.exec();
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
  auto path = messages_path(identity->name);
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path))
    return std::unexpected(fmt::format(
        "nothing received yet ({} does not exist) — is `marlo dezuzuvu listen` running?",
        path->string()));
  auto db = open_messages(*path);
  if (!db) return std::unexpected(db.error());
  const auto lids = lid_numbers(identity->name);

  std::vector<Row> rows;
  try {
    SQLite::Statement q(**db, std::string("SELECT from_id, display, body, at, from_me, is_group "
                                          "FROM messages ") +
                                  (all ? "" : "WHERE from_me = 0 ") +
                                  "ORDER BY at DESC, rowid DESC LIMIT ?1");
    // A count beyond the signed range would read as "no limit"; clamp it.
    const auto limit = static_cast<int64_t>(
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())));
    q.bind(1, limit);
    while (q.executeStep()) rows.push_back(read_row(q, false));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading: {}", e.what()));
  }

  std::string out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Row& r = *it;
    const std::string sender = resolve_sender(r.from, lids);
    if (only_allowed && !is_allowed(sender, allowed)) continue;
    if (json) {
      out += json_line(r, sender, true);
    } else {
      out += (r.from_me ? "→ " : "← ") + shown_name(r, sender) + ": " + r.body + "\n";
    }
  }
  return print_output(out);
}

}  // namespace dezuzuvu
