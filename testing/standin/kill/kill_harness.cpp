/*
 * Drives a receiving program through crashes and checks that no message is lost or kept twice. A
 * Sender encrypts five texts with its own Signal stores, the suite's shared mailbox holds them for
 * a fresh receiving device, and a forked child fetches them until it dies at a chosen point or is
 * killed. The harness then answers retry receipts, restarts the child until the mailbox is empty,
 * and compares what the child kept with what was sent and acknowledged. The mailbox and its
 * acknowledgement list outlive single tests, so checks filter by device key and device numbers are
 * not reused. start_suite() must run before a test touches the shared state.
 */
#include "kill_harness.hpp"

#include "oriel_proto/message.pb.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <set>

#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin::kill {

namespace fs = std::filesystem;
namespace proto = oriel_signal::protocol;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// The start time is fixed by the first call, even when debugging is off, because the static is
// initialised before the environment is checked. The times printed are thus relative to that first
// call, not to the start of the process.
void note(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  if (!std::getenv("ORIEL_KILL_DEBUG")) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cerr << ms.count() << " ms: " << what << "\n";
}

// The fallback applies only when the variable is absent. One that is set but holds no number, such
// as "abc" or an empty value, gives 0, as strtol does.
long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : fallback;
}

// ---- the sender ----

namespace {

oriel_proto::Message text_message(const std::string& t) {
  oriel_proto::Message m;
  m.text = t;
  return m;
}

Node enc(const std::string& type, std::vector<std::uint8_t> bytes) {
  return NodeBuilder("enc").attr("v", "2").attr("type", type).bytes(std::move(bytes)).build();
}

// A group stanza comes from the group and names the sending device as participant; a direct one
// comes from the device itself and has no participant. The time is taken at each call, so a resend
// under an old id carries a new timestamp.
Node stanza(const std::string& id, const Jid& from, std::optional<Jid> participant, std::vector<Node> encs) {
  NodeBuilder b("message");
  b = std::move(b).attr("id", id).attr("from", from).attr("type", "text").attr("t", std::to_string(std::time(nullptr)));
  if (participant) b = std::move(b).attr("participant", *participant);
  return std::move(b).children(std::move(encs)).build();
}

}  // namespace

Sender::Sender(oriel_core::runtime::MultiThreadRuntime& rt, const proto::state::PreKeyBundle& bundle, Jid receiver,
               Jid from)
    : device(std::move(from)), rt_(rt), receiver_(std::move(receiver)) {
  auto done = rt_.block_on(proto::session::process_prekey_bundle(address(), sessions_, identity_, bundle, rng_));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(done) << done.error().message();
  const auto own = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(device.to_non_ad());
  name_ = proto::SenderKeyName::from_parts(kKillGroup.to_string(), own.as_str());
}

// The text is recorded under its id before it is sealed; resend() and check_kept() both look it up
// there. Using an id twice would overwrite the earlier text, so ids must be unique per sender.
Node Sender::direct(const std::string& id, const std::string& text) {
  sent[id] = Sent{text, false};
  return stanza(id, device, std::nullopt, {seal(text_message(text))});
}

Node Sender::group(const std::string& id, const std::string& text) {
  sent[id] = Sent{text, true};
  std::vector<Node> encs;
  // The distribution has to be made before the first group_encrypt, as it sets up the sender key
  // and hands the receiver the chain from its present position. It travels sealed over the
  // pairwise session, so the first group stanza has two enc nodes (the carrier, then the skmsg)
  // and later ones just the skmsg.
  if (!distributed_) {
    auto skdm = rt_.block_on(proto::create_sender_key_distribution_message(sender_keys_, name_, rng_));
    EXPECT_TRUE(skdm);
    oriel_proto::Message carrier;
    carrier.sender_key_distribution_message_2 = oriel_proto::Message::SenderKeyDistributionMessage{};
    carrier.sender_key_distribution_message_2->group_jid = kKillGroup.to_string();
    carrier.sender_key_distribution_message_2->sender_key_distribution = skdm->serialized();
    encs.push_back(seal(carrier));
    distributed_ = true;
  }
  auto padded = oriel_core::messages::MessageUtils::encode_and_pad(text_message(text));
  auto sealed = rt_.block_on(proto::group_encrypt(sender_keys_, name_, padded, rng_));
  EXPECT_TRUE(sealed);
  encs.push_back(enc("skmsg", sealed->serialized()));
  return stanza(id, kKillGroup, device, std::move(encs));
}

// The stanza is built before the pointer is moved into the map, since the move leaves `message`
// empty. The message must not be null.
Node Sender::peer(const std::string& id, std::shared_ptr<const oriel_proto::Message> message) {
  auto node = peer_stanza(id, *message);
  peer_sent_[id] = std::move(message);
  return node;
}

Node Sender::peer_stanza(const std::string& id, const oriel_proto::Message& message) {
  NodeBuilder b("message");
  b = std::move(b)
          .attr("id", id)
          .attr("from", device)
          .attr("type", "text")
          .attr("category", "peer")
          .attr("t", std::to_string(std::time(nullptr)));
  return std::move(b).children(std::vector<Node>{seal(message)}).build();
}

// Encrypts the content anew under the same id, because a Signal message key serves for one
// message. Peer messages are looked up first. A group text goes out with the group's addressing
// but sealed over the pairwise session, so a receiver that lacks the sender key can still read it.
// The counter rises only for ids that were found.
std::optional<Node> Sender::resend(const std::string& id) {
  if (auto p = peer_sent_.find(id); p != peer_sent_.end()) {
    ++resends;
    return peer_stanza(id, *p->second);
  }
  auto it = sent.find(id);
  if (it == sent.end()) return std::nullopt;
  ++resends;
  if (it->second.group) return stanza(id, kKillGroup, device, {seal(text_message(it->second.text))});
  return stanza(id, device, std::nullopt, {seal(text_message(it->second.text))});
}

oriel_signal::ProtocolAddress Sender::address() const {
  return oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(receiver_);
}

// Signal wraps messages as pre-key messages until the session has decrypted a reply. This sender
// decrypts nothing, so "pkmsg" is the usual result, and a receiver that lost its session state in
// a crash can build it again from a later message.
Node Sender::seal(const oriel_proto::Message& message) {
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

// Elements of a braced list are evaluated from left to right, so the ciphertexts are made in the
// order they are delivered: D1, G1, D2, G2, D3. G1 therefore carries the sender key distribution
// that G2 depends on. With prefix "K0-" the first id is "K0-D1".
std::vector<Node> five_messages(Sender& sender, const std::string& prefix) {
  return {sender.direct(prefix + "D1", "one"), sender.group(prefix + "G1", "hello group"),
          sender.direct(prefix + "D2", "two"), sender.group(prefix + "G2", "second"),
          sender.direct(prefix + "D3", "three")};
}

// Hit 2 lets the point pass once before it kills, so the run has already done some work when it is
// cut off. For "ack_written" the number is compared with the acknowledgements counted in this
// process instead of being handed to the child.
const std::vector<Kill>& live_kills() {
  static const std::vector<Kill> kills{
      {"decrypted", 2, true, "decrypted, nothing stored"},
      {"rows_stored", 2, true, "rows written, Signal state not"},
      {"signal_flushed", 2, true, "state durable, hook not called: the row replays"},
      {"hook_committed", 2, true, "kept, no marker: replayed to the hook again"},
      {"marker_stored", 2, true, "marker written, no ack"},
      {"ack_queued", 2, true, "ack queued, maybe not sent"},
      {"ack_written", 2, true, "ack on the wire"},
  };
  return kills;
}

// Points with hit 1 kill at their first occurrence. The two ack points use 2, so that the batch is
// cut off with some of its five messages acknowledged and others not.
const std::vector<Kill>& drain_kills() {
  static const std::vector<Kill> kills{
      {"decrypted", 3, false, "decrypted into the batch"},
      {"drain_taken", 1, false, "batch taken, not committed"},
      {"rows_stored", 1, false, "batch rows written"},
      {"signal_flushed", 1, false, "batch state durable"},
      {"hook_committed", 1, false, "batch kept"},
      {"marker_stored", 1, false, "batch markers written"},
      {"ack_queued", 2, false, "part of the batch's acks queued"},
      {"ack_written", 2, false, "part of the batch's acks on the wire"},
      {"teardown_taken", 1, false, "connection lost under a full batch"},
  };
  return kills;
}

// ---- the fixture ----

// One stand-in for the suite: each scenario has its own receiving device.
struct KillHarness::Shared {
  explicit Shared(const std::string& program) : fork_server(program) {
    directory.add_account(kSenderPn, kSenderLid, 31);
    directory.add_account(kReceiverPn, "800000004", 44);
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

KillHarness::Shared* KillHarness::shared_ = nullptr;

void KillHarness::start_suite(const std::string& program) { shared_ = new Shared(program); }

void KillHarness::end_suite() {
  delete shared_;
  shared_ = nullptr;
}

void KillHarness::SetUp() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer of its own; the resulting
  // path is copied into dir_.
  std::string tmpl = (fs::temp_directory_path() / "oriel-kill-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
}

void KillHarness::TearDown() {
  if (!HasFailure()) {
    // The error_code overload keeps a failed removal from throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  } else {
    std::cerr << "kept " << dir_ << " (child logs and what they kept)\n";
  }
}

// Prepares the session database through the same store classes the child uses, then builds the
// sender's bundle from the keys stored there. The bundle must come from this device's snapshot, or
// the child could not decrypt what is sealed for it. No one-time pre-key is filled in; the session
// rests on the signed pre-key.
KillHarness::Receiver KillHarness::make_receiver(std::uint16_t device) {
  Receiver r;
  r.device = Jid::pn(kReceiverPn).with_device(device);
  r.dir = dir_ / ("b" + std::to_string(device));
  fs::create_directories(r.dir);
  r.db = session_db(r.dir);
  fs::create_directories(r.db.parent_path());
  r.log = r.dir / "run.log";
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
  // The child is another process and sees only what reached the database, so the flush must finish
  // before start() is called for this receiver.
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

std::unique_ptr<Child> KillHarness::start(const Receiver& r, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--url", shared_->standin.url(), "--ca", shared_->standin.ca_file(), "--root",
                                root_hex()};
  const auto own = run_args(r);
  args.insert(args.end(), own.begin(), own.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // The run counter belongs to the test, not to the receiver, so numbers continue from one device
  // to the next: if the first device used run.log.1 and run.log.2, the second starts at run.log.3.
  // A restart never overwrites an earlier run's output.
  const fs::path out = r.log.string() + "." + std::to_string(++runs_);
  note("start " + out.string());
  auto child = std::make_unique<Child>(shared_->fork_server, args, out);
  EXPECT_TRUE(child->started());
  return child;
}

std::size_t KillHarness::answer_retries(const Receiver& r, Sender& sender) {
  return answer_retries(r, std::vector<Sender*>{&sender});
}

std::size_t KillHarness::answer_retries(const Receiver& r, const std::vector<Sender*>& senders) {
  const std::string key = Mailbox::device_key(r.device);
  // A copy of the list: acknowledgements that arrive during the loop lie beyond its size and are
  // left for the next call. With 5 seen and 7 in the copy, entries 5 and 6 are examined and the
  // mark moves to 7.
  auto acks = mailbox().acks();
  if (sender_offline_) {
    // The mark moves on although nothing is answered, so retries that came while the sender was
    // offline stay unanswered even if it comes back later.
    retries_seen_ = acks.size();
    return 0;
  }
  std::size_t resent = 0;
  for (std::size_t i = retries_seen_; i < acks.size(); ++i) {
    // The mark starts at 0 in each test while the list spans the suite. Entries of earlier tests
    // are passed over here because their devices differ.
    if (acks[i].kind != "retry" || acks[i].device != key) continue;
    for (Sender* sender : senders) {
      if (auto node = sender->resend(acks[i].id)) {
        mailbox().replace(r.device, std::move(*node));
        ++resent;
        break;
      }
    }
  }
  retries_seen_ = acks.size();
  return resent;
}

bool KillHarness::settle(Child& child, const Receiver& r, Sender& sender) {
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  while (std::chrono::steady_clock::now() < until) {
    // Read before the retries are answered, and both must hold in the same pass: a resend puts a
    // message back to wait for, so the loop goes round again. Retries of a child that has died are
    // answered too, which leaves the resent form ready for the next run.
    const bool done = !child.alive() || mailbox().pending(r.device).empty();
    if (answer_retries(r, sender) == 0 && done) return true;
    (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
  }
  return false;
}

// Returns 0 without starting a child if nothing is held. Running out of `max_runs` is not reported
// here, so callers check afterwards that the queue is empty.
int KillHarness::restart_until_empty(const Receiver& r, Sender& sender, int max_runs) {
  int runs = 0;
  while (!mailbox().pending(r.device).empty() && runs < max_runs) {
    ++runs;
    auto child = start(r);
    EXPECT_TRUE(settle(*child, r, sender)) << "run " << runs << " hung";
    note("run settled");
    // Must be asked before kill(), as it tells the child's own SIGKILL from one sent by this
    // process.
    EXPECT_FALSE(child->killed_itself()) << "a run without a crash point died";
    child->kill();
    after_run(r);
    check_acknowledged_are_kept(r);
  }
  return runs;
}

// Checks one direction only: an acknowledged id must be among those kept. Ids go into a set, so
// duplicates pass here and are left to check_kept().
void KillHarness::check_acknowledged_are_kept(const Receiver& r) {
  const std::string key = Mailbox::device_key(r.device);
  std::set<std::string> kept_ids;
  for (const auto& e : kept(r)) kept_ids.insert(e.id);
  for (const auto& a : mailbox().acks()) {
    if (a.device != key || !a.acknowledges()) continue;
    EXPECT_TRUE(kept_ids.contains(a.id)) << a.id << " was acknowledged by " << a.kind << " but is not stored ("
                                         << acks_of(r, "ack") << " acks, " << acks_of(r, "receipt") << " receipts)";
  }
}

void KillHarness::check_kept(const Receiver& r, const Sender& sender) {
  const std::string key = Mailbox::device_key(r.device);
  std::set<std::string> acked;
  for (const auto& a : mailbox().acks()) {
    if (a.device == key && a.acknowledges()) acked.insert(a.id);
  }
  std::map<std::string, int> count;
  for (const auto& e : kept(r)) {
    ++count[e.id];
    auto it = sender.sent.find(e.id);
    // A fatal assertion returns from this function only; the calling scenario goes on.
    ASSERT_NE(it, sender.sent.end()) << "unknown id kept: " << e.id;
    EXPECT_EQ(e.text, it->second.text) << e.id;
  }
  const auto pending = mailbox().pending(r.device);
  const std::set<std::string> unacked(pending.begin(), pending.end());
  for (const auto& [id, s] : sender.sent) {
    // An id acknowledged and no longer held must be kept exactly once, so counts of 0 and 2 both
    // fail. Any other id may be missing or repeated only while it is still held, since a later run
    // can settle it. Once the queue is empty, both branches demand exactly one copy.
    if (acked.contains(id) && !unacked.contains(id)) {
      EXPECT_EQ(count[id], 1) << id << " was acknowledged";
    } else {
      EXPECT_TRUE(count[id] == 1 || unacked.contains(id)) << id << " was lost";
    }
  }
}

// Retry receipts are left out, so asking for a resend does not count as progress. An id with both
// an ack and a receipt counts twice.
std::size_t KillHarness::acks_of(const Receiver& r) { return acks_of(r, "ack") + acks_of(r, "receipt"); }

std::size_t KillHarness::acks_of(const Receiver& r, const std::string& kind, const std::string& id) {
  const std::string key = Mailbox::device_key(r.device);
  std::size_t c = 0;
  // Each match adds 1, as the condition converts to 0 or 1. An empty id matches any id.
  for (const auto& a : mailbox().acks()) c += a.device == key && a.kind == kind && (id.empty() || a.id == id);
  return c;
}

void KillHarness::run_kills(const std::vector<Kill>& kills) {
  int n = 0;
  for (const auto& k : kills) {
    SCOPED_TRACE(std::string(k.point) + (k.live ? " live: " : " drain: ") + k.expect);
    const std::string prefix = "K" + std::to_string(n++) + "-";
    auto r = make_receiver(next_device());
    Sender sender(shared_->rt, r.bundle, r.device);
    // All five are sealed up front, also for live scenarios, so a resend made later always comes
    // after them in the session.
    auto messages = five_messages(sender, prefix);
    std::vector<std::string> extra;
    // "ack_written" gets no crash arguments: the kill comes from this process once it has seen
    // enough acknowledgements.
    if (k.point != "ack_written") extra = {"--crash", k.point, "--hit", std::to_string(k.hit)};
    if (k.point == "teardown_taken") {
      // Requested before the child starts, so that it is in place when the child connects. The
      // child is told to report at 5 batched messages, which is the whole queue.
      mailbox().hold_next_offline_marker(r.device);
      extra.insert(extra.end(), {"--say-at-batched", std::to_string(messages.size())});
    }
    const auto acks_of_device = [&] { return acks_of(r); };
    // Drain messages are queued before the child exists, so it finds them waiting when it
    // connects; live ones wait until it has said "live".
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
        // Counted before the message is queued; otherwise a quick acknowledgement would be part of
        // the baseline and the wait below would run to its limit.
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
      // Queues what the loop did not reach, for the restarts to deliver. If the child dies on
      // message index 1, the loop ends with i = 2 and messages 2 to 4 are queued here.
      for (; i < messages.size(); ++i) mailbox().enqueue(r.device, messages[i]);
    } else if (k.point == "teardown_taken") {
      // The connection is lost under a full drain batch: the teardown settles it.
      ASSERT_TRUE(child->said("batched", 10'000)) << child->output();
      auto& server = shared_->standin.server();
      // Connections are numbered from 0, so count - 1 is the newest, the one this child opened.
      // Earlier scenarios left older ones in the count.
      server.wait_for_connection(server.connection_count() - 1)->drop_tcp();
    } else if (k.point == "ack_written") {
      const auto until = std::chrono::steady_clock::now() + kRunLimit;
      while (child->alive() && acks_of_device() < k.hit && std::chrono::steady_clock::now() < until) {
        (void)mailbox().wait_for_acks(mailbox().acks().size() + 1, 20);
      }
      child->kill();
    }
    // Fatal, so one hung run also ends the remaining kills in the list. A child that is already
    // dead settles as soon as a pass finds no retry to answer.
    ASSERT_TRUE(settle(*child, r, sender)) << "the first run hung";
    note("first run settled");
    // "ack_written" is exempt because this process sent that SIGKILL. For the other points this
    // proves that the crash point was really reached; without it, a misspelt point would pass as
    // an ordinary run. It has to come before the kill() below.
    if (k.point != "ack_written") { EXPECT_TRUE(child->killed_itself())
        << "the crash point was not reached: " << child->output() << " pending " << mailbox().pending(r.device).size()
        << " acks " << acks_of_device() << " attaches " << mailbox().attach_count(r.device); }
    child->kill();
    after_run(r);
    check_acknowledged_are_kept(r);
    const int runs = restart_until_empty(r, sender);
    EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
    check_kept(r, sender);
    after_scenario(r, sender);
    note("checked");
  }
}

// Moves the fault one step later each round, so that each operation of the run fails once in turn,
// until a round completes with no fault dealt. If a run makes 12 such calls, rounds 1 to 12 are
// faulted and round 13 ends the loop.
void KillHarness::run_fault_loop(const std::string& flag, int max_n) {
  int n = 1;
  for (; n <= max_n; ++n) {
    SCOPED_TRACE(flag + " " + std::to_string(n));
    auto r = make_receiver(next_device());
    Sender sender(shared_->rt, r.bundle, r.device);
    for (auto& m : five_messages(sender, "F" + std::to_string(n) + "-")) mailbox().enqueue(r.device, m);
    auto child = start(r, {flag, std::to_string(n)});
    EXPECT_TRUE(settle(*child, r, sender)) << "the faulted run hung";
    // A limit of 0 looks only at what is already printed, which is enough once the run has
    // settled.
    const bool faulted = child->said("faulted", 0);
    child->kill();
    check_acknowledged_are_kept(r);
    const int runs = restart_until_empty(r, sender);
    EXPECT_TRUE(mailbox().pending(r.device).empty()) << "still held after " << runs << " restarts";
    check_kept(r, sender);
    // Stricter than check_kept(), which accepts a missing message that is still held: here all
    // five must have been kept.
    EXPECT_EQ(kept(r).size(), sender.sent.size());
    // Stops at the first failing round, so one defect is not reported again for each later N.
    if (::testing::Test::HasFailure() || !faulted) break;
  }
  note(flag + ": " + std::to_string(n) + " runs");
  // If no round was free of a fault, the loop leaves n at max_n + 1 and this fails.
  EXPECT_LE(n, max_n) << "every run up to " << max_n << " was faulted";
}

std::string KillHarness::root_hex() const {
  const auto& k = shared_->standin.pki().root.public_key.public_key_bytes();
  return oriel_core::text::hex_lower(std::span<const std::uint8_t>(k.data(), k.size()));
}

Mailbox& KillHarness::mailbox() { return *shared_->mailbox; }
ServiceStandIn& KillHarness::standin() { return shared_->standin; }
ForkServer& KillHarness::fork_server() { return shared_->fork_server; }
oriel_core::runtime::MultiThreadRuntime& KillHarness::runtime() { return shared_->rt; }
// Gives 10, 11, 12 and so on across the whole suite, clear of device 0, which is used for phones.
// Unique numbers keep each scenario's queue and acknowledgements apart in the shared mailbox.
std::uint16_t KillHarness::next_device() { return static_cast<std::uint16_t>(10 + shared_->devices++); }

}  // namespace oriel_standin::kill
