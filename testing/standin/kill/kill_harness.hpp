#pragma once
// The kill tests' fixture: a receiving program in a child process (forked by a fork server,
// fork_server.hpp) killed with SIGKILL at the points of its receive pipeline, live and in
// the offline drain, then restarted until the stand-in holds nothing for it. This process
// hosts the stand-in, plays the sending phone (its own Signal stores) and resends what the
// child asks for with a retry receipt, as a sender's client would. A suite derives from it
// and says where a run keeps what it received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../oriel_signal/tests/sender_key_store_double.hpp"
#include "../../../oriel_signal/tests/session_store_doubles.hpp"
#include "fork_server.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_standin.hpp"
#include "sink_hook.hpp"

namespace oriel_standin::kill {

// The sending phone's account, and the receiving account.
inline const std::string kSenderPn = "15550003333";
inline const std::string kSenderLid = "800000003";
inline const std::string kReceiverPn = "15550004444";
inline const oriel_binary::Jid kKillGroup = oriel_binary::Jid::group("120363000031");
constexpr auto kRunLimit = std::chrono::seconds(15);

// With ORIEL_KILL_DEBUG set, a timed line on standard error.
void note(const std::string& what);
// An integer setting from the environment, else `fallback`.
long setting(const char* name, long fallback);

// What the sender sent: the text of each id and whether it went to the group.
struct Sent {
  std::string text;
  bool group = false;
};

// The sending phone: a session with the receiver built from its bundle, a sender key for
// the group, and what it sent (for resends). By default the contact's phone; with `from`
// the device 0 of the receiver's own account, the account's phone, whose messages to its
// companion go as peer messages.
class Sender {
 public:
  Sender(oriel_core::runtime::MultiThreadRuntime& rt, const oriel_signal::protocol::state::PreKeyBundle& bundle,
         oriel_binary::Jid receiver, oriel_binary::Jid from = oriel_binary::Jid::pn(kSenderPn).with_device(0));

  // The stanza of a direct text.
  oriel_binary::Node direct(const std::string& id, const std::string& text);
  // The stanza of a group text; the first carries the sender key's distribution.
  oriel_binary::Node group(const std::string& id, const std::string& text);
  // The stanza of a peer message (category "peer") carrying `message`, kept for resends
  // but not among the texts in `sent`.
  oriel_binary::Node peer(const std::string& id, std::shared_ptr<const oriel_proto::Message> message);
  // The resend of `id` after a retry receipt: the text (or peer message) again over the
  // session; none for an id this sender did not send.
  std::optional<oriel_binary::Node> resend(const std::string& id);

  const oriel_binary::Jid device;
  std::map<std::string, Sent> sent;
  std::size_t resends = 0;

 private:
  oriel_binary::Node seal(const oriel_proto::Message& message);
  oriel_binary::Node peer_stanza(const std::string& id, const oriel_proto::Message& message);
  oriel_signal::ProtocolAddress address() const;

  oriel_core::runtime::MultiThreadRuntime& rt_;
  oriel_binary::Jid receiver_;
  oriel_signal::crypto::OsRandom rng_;
  oriel_signal::testing::MemorySessionStore sessions_;
  oriel_signal::testing::MemoryIdentityStore identity_{oriel_signal::KeyPair::generate(rng_), 31};
  oriel_signal::testing::MemorySenderKeyStore sender_keys_;
  oriel_signal::protocol::SenderKeyName name_;
  bool distributed_ = false;
  std::map<std::string, std::shared_ptr<const oriel_proto::Message>> peer_sent_;
};

// Three direct texts and two group texts (the first with the distribution), mixed.
std::vector<oriel_binary::Node> five_messages(Sender& sender, const std::string& prefix);

// How one scenario kills the child on its first run.
struct Kill {
  std::string point;   // a crash point, or "ack_written" (this process kills at an ack)
  std::uint32_t hit;   // the point's hit (or the ack count) that kills
  bool live;           // messages sent after the child went live, one at a time
  const char* expect;  // why the point matters, for the failure output
};

// The receive pipeline's crash points, each killing the first run of a scenario: live
// (messages sent one at a time after the child went live) and in the offline drain.
const std::vector<Kill>& live_kills();
const std::vector<Kill>& drain_kills();

class KillHarness : public ::testing::Test {
 protected:
  // A linked receiving device: its session database, its own directory and log files, and
  // its bundle for the sender.
  struct Receiver {
    oriel_binary::Jid device;
    std::filesystem::path dir, db, log;
    oriel_signal::protocol::state::PreKeyBundle bundle;
  };

  // Suite set-up and tear-down: one stand-in, and the fork server of `program` (started
  // first, before this process has threads).
  static void start_suite(const std::string& program);
  static void end_suite();

  void SetUp() override;
  void TearDown() override;

  // Where a receiver keeps its session database, under its own directory.
  virtual std::filesystem::path session_db(const std::filesystem::path& dir) const = 0;
  // A run's own arguments (beside --url, --ca, --root and a scenario's extras).
  virtual std::vector<std::string> run_args(const Receiver& r) const = 0;
  // What the receiver kept, one entry per stored message.
  virtual std::vector<SinkEntry> kept(const Receiver& r) const = 0;
  // What follows each run of a scenario once its process is gone (nothing by default).
  virtual void after_run(const Receiver&) {}
  // More checks once a scenario ended (none by default).
  virtual void after_scenario(const Receiver&, const Sender&) {}

  // A fresh receiving device with its session database written.
  Receiver make_receiver(std::uint16_t device);
  std::unique_ptr<Child> start(const Receiver& r, const std::vector<std::string>& extra = {});
  // Answers the child's retry receipts with resends (each retry once), unless the sender
  // is offline (`sender_offline_`): then the retries are only seen. With several senders,
  // the one that sent the id resends it. The number of resends queued. A loop that ends
  // once nothing is held judges that before answering: the retry receipt comes before the
  // ack that can empty the queue, so a retry that came meanwhile is answered and the run
  // goes on.
  std::size_t answer_retries(const Receiver& r, Sender& sender);
  std::size_t answer_retries(const Receiver& r, const std::vector<Sender*>& senders);
  // Waits until the child ended or the stand-in holds nothing for it, answering retries;
  // false when neither came in time.
  bool settle(Child& child, const Receiver& r, Sender& sender);
  // Restarts the child (no crash point) until the stand-in holds nothing for it; the
  // number of runs it took.
  int restart_until_empty(const Receiver& r, Sender& sender, int max_runs = 6);
  // Every message the stand-in saw acknowledged is kept once with its text; the rest is
  // kept or still unacknowledged.
  void check_kept(const Receiver& r, const Sender& sender);
  // What the service holds as acknowledged by `r` (a transport ack or a receipt), each id
  // already in what `r` kept: checked after every run, killed or not.
  void check_acknowledged_are_kept(const Receiver& r);
  // Acknowledgements the stand-in recorded from `r`: transport acks and receipts, or only
  // those of `kind` ("ack", "receipt", "retry").
  std::size_t acks_of(const Receiver& r);
  std::size_t acks_of(const Receiver& r, const std::string& kind, const std::string& id = {});
  // For each kill: five messages to a fresh device, the first run killed there, then
  // restarts until the stand-in holds nothing; what was kept is checked after.
  void run_kills(const std::vector<Kill>& kills);
  // For N = 1, 2, ...: five messages to a fresh device waiting offline, a run with `flag` N
  // (--fail-store-nth, --fail-write-nth), then restarts until the stand-in holds nothing;
  // what is acknowledged is kept after every run. Ends with the first run whose fault was
  // never dealt (it made fewer calls or writes than N); fails when none came by `max_n`.
  void run_fault_loop(const std::string& flag, int max_n);

  std::string root_hex() const;
  Mailbox& mailbox();
  static ServiceStandIn& standin();
  ForkServer& fork_server();
  oriel_core::runtime::MultiThreadRuntime& runtime();
  std::uint16_t next_device();

  std::filesystem::path dir_;
  // The sending phone is away: nothing resends what the child asks for again.
  bool sender_offline_ = false;

 private:
  struct Shared;
  static Shared* shared_;
  std::size_t retries_seen_ = 0;
  int runs_ = 0;
};

}  // namespace oriel_standin::kill
