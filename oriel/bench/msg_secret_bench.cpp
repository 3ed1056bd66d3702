// Costs of the message-secret path, each against the plain work that bounds it:
// (a) queueing one new secret below the mark against an unordered_map insert under a
//     std::mutex (time and allocations per entry);
// (b) opening a 1 KiB sealed add-on against one OpenSSL HKDF-SHA256 and one AES-256-GCM
//     decryption of the same bytes;
// (c) writing 4,096 pending secrets to a WAL session database through the buffer against
//     raw sqlite3 upserting the same rows in one transaction.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_count.hpp"
#include "addon/addon_cipher.hpp"
#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using oriel::msg_secret_buffer::MsgSecretWriteBuffer;
using oriel::store::MsgSecretEntry;
using oriel_binary::Jid;

// Entries handled per iteration in (a). The count is fixed because the buffer is drained between
// batches and must not fill up within one.
constexpr std::size_t kBatch = 1024;

// A fixed pattern, so every run works on the same bytes: 1, 8, 15 and so on up to 31 * 7 + 1 =
// 218, which still fits a byte.
std::vector<std::uint8_t> secret_bytes() {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

// The caller's counter is advanced by reference, so ids never repeat between batches: the first
// 1,024 entries end in 0 to 1023 and the next batch starts at 1024. A repeated id would measure
// replacing an entry instead of adding one.
std::vector<MsgSecretEntry> entries(std::size_t n, std::uint64_t& next) {
  static const Jid chat = Jid::pn("15550001234"), sender = Jid::pn("15550004321");
  const auto secret = secret_bytes();
  std::vector<MsgSecretEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(MsgSecretEntry::create(chat, sender, secret, "3EB0" + std::to_string(next++), 1'800'000'000,
                                         1'700'000'000));
  }
  return out;
}

// ---- (a) ----

void BM_QueueOneNewKey(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto store = std::make_shared<oriel::testing::InMemoryBackend>();
  auto buffer = MsgSecretWriteBuffer::create(store, rt.handle());
  std::uint64_t next = 0, allocs = 0, items = 0;
  for (auto _ : state) {
    auto batch = entries(kBatch, next);
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. The closure is a temporary that is gone before block_on resumes the
    // coroutine, so captures would dangle.
    auto timed = [](std::shared_ptr<MsgSecretWriteBuffer> b, std::vector<MsgSecretEntry> batch,
                    std::uint64_t* allocs) -> asio::awaitable<double> {
      // The allocation counter is read outside the two clock readings, so reading it doesn't count
      // towards the time.
      const auto a0 = oriel_bench::thread_allocs();
      const auto t0 = std::chrono::steady_clock::now();
      for (auto& e : batch) co_await b->queue_one(std::move(e));
      const auto t1 = std::chrono::steady_clock::now();
      *allocs += oriel_bench::thread_allocs() - a0;
      co_return std::chrono::duration<double>(t1 - t0).count();
    }(buffer, std::move(batch), &allocs);
    // The coroutine returns seconds, the unit SetIterationTime expects.
    state.SetIterationTime(rt.block_on(std::move(timed)));
    items += kBatch;
    rt.run_until_idle();  // the worker writes the batch, so the next stays below the mark
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(items);
}
// Manual time leaves out building the batch and letting the worker write it, both of which happen
// in the loop but are not the cost of queueing.
BENCHMARK(BM_QueueOneNewKey)->UseManualTime();

// Combines the three string hashes so that their order matters. With hashes 1, 2 and 3 the result
// is (1 * 31 + 2) * 31 + 3 = 1026, while 2, 1 and 3 give 1956. Overflow simply wraps, as the type
// is unsigned.
struct PlainKeyHash {
  std::size_t operator()(const std::tuple<std::string, std::string, std::string>& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(std::get<0>(k));
    h = h * 31 + std::hash<std::string>{}(std::get<1>(k));
    return h * 31 + std::hash<std::string>{}(std::get<2>(k));
  }
};

void BM_MapInsertUnderMutex(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<const MsgSecretEntry>,
                     PlainKeyHash>
      map;
  std::uint64_t next = 0, allocs = 0, items = 0;
  for (auto _ : state) {
    auto batch = entries(kBatch, next);
    const auto a0 = oriel_bench::thread_allocs();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& e : batch) {
      // The entry is allocated before the lock is taken. The lock is then held for this one insert
      // and released at the end of the pass, so it is paid for per entry and not per batch.
      auto shared = std::make_shared<const MsgSecretEntry>(std::move(e));
      std::lock_guard lk(m);
      // The key is copied from shared and not from e, which was moved from just above.
      map.try_emplace({*shared->chat, *shared->sender, shared->msg_id}, shared);
    }
    const auto t1 = std::chrono::steady_clock::now();
    allocs += oriel_bench::thread_allocs() - a0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    items += kBatch;
    // Comes after both readings, so freeing the entries is not measured and each batch meets an
    // empty map.
    map.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs/op"] = static_cast<double>(allocs) / static_cast<double>(items);
}
BENCHMARK(BM_MapInsertUnderMutex)->UseManualTime();

// ---- (b) ----

struct Sealed {
  // The inputs of one sealed add-on. The secret and the info bytes yield the key, and the payload
  // holds the ciphertext followed by its 16-byte tag.
  std::vector<std::uint8_t> secret = secret_bytes();
  std::vector<std::uint8_t> iv = std::vector<std::uint8_t>(12, 0x5a);
  std::string target_id = "3EB0AABBCCDD", target = "15550001234@c.dezuzuvu.net", modifier = "15550004321@c.dezuzuvu.net";
  oriel::addon::AddonContext ctx() const {
    return {target_id, target, modifier, oriel::addon::AddonUseCase::MessageEdit};
  }
  // Joins message id, target, modifier and label with no separators. The order has to match the
  // add-on's own derivation, otherwise the key would differ and decrypt_addon would reject what
  // sealed_kib produced.
  std::vector<std::uint8_t> info() const {
    std::vector<std::uint8_t> out;
    auto label = oriel::addon::label(oriel::addon::AddonUseCase::MessageEdit);
    for (std::string_view part : {std::string_view(target_id), std::string_view(target), std::string_view(modifier), label}) {
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  std::vector<std::uint8_t> payload;
};

// Derives 32 bytes into out, which must have room for them. The chain stops at the first step that
// fails, a null context included, and the free below accepts null, so each path releases the
// context.
bool openssl_hkdf(const std::vector<std::uint8_t>& secret, const std::vector<std::uint8_t>& info, std::uint8_t* out) {
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = 32;
  const bool ok = k && EVP_PKEY_derive_init(k) > 0 && EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(k, secret.data(), static_cast<int>(secret.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(k, info.data(), static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(k, out, &len) > 0;
  EVP_PKEY_CTX_free(k);
  return ok;
}

Sealed sealed_kib() {
  Sealed s;
  std::uint8_t key[32];
  (void)openssl_hkdf(s.secret, s.info(), key);
  std::vector<std::uint8_t> plain(1024, 0x42);
  // 1,024 bytes of ciphertext plus 16 for the tag, 1,040 in all.
  s.payload.resize(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, s.iv.data());
  EVP_EncryptUpdate(c, s.payload.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, s.payload.data() + n, &m);
  // The tag exists only once the final call has run, so it is fetched last and placed right behind
  // the ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, s.payload.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return s;
}

// Sealing and building the context are done once. Each pass then derives the key and opens the
// same payload, and a tag mismatch would show as an empty result.
void BM_DecryptAddon1KiB(benchmark::State& state) {
  const Sealed s = sealed_kib();
  const auto ctx = s.ctx();
  for (auto _ : state) {
    auto plain = oriel::addon::secret_enc_addon::decrypt_addon(s.payload, s.iv, s.secret, ctx);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptAddon1KiB);

void BM_OpensslHkdfAndGcm1KiB(benchmark::State& state) {
  const Sealed s = sealed_kib();
  for (auto _ : state) {
    // The same input building as the add-on's derivation, then one open.
    const auto info = s.info();
    std::uint8_t key[32];
    if (!openssl_hkdf(s.secret, info, key)) state.SkipWithError("hkdf failed");
    // The tag is cut off before decrypting: 1,040 - 16 = 1,024 bytes of ciphertext.
    const std::size_t len = s.payload.size() - 16;
    std::vector<std::uint8_t> plain(len);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, s.iv.data());
    EVP_DecryptUpdate(c, plain.data(), &n, s.payload.data(), static_cast<int>(len));
    // The expected tag must be set before the final call, which compares against it. The cast is
    // needed because the control function takes a non-const pointer, though it only reads here.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(s.payload.data() + len));
    if (EVP_DecryptFinal_ex(c, plain.data() + n, &m) <= 0) state.SkipWithError("open failed");
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_OpensslHkdfAndGcm1KiB);

// ---- (c) ----

constexpr std::size_t kWrite = 4096;

// Makes a new directory for each call, so no run meets another's database. The template is held in
// a string of its own because mkdtemp overwrites the X characters in place.
fs::path bench_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oriel-secret-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_BufferWrites4096ToSessionDb(benchmark::State& state) {
  const fs::path dir = bench_dir();
  {
    // The inner scope ends the life of the buffer, the store and the runtime before the directory
    // below them is removed.
    oriel_core::runtime::ManualClockRuntime rt;
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir / "session.db").string()));
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    auto buffer = MsgSecretWriteBuffer::create(*opened, rt.handle());
    // Direct mode: a queue call puts its entries into the map and writes them in one batch.
    rt.block_on(buffer->close_and_flush());
    std::uint64_t next = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Built with the timer paused, so only the queue call and the writes it causes are measured.
      auto batch = entries(kWrite, next);
      state.ResumeTiming();
      rt.block_on(buffer->queue(std::move(batch)));
    }
    // Rows still pending would mean that part of the work was put off and never timed.
    if (buffer->pending_len() != 0) state.SkipWithError("rows left unwritten");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_BufferWrites4096ToSessionDb)->Unit(benchmark::kMillisecond);

void BM_RawSqliteUpsert4096(benchmark::State& state) {
  const fs::path dir = bench_dir();
  sqlite3* db = nullptr;
  sqlite3_open((dir / "raw.db").c_str(), &db);
  // The table keeps its rows, the index behind the primary key and the index on creation time, so
  // one insert updates three b-trees.
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
               "CREATE TABLE msg_secrets (chat TEXT NOT NULL, sender TEXT NOT NULL, msg_id TEXT NOT NULL, "
               "secret BLOB NOT NULL, device_id INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, "
               "expires_at INTEGER NOT NULL DEFAULT 0, message_ts INTEGER NOT NULL DEFAULT 0, "
               "PRIMARY KEY (chat, sender, msg_id, device_id));"
               "CREATE INDEX idx_msg_secrets_created ON msg_secrets (device_id, created_at);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // Prepared once and rebound for each row, so parsing the SQL isn't timed. On a conflict the
  // stored message_ts never goes back: with 1,700,000,005 stored and 1,700,000,000 arriving, the
  // stored value stays. The ids here are unique, so the loop takes the insert path.
  sqlite3_prepare_v2(db,
                     "INSERT INTO msg_secrets (chat, sender, msg_id, secret, device_id, created_at, expires_at, "
                     "message_ts) VALUES (?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT (chat, sender, msg_id, device_id) DO "
                     "UPDATE SET secret = excluded.secret, expires_at = excluded.expires_at, "
                     "message_ts = MAX(msg_secrets.message_ts, excluded.message_ts)",
                     -1, &st, nullptr);
  std::uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = entries(kWrite, next);
    state.ResumeTiming();
    // One transaction covers all 4,096 rows, so there is a single commit per batch. IMMEDIATE
    // takes the write lock at the start instead of at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& e : batch) {
      // SQLITE_STATIC tells SQLite not to copy the bytes. That holds because the batch outlives
      // each step, and every parameter is bound again before the next one.
      sqlite3_bind_text(st, 1, e.chat->data(), static_cast<int>(e.chat->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, e.sender->data(), static_cast<int>(e.sender->size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, e.msg_id.data(), static_cast<int>(e.msg_id.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 4, e.secret.data(), static_cast<int>(e.secret.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, 1'700'000'000);
      sqlite3_bind_int64(st, 6, e.expires_at);
      sqlite3_bind_int64(st, 7, e.message_ts);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("upsert failed");
      // A statement that has been stepped must be reset before it can take new bindings.
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
  std::error_code ec;
  // The overload with an error code is used so that a failed cleanup doesn't throw out of the
  // benchmark.
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RawSqliteUpsert4096)->Unit(benchmark::kMillisecond);

}  // namespace
