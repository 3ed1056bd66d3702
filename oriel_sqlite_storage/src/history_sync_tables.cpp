// History-sync notifications accepted from the account's phone and not yet applied, and
// the compact records of those applied.

#include "store_jobs.hpp"

namespace oriel_sqlite_storage {

namespace store = oriel::store;

// True when the row was inserted, false when this device already has a row with that id. The
// table's key is (id, device_id), and on a clash the insert leaves the old row as it was.
StoreTask<bool> SqliteStore::put_pending_history_sync(store::PendingHistorySync row) {
  auto job = [row = std::move(row), device = device_id_](Connection& c) -> JobResult<bool> {
    // A row already there keeps its attempts and receipt mark: the same notification
    // handed over again is the same task.
    auto& st = c.prepare(
        "INSERT OR IGNORE INTO pending_history_syncs (id, notification, payload, accepted_at, attempts, receipt_sent, "
        "refused_at, device_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    bind_text(st, 1, row.id);
    bind_blob(st, 2, row.notification);
    // No payload goes in as NULL, which get_pending_history_sync reads back as an empty optional.
    if (row.payload) {
      bind_blob(st, 3, *row.payload);
    } else {
      st.bind(3);
    }
    st.bind(4, row.accepted_at);
    st.bind(5, static_cast<std::int64_t>(row.attempts));
    st.bind(6, row.receipt_sent ? 1 : 0);
    st.bind(7, row.refused_at);
    st.bind(8, device);
    // The number of rows changed: 1 for a new row, 0 when the insert was ignored.
    return st.exec() > 0;
  };
  co_return co_await with_retry("put_pending_history_sync", RetryLog::Op, std::move(job));
}

// An unknown id gives an empty optional, not an error. Column indexes below count from 0 in the
// order of the SELECT, while the binds count from 1.
StoreTask<std::optional<store::PendingHistorySync>> SqliteStore::get_pending_history_sync(std::string id) {
  auto job = [id = std::move(id),
              device = device_id_](Connection& c) -> JobResult<std::optional<store::PendingHistorySync>> {
    auto& st = c.prepare(
        "SELECT notification, payload, accepted_at, attempts, receipt_sent, refused_at FROM pending_history_syncs WHERE "
        "id = ? AND "
        "device_id = ?");
    bind_text(st, 1, id);
    st.bind(2, device);
    if (!st.executeStep()) return std::optional<store::PendingHistorySync>();
    store::PendingHistorySync row;
    row.id = id;
    row.notification = column_bytes(st.getColumn(0));
    if (!st.getColumn(1).isNull()) row.payload = column_bytes(st.getColumn(1));
    row.accepted_at = st.getColumn(2).getInt64();
    // The column holds a signed 64-bit integer. Without the clamp a stored -1 would turn into
    // 4294967295 attempts; with it, it reads as 0.
    row.attempts = static_cast<std::uint32_t>(std::max<std::int64_t>(0, st.getColumn(3).getInt64()));
    row.receipt_sent = st.getColumn(4).getInt64() != 0;
    row.refused_at = st.getColumn(5).getInt64();
    return std::optional(std::move(row));
  };
  co_return co_await with_retry("get_pending_history_sync", RetryLog::Op, std::move(job));
}

// Oldest acceptance first. Rows accepted at the same time are ordered by id, so the order doesn't
// vary between calls.
StoreTask<std::vector<std::string>> SqliteStore::pending_history_sync_ids() {
  auto job = [device = device_id_](Connection& c) -> JobResult<std::vector<std::string>> {
    auto& st = c.prepare("SELECT id FROM pending_history_syncs WHERE device_id = ? ORDER BY accepted_at, id");
    st.bind(1, device);
    std::vector<std::string> ids;
    while (st.executeStep()) ids.push_back(st.getColumn(0).getString());
    return ids;
  };
  co_return co_await with_retry("pending_history_sync_ids", RetryLog::Op, std::move(job));
}

// Overwrites all three values with the caller's: attempts is the new total, not an increment. An
// id with no row changes nothing and still succeeds.
StoreTask<void> SqliteStore::update_pending_history_sync(std::string id, std::uint32_t attempts, bool receipt_sent,
                                                          std::int64_t refused_at) {
  auto job = [id = std::move(id), attempts, receipt_sent, refused_at,
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "UPDATE pending_history_syncs SET attempts = ?, receipt_sent = ?, refused_at = ? WHERE id = ? AND device_id = ?");
    st.bind(1, static_cast<std::int64_t>(attempts));
    st.bind(2, receipt_sent ? 1 : 0);
    st.bind(3, refused_at);
    bind_text(st, 4, id);
    st.bind(5, device);
    st.exec();
    return {};
  };
  co_return co_await with_retry("update_pending_history_sync", RetryLog::Op, std::move(job));
}

StoreTask<void> SqliteStore::delete_pending_history_sync(std::string id) {
  auto job = [id = std::move(id), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "pending_history_syncs", "id", id, device);
    return {};
  };
  co_return co_await with_retry("delete_pending_history_sync", RetryLog::Op, std::move(job));
}

StoreTask<std::uint64_t> SqliteStore::count_pending_history_syncs() {
  auto job = [device = device_id_](Connection& c) -> JobResult<std::uint64_t> {
    auto& st = c.prepare("SELECT COUNT(*) FROM pending_history_syncs WHERE device_id = ?");
    st.bind(1, device);
    // COUNT(*) without GROUP BY yields one row even for an empty table, so the result of the step
    // needs no check.
    st.executeStep();
    return static_cast<std::uint64_t>(st.getColumn(0).getInt64());
  };
  co_return co_await with_retry("count_pending_history_syncs", RetryLog::Op, std::move(job));
}

// Moves a notification from pending to applied in one transaction, so that a failure midway can't
// leave it in both tables or in neither.
StoreTask<void> SqliteStore::mark_history_sync_applied(store::AppliedHistorySync record, std::uint32_t keep) {
  auto job = [record = std::move(record), keep, device = device_id_](Connection& c) -> JobResult<void> {
    return in_transaction(c, "BEGIN IMMEDIATE", [&] {
      delete_keyed(c, "pending_history_syncs", "id", record.id, device);
      // Applying the same id again replaces its record, giving it the new applied_at and hash.
      auto& put = c.prepare(
          "INSERT OR REPLACE INTO applied_history_syncs (id, file_sha256, applied_at, device_id) VALUES (?, ?, ?, ?)");
      bind_text(put, 1, record.id);
      // An absent hash is stored as NULL. No hash lookup can match it, as NULL equals nothing in
      // SQL.
      if (record.file_sha256.empty()) {
        put.bind(2);
      } else {
        bind_blob(put, 2, record.file_sha256);
      }
      put.bind(3, record.applied_at);
      put.bind(4, device);
      put.exec();
      // Keeps this device's newest records, as many as keep says. With keep 2 and applied_at 10,
      // 20, 20 the row of 10 goes; among equal times the higher rowid counts as newer. With keep 0
      // the record just written goes too. The device is bound twice: the inner query must not
      // spend its limit on other devices' rows, and the outer one must not delete them.
      auto& trim = c.prepare(
          "DELETE FROM applied_history_syncs WHERE device_id = ? AND rowid NOT IN (SELECT rowid FROM "
          "applied_history_syncs WHERE device_id = ? ORDER BY applied_at DESC, rowid DESC LIMIT ?)");
      trim.bind(1, device);
      trim.bind(2, device);
      trim.bind(3, static_cast<std::int64_t>(keep));
      trim.exec();
    });
  };
  co_return co_await with_retry("mark_history_sync_applied", RetryLog::Op, std::move(job));
}

// Looks by id first and then by file hash, so a file that was applied under another id counts as
// applied as well.
StoreTask<bool> SqliteStore::history_sync_applied(std::string id, Bytes file_sha256) {
  auto job = [id = std::move(id), sha = std::move(file_sha256), device = device_id_](Connection& c) -> JobResult<bool> {
    auto& by_id = c.prepare("SELECT 1 FROM applied_history_syncs WHERE id = ? AND device_id = ?");
    bind_text(by_id, 1, id);
    by_id.bind(2, device);
    if (by_id.executeStep()) return true;
    if (sha.empty()) return false;
    auto& by_sha = c.prepare("SELECT 1 FROM applied_history_syncs WHERE file_sha256 = ? AND device_id = ?");
    bind_blob(by_sha, 1, sha);
    by_sha.bind(2, device);
    return by_sha.executeStep();
  };
  co_return co_await with_retry("history_sync_applied", RetryLog::Op, std::move(job));
}

// Strictly before: a record applied exactly at the cutoff stays. The result is the number of rows
// deleted for this device.
StoreTask<std::uint32_t> SqliteStore::delete_applied_history_syncs_before(std::int64_t cutoff) {
  auto job = [cutoff, device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    auto& st = c.prepare("DELETE FROM applied_history_syncs WHERE applied_at < ? AND device_id = ?");
    st.bind(1, cutoff);
    st.bind(2, device);
    return static_cast<std::uint32_t>(st.exec());
  };
  co_return co_await with_retry("delete_applied_history_syncs_before", RetryLog::Op, std::move(job));
}

}  // namespace oriel_sqlite_storage
