// Sender-key devices, LID mappings, base keys, device lists, group metadata and
// trusted-contact tokens.

#include <algorithm>
#include <bit>

#include <nlohmann/json.hpp>

#include "oriel_core/time.hpp"
#include "store_jobs.hpp"

namespace oriel_sqlite_storage {

namespace store = oriel::store;

namespace {

// 190 devices of five values each (951 with the trailing one) per statement.
constexpr std::size_t kDevicesPerStatement = 190;

std::int64_t now_secs() { return oriel_core::time::time_provider().now_millis() / 1000; }

// Deletes this device's rows whose `column` is one of `keys`, in one transaction, at most
// kDevicesPerStatement keys per statement. With `version`, the data version is read there
// after the deletes, while the transaction holds the write lock.
JobResult<void> delete_listed(Connection& c, const char* table, const char* column,
                              const std::vector<std::string>& keys, std::int32_t device,
                              std::int64_t* version = nullptr) {
  return in_transaction(c, "BEGIN", [&] {
    for (std::size_t at = 0; at < keys.size(); at += kDevicesPerStatement) {
      const std::size_t n = std::min(kDevicesPerStatement, keys.size() - at);
      auto& st =
          c.prepare(fmt::format("DELETE FROM {} WHERE {} IN ({}) AND device_id = ?", table, column, in_list(n)));
      for (std::size_t i = 0; i < n; ++i) bind_text(st, static_cast<int>(i + 1), keys[at + i]);
      st.bind(static_cast<int>(n + 1), device);
      st.exec();
    }
    if (version != nullptr) *version = data_version(c);
  });
}

void bind_optional_i64(SQLite::Statement& st, int i, const std::optional<std::int64_t>& v) {
  if (v)
    st.bind(i, *v);
  else
    st.bind(i);
}

}  // namespace

// ---- sender-key devices ----

StoreTask<std::vector<std::pair<std::string, bool>>> SqliteStore::get_sender_key_devices(std::string group) {
  using Out = std::vector<std::pair<std::string, bool>>;
  auto job = [group = std::move(group), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare("SELECT device_jid, has_key FROM sender_key_devices WHERE group_jid = ? AND device_id = ?");
    bind_text(st, 1, group);
    st.bind(2, device);
    Out out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64() != 0);
    return out;
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::set_sender_key_status(std::string group,
                                                   std::vector<std::pair<std::string, bool>> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<std::pair<std::string, bool>>>(std::move(entries));
  auto job = [group = std::move(group), list, now = now_secs(), device = device_id_](Connection& c) -> JobResult<void> {
    // One transaction over every chunk: a failed call marks no device.
    return in_transaction(c, "BEGIN", [&] {
      for (std::size_t at = 0; at < list->size(); at += kDevicesPerStatement) {
        const std::size_t n = std::min(kDevicesPerStatement, list->size() - at);
        std::string sql = "INSERT INTO sender_key_devices (group_jid, device_jid, has_key, device_id, updated_at) VALUES ";
        for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
        sql += " ON CONFLICT (group_jid, device_jid, device_id) DO UPDATE SET has_key = excluded.has_key, updated_at = ?";
        auto& st = c.prepare(sql);
        int p = 1;
        for (std::size_t i = 0; i < n; ++i) {
          const auto& [jid, has] = (*list)[at + i];
          bind_text(st, p++, group);
          bind_text(st, p++, jid);
          st.bind(p++, has ? 1 : 0);
          st.bind(p++, device);
          st.bind(p++, now);
        }
        st.bind(p, now);
        st.exec();
      }
    });
  };
  co_return co_await with_retry("set_sender_key_status", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::clear_sender_key_devices(std::string group) {
  auto job = [group = std::move(group), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "sender_key_devices", "group_jid", group, device);
    return {};
  };
  co_return co_await with_retry("clear_sender_key_devices", RetryLog::Op, std::move(job), Run::OnPool);
}

StoreTask<void> SqliteStore::delete_sender_key_device_rows(std::vector<std::string> devices) {
  const Run run = run_for(devices.size());
  if (devices.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<std::string>>(std::move(devices));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    return delete_listed(c, "sender_key_devices", "device_jid", *list, device);
  };
  co_return co_await with_retry("delete_sender_key_device_rows", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::clear_all_sender_key_devices() {
  auto job = [device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare("DELETE FROM sender_key_devices WHERE device_id = ?");
    st.bind(1, device);
    st.exec();
    return {};
  };
  co_return co_await with_retry("clear_all_sender_key_devices", RetryLog::Op, std::move(job), Run::OnPool);
}

// ---- LID and phone-number mapping ----

namespace {

constexpr const char* kLidColumns = "SELECT lid, phone_number, created_at, learning_source, updated_at FROM lid_pn_mapping";

store::LidPnMappingEntry lid_row(SQLite::Statement& st) {
  store::LidPnMappingEntry e;
  e.lid = st.getColumn(0).getString();
  e.phone_number = st.getColumn(1).getString();
  e.created_at = st.getColumn(2).getInt64();
  e.learning_source = st.getColumn(3).getString();
  e.updated_at = st.getColumn(4).getInt64();
  return e;
}

}  // namespace

StoreTask<std::optional<store::LidPnMappingEntry>> SqliteStore::get_lid_mapping(std::string lid) {
  using Out = std::optional<store::LidPnMappingEntry>;
  auto job = [lid = std::move(lid), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(fmt::format("{} WHERE lid = ? AND device_id = ? LIMIT ?", kLidColumns));
    bind_text(st, 1, lid);
    st.bind(2, device);
    st.bind(3, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return Out();
    return Out(lid_row(st));
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::optional<store::LidPnMappingEntry>> SqliteStore::get_pn_mapping(std::string phone_number) {
  using Out = std::optional<store::LidPnMappingEntry>;
  // Several LIDs may carry one number: the most recently updated row answers.
  auto job = [pn = std::move(phone_number), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(
        fmt::format("{} WHERE phone_number = ? AND device_id = ? ORDER BY updated_at DESC LIMIT ?", kLidColumns));
    bind_text(st, 1, pn);
    st.bind(2, device);
    st.bind(3, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return Out();
    return Out(lid_row(st));
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::put_lid_mapping(store::LidPnMappingEntry entry) {
  std::vector<store::LidPnMappingEntry> one;
  one.push_back(std::move(entry));
  co_return co_await put_lid_mappings(std::move(one));
}

StoreTask<void> SqliteStore::put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) {
  const Run run = run_for(entries.size());
  if (entries.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<store::LidPnMappingEntry>>(std::move(entries));
  auto job = [list, device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "INSERT INTO lid_pn_mapping (lid, phone_number, created_at, learning_source, updated_at, device_id) VALUES (?, "
        "?, ?, ?, ?, ?) ON CONFLICT (lid, device_id) DO UPDATE SET phone_number = ?, learning_source = ?, updated_at = "
        "?");
    return in_transaction(c, "BEGIN", [&] {
      for (const auto& e : *list) {
        st.reset();
        bind_text(st, 1, e.lid);
        bind_text(st, 2, e.phone_number);
        st.bind(3, e.created_at);
        bind_text(st, 4, e.learning_source);
        st.bind(5, e.updated_at);
        st.bind(6, device);
        bind_text(st, 7, e.phone_number);
        bind_text(st, 8, e.learning_source);
        st.bind(9, e.updated_at);
        st.exec();
      }
    });
  };
  co_return co_await with_retry("put_lid_mappings", RetryLog::Op, std::move(job), run);
}

StoreTask<std::vector<store::LidPnMappingEntry>> SqliteStore::get_all_lid_mappings() {
  using Out = std::vector<store::LidPnMappingEntry>;
  auto job = [device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(fmt::format("{} WHERE device_id = ?", kLidColumns));
    st.bind(1, device);
    Out out;
    while (st.executeStep()) out.push_back(lid_row(st));
    return out;
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

// ---- base keys ----

StoreTask<void> SqliteStore::save_base_key(std::string address, std::string message_id, Bytes base_key) {
  // created_at is the first save's time, bound as 64 bits so that it survives 2038.
  auto job = [address = std::move(address), message_id = std::move(message_id), key = std::move(base_key),
              now = now_secs(), device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "INSERT INTO base_keys (address, message_id, base_key, device_id, created_at) VALUES (?, ?, ?, ?, ?) ON "
        "CONFLICT (address, message_id, device_id) DO UPDATE SET base_key = ?");
    bind_text(st, 1, address);
    bind_text(st, 2, message_id);
    bind_blob(st, 3, key);
    st.bind(4, device);
    st.bind(5, now);
    bind_blob(st, 6, key);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<bool> SqliteStore::has_same_base_key(std::string address, std::string message_id, Bytes base_key) {
  auto job = [address = std::move(address), message_id = std::move(message_id), key = std::move(base_key),
              device = device_id_](Connection& c) -> JobResult<bool> {
    auto& st = c.prepare(
        "SELECT base_key FROM base_keys WHERE address = ? AND message_id = ? AND device_id = ? LIMIT ?");
    bind_text(st, 1, address);
    bind_text(st, 2, message_id);
    st.bind(3, device);
    st.bind(4, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return false;
    // Compared here, byte for byte and length included.
    return column_bytes(st.getColumn(0)) == key;
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_base_key(std::string address, std::string message_id) {
  auto job = [address = std::move(address), message_id = std::move(message_id),
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare("DELETE FROM base_keys WHERE address = ? AND message_id = ? AND device_id = ?");
    bind_text(st, 1, address);
    bind_text(st, 2, message_id);
    st.bind(3, device);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

// ---- device registry ----

namespace {

// A record as its row: the device list as a compact JSON array of device objects, and
// the timestamp and time of writing as 64-bit values (so that they survive 2038).
struct PreparedRow {
  std::string user;
  std::string devices_json;
  std::optional<std::string> phash;
  std::int64_t timestamp = 0;
  std::optional<std::int32_t> raw_id;
};

PreparedRow prepare_row(store::DeviceListRecord r) {
  PreparedRow row;
  // A device's object is under 64 characters.
  row.devices_json.reserve(2 + r.devices.size() * 64);
  row.devices_json = "[";
  for (std::size_t i = 0; i < r.devices.size(); ++i) {
    if (i != 0) row.devices_json += ',';
    store::append_json(row.devices_json, r.devices[i]);
  }
  row.devices_json += ']';
  row.user = std::move(r.user);
  row.phash = std::move(r.phash);
  row.timestamp = r.timestamp;
  // The unsigned id's bits, reinterpreted: every value reads back unchanged.
  if (r.raw_id) row.raw_id = bits_of(*r.raw_id);
  return row;
}

// The update reuses the insert's numbered values, so each row binds seven.
constexpr const char* kDeviceListUpsert =
    "INSERT INTO device_registry (user_id, devices_json, timestamp, phash, device_id, updated_at, raw_id) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (user_id, device_id) DO UPDATE SET devices_json = ?2, timestamp = ?3, phash = "
    "?4, updated_at = ?6, raw_id = ?7";

// Binds a row's seven values to `st` from parameter `first` on.
void bind_device_row(SQLite::Statement& st, int first, const PreparedRow& r, std::int64_t now, std::int32_t device) {
  bind_text(st, first, r.user);
  bind_text(st, first + 1, r.devices_json);
  st.bind(first + 2, r.timestamp);
  if (r.phash)
    bind_text(st, first + 3, *r.phash);
  else
    st.bind(first + 3);
  st.bind(first + 4, device);
  st.bind(first + 5, now);
  if (r.raw_id)
    st.bind(first + 6, *r.raw_id);
  else
    st.bind(first + 6);
}

// A batch's rows go through upserts of several rows each: the rows of one statement are
// taken in order, a user already written earlier in it updated again, so the table ends as
// the same rows upserted one by one leave it. Statements of 64, 32, ..., 1 rows cover any
// batch with few statements while a connection keeps at most seven of them prepared.
constexpr std::size_t kUpsertRowsMax = 64;

// The upsert of `n` rows, n a power of two up to kUpsertRowsMax; built once.
const std::string& device_list_upsert(std::size_t n) {
  static const auto texts = [] {
    std::vector<std::string> out;
    for (std::size_t rows = 1; rows <= kUpsertRowsMax; rows *= 2) {
      std::string sql =
          "INSERT INTO device_registry (user_id, devices_json, timestamp, phash, device_id, updated_at, raw_id) VALUES ";
      for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
      sql +=
          " ON CONFLICT (user_id, device_id) DO UPDATE SET devices_json = excluded.devices_json, timestamp = "
          "excluded.timestamp, phash = excluded.phash, updated_at = excluded.updated_at, raw_id = excluded.raw_id";
      out.push_back(std::move(sql));
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(std::countr_zero(n))];
}

// Upserts `rows` inside the caller's transaction.
void upsert_device_rows(Connection& c, std::span<const PreparedRow> rows, std::int64_t now, std::int32_t device) {
  std::size_t at = 0;
  while (at < rows.size()) {
    const std::size_t n = std::bit_floor(std::min(kUpsertRowsMax, rows.size() - at));
    auto& st = c.prepare(device_list_upsert(n));
    for (std::size_t i = 0; i < n; ++i) bind_device_row(st, static_cast<int>(i * 7 + 1), rows[at + i], now, device);
    st.exec();
    at += n;
  }
}

// The stored device list read by the same strict reader as a whole record: the text must
// be one JSON value, which then stands as the record's device list.
std::expected<std::vector<store::DeviceInfo>, std::string> devices_from_json(const std::string& text) {
  if (!nlohmann::json::accept(text)) return std::unexpected(std::string("devices_json is not a JSON value"));
  auto record = store::device_list_record_from_json(fmt::format("[\"\",{},0]", text));
  if (!record) return std::unexpected(std::move(record).error());
  return std::move(record->devices);
}

}  // namespace

StoreTask<void> SqliteStore::update_device_list(store::DeviceListRecord record) {
  auto job = [row = prepare_row(std::move(record)), now = now_secs(), device = device_id_,
              absent = absent_devices_](Connection& c) -> JobResult<void> {
    absent->forget(row.user);
    auto& st = c.prepare(kDeviceListUpsert);
    bind_device_row(st, 1, row, now, device);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::update_device_lists(std::vector<store::DeviceListRecord> records) {
  const Run run = run_for(records.size());
  if (records.empty()) co_return StoreResult<void>{};
  auto rows = std::make_shared<std::vector<PreparedRow>>();
  rows->reserve(records.size());
  for (auto& r : records) rows->push_back(prepare_row(std::move(r)));
  auto job = [rows = std::shared_ptr<const std::vector<PreparedRow>>(std::move(rows)), now = now_secs(),
              device = device_id_, absent = absent_devices_](Connection& c) -> JobResult<void> {
    for (const auto& row : *rows) absent->forget(row.user);
    return in_transaction(c, "BEGIN", [&] { upsert_device_rows(c, *rows, now, device); });
  };
  co_return co_await with_retry("update_device_lists", RetryLog::Op, std::move(job), run);
}

StoreTask<std::optional<store::DeviceListRecord>> SqliteStore::get_devices(std::string user) {
  using Out = std::optional<store::DeviceListRecord>;
  auto job = [user = std::move(user), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(
        "SELECT user_id, devices_json, timestamp, phash, raw_id FROM device_registry WHERE user_id = ? AND device_id "
        "= ? LIMIT ?");
    bind_text(st, 1, user);
    st.bind(2, device);
    st.bind(3, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return Out();
    store::DeviceListRecord r;
    r.user = st.getColumn(0).getString();
    auto devices = devices_from_json(st.getColumn(1).getString());
    if (!devices) return job_fail<Out>(StoreError::serialization(Error(devices.error())));
    r.devices = std::move(*devices);
    r.timestamp = st.getColumn(2).getInt64();
    if (!st.getColumn(3).isNull()) r.phash = st.getColumn(3).getString();
    if (!st.getColumn(4).isNull()) r.raw_id = u32_of(st.getColumn(4).getInt64());
    return Out(std::move(r));
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_devices(std::string user) {
  auto job = [user = std::move(user), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "device_registry", "user_id", user, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_devices_batch(std::vector<std::string> users) {
  const Run run = run_for(users.size());
  if (users.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<std::string>>(std::move(users));
  // Users whose rows this store already deleted, and has not written since, are left out;
  // a batch of only those opens no transaction.
  auto job = [list, device = device_id_, absent = absent_devices_](Connection& c) -> JobResult<void> {
    const std::vector<std::string> left = absent->may_hold(c, *list);
    if (left.empty()) return {};
    std::int64_t version = 0;
    auto deleted = delete_listed(c, "device_registry", "user_id", left, device, &version);
    if (deleted) absent->learn(c, version, left);
    return deleted;
  };
  co_return co_await with_retry("delete_devices_batch", RetryLog::Op, std::move(job), run);
}

// ---- group metadata ----

StoreTask<std::optional<Bytes>> SqliteStore::get_group_metadata(std::string group) {
  auto job = [group = std::move(group), device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_record(c, "SELECT info FROM group_metadata WHERE group_jid = ? AND device_id = ? LIMIT 1", group,
                         device);
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::put_group_metadata(std::string group, Bytes metadata) {
  auto job = [group = std::move(group), info = std::move(metadata), now = now_secs(),
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "INSERT INTO group_metadata (group_jid, info, device_id, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT "
        "(group_jid, device_id) DO UPDATE SET info = ?, updated_at = ?");
    bind_text(st, 1, group);
    bind_blob(st, 2, info);
    st.bind(3, device);
    st.bind(4, now);
    bind_blob(st, 5, info);
    st.bind(6, now);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_group_metadata(std::string group) {
  auto job = [group = std::move(group), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "group_metadata", "group_jid", group, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

// ---- trusted-contact tokens ----

StoreTask<std::optional<store::TcTokenEntry>> SqliteStore::get_tc_token(std::string jid) {
  using Out = std::optional<store::TcTokenEntry>;
  auto job = [jid = std::move(jid), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(
        "SELECT token, token_timestamp, sender_timestamp FROM tc_tokens WHERE jid = ? AND device_id = ? LIMIT ?");
    bind_text(st, 1, jid);
    st.bind(2, device);
    st.bind(3, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return Out();
    store::TcTokenEntry e;
    e.token = column_bytes(st.getColumn(0));
    e.token_timestamp = st.getColumn(1).getInt64();
    if (!st.getColumn(2).isNull()) e.sender_timestamp = st.getColumn(2).getInt64();
    return Out(std::move(e));
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::put_tc_token(std::string jid, store::TcTokenEntry entry) {
  auto job = [jid = std::move(jid), e = std::move(entry), now = now_secs(),
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(
        "INSERT INTO tc_tokens (jid, token, token_timestamp, sender_timestamp, device_id, updated_at) VALUES (?, ?, ?, "
        "?, ?, ?) ON CONFLICT (jid, device_id) DO UPDATE SET token = ?, token_timestamp = ?, sender_timestamp = ?, "
        "updated_at = ?");
    bind_text(st, 1, jid);
    bind_blob(st, 2, e.token);
    st.bind(3, e.token_timestamp);
    bind_optional_i64(st, 4, e.sender_timestamp);
    st.bind(5, device);
    st.bind(6, now);
    bind_blob(st, 7, e.token);
    st.bind(8, e.token_timestamp);
    bind_optional_i64(st, 9, e.sender_timestamp);
    st.bind(10, now);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::delete_tc_token(std::string jid) {
  auto job = [jid = std::move(jid), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "tc_tokens", "jid", jid, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::vector<std::string>> SqliteStore::get_all_tc_token_jids() {
  using Out = std::vector<std::string>;
  auto job = [device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare("SELECT jid FROM tc_tokens WHERE device_id = ?");
    st.bind(1, device);
    Out out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

StoreTask<std::uint32_t> SqliteStore::delete_expired_tc_tokens(std::int64_t token_cutoff, std::int64_t sender_cutoff) {
  // A row goes when both its received token and the sender side are gone or stale.
  auto job = [token_cutoff, sender_cutoff, device = device_id_](Connection& c) -> JobResult<std::uint32_t> {
    auto& st = c.prepare(
        "DELETE FROM tc_tokens WHERE (token = ? OR token_timestamp < ?) AND (sender_timestamp IS NULL OR "
        "sender_timestamp < ?) AND device_id = ?");
    bind_blob(st, 1, {});
    st.bind(2, token_cutoff);
    st.bind(3, sender_cutoff);
    st.bind(4, device);
    return static_cast<std::uint32_t>(st.exec());
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

namespace {
constexpr const char* kTcTokenInsert =
    "INSERT INTO tc_tokens (jid, token, token_timestamp, sender_timestamp, device_id, updated_at) VALUES (?, ?, ?, ?, "
    "?, ?) ON CONFLICT (jid, device_id) DO UPDATE SET ";
}  // namespace

StoreTask<void> SqliteStore::touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) {
  // No row: a placeholder row (empty token). A row: the sender timestamp never moves back.
  auto job = [jid = std::move(jid), timestamp, now = now_secs(), device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare(fmt::format(
        "{}sender_timestamp = MAX(COALESCE(sender_timestamp, ?), ?), updated_at = ?", kTcTokenInsert));
    bind_text(st, 1, jid);
    bind_blob(st, 2, {});
    st.bind(3, timestamp);
    st.bind(4, timestamp);
    st.bind(5, device);
    st.bind(6, now);
    st.bind(7, timestamp);
    st.bind(8, timestamp);
    st.bind(9, now);
    st.exec();
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<void> SqliteStore::store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) {
  auto job = [jid = std::move(jid), token = std::move(token), timestamp, now = now_secs(),
              device = device_id_](Connection& c) -> JobResult<void> {
    // Read, compare and write under the write lock, so no writer slips in between.
    return in_transaction(c, "BEGIN IMMEDIATE", [&] {
      auto& read = c.prepare("SELECT token, token_timestamp FROM tc_tokens WHERE jid = ? AND device_id = ? LIMIT ?");
      bind_text(read, 1, jid);
      read.bind(2, device);
      read.bind(3, static_cast<std::int64_t>(1));
      const bool newer_kept =
          read.executeStep() && read.getColumn(0).getBytes() > 0 && read.getColumn(1).getInt64() > timestamp;
      read.reset();
      if (newer_kept) return;  // a newer token stays; the caller cannot tell
      auto& st = c.prepare(fmt::format("{}token = ?, token_timestamp = ?, updated_at = ?", kTcTokenInsert));
      bind_text(st, 1, jid);
      bind_blob(st, 2, token);
      st.bind(3, timestamp);
      st.bind(4);
      st.bind(5, device);
      st.bind(6, now);
      bind_blob(st, 7, token);
      st.bind(8, timestamp);
      st.bind(9, now);
      st.exec();
    });
  };
  co_return co_await with_retry("store_received_tc_token", RetryLog::Op, std::move(job));
}

}  // namespace oriel_sqlite_storage
