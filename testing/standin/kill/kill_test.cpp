// A receiving client killed with SIGKILL at each point of its receive pipeline, live and in
// the offline drain, then restarted until the stand-in holds nothing for it: every message
// the stand-in saw acknowledged is in the child's sink once with its text, and nothing is
// lost. The child is a real process (oriel_kill_child) on a session database; this process
// hosts the stand-in, plays the sender (its own Signal stores) and resends what the child
// asks for with a retry receipt, as a sender's client would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../oriel_signal/tests/sender_key_store_double.hpp"
#include "../../../oriel_signal/tests/session_store_doubles.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "sink_hook.hpp"

extern char** environ;

namespace oriel_standin::kill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = oriel_signal::protocol;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

const std::string kA = "15550003333", kALid = "800000003";
const std::string kB = "15550004444";
const Jid kGroup = Jid::group("120363000031");
constexpr auto kRunLimit = std::chrono::seconds(15);

// With ORIEL_KILL_DEBUG set, a timed line on standard error.
void note(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  if (!std::getenv("ORIEL_KILL_DEBUG")) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cerr << ms.count() << " ms: " << what << "\n";
}

// An integer setting from the environment, else `fallback`.
long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : fallback;
}

// The fork server (oriel_kill_child started once): it forks each receiving client, so a
// run does not pay the sanitizer build's start-up.
class ForkServer {
 public:
  ForkServer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(ORIEL_KILL_CHILD), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~ForkServer() {
    if (to_ >= 0) ::close(to_);  // end of input ends the server
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // Forks a client with `args`, its output going to `out`; its pid, or -1.
  pid_t run(const fs::path& out, const std::vector<std::string>& args) {
    std::string line = "run " + out.string();
    for (const auto& a : args) line += " " + a;
    const auto answer = ask(line);
    return answer.starts_with("pid ") ? static_cast<pid_t>(std::stol(answer.substr(4))) : -1;
  }
  // Reaps an ended client; its wait status.
  int wait(pid_t pid) {
    const auto answer = ask("wait " + std::to_string(pid));
    return answer.starts_with("status ") ? std::stoi(answer.substr(7)) : -1;
  }

 private:
  std::string ask(const std::string& line) {
    std::lock_guard lk(m_);
    const std::string text = line + "\n";
    if (to_ < 0 || !from_ || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    char buf[128];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    return std::string(buf);
  }
  std::mutex m_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// One receiving client process; its output in a file.
class Child {
 public:
  Child(ForkServer& server, const std::vector<std::string>& args, fs::path out) : server_(server), out_(std::move(out)) {
    std::error_code ec;
    fs::remove(out_, ec);
    pid_ = server_.run(out_, args);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // True while the process runs; once it ended, its wait status is kept.
  bool alive() {
    if (status_ || pid_ <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const bool running = close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    if (!running) status_ = server_.wait(pid_);
    return !status_;
  }
  // Ended by SIGKILL that this process did not send: it reached its crash point.
  bool killed_itself() { return !alive() && !killed_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL; }
  void kill() {
    if (!alive()) return;
    killed_ = true;
    ::kill(pid_, SIGKILL);
    status_ = server_.wait(pid_);
  }
  // What the child printed so far (its log lines too), and how it stands.
  std::string output() {
    const bool running = alive();
    return text() + (running ? "(running)" : "(ended with status " + std::to_string(*status_) + ")");
  }
  // Whether the child printed `line` (waits up to `limit_ms`).
  bool said(const std::string& line, int limit_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const bool running = alive();
      if (text().find(line + "\n") != std::string::npos) return true;
      if (!running || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string text() const {
    std::ifstream in(out_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ForkServer& server_;
  fs::path out_;
  pid_t pid_ = -1;
  bool killed_ = false;
  std::optional<int> status_;
};

// What the sender sent: the text of each id and whether it went to the group.
struct Sent {
  std::string text;
  bool group = false;
};

// The sending phone: a session with the receiver built from its bundle, a sender key for
// the group, and what it sent (for resends).
class Sender {
 public:
  Sender(oriel_core::runtime::MultiThreadRuntime& rt, const proto::state::PreKeyBundle& bundle, Jid receiver)
      : rt_(rt), receiver_(std::move(receiver)) {
    auto done = rt_.block_on(proto::session::process_prekey_bundle(address(), sessions_, identity_, bundle, rng_));
    EXPECT_TRUE(done) << done.error().message();
    const auto own = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device.to_non_ad());
    name_ = proto::SenderKeyName::from_parts(kGroup.to_string(), own.as_str());
  }

  // The stanza of a direct text.
  Node direct(const std::string& id, const std::string& text) {
    sent[id] = Sent{text, false};
    return stanza(id, device, std::nullopt, {seal(text_message(text))});
  }
  // The stanza of a group text; the first carries the sender key's distribution.
  Node group(const std::string& id, const std::string& text) {
    sent[id] = Sent{text, true};
    std::vector<Node> encs;
    if (!distributed_) {
      auto skdm = rt_.block_on(proto::create_sender_key_distribution_message(sender_keys_, name_, rng_));
      EXPECT_TRUE(skdm);
      oriel_proto::Message carrier;
      carrier.sender_key_distribution_message_2 = oriel_proto::Message::SenderKeyDistributionMessage{};
      carrier.sender_key_distribution_message_2->group_jid = kGroup.to_string();
      carrier.sender_key_distribution_message_2->sender_key_distribution = skdm->serialized();
      encs.push_back(seal(carrier));
      distributed_ = true;
    }
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(text_message(text));
    auto sealed = rt_.block_on(proto::group_encrypt(sender_keys_, name_, padded, rng_));
    EXPECT_TRUE(sealed);
    encs.push_back(enc("skmsg", sealed->serialized()));
    return stanza(id, kGroup, device, std::move(encs));
  }
  // The resend of `id` after a retry receipt: the text again over the session.
  std::optional<Node> resend(const std::string& id) {
    auto it = sent.find(id);
    if (it == sent.end()) return std::nullopt;
    ++resends;
    if (it->second.group) return stanza(id, kGroup, device, {seal(text_message(it->second.text))});
    return stanza(id, device, std::nullopt, {seal(text_message(it->second.text))});
  }

  const Jid device = Jid::pn(kA).with_device(0);
  std::map<std::string, Sent> sent;
  std::size_t resends = 0;

 private:
  static oriel_proto::Message text_message(const std::string& t) {
    oriel_proto::Message m;
    m.text = t;
    return m;
  }
  static Node enc(const std::string& type, std::vector<std::uint8_t> bytes) {
    return NodeBuilder("enc").attr("v", "2").attr("type", type).bytes(std::move(bytes)).build();
  }
  oriel_signal::ProtocolAddress address() const {
    return oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(receiver_);
  }
  Node seal(const oriel_proto::Message& message) {
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(message);
    auto sealed = rt_.block_on(proto::session_cipher::message_encrypt(padded, address(), sessions_, identity_));
    EXPECT_TRUE(sealed);
    if (const auto* pk = std::get_if<proto::PreKeySignalMessage>(&*sealed)) {
      const auto& s = pk->serialized();
      return enc("pkmsg", std::vector<std::uint8_t>(s.data(), s.data() + s.size()));
    }
    const auto& s = std::get<proto::SignalMessage>(*sealed).serialized();
    return enc("msg", std::vector<std::uint8_t>(s.data(), s.data() + s.size()));
  }
  static Node stanza(const std::string& id, const Jid& from, std::optional<Jid> participant, std::vector<Node> encs) {
    NodeBuilder b("message");
    b = std::move(b).attr("id", id).attr("from", from).attr("type", "text").attr("t",
                                                                               std::to_string(std::time(nullptr)));
    if (participant) b = std::move(b).attr("participant", *participant);
    return std::move(b).children(std::move(encs)).build();
  }

  oriel_core::runtime::MultiThreadRuntime& rt_;
  Jid receiver_;
  oriel_signal::crypto::OsRandom rng_;
  oriel_signal::testing::MemorySessionStore sessions_;
  oriel_signal::testing::MemoryIdentityStore identity_{oriel_signal::KeyPair::generate(rng_), 31};
  oriel_signal::testing::MemorySenderKeyStore sender_keys_;
  proto::SenderKeyName name_;
  bool distributed_ = false;
};

// Three direct texts and two group texts (the first with the distribution), mixed.
std::vector<Node> five_messages(Sender& sender, const std::string& prefix) {
  return {sender.direct(prefix + "D1", "one"), sender.group(prefix + "G1", "hello group"),
          sender.direct(prefix + "D2", "two"), sender.group(prefix + "G2", "second"),
          sender.direct(prefix + "D3", "three")};
}

// How one scenario kills the child on its first run.
struct Kill {
  std::string point;   // a crash point, or "ack_written" (this process kills at an ack)
  std::uint32_t hit;   // the point's hit (or the ack count) that kills
  bool live;           // messages sent after the child went live, one at a time
  const char* expect;  // why the point matters, for the failure output
};

class KillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "oriel-kill-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    } else {
      std::cerr << "kept " << dir_ << " (child logs and sinks)\n";
    }
  }

  struct Receiver {
    Jid device;
    fs::path db, sink, log;
    proto::state::PreKeyBundle bundle;
  };

  // A linked receiving device with its own session database; its bundle for the sender.
  Receiver make_receiver(std::uint16_t device) {
    Receiver r;
    r.device = Jid::pn(kB).with_device(device);
    r.db = dir_ / ("b" + std::to_string(device) + ".db");
    r.sink = dir_ / ("b" + std::to_string(device) + ".sink");
    r.log = dir_ / ("b" + std::to_string(device) + ".log");
    auto& rt = shared_->rt;
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(r.db.string()));
    EXPECT_TRUE(opened);
    auto persistence = *rt.block_on(oriel::store::PersistenceManager::create(*opened));
    using C = oriel::store::DeviceCommand;
    rt.block_on(persistence->process_command(C(C::SetPnJid{r.device})));
    rt.block_on(persistence->process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
    oriel_proto::ADVSignedDeviceIdentity account;
    account.details = std::vector<std::uint8_t>{1, 2, 3};
    account.account_signature = std::vector<std::uint8_t>(64, 7);
    rt.block_on(persistence->process_command(C(C::SetAccount{account})));
    EXPECT_TRUE(rt.block_on(persistence->flush()));
    const auto& d = persistence->get_device_snapshot()->device;
    r.bundle.registration_id = d.registration_id;
    r.bundle.device_id = oriel_signal::DeviceId{device};
    r.bundle.signed_pre_key_id = d.signed_pre_key_id;
    r.bundle.signed_pre_key_public = d.signed_pre_key.public_key;
    r.bundle.signed_pre_key_signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
    r.bundle.identity_key = d.identity_key.public_key;
    return r;
  }

  std::unique_ptr<Child> start(const Receiver& r, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--db",   r.db.string(),   "--url", shared_->standin.url(),
                                  "--ca",           shared_->standin.ca_file(), "--root", root_hex(),
                                  "--sink",         r.sink.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path out = r.log.string() + "." + std::to_string(++runs_);
    note("start " + out.string());
    auto child = std::make_unique<Child>(shared_->fork_server, args, out);
    EXPECT_TRUE(child->started());
    return child;
  }

  // Answers the child's retry receipts with resends (each retry once).
  void answer_retries(const Receiver& r, Sender& sender) {
    const std::string key = Mailbox::device_key(r.device);
    auto acks = mailbox().acks();
    for (std::size_t i = retries_seen_; i < acks.size(); ++i) {
      if (acks[i].kind != "retry" || acks[i].device != key) continue;
      if (auto node = sender.resend(acks[i].id)) mailbox().replace(r.device, std::move(*node));
    }
    retries_seen_ = acks.size();
  }

  // Waits until the child ended or the stand-in holds nothing for it, answering retries;
  // false when neither came in time.
  bool settle(Child& child, const Receiver& r, Sender& sender) {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (std::chrono::steady_clock::now() < until) {
      answer_retries(r, sender);
      if (!child.alive() || mailbox().pending(r.device).empty()) return true;
      (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
    }
    return false;
  }

  // Restarts the child (no crash point) until the stand-in holds nothing for it; the
  // number of runs it took.
  int restart_until_empty(const Receiver& r, Sender& sender, int max_runs = 6) {
    int runs = 0;
    while (!mailbox().pending(r.device).empty() && runs < max_runs) {
      ++runs;
      auto child = start(r);
      EXPECT_TRUE(settle(*child, r, sender)) << "run " << runs << " hung";
      note("run settled");
      EXPECT_FALSE(child->killed_itself()) << "a run without a crash point died";
      child->kill();
    }
    return runs;
  }

  // Every message the stand-in saw acknowledged is in the sink once with its text; the
  // rest is in the sink or still unacknowledged.
  void check_sink(const Receiver& r, const Sender& sender) {
    const std::string key = Mailbox::device_key(r.device);
    std::set<std::string> acked;
    for (const auto& a : mailbox().acks()) {
      if (a.device == key && a.kind != "retry") acked.insert(a.id);
    }
    std::map<std::string, int> count;
    for (const auto& e : read_sink(r.sink)) {
      ++count[e.id];
      auto it = sender.sent.find(e.id);
      ASSERT_NE(it, sender.sent.end()) << "unknown id in the sink: " << e.id;
      EXPECT_EQ(e.text, it->second.text) << e.id;
    }
    const auto pending = mailbox().pending(r.device);
    const std::set<std::string> unacked(pending.begin(), pending.end());
    for (const auto& [id, s] : sender.sent) {
      if (acked.contains(id) && !unacked.contains(id)) {
        EXPECT_EQ(count[id], 1) << id << " was acknowledged";
      } else {
        EXPECT_TRUE(count[id] == 1 || unacked.contains(id)) << id << " was lost";
      }
    }
  }

  // Acknowledgements the stand-in recorded from `r` (retry receipts apart).
  std::size_t acks_of(const Receiver& r) {
    const std::string key = Mailbox::device_key(r.device);
    std::size_t c = 0;
    for (const auto& a : mailbox().acks()) c += a.device == key && a.kind != "retry";
    return c;
  }

  // For each kill: five messages to a fresh device, the first run killed there, then
  // restarts until the stand-in holds nothing; the sink is checked after.
  void run_kills(const std::vector<Kill>& kills) {
    int n = 0;
    for (const auto& k : kills) {
      SCOPED_TRACE(std::string(k.point) + (k.live ? " live: " : " drain: ") + k.expect);
      const std::string prefix = "K" + std::to_string(n++) + "-";
      auto r = make_receiver(next_device());
      Sender sender(shared_->rt, r.bundle, r.device);
      auto messages = five_messages(sender, prefix);
      std::vector<std::string> extra;
      if (k.point != "ack_written") extra = {"--crash", k.point, "--hit", std::to_string(k.hit)};
      if (k.point == "teardown_taken") {
        mailbox().hold_next_offline_marker(r.device);
        extra.insert(extra.end(), {"--say-at-batched", std::to_string(messages.size())});
      }
      const auto acks_of_device = [&] { return acks_of(r); };
      if (!k.live) {
        for (auto& m : messages) mailbox().enqueue(r.device, m);
      }
      auto child = start(r, extra);
      if (k.live) {
        ASSERT_TRUE(child->said("live", 10'000)) << child->output();
        note("live");
        // One at a time: each is acknowledged (or the child died) before the next goes.
        std::size_t i = 0;
        for (; i < messages.size() && child->alive(); ++i) {
          const std::size_t before = acks_of_device();
          mailbox().enqueue(r.device, messages[i]);
          note("sent " + std::to_string(i));
          const auto until = std::chrono::steady_clock::now() + kRunLimit;
          while (child->alive() && acks_of_device() == before && std::chrono::steady_clock::now() < until) {
            (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
          }
          // The hit-th acknowledgement reached the stand-in: killed right after it.
          if (k.point == "ack_written" && acks_of_device() >= k.hit) child->kill();
        }
        for (; i < messages.size(); ++i) mailbox().enqueue(r.device, messages[i]);
      } else if (k.point == "teardown_taken") {
        // The connection is lost under a full drain batch: the teardown settles it.
        ASSERT_TRUE(child->said("batched", 10'000)) << child->output();
        auto& server = shared_->standin.server();
        server.wait_for_connection(server.connection_count() - 1)->drop_tcp();
      } else if (k.point == "ack_written") {
        const auto until = std::chrono::steady_clock::now() + kRunLimit;
        while (child->alive() && acks_of_device() < k.hit && std::chrono::steady_clock::now() < until) {
          (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
        }
        child->kill();
      }
      ASSERT_TRUE(settle(*child, r, sender)) << "the first run hung";
      note("first run settled");
      if (k.point != "ack_written") EXPECT_TRUE(child->killed_itself())
          << "the crash point was not reached: " << child->output() << " pending " << mailbox().pending(r.device).size()
          << " acks " << acks_of_device() << " attaches " << mailbox().attach_count(r.device);
      child->kill();
      const int runs = restart_until_empty(r, sender);
      EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
      check_sink(r, sender);
      note("checked");
    }
  }

  std::string root_hex() const {
    const auto& k = shared_->standin.pki().root.public_key.public_key_bytes();
    return oriel_core::text::hex_lower(std::span<const std::uint8_t>(k.data(), k.size()));
  }
  Mailbox& mailbox() { return *shared_->mailbox; }
  std::uint16_t next_device() { return static_cast<std::uint16_t>(10 + shared_->devices++); }

  // One stand-in for the suite: each scenario has its own receiving device.
  struct Shared {
    Shared() {
      directory.add_account(kA, kALid, 31);
      directory.add_account(kB, "800000004", 44);
      standin.add_service(mailbox->service());
      mailbox->attach_at_login(standin);
      relay.deliver_through(mailbox);
      standin.add_service(relay.service());
      standin.add_service(directory.service());
      standin.set_login_answer(login_success(std::nullopt, 1'700'000'000));
    }
    ForkServer fork_server;  // first: it is started before any thread of this process
    oriel_core::runtime::MultiThreadRuntime rt{2, 2};
    AccountDirectory directory;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    MessageRelay relay;
    ServiceStandIn standin;
    int devices = 0;
  };
  static Shared* shared_;

  fs::path dir_;
  std::size_t retries_seen_ = 0;
  int runs_ = 0;
};

KillTest::Shared* KillTest::shared_ = nullptr;

TEST_F(KillTest, LiveCrashPointsLoseNothingAcknowledged) {
  run_kills({
      {"decrypted", 2, true, "decrypted, nothing stored"},
      {"rows_stored", 2, true, "rows written, Signal state not"},
      {"signal_flushed", 2, true, "state durable, hook not called: the row replays"},
      {"hook_committed", 2, true, "in the sink, no marker: replayed to the hook again"},
      {"marker_stored", 2, true, "marker written, no ack"},
      {"ack_queued", 2, true, "ack queued, maybe not sent"},
      {"ack_written", 2, true, "ack on the wire"},
  });
}

TEST_F(KillTest, DrainCrashPointsLoseNothingAcknowledged) {
  run_kills({
      {"decrypted", 3, false, "decrypted into the batch"},
      {"drain_taken", 1, false, "batch taken, not committed"},
      {"rows_stored", 1, false, "batch rows written"},
      {"signal_flushed", 1, false, "batch state durable"},
      {"hook_committed", 1, false, "batch in the sink"},
      {"marker_stored", 1, false, "batch markers written"},
      {"ack_queued", 2, false, "part of the batch's acks queued"},
      {"ack_written", 2, false, "part of the batch's acks on the wire"},
      {"teardown_taken", 1, false, "connection lost under a full batch"},
  });
}

// Two chats, one paused after its decryption: the other's commit flushes the paused
// message's Signal state and the process dies before the paused one has rows. Its
// redelivery then decrypts as a duplicate with neither row nor marker: it is not
// acknowledged, a retry receipt asks for it, and the sender's resend goes through.
TEST_F(KillTest, AnotherChatsFlushBeforeTheRowsIsRecoveredByTheResend) {
  auto r = make_receiver(next_device());
  Sender sender(shared_->rt, r.bundle, r.device);
  const Node paused = sender.direct("P-D1", "paused one");
  const Node other = sender.group("P-G1", "other chat");
  auto child = start(r, {"--pause-id", "P-D1", "--crash", "signal_flushed", "--hit", "1"});
  ASSERT_TRUE(child->said("live", 10'000)) << child->output();
  mailbox().enqueue(r.device, paused);
  ASSERT_TRUE(child->said("paused", 10'000)) << child->output();
  mailbox().enqueue(r.device, other);
  ASSERT_TRUE(settle(*child, r, sender));
  EXPECT_TRUE(child->killed_itself()) << child->output();
  EXPECT_EQ(acks_of(r), 0u);
  child->kill();
  const int runs = restart_until_empty(r, sender);
  EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
  EXPECT_EQ(sender.resends, 1u);
  check_sink(r, sender);
  EXPECT_EQ(read_sink(r.sink).size(), 2u);
}

// Random crash points and hit counts (and kills at random acks) over a stream of direct
// and group texts sent while the child runs; ORIEL_KILL_SOAK_SEED, ORIEL_KILL_SOAK_RUNS and
// ORIEL_KILL_SOAK_MESSAGES set the seed, the number of killed runs and of messages.
TEST_F(KillTest, SeededSoakOfRandomKills) {
  const auto seed = static_cast<std::uint32_t>(setting("ORIEL_KILL_SOAK_SEED", 31));
  const long kill_runs = setting("ORIEL_KILL_SOAK_RUNS", 20);
  const long total = setting("ORIEL_KILL_SOAK_MESSAGES", 200);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> points{"decrypted",    "rows_stored", "signal_flushed", "hook_committed",
                                        "marker_stored", "ack_queued",  "drain_taken",    "ack_written"};
  auto r = make_receiver(next_device());
  Sender sender(shared_->rt, r.bundle, r.device);
  std::vector<Node> messages;
  for (long i = 0; i < total; ++i) {
    const std::string id = "S" + std::to_string(i);
    messages.push_back(random() % 3 == 0 ? sender.group(id, "group " + std::to_string(i))
                                         : sender.direct(id, "direct " + std::to_string(i)));
  }
  const auto acks_of_device = [&] { return acks_of(r); };
  std::size_t next = 0;
  // Part of the stream waits for the first connection; each run then gets its share of
  // the rest while it runs, and ends at its crash point or once its share is acknowledged.
  const std::size_t first = static_cast<std::size_t>(random() % 20);
  for (; next < first && next < messages.size(); ++next) mailbox().enqueue(r.device, messages[next]);
  const std::size_t share = std::max<std::size_t>(1, (messages.size() - next) / static_cast<std::size_t>(kill_runs));
  int self_kills = 0;
  for (long run = 0; run < kill_runs; ++run) {
    const std::string point = points[random() % points.size()];
    const std::uint32_t hit = 1 + random() % 12;
    auto child = point == "ack_written" ? start(r) : start(r, {"--crash", point, "--hit", std::to_string(hit)});
    const std::size_t acks_at_start = acks_of_device();
    const std::size_t last = run + 1 == kill_runs ? messages.size() : std::min(messages.size(), next + share);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (child->alive() && std::chrono::steady_clock::now() < until) {
      answer_retries(r, sender);
      if (next < last) {
        const std::size_t burst = 1 + random() % 4;
        for (std::size_t b = 0; b < burst && next < last; ++b) mailbox().enqueue(r.device, messages[next++]);
      } else if (mailbox().pending(r.device).empty()) {
        break;
      }
      if (point == "ack_written" && acks_of_device() >= acks_at_start + hit) break;
      (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 10);
    }
    self_kills += child->killed_itself();
    child->kill();
  }
  for (; next < messages.size(); ++next) mailbox().enqueue(r.device, messages[next]);
  const int runs = restart_until_empty(r, sender, 10);
  EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
  EXPECT_GT(self_kills, 0);
  note("soak: " + std::to_string(self_kills) + " crash-point kills, " + std::to_string(sender.resends) + " resends");
  check_sink(r, sender);
  EXPECT_EQ(read_sink(r.sink).size(), static_cast<std::size_t>(total));
}

}  // namespace
}  // namespace oriel_standin::kill
