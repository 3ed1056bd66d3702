// Sent-message payloads, pending inbound messages and message secrets.

#include <algorithm>

#include "oriel_core/time.hpp"
#include "store_jobs.hpp"

namespace oriel_sqlite_storage {

namespace store = oriel::store;

namespace {

// 100 secrets of eight values each (801 with created_at) per statement.
constexpr std::size_t kSecretsPerStatement = 100;

// Runs a DELETE bound with (cutoff, device id); the count deleted.
std::uint32_t delete_older(Connection& c, const char* sql, std::int64_t cutoff, std::int32_t device) {
  // The statements passed in must keep their placeholders in this order. A swapped pair would
  // still bind, as both are integers, and the wrong rows would be matched. Both callers compare
  // with <, so a row stamped exactly at the cutoff stays.
  auto& st = c.prepare(sql);
  st.bind(1, cutoff);
  st.bind(2, device);
  return static_cast<std::uint32_t>(st.exec());
}

}  // namespace

// ---- sent messages ----

StoreTask<void> SqliteStore::store_sent_message(std::string chat, std::string message_id, Bytes payload) {
  // created_at comes from the column default, so a row's age restarts at every write.
  auto job = [chat = std::move(chat), id = std::move(message_id), payload = std::move(payload),
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare("REPLACE INTO sent_messages (chat_jid, message_id, payload, device_id) VALUES (?, ?, ?, ?)");
    bind_text(st, 1, chat);
    bind_text(st, 2, id);
    bind_blob(st, 3, payload);
    st.bind(4, device);
    st.exec();
    return {};
  };
  co_return co_await with_retry("store_sent_message", RetryLog::Op, std::move(job));
}

StoreTask<std::optional<Bytes>> SqliteStore::take_sent_message(std::string chat, std::string message_id) {
  auto job = [chat = std::move(chat), id = std::move(message_id),
              device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    // The write lock is taken before the read: of two takes, on any connection to the
    // file, only one finds the row, and the row is gone only once the delete commits.
    std::optional<Bytes> payload;
    // The payload is filled through the reference capture. It is declared inside the job, so each
    // run of the job starts with none.
    auto done = in_transaction(c, "BEGIN IMMEDIATE", [&] {
      auto& read =
          c.prepare("SELECT payload FROM sent_messages WHERE chat_jid = ? AND message_id = ? AND device_id = ? LIMIT ?");
      bind_text(read, 1, chat);
      bind_text(read, 2, id);
      read.bind(3, device);
      read.bind(4, static_cast<std::int64_t>(1));
      if (read.executeStep()) payload = column_bytes(read.getColumn(0));
      // A read that found its row is still active; the reset ends it before the delete and the
      // commit.
      read.reset();
      // No such message: the transaction ends without a change, and the result is an empty
      // optional, not an error.
      if (!payload) return;
      auto& del = c.prepare("DELETE FROM sent_messages WHERE chat_jid = ? AND message_id = ? AND device_id = ?");
      bind_text(del, 1, chat);
      bind_text(del, 2, id);
      del.bind(3, device);
      del.exec();
    });
    // The payload may be set even when the delete or the commit failed. Handing it out then would
    // let a later take return the same message again, so the error goes back instead.
    if (!done) return std::unexpected(std::move(done).error());
    return payload;
  };
  co_return co_await with_retry("take_sent_message", RetryLog::Op, std::move(job));
}

// The column default writes created_at in Unix seconds, so the cutoff must be in seconds too.
StoreTask<std::uint32_t> SqliteStore::delete_expired_sent_messages(std::int64_t cutoff) {
  auto job = [cutoff, device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    return delete_older(c, "DELETE FROM sent_messages WHERE created_at < ? AND device_id = ?", cutoff, device);
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

// ---- pending inbound messages ----

namespace {

// Shared by the single and the batch form. The column order is the bind order of replace_pending;
// change them together.
constexpr const char* kPendingReplace =
    "REPLACE INTO pending_inbound_messages (chat, sender, id, message, device_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kPendingDelete =
    "DELETE FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ?";

// inserted_at comes from the column default: a row's age restarts at every write.
void replace_pending(SQLite::Statement& st, const std::string& chat, const std::string& sender, const std::string& id,
                     std::span<const std::uint8_t> message, std::int32_t device) {
  // A batch runs the same statement once per row, and SQLite refuses new bindings on a statement
  // that has run and wasn't reset. The reset keeps the old bindings, but all five are bound anew
  // here.
  st.reset();
  bind_text(st, 1, chat);
  bind_text(st, 2, sender);
  bind_text(st, 3, id);
  bind_blob(st, 4, message);
  st.bind(5, device);
  st.exec();
}

// Binds (chat, sender, id, device id, limit 1) and steps to the row, if there is one.
bool select_by_message(SQLite::Statement& st, const std::string& chat, const std::string& sender,
                       const std::string& id, std::int32_t device) {
  bind_text(st, 1, chat);
  bind_text(st, 2, sender);
  bind_text(st, 3, id);
  st.bind(4, device);
  // The limit is a placeholder too, so a query passed in must have exactly these five in this
  // order. get_pending_inbound, get_msg_secret and get_msg_secret_with_ts all depend on it.
  st.bind(5, static_cast<std::int64_t>(1));
  // On true the statement stands on the row, and the caller reads its columns before stepping or
  // resetting it.
  return st.executeStep();
}

void delete_pending(SQLite::Statement& st, const std::string& chat, const std::string& sender, const std::string& id,
                    std::int32_t device) {
  // Needed from the second key of a batch on, as in replace_pending. A key without a row deletes
  // nothing and isn't an error.
  st.reset();
  bind_text(st, 1, chat);
  bind_text(st, 2, sender);
  bind_text(st, 3, id);
  st.bind(4, device);
  st.exec();
}

}  // namespace

StoreTask<void> SqliteStore::store_pending_inbound(std::string chat, std::string sender, std::string id,
                                                   Bytes message) {
  auto job = [chat = std::move(chat), sender = std::move(sender), id = std::move(id), message = std::move(message),
              device = device_id_](Connection& c) -> JobResult<void> {
    replace_pending(c.prepare(kPendingReplace), chat, sender, id, message, device);
    return {};
  };
  co_return co_await with_retry("store_pending_inbound", RetryLog::Op, std::move(job));
}

// An empty optional means no row; a row with an empty message still gives a present value.
StoreTask<std::optional<Bytes>> SqliteStore::get_pending_inbound(std::string chat, std::string sender,
                                                                 std::string id) {
  auto job = [chat = std::move(chat), sender = std::move(sender), id = std::move(id),
              device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    auto& st = c.prepare(
        "SELECT message FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ? "
        "LIMIT ?");
    if (!select_by_message(st, chat, sender, id, device)) return std::optional<Bytes>();
    return std::optional(column_bytes(st.getColumn(0)));
  };
  co_return co_await with_retry("get_pending_inbound", RetryLog::Op, std::move(job));
}

StoreTask<void> SqliteStore::delete_pending_inbound(std::string chat, std::string sender, std::string id) {
  auto job = [chat = std::move(chat), sender = std::move(sender), id = std::move(id),
              device = device_id_](Connection& c) -> JobResult<void> {
    delete_pending(c.prepare(kPendingDelete), chat, sender, id, device);
    return {};
  };
  co_return co_await with_retry("delete_pending_inbound", RetryLog::Op, std::move(job));
}

StoreTask<std::uint32_t> SqliteStore::delete_expired_pending_inbound(std::int64_t cutoff) {
  auto job = [cutoff, device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    return delete_older(c, "DELETE FROM pending_inbound_messages WHERE inserted_at < ? AND device_id = ?", cutoff,
                        device);
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

StoreTask<void> SqliteStore::store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) {
  // Taken before the rows are moved away below, since a moved-from vector can't be relied on for
  // its old size.
  const Run run = run_for(rows.size());
  if (rows.empty()) co_return StoreResult<void>{};
  // Copies of the job share this one list instead of copying the rows, and as it is const each run
  // sees the same rows.
  auto list = std::make_shared<const std::vector<store::PendingInboundRow>>(std::move(rows));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kPendingReplace);
    // One transaction for the list: either all rows are written or none. When a key occurs twice,
    // the later row wins. A plain BEGIN is enough because nothing is read first that the writes
    // depend on.
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& r : *list) replace_pending(st, r.chat, r.sender, r.id, r.message, device);
    });
  };
  co_return co_await with_retry("store_pending_inbound_batch", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) {
  const Run run = run_for(keys.size());
  if (keys.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<store::PendingInboundKey>>(std::move(keys));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(kPendingDelete);
    // The deletes commit together, and keys without a row are passed over, so repeating the call
    // does no harm.
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& k : *list) delete_pending(st, k.chat, k.sender, k.id, device);
    });
  };
  co_return co_await with_retry("delete_pending_inbound_batch", RetryLog::Op, std::move(job), run);
}

// ---- message secrets ----

StoreTask<void> SqliteStore::put_msg_secret(std::string chat, std::string sender, Bytes secret,
                                            std::string message_id) {
  // Builds a list of one for put_msg_secrets, so that both forms follow the same merge rules.
  // expires_at and message_ts aren't set here and keep the defaults of MsgSecretEntry.
  store::MsgSecretEntry e;
  e.chat = std::make_shared<const std::string>(std::move(chat));
  e.sender = std::make_shared<const std::string>(std::move(sender));
  e.secret = oriel_core::SharedBytes::from_vector(std::move(secret));
  e.msg_id = std::move(message_id);
  std::vector<store::MsgSecretEntry> one;
  one.push_back(std::move(e));
  auto written = co_await put_msg_secrets(std::move(one));
  if (!written) co_return std::unexpected(written.error());
  co_return StoreResult<void>{};
}

// Inserts or merges the entries in one transaction and returns how many rows were written; merged
// rows count like new ones.
StoreTask<std::uint64_t> SqliteStore::put_msg_secrets(std::vector<store::MsgSecretEntry> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return 0u;
  auto list = std::make_shared<const std::vector<store::MsgSecretEntry>>(std::move(entries));
  // The clock is read once, when the job is built, and cut to whole seconds. The rows of one call
  // thus get the same created_at, across statements and on a repeated run.
  auto job = [list, now = oriel_core::time::time_provider().now_millis() / 1000,
              device = device_id_](Connection& c) -> JobResult<std::uint64_t> {
    // Bound in place of a null chat or sender, because both columns are NOT NULL.
    static const std::string kNone;
    std::uint64_t written = 0;
    auto done = in_transaction(c, "BEGIN IMMEDIATE", [&] {
      // Splits the list: 250 entries make statements of 100, 100 and 50. They share the
      // transaction, so a failure in the third also undoes the first two.
      for (std::size_t at = 0; at < list->size(); at += kSecretsPerStatement) {
        const std::size_t n = std::min(kSecretsPerStatement, list->size() - at);
        std::string sql =
            "INSERT INTO msg_secrets (chat, sender, msg_id, secret, device_id, created_at, expires_at, message_ts) "
            "VALUES ";
        for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
        // The merge rules of merge_msg_secret_expiry and merge_msg_secret_message_ts.
        sql +=
            " ON CONFLICT (chat, sender, msg_id, device_id) DO UPDATE SET secret = excluded.secret, created_at = ?, "
            "expires_at = CASE WHEN msg_secrets.expires_at = 0 OR excluded.expires_at = 0 THEN 0 ELSE "
            "MAX(msg_secrets.expires_at, excluded.expires_at) END, message_ts = MAX(msg_secrets.message_ts, "
            "excluded.message_ts)";
        // When an entry meets a stored row, expiries 300 and 500 give 500, but 0 and 500 give 0,
        // because 0 means no expiry and outlasts any time. message_ts takes the larger value, so
        // an entry with 0 doesn't erase a known time. The secret itself is replaced by the new
        // one.
        auto& st = c.prepare(sql);
        // Runs on across the groups of placeholders. The binds below must follow the order of the
        // column list in the INSERT.
        int p = 1;
        for (std::size_t i = 0; i < n; ++i) {
          const auto& e = (*list)[at + i];
          bind_text(st, p++, e.chat ? *e.chat : kNone);
          bind_text(st, p++, e.sender ? *e.sender : kNone);
          bind_text(st, p++, e.msg_id);
          bind_blob(st, p++, e.secret.span());
          st.bind(p++, device);
          st.bind(p++, now);
          st.bind(p++, e.expires_at);
          st.bind(p++, e.message_ts);
        }
        // By now p has moved past the groups to the created_at of the DO UPDATE: 9 for one entry,
        // 801 for a full hundred.
        st.bind(p, now);
        written += static_cast<std::uint64_t>(st.exec());
      }
    });
    // The sum may include statements that were undone with the transaction, so a failure returns
    // the error alone.
    if (!done) return std::unexpected(std::move(done).error());
    return written;
  };
  co_return co_await with_retry("put_msg_secrets", RetryLog::Op, std::move(job), run);
}

// The query doesn't look at expires_at: a secret past its expiry is still found until
// delete_expired_msg_secrets removes it.
StoreTask<std::optional<Bytes>> SqliteStore::get_msg_secret(std::string chat, std::string sender,
                                                            std::string message_id) {
  auto job = [chat = std::move(chat), sender = std::move(sender), id = std::move(message_id),
              device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    auto& st = c.prepare(
        "SELECT secret FROM msg_secrets WHERE chat = ? AND sender = ? AND msg_id = ? AND device_id = ? LIMIT ?");
    if (!select_by_message(st, chat, sender, id, device)) return std::optional<Bytes>();
    return std::optional(column_bytes(st.getColumn(0)));
  };
  co_return co_await with_semaphore(std::move(job));
}

// Like get_msg_secret, with message_ts taken from the same row. It is 0 for rows that existed when
// that column was added.
StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> SqliteStore::get_msg_secret_with_ts(std::string chat,
                                                                                             std::string sender,
                                                                                             std::string message_id) {
  using Out = std::optional<std::pair<Bytes, std::int64_t>>;
  auto job = [chat = std::move(chat), sender = std::move(sender), id = std::move(message_id),
              device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(
        "SELECT secret, message_ts FROM msg_secrets WHERE chat = ? AND sender = ? AND msg_id = ? AND device_id = ? "
        "LIMIT ?");
    if (!select_by_message(st, chat, sender, id, device)) return Out();
    return Out(std::in_place, column_bytes(st.getColumn(0)), st.getColumn(1).getInt64());
  };
  co_return co_await with_semaphore(std::move(job));
}

StoreTask<std::uint32_t> SqliteStore::delete_expired_msg_secrets(std::int64_t now) {
  // Expiry 0 means never; the caller's time decides.
  auto job = [now, device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    // Unlike the cutoff deletes, this bound is inclusive: with now 100, rows of expiry 1 to 100
    // go, while 0 and 101 stay. The test against 0 is needed because 0 <= now would match the rows
    // that don't expire.
    auto& st = c.prepare("DELETE FROM msg_secrets WHERE expires_at != ? AND expires_at <= ? AND device_id = ?");
    st.bind(1, static_cast<std::int64_t>(0));
    st.bind(2, now);
    st.bind(3, device);
    return static_cast<std::uint32_t>(st.exec());
  };
  co_return co_await with_retry("delete_expired_msg_secrets", RetryLog::Op, std::move(job), Run::OnPool);
}

}  // namespace oriel_sqlite_storage
