// Receiving on a session database, beside floors built from the same parts by hand:
// (a) one live text from a contact, from the decoded stanza to its event, with a hook that
//     writes a sink database (both files in WAL mode), against one message_decrypt plus
//     four raw sqlite3 transactions writing the same rows (pending row, session, sink,
//     commit marker);
// (b) a thousand-message offline drain, against a thousand message_decrypt calls plus the
//     batch's writes in raw sqlite3 (three transactions).
// The contact has not been answered, so every text is a pre-key message on the session its
// first one opened; the floors decrypt the same kind. The counter "commits" of (b) counts
// the hook's batch commits per drain. Classifying a group stanza is in
// receive_classify_bench.cpp.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../oriel_signal/tests/session_store_doubles.hpp"
#include "../tests/standin_party_support.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = oriel_signal::protocol;
using oriel::client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::OwnedNodeRef;

// Owns a new directory for one run's databases. mkdtemp writes the unique suffix into the string
// it is given, so the template has to be a writable local. The benchmarks declare their TempDir
// before anything that opens a file in it: locals are destroyed in reverse order, so the users of
// the directory go before the tree is removed.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "receive-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// In WAL mode, synchronous = FULL syncs the log at each commit, so the number of transactions
// weighs heavily in every figure here. The sink and both floor databases are opened through this
// function and pay the same price per commit. The caller owns the handle and closes it.
sqlite3* open_wal(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  return db;
}

// The hook: each commit writes its messages into a sink table in one transaction.
class SinkHook final : public oriel::message::InboundDurabilityHook {
 public:
  explicit SinkHook(const fs::path& file) : db_(open_wal(file)) {
    sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS sink (id TEXT PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO sink (id, body) VALUES (?1, ?2)", -1, &insert_, nullptr);
  }
  // The statement goes first: sqlite3_close refuses a connection that still has unfinalized
  // statements.
  ~SinkHook() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  asio::awaitable<std::expected<void, oriel::message::InboundHookError>> commit(
      std::vector<oriel::events::InboundMessage> messages) override {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& m : messages) {
      sqlite3_bind_text(insert_, 1, m.info->id.c_str(), -1, SQLITE_TRANSIENT);
      const std::string body = m.message->text.value_or("");
      sqlite3_bind_text(insert_, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert_);
      // A stepped statement must be reset before it takes new bindings, and the last reset leaves
      // no insert running when COMMIT comes.
      sqlite3_reset(insert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // commits rises before taken, so whoever sees taken reach its target also finds the last batch
    // in commits; BM_DrainThousand reads it as soon as deliver returns. The notification comes
    // last, because a woken waiter looks at taken again at once.
    commits.fetch_add(1);
    taken.fetch_add(messages.size());
    changed.notify_waiters();
    co_return std::expected<void, oriel::message::InboundHookError>();
  }
  // Messages handed over since construction. It is not set back between iterations, so targets for
  // it are running totals. An id the sink already holds is ignored by the insert but still counts
  // here.
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> commits{0};
  oriel_core::sync::Notify changed;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// The contact: its own keys and a session with the receiver from the receiver's keys.
struct Contact {
  // Members are built in declaration order, so rng must stay above identity, which draws its key
  // pair from it.
  Contact() : identity(oriel_signal::KeyPair::generate(rng), 77) {}
  oriel_signal::crypto::OsRandom rng;
  oriel_signal::testing::MemorySessionStore sessions;
  oriel_signal::testing::MemoryIdentityStore identity;
};

const Jid kContact = Jid::pn("15550077");

oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

// Turns a built node into what the router is given: marshal's output, cut after its leading byte,
// decoded over a buffer that the result owns.
std::shared_ptr<const OwnedNodeRef> wire(const Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  return std::make_shared<const OwnedNodeRef>(std::move(*owned));
}

// A client on a session database in `dir` with the sink hook, and a contact with a session to it.
// Held-back receipts neither sent nor kept.
struct UnsentReceipts final : oriel::testing::ForwardingOfflineReceipts {
  asio::awaitable<void> flush() override { co_return; }
};

// Acks neither sent nor recorded.
struct UnsentAcks final : oriel::testing::ForwardingReceiveAnswers {
  asio::awaitable<void> ack_received_message(SharedInfo) override { co_return; }
};

// Both ends of the conversation: the client being measured with its hook, and the contact that
// seals messages for it. The contact keeps its session in memory, so sealing does not touch the
// client's database. rt is borrowed and must outlive this object.
struct Receiver {
  // The steps build on each other. The device gets its number before the client is made from it;
  // the two port slots are filled before assemble takes the parts by move; the hook is set before
  // the first stanza; the bundle can be signed only once the client exists. Processing the bundle
  // gives the contact the session that stanza encrypts with.
  Receiver(oriel_core::runtime::CurrentThreadRuntime& rt, const fs::path& dir) : rt(rt) {
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir / "session.db").string()));
    auto pm = rt.block_on(oriel::store::PersistenceManager::create(*opened));
    own = Jid::pn("15550009999").with_device(4);
    auto link = [this](oriel::store::Device& d) { d.pn = own; };
    rt.block_on((*pm)->modify_device(link));
    auto parts = oriel::testing::linked_client_parts({nullptr, *pm}, nullptr, rt.handle());
    parts.ports.slot<oriel::receipt::ReceiveAnswerPort>() = std::make_shared<UnsentAcks>();
    parts.ports.slot<oriel::receipt::OfflineReceiptPort>() = std::make_shared<UnsentReceipts>();
    client = Client::assemble(std::move(parts));
    hook = std::make_shared<SinkHook>(dir / "sink.db");
    client->set_inbound_durability_hook(hook);
    address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(own);
    const auto bundle = oriel::testing::signed_bundle_of(*client, own.device);
    (void)rt.block_on(proto::session::process_prekey_bundle(*address, contact.sessions, contact.identity, bundle,
                                                            contact.rng));
  }
  ~Receiver() { client->signal_shutdown_sync(); }

  // Seals the next message of the contact's session. Each call moves the sending chain on, so the
  // same text gives a new ciphertext every time. The id comes from n, for example 7 gives 3EB07;
  // callers must not repeat n, or the sink would ignore the second row.
  Node stanza(std::uint64_t n) {
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(text("a short reply from the field, about forty"));
    auto sealed = rt.block_on(proto::session_cipher::message_encrypt(padded, *address, contact.sessions, contact.identity));
    // The contact never processes a reply, so its session goes on producing pre-key messages and
    // the variant holds this type. After a reply it would hold another one and std::get would
    // throw.
    const auto& pk = std::get<proto::PreKeySignalMessage>(*sealed).serialized();
    Node enc = oriel_binary::NodeBuilder("enc")
                   .attr("v", "2")
                   .attr("type", "pkmsg")
                   .bytes(std::vector<std::uint8_t>(pk.data(), pk.data() + pk.size()))
                   .build();
    return oriel_binary::NodeBuilder("message")
        .attr("id", "3EB0" + std::to_string(n))
        .attr("from", kContact.to_string())
        .attr("t", std::to_string(std::time(nullptr)))
        .attr("type", "text")
        .children({std::move(enc)})
        .build();
  }

  oriel_core::runtime::CurrentThreadRuntime& rt;
  Jid own;
  std::shared_ptr<Client> client;
  std::shared_ptr<SinkHook> hook;
  Contact contact;
  std::optional<oriel_signal::ProtocolAddress> address;
};

// Hands the stanzas to the router's entry, optionally ends the drain, then waits until the
// hook has taken `target` messages in all.
asio::awaitable<void> deliver(std::shared_ptr<Client> client, std::shared_ptr<SinkHook> hook,
                              std::vector<std::shared_ptr<const OwnedNodeRef>> nodes, std::size_t target,
                              bool end_drain) {
  // Each stanza is moved out to the handler. That handle has returned does not mean the hook has
  // the message, hence the waits below.
  for (auto& n : nodes) {
    bool skip_ack = false;
    co_await client->core().router().find("message")->handle(client->context(), std::move(n), &skip_ack);
  }
  // A message leaves the batcher's count for the hook's when its batch commits, so the two are
  // added. With a target of 1001, 600 pending and 1 taken leave 400 still in the lanes, and the
  // wait goes on. The flush result is dropped because the last loop checks the hook's own count.
  if (end_drain) {
    // Until the pipeline's lanes have handed every message over, the drain is not ended.
    while (client->receive_pipeline()->batcher().pending_count() + hook->taken.load() < target) {
      co_await client->runtime()->sleep(oriel_core::Duration::from_millis(1));
    }
    (void)co_await client->receive_pipeline()->flush_inbound_commits_under_permit(
        std::nullopt, client->state().connection_generation.load(), true);
  }
  while (hook->taken.load() < target) {
    // The listener is taken before the count is read again. A commit that lands between the loop's
    // test and listen() has already sent its notification; the second read catches it, where
    // waiting straight away could last for good.
    auto listener = hook->changed.listen();
    if (hook->taken.load() >= target) break;
    co_await listener.wait();
  }
}

// n doubles as the target for deliver. Setup leaves it at 1; the first iteration builds id 3EB01,
// raises n to 2 and waits until taken is 2. An iteration ends when the hook has counted its
// message.
void BM_LiveTextToEvent(benchmark::State& state) {
  TempDir dir;
  oriel_core::runtime::CurrentThreadRuntime rt(2);
  Receiver r(rt, dir.path);
  r.client->receive_pipeline()->batcher().deactivate();  // live mode
  std::uint64_t n = 0;
  // The first message opens the session; it is not measured.
  rt.block_on(deliver(r.client, r.hook, {wire(r.stanza(n++))}, 1, false));
  for (auto _ : state) {
    // Sealing and marshalling are the contact's work and stay off the clock. Each iteration needs
    // a fresh stanza, since a ciphertext decrypts only once.
    state.PauseTiming();
    auto node = wire(r.stanza(n++));
    state.ResumeTiming();
    rt.block_on(deliver(r.client, r.hook, {std::move(node)}, n, false));
  }
}
BENCHMARK(BM_LiveTextToEvent)->Unit(benchmark::kMicrosecond);

// The floor of (a) and (b): decrypts with memory stores, writes with raw sqlite3.
struct Floor {
  // The directory is new, so the tables are created without a check for old ones, and before the
  // statements, whose preparation needs them. The sessions insert replaces on an equal address, so
  // that table stays at one row for the one contact.
  explicit Floor(const fs::path& dir) : session(open_wal(dir / "floor-session.db")), sink(open_wal(dir / "floor-sink.db")) {
    sqlite3_exec(session,
                 "CREATE TABLE rows (id TEXT PRIMARY KEY, bytes BLOB);"
                 "CREATE TABLE sessions (address TEXT PRIMARY KEY, record BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(sink, "CREATE TABLE sink (id TEXT PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(session, "INSERT OR REPLACE INTO rows (id, bytes) VALUES (?1, ?2)", -1, &row, nullptr);
    sqlite3_prepare_v2(session, "INSERT OR REPLACE INTO sessions (address, record) VALUES (?1, ?2)", -1, &put_session,
                       nullptr);
    // Must run after the insert into rows for the same id: an UPDATE that matches no row changes
    // nothing and reports no error.
    sqlite3_prepare_v2(session, "UPDATE rows SET bytes = x'' WHERE id = ?1", -1, &marker, nullptr);
    sqlite3_prepare_v2(sink, "INSERT OR IGNORE INTO sink (id, body) VALUES (?1, ?2)", -1, &sink_row, nullptr);
  }
  ~Floor() {
    for (auto* s : {row, put_session, marker, sink_row}) sqlite3_finalize(s);
    sqlite3_close(session);
    sqlite3_close(sink);
  }
  // Runs a statement once and leaves it ready for reuse. Leaving both pointers null is for marker,
  // which has no second parameter; the inserts pass exactly one. With both set only the text would
  // count, as a later bind to the same index replaces the earlier one.
  static void step(sqlite3_stmt* s, const std::string& a, const std::vector<std::uint8_t>* blob, const std::string* text) {
    sqlite3_bind_text(s, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    if (blob) sqlite3_bind_blob(s, 2, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    if (text) sqlite3_bind_text(s, 2, text->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3* session;
  sqlite3* sink;
  sqlite3_stmt* row = nullptr;
  sqlite3_stmt* put_session = nullptr;
  sqlite3_stmt* marker = nullptr;
  sqlite3_stmt* sink_row = nullptr;
};

// A receiver with memory stores and a contact with a session to it; the ciphertexts.
struct FloorParties {
  // Makes by hand the bundle that Receiver gets from its client. The identity key signs the
  // serialized signed pre-key, and process_prekey_bundle checks that signature before it makes a
  // session. No one-time pre-key is offered, so pre_keys can stay empty.
  explicit FloorParties(oriel_core::runtime::CurrentThreadRuntime& rt)
      : rt(rt),
        receiver_identity(oriel_signal::KeyPair::generate(rng), 5),
        signed_pre_key(oriel_signal::KeyPair::generate(rng)) {
    const auto serialized = signed_pre_key.public_key.serialize();
    const oriel_signal::Signature sig = receiver_identity.own.private_key.calculate_signature(serialized, rng);
    proto::state::PreKeyBundle bundle;
    // These values have to agree with the stores: 5 is the number receiver_identity was built
    // with, 4 is the device in receiver, and 1 is the id under which the private half of the
    // signed pre-key is stored below.
    bundle.registration_id = 5;
    bundle.device_id = oriel_signal::DeviceId{4};
    bundle.signed_pre_key_id = 1;
    bundle.signed_pre_key_public = signed_pre_key.public_key;
    bundle.signed_pre_key_signature.assign(sig.begin(), sig.end());
    bundle.identity_key = receiver_identity.own.public_key;
    signed_pre_keys.records.emplace(1, proto::state::SignedPreKeyRecord(1, 0, signed_pre_key, sig));
    (void)rt.block_on(proto::session::process_prekey_bundle(receiver, contact.sessions, contact.identity, bundle, contact.rng));
  }
  std::vector<std::uint8_t> seal() {
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(text("a short reply from the field, about forty"));
    auto sealed = rt.block_on(proto::session_cipher::message_encrypt(padded, receiver, contact.sessions, contact.identity));
    const auto& pk = std::get<proto::PreKeySignalMessage>(*sealed).serialized();
    return std::vector<std::uint8_t>(pk.data(), pk.data() + pk.size());
  }
  // Parses the bytes again, as a receiver has to, and decrypts with the memory stores. The first
  // call also sets up the receiver's session, which later messages find in place. Returns the
  // plaintext's size, or 0 if decryption fails, so the caller has a value to keep alive.
  std::size_t open(const std::vector<std::uint8_t>& bytes) {
    auto parsed = proto::PreKeySignalMessage::try_from(oriel_proto::SharedBytes(bytes));
    proto::CiphertextMessage message(std::move(*parsed));
    auto plain = rt.block_on(proto::session_cipher::message_decrypt(message, sender, sessions, receiver_identity,
                                                                    pre_keys, signed_pre_keys, rng));
    return plain ? plain->plaintext.size() : 0;
  }

  oriel_core::runtime::CurrentThreadRuntime& rt;
  oriel_signal::crypto::OsRandom rng;
  Contact contact;
  oriel_signal::testing::MemoryIdentityStore receiver_identity;
  oriel_signal::testing::MemorySessionStore sessions;
  oriel_signal::testing::MemoryPreKeyStore pre_keys;
  oriel_signal::testing::MemorySignedPreKeyStore signed_pre_keys;
  oriel_signal::KeyPair signed_pre_key;
  oriel_signal::ProtocolAddress receiver = oriel_signal::ProtocolAddress("15550009999", oriel_signal::DeviceId{4});
  oriel_signal::ProtocolAddress sender = oriel_signal::ProtocolAddress("15550077", oriel_signal::DeviceId{0});
};

void BM_LiveFloorDecryptAndFourTransactions(benchmark::State& state) {
  TempDir dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  FloorParties p(rt);
  Floor f(dir.path);
  std::uint64_t n = 0;
  // Filler: the real session state stays in the memory stores of p, and only the cost of writing a
  // blob of this length counts.
  const std::vector<std::uint8_t> record(600, 0x5a);  // about a session record's size
  const std::string body = "a short reply from the field, about forty";
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = p.seal();
    const std::string id = "3EB0" + std::to_string(n++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.open(bytes));
    auto tx = [](sqlite3* db, auto write) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      write();
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    // The ciphertext is stored first and marked last, once the sink has the message. Each tx call
    // commits on its own, which makes four log syncs per message.
    tx(f.session, [&] { Floor::step(f.row, id, &bytes, nullptr); });
    tx(f.session, [&] { Floor::step(f.put_session, "15550077.0", &record, nullptr); });
    tx(f.sink, [&] { Floor::step(f.sink_row, id, nullptr, &body); });
    tx(f.session, [&] { Floor::step(f.marker, id, nullptr, nullptr); });
  }
}
BENCHMARK(BM_LiveFloorDecryptAndFourTransactions)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kDrain = 1000;

// One opening message and three iterations of kDrain make the targets 1001, 2001 and 3001.
void BM_DrainThousand(benchmark::State& state) {
  TempDir dir;
  oriel_core::runtime::CurrentThreadRuntime rt(2);
  Receiver r(rt, dir.path);
  std::uint64_t n = 0;
  // The opening message goes through in live mode, so no drain has to be ended for it and the
  // measured drains start with the session open.
  r.client->receive_pipeline()->batcher().deactivate();
  rt.block_on(deliver(r.client, r.hook, {wire(r.stanza(n++))}, 1, false));
  std::size_t commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<const OwnedNodeRef>> nodes;
    for (std::size_t i = 0; i < kDrain; ++i) nodes.push_back(wire(r.stanza(n++)));
    r.client->receive_pipeline()->batcher().reset();  // drain mode, as after a connect
    // The hook's count runs on over its lifetime, so the difference is this drain's share. The
    // reported counter is that of the last iteration.
    const std::size_t before = r.hook->commits.load();
    state.ResumeTiming();
    rt.block_on(deliver(r.client, r.hook, std::move(nodes), n, true));
    state.PauseTiming();
    commits = r.hook->commits.load() - before;
    // The clock must be running again here, because the next iteration begins by pausing it.
    state.ResumeTiming();
  }
  state.counters["commits"] = static_cast<double>(commits);
}
BENCHMARK(BM_DrainThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DrainFloorDecryptAndBatchWrites(benchmark::State& state) {
  TempDir dir;
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  FloorParties p(rt);
  Floor f(dir.path);
  std::uint64_t n = 0;
  const std::vector<std::uint8_t> record(600, 0x5a);
  const std::string body = "a short reply from the field, about forty";
  for (auto _ : state) {
    state.PauseTiming();
    // sealed[i] and ids[i] belong to the same message; the row inserts below rely on the shared
    // index.
    std::vector<std::vector<std::uint8_t>> sealed;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kDrain; ++i) {
      sealed.push_back(p.seal());
      ids.push_back("3EB0" + std::to_string(n++));
    }
    state.ResumeTiming();
    for (const auto& s : sealed) benchmark::DoNotOptimize(p.open(s));
    sqlite3_exec(f.session, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < kDrain; ++i) Floor::step(f.row, ids[i], &sealed[i], nullptr);
    // One write for the whole batch: the thousand messages move a single session, and only its
    // last state has to be stored.
    Floor::step(f.put_session, "15550077.0", &record, nullptr);
    sqlite3_exec(f.session, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(f.sink, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& id : ids) Floor::step(f.sink_row, id, nullptr, &body);
    sqlite3_exec(f.sink, "COMMIT", nullptr, nullptr, nullptr);
    // The markers follow the sink's commit in a transaction of their own. That makes three commits
    // for the batch, where the live floor would make 4000 for as many messages.
    sqlite3_exec(f.session, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& id : ids) Floor::step(f.marker, id, nullptr, nullptr);
    sqlite3_exec(f.session, "COMMIT", nullptr, nullptr, nullptr);
  }
}
BENCHMARK(BM_DrainFloorDecryptAndBatchWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
