// App-state sync keys, collection hash states and mutation MACs.

#include <algorithm>
#include <map>

#include "oriel_proto/stored_blobs.hpp"
#include "store_jobs.hpp"

namespace oriel_sqlite_storage {

namespace store = oriel::store;
namespace blobs = oriel_proto::stored;

namespace {

// Statement sizes: 100 rows of five values per MAC insert, 500 index MACs per IN list.
constexpr std::size_t kMacRowsPerInsert = 100;
constexpr std::size_t kMacsPerQuery = 500;

void upsert_version(Connection& c, const std::string& name, std::span<const std::uint8_t> blob, std::int32_t device) {
  upsert_keyed(c.prepare("INSERT INTO app_state_versions (name, state_data, device_id) VALUES (?, ?, ?) ON CONFLICT "
                         "(name, device_id) DO UPDATE SET state_data = ?"),
               name, blob, device);
}

// INSERT ... VALUES of `rows` rows of `per_row` placeholders.
std::string values_rows(std::size_t rows, std::size_t per_row) {
  const std::string one = "(" + in_list(per_row) + ")";
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) out += i == 0 ? one : ", " + one;
  return out;
}

void delete_index_macs(Connection& c, const std::string& name, const std::vector<Bytes>& macs, std::int32_t device) {
  for (std::size_t at = 0; at < macs.size(); at += kMacsPerQuery) {
    const std::size_t n = std::min(kMacsPerQuery, macs.size() - at);
    auto& st = c.prepare(fmt::format(
        "DELETE FROM app_state_mutation_macs WHERE name = ? AND index_mac IN ({}) AND device_id = ?", in_list(n)));
    bind_text(st, 1, name);
    for (std::size_t i = 0; i < n; ++i) bind_blob(st, static_cast<int>(i + 2), macs[at + i]);
    st.bind(static_cast<int>(n + 2), device);
    st.exec();
  }
}

void insert_macs(Connection& c, const std::string& name, std::int64_t version,
                 const std::vector<store::AppStateMutationMAC>& macs, std::int32_t device) {
  for (std::size_t at = 0; at < macs.size(); at += kMacRowsPerInsert) {
    const std::size_t n = std::min(kMacRowsPerInsert, macs.size() - at);
    auto& st = c.prepare(
        "INSERT INTO app_state_mutation_macs (name, version, index_mac, value_mac, device_id) VALUES " +
        values_rows(n, 5) +
        " ON CONFLICT (name, index_mac, device_id) DO UPDATE SET version = excluded.version, value_mac = "
        "excluded.value_mac");
    int p = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& m = macs[at + i];
      bind_text(st, p++, name);
      st.bind(p++, version);
      bind_blob(st, p++, m.index_mac);
      bind_blob(st, p++, m.value_mac);
      st.bind(p++, device);
    }
    st.exec();
  }
}

void insert_pending(Connection& c, const std::string& name, const std::vector<store::PendingAppStateMutation>& rows,
                    std::int32_t device) {
  for (std::size_t at = 0; at < rows.size(); at += kMacRowsPerInsert) {
    const std::size_t n = std::min(kMacRowsPerInsert, rows.size() - at);
    auto& st = c.prepare(
        "INSERT OR REPLACE INTO app_state_pending_mutations (name, version, position, operation, from_snapshot, "
        "record, device_id) VALUES " +
        values_rows(n, 7));
    int p = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = rows[at + i];
      bind_text(st, p++, name);
      st.bind(p++, static_cast<std::int64_t>(r.version));
      st.bind(p++, static_cast<std::int64_t>(r.position));
      st.bind(p++, r.operation);
      st.bind(p++, r.from_snapshot ? 1 : 0);
      bind_blob(st, p++, r.record);
      st.bind(p++, device);
    }
    st.exec();
  }
}

}  // namespace

// ---- sync keys and hash states ----

StoreTask<std::optional<store::AppStateSyncKey>> SqliteStore::get_sync_key(Bytes key_id) {
  auto job = [key_id = std::move(key_id), device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_record(c, "SELECT key_data FROM app_state_keys WHERE key_id = ? AND device_id = ? LIMIT 1",
                         std::span<const std::uint8_t>(key_id), device);
  };
  auto row = co_await direct(std::move(job));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::optional<store::AppStateSyncKey>();
  auto key = blobs::decode_app_state_sync_key(**row);
  if (!key) {
    // The caller finds the key absent and asks the primary device for it again.
    oriel_core::log::logger(kLogTarget)
        ->warn("app_state_sync_key blob ({} bytes) failed to decode: {}; treating as absent, key will be re-requested",
               (*row)->size(), key.error().source());
    co_return std::optional<store::AppStateSyncKey>();
  }
  co_return std::optional(std::move(*key));
}

StoreTask<void> SqliteStore::set_sync_key(Bytes key_id, store::AppStateSyncKey key) {
  auto job = [key_id = std::move(key_id), blob = blobs::encode_app_state_sync_key(key),
              device = device_id_](Connection& c) -> JobResult<void> {
    upsert_keyed(c.prepare("INSERT INTO app_state_keys (key_id, key_data, device_id) VALUES (?, ?, ?) ON CONFLICT "
                           "(key_id, device_id) DO UPDATE SET key_data = ?"),
                 std::span<const std::uint8_t>(key_id), blob, device);
    return {};
  };
  co_return co_await direct(std::move(job));
}

StoreTask<store::HashState> SqliteStore::get_version(std::string collection) {
  auto job = [name = std::move(collection), device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    return select_record(c, "SELECT state_data FROM app_state_versions WHERE name = ? AND device_id = ? LIMIT 1",
                         name, device);
  };
  auto row = co_await direct(std::move(job));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return store::HashState{};
  auto state = blobs::decode_hash_state(**row);
  if (!state) {
    // The row stays until the next set_version of the collection replaces it.
    oriel_core::log::logger(kLogTarget)
        ->warn("app_state_version blob ({} bytes) failed to decode: {}; resetting to default, collection will re-sync "
               "from 0",
               (*row)->size(), state.error().source());
    co_return store::HashState{};
  }
  co_return std::move(*state);
}

StoreTask<void> SqliteStore::set_version(std::string collection, store::HashState state) {
  auto job = [name = std::move(collection), blob = blobs::encode_hash_state(state),
              device = device_id_](Connection& c) -> JobResult<void> {
    upsert_version(c, name, blob, device);
    return {};
  };
  co_return co_await with_retry("set_app_state_version", RetryLog::Op, std::move(job));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_latest_sync_key_id() {
  // The greatest key id in BLOB order whose key decodes; undecodable rows are passed over.
  auto job = [device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    auto& st = c.prepare("SELECT key_id, key_data FROM app_state_keys WHERE device_id = ? ORDER BY key_id DESC");
    st.bind(1, device);
    while (st.executeStep()) {
      const auto data = st.getColumn(1);
      const auto* p = static_cast<const std::uint8_t*>(data.getBlob());
      const std::span<const std::uint8_t> blob(p, p == nullptr ? 0 : static_cast<std::size_t>(data.getBytes()));
      if (blobs::decode_app_state_sync_key(blob)) return std::optional(column_bytes(st.getColumn(0)));
    }
    return std::optional<Bytes>();
  };
  co_return co_await direct(std::move(job));
}

// ---- mutation MACs ----

StoreTask<void> SqliteStore::put_mutation_macs(std::string collection, std::uint64_t version,
                                               std::vector<store::AppStateMutationMAC> macs) {
  const Run run = run_for(macs.size());
  if (macs.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<store::AppStateMutationMAC>>(std::move(macs));
  auto job = [name = std::move(collection), version = static_cast<std::int64_t>(version), list,
              device = device_id_](Connection& c) -> JobResult<void> {
    // All chunks in one transaction, so that a failed call leaves no part of itself behind.
    return in_transaction(c, "BEGIN", [&] { insert_macs(c, name, version, *list, device); });
  };
  co_return co_await with_retry("put_app_state_mutation_macs", RetryLog::Op, std::move(job), run);
}

StoreTask<std::optional<Bytes>> SqliteStore::get_mutation_mac(std::string collection, Bytes index_mac) {
  auto job = [name = std::move(collection), index_mac = std::move(index_mac),
              device = device_id_](Connection& c) -> JobResult<std::optional<Bytes>> {
    auto& st = c.prepare(
        "SELECT value_mac FROM app_state_mutation_macs WHERE name = ? AND index_mac = ? AND device_id = ? LIMIT ?");
    bind_text(st, 1, name);
    bind_blob(st, 2, index_mac);
    st.bind(3, device);
    st.bind(4, static_cast<std::int64_t>(1));
    if (!st.executeStep()) return std::optional<Bytes>();
    return std::optional(column_bytes(st.getColumn(0)));
  };
  co_return co_await direct(std::move(job));
}

StoreTask<std::vector<std::pair<Bytes, Bytes>>> SqliteStore::get_mutation_macs(std::string collection,
                                                                               std::vector<Bytes> index_macs) {
  const Run run = run_for(index_macs.size());
  using Out = std::vector<std::pair<Bytes, Bytes>>;
  if (index_macs.empty()) co_return Out{};
  auto job = [name = std::move(collection), macs = std::move(index_macs),
              device = device_id_](Connection& c) -> JobResult<Out> {
    // Keyed by index MAC: one requested twice, or found by two chunks, is one entry.
    std::map<Bytes, Bytes> found;
    for (std::size_t at = 0; at < macs.size(); at += kMacsPerQuery) {
      const std::size_t n = std::min(kMacsPerQuery, macs.size() - at);
      auto& st = c.prepare(fmt::format(
          "SELECT index_mac, value_mac FROM app_state_mutation_macs WHERE name = ? AND index_mac IN ({}) AND "
          "device_id = ?",
          in_list(n)));
      bind_text(st, 1, name);
      for (std::size_t i = 0; i < n; ++i) bind_blob(st, static_cast<int>(i + 2), macs[at + i]);
      st.bind(static_cast<int>(n + 2), device);
      while (st.executeStep()) found[column_bytes(st.getColumn(0))] = column_bytes(st.getColumn(1));
    }
    Out out;
    out.reserve(found.size());
    for (auto& [k, v] : found) out.emplace_back(k, std::move(v));
    return out;
  };
  co_return co_await direct(std::move(job), run);
}

StoreTask<void> SqliteStore::delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
  const Run run = run_for(index_macs.size());
  if (index_macs.empty()) co_return StoreResult<void>{};
  auto list = std::make_shared<const std::vector<Bytes>>(std::move(index_macs));
  auto job = [name = std::move(collection), list, device = device_id_](Connection& c) -> JobResult<void> {
    return in_transaction(c, "BEGIN", [&] { delete_index_macs(c, name, *list, device); });
  };
  co_return co_await with_retry("delete_app_state_mutation_macs", RetryLog::Op, std::move(job), run);
}

StoreTask<void> SqliteStore::clear_mutation_macs(std::string collection) {
  auto job = [name = std::move(collection), device = device_id_](Connection& c) -> JobResult<void> {
    delete_keyed(c, "app_state_mutation_macs", "name", name, device);
    return {};
  };
  co_return co_await with_retry("clear_mutation_macs", RetryLog::Op, std::move(job), Run::OnPool);
}

// ---- atomic steps and pending mutations ----

StoreTask<void> SqliteStore::apply_app_state_step(std::string collection, store::AppStateStep step) {
  auto shared = std::make_shared<const store::AppStateStep>(std::move(step));
  std::optional<Bytes> state_blob;
  if (shared->state) state_blob = blobs::encode_hash_state(*shared->state);
  auto job = [name = std::move(collection), step = shared, state_blob = std::move(state_blob),
              device = device_id_](Connection& c) -> JobResult<void> {
    return in_transaction(c, "BEGIN IMMEDIATE", [&] {
      if (step->clear_all) delete_keyed(c, "app_state_mutation_macs", "name", name, device);
      delete_index_macs(c, name, step->removed_index_macs, device);
      insert_macs(c, name, static_cast<std::int64_t>(step->macs_version), step->added_macs, device);
      if (state_blob)
        upsert_version(c, name, *state_blob, device);
      insert_pending(c, name, step->records, device);
    });
  };
  co_return co_await with_retry("apply_app_state_step", RetryLog::Op, std::move(job), Run::OnPool);
}

StoreTask<std::vector<store::PendingAppStateMutation>> SqliteStore::pending_app_state_mutations(
    std::string collection) {
  using Out = std::vector<store::PendingAppStateMutation>;
  auto job = [name = std::move(collection), device = device_id_](Connection& c) -> JobResult<Out> {
    auto& st = c.prepare(
        "SELECT version, position, operation, from_snapshot, record FROM app_state_pending_mutations WHERE name = ? "
        "AND device_id = ? ORDER BY version, position");
    bind_text(st, 1, name);
    st.bind(2, device);
    Out out;
    while (st.executeStep()) {
      store::PendingAppStateMutation r;
      r.version = static_cast<std::uint64_t>(st.getColumn(0).getInt64());
      r.position = static_cast<std::uint32_t>(st.getColumn(1).getInt64());
      r.operation = st.getColumn(2).getInt();
      r.from_snapshot = st.getColumn(3).getInt() != 0;
      r.record = column_bytes(st.getColumn(4));
      out.push_back(std::move(r));
    }
    return out;
  };
  co_return co_await direct(std::move(job), Run::OnPool);
}

StoreTask<void> SqliteStore::ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) {
  auto job = [name = std::move(collection), up = static_cast<std::int64_t>(up_to_version),
              device = device_id_](Connection& c) -> JobResult<void> {
    auto& st = c.prepare("DELETE FROM app_state_pending_mutations WHERE name = ? AND version <= ? AND device_id = ?");
    bind_text(st, 1, name);
    st.bind(2, up);
    st.bind(3, device);
    st.exec();
    return {};
  };
  co_return co_await with_retry("ack_app_state_dispatch", RetryLog::Op, std::move(job), Run::OnPool);
}

}  // namespace oriel_sqlite_storage
