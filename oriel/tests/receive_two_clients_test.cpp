// Clients on session databases receiving from each other through the service stand-in,
// with the real receive pipeline and a sink hook: 1:1 texts both ways (pre-key message,
// then plain), the sender's companion's copies, per-chat order; group texts both ways
// (distribution message with the first sender-key message, then sender-key messages only);
// a thousand messages queued while the receiver is away, drained in bounded batches; a
// history notification from the receiver's own phone that it cannot keep, left whole for
// its redelivery. Every delivery goes through the stand-in's mailbox, which keeps it until
// the device acknowledges it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <mutex>

#include "../../oriel_signal/tests/session_store_doubles.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel/client/client.hpp"
#include "history_blob_builder.hpp"
#include "history_sync/history_sync_port.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/group_service.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"
#include "oriel/send/types.hpp"

namespace oriel::message::receive_two_clients_test {
namespace {

namespace asio = boost::asio;
namespace proto = oriel_signal::protocol;
using client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";
const std::string kC = "15550003333", kCLid = "800000003";
const Jid kGroup = Jid::group("120363000000000091");

// The phone-number form of a user of A or B given in either form, without device.
std::string pn_text(const Jid& jid) {
  if (jid.user_view() == kALid) return Jid::pn(kA).to_string();
  if (jid.user_view() == kBLid) return Jid::pn(kB).to_string();
  return jid.to_non_ad().to_string();
}

// What a client's hook took over, and the message events it raised.
struct Sink final : InboundDurabilityHook, events::EventHandler {
  struct Entry {
    std::string id, chat, sender, text;
    bool from_me = false;
  };
  asio::awaitable<std::expected<void, InboundHookError>> commit(std::vector<events::InboundMessage> messages) override {
    std::lock_guard lk(m);
    batches.push_back(messages.size());
    for (const auto& msg : messages) {
      entries.push_back({msg.info->id, pn_text(msg.info->source.chat), pn_text(msg.info->source.sender),
                         msg.message->text.value_or(""), msg.info->source.is_from_me});
    }
    co_return std::expected<void, InboundHookError>();
  }
  void handle_event(std::shared_ptr<const events::Event> e) override {
    const auto* batch = std::get_if<events::Messages>(&e->payload());
    if (!batch) return;
    std::lock_guard lk(m);
    for (const auto& msg : *batch->messages) event_texts.push_back(msg.message->text.value_or(""));
    if (batch->from_drain) ++drain_events;
  }
  events::InterestMask interest() const override { return events::InterestMask::of({events::EventKind::Messages}); }

  std::vector<Entry> copy() const {
    std::lock_guard lk(m);
    return entries;
  }
  std::vector<std::string> texts_in(const std::string& chat) const {
    std::vector<std::string> out;
    for (const auto& e : copy()) {
      if (e.chat == chat) out.push_back(e.text);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(m);
    return entries.size();
  }

  mutable std::mutex m;
  std::vector<Entry> entries;
  std::vector<std::size_t> batches;
  std::vector<std::string> event_texts;
  std::size_t drain_events = 0;
};

struct Party {
  std::shared_ptr<oriel::testing::StandInParty> party;
  std::shared_ptr<Client> client;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  events::Subscription subscription;
  Jid device;
};

using oriel::testing::text;

// The enc types of a stanza sent by a client over all its participants, sorted.
std::vector<std::string> enc_types(const Node& stanza) {
  std::vector<std::string> out;
  auto collect = [&out](const Node& n, auto& self) -> void {
    if (n.tag.view() == "enc") {
      const auto* type = n.attrs.get("type");
      out.push_back(type ? oriel_binary::node_value_to_string(*type) : "");
    }
    if (const auto* children = n.children()) {
      for (const Node& c : *children) self(c, self);
    }
  };
  collect(stanza, collect);
  std::sort(out.begin(), out.end());
  return out;
}

struct PhoneSender;

class ReceiveTwoClientsTest : public ::testing::Test {
 public:
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

 protected:
  ReceiveTwoClientsTest() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.link_companion(kA, 4);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    groups->create_group(oriel_standin::StandInGroup{
        kGroup, false, "team", {{Jid::pn(kA), std::nullopt, {0, 3, 4}}, {Jid::pn(kB), std::nullopt, {0, 3}}}});
    // Relayed and group copies go into the mailbox, which keeps them until acknowledged.
    mailbox->add_alias(kALid, kA);
    mailbox->add_alias(kBLid, kB);
    relay.deliver_through(mailbox);
    groups->set_delivery([box = mailbox](const Jid& device, Node node) { box->enqueue(device, std::move(node)); });
    standin.add_service(mailbox->service());
    // Group stanzas go to the groups, every other message to the relay.
    standin.add_service(oriel_standin::GroupService::as_service(groups));
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }
  ~ReceiveTwoClientsTest() override { parties_.clear(); }

  // A client for (pn, lid, device) on its session database (kept across restarts) with a
  // sink as its hook, logged in, then handed its mailbox (backlog and offline marker).
  // `backend`: the store the persistence runs over, made from the session database.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device,
                                 std::function<void(client::ClientParts&)> customize = {},
                                 decltype(oriel::testing::StandInPartyOptions::backend) backend = {}) {
    auto p = std::make_shared<Party>();
    auto sink = p->sink;
    p->party = parties.connect({.pn = pn,
                                .lid = lid,
                                .device = device,
                                .backend = std::move(backend),
                                .customize = std::move(customize),
                                .before_run = [sink](Client& c) { c.set_inbound_durability_hook(sink); }});
    p->client = p->party->client;
    p->device = p->party->device;
    p->subscription = p->client->event_bus().subscribe_handler(p->sink);
    mailbox->attach(p->device, p->party->peer);
    parties_.push_back(p);
    return p;
  }

  // B3 (with `customize`) and sessions to it from B's phone and from C, then away: what
  // they send waits in B3's mailbox. None on a fatal failure.
  std::shared_ptr<Party> away_with_phone_and_contact(PhoneSender& phone, PhoneSender& c,
                                                     std::function<void(client::ClientParts&)> customize = {});

  // Ends `p`'s connection the way a stop does; its mailbox keeps what comes meanwhile.
  void go_away(const std::shared_ptr<Party>& p) {
    mailbox->detach(p->device);
    run(p->client->disconnect());
  }

  // Sends and waits for the service to have read the stanza (a send returns once its
  // stanza is written).
  void send(Party& from, const Jid& to, std::string body) {
    const auto before = relay.relayed().size() + groups->messages().size();
    auto sent = run(from.client->send_message(to, text(std::move(body))));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(oriel_standin::eventually([&] { return relay.relayed().size() + groups->messages().size() > before; }));
  }

  // The last stanza the relay or the groups took from a client.
  Node last_direct() const {
    auto all = relay.relayed();
    return all.empty() ? Node() : all.back().stanza;
  }

  // The sink holds `entries` and the service nothing for the party, within `limit_ms` each.
  bool settled(const Party& p, std::size_t entries, int limit_ms = 10'000) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (p.sink->size() < entries) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mailbox->wait_until_empty(p.device, limit_ms);
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::GroupService> groups = std::make_shared<oriel_standin::GroupService>();
  std::shared_ptr<oriel_standin::Mailbox> mailbox = std::make_shared<oriel_standin::Mailbox>();
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "recv2"};

 private:
  std::vector<std::shared_ptr<Party>> parties_;
};

TEST_F(ReceiveTwoClientsTest, DirectTextsBothWaysWithTheCompanionsCopiesInOrder) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);
  const std::string chat_a = Jid::pn(kA).to_string(), chat_b = Jid::pn(kB).to_string();

  send(*a, Jid::pn(kB), "one");
  EXPECT_EQ(enc_types(last_direct()), (std::vector<std::string>{"pkmsg", "pkmsg"}));  // B and A2
  ASSERT_TRUE(settled(*b, 1));
  send(*b, Jid::pn(kA), "reply");
  ASSERT_TRUE(settled(*a, 1));
  for (int i = 2; i <= 6; ++i) send(*a, Jid::pn(kB), "n" + std::to_string(i));
  // B's session is answered, A2's is not.
  EXPECT_EQ(enc_types(last_direct()), (std::vector<std::string>{"msg", "pkmsg"}));

  ASSERT_TRUE(settled(*b, 6));
  EXPECT_EQ(b->sink->texts_in(chat_a), (std::vector<std::string>{"one", "n2", "n3", "n4", "n5", "n6"}));
  const auto at_b = b->sink->copy();
  EXPECT_EQ(at_b.front().sender, chat_a);
  EXPECT_FALSE(at_b.front().from_me);
  EXPECT_EQ(a->sink->texts_in(chat_b), (std::vector<std::string>{"reply"}));
  // A2 holds A's sent messages in the chat with B, as its own, and B's reply.
  ASSERT_TRUE(settled(*a2, 7));
  EXPECT_EQ(a2->sink->texts_in(chat_b), (std::vector<std::string>{"one", "reply", "n2", "n3", "n4", "n5", "n6"}));
  for (const auto& e : a2->sink->copy()) EXPECT_EQ(e.from_me, e.text != "reply") << e.text;
  // The events carried what the hook stored, once each. They follow the acks, so the last
  // one may still be on its way once the mailbox is empty.
  EXPECT_TRUE(oriel_standin::eventually([&] {
    std::lock_guard lk(b->sink->m);
    return b->sink->event_texts.size() >= 6;
  }));
  {
    std::lock_guard lk(b->sink->m);
    EXPECT_EQ(b->sink->event_texts, (std::vector<std::string>{"one", "n2", "n3", "n4", "n5", "n6"}));
  }
  // Nothing is acknowledged twice or left behind.
  for (const auto& p : {a, a2, b}) EXPECT_TRUE(mailbox->pending(p->device).empty()) << p->device.to_string();
}

TEST_F(ReceiveTwoClientsTest, GroupTextsBothWaysFirstWithTheKeyThenSenderKeyMessagesOnly) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b0 = connect(kB, kBLid, 0);  // online, so B's companions count as holding keys
  auto b = connect(kB, kBLid, 3);
  const std::string chat = kGroup.to_string();

  send(*a, kGroup, "hello group");
  ASSERT_EQ(groups->messages().size(), 1u);
  auto types = enc_types(groups->messages().back());
  EXPECT_EQ(std::count(types.begin(), types.end(), "skmsg"), 1);
  EXPECT_GE(std::count(types.begin(), types.end(), "pkmsg"), 2);
  ASSERT_TRUE(settled(*b, 1));
  send(*b, kGroup, "hi all");
  ASSERT_TRUE(settled(*a, 1));
  send(*a, kGroup, "second");
  send(*a, kGroup, "third");
  // Later sends carry the sender-key message, and the key only for the sender's own
  // devices (never recorded as holders).
  const Node later = groups->messages().back();
  types = enc_types(later);
  EXPECT_EQ(std::count(types.begin(), types.end(), "skmsg"), 1);
  if (const Node* list = later.get_optional_child("participants"); list && list->children()) {
    for (const Node& to : *list->children()) {
      EXPECT_EQ(oriel_binary::node_value_to_string(*to.attrs.get("jid")).rfind(kA, 0), 0u);
    }
  }

  ASSERT_TRUE(settled(*b, 3));
  EXPECT_EQ(b->sink->texts_in(chat), (std::vector<std::string>{"hello group", "second", "third"}));
  EXPECT_EQ(b->sink->copy().front().sender, Jid::pn(kA).to_string());
  EXPECT_EQ(a->sink->texts_in(chat), (std::vector<std::string>{"hi all"}));
  ASSERT_TRUE(settled(*a2, 4));
  EXPECT_EQ(a2->sink->texts_in(chat), (std::vector<std::string>{"hello group", "hi all", "second", "third"}));
  ASSERT_TRUE(settled(*b0, 4));
  for (const auto& p : {a, a2, b0, b}) EXPECT_TRUE(mailbox->pending(p->device).empty()) << p->device.to_string();
}

// A third account's phone, played by the test with its own Signal stores, writes the
// backlog: a thousand sends through a client would take the test's whole time budget.
struct PhoneSender {
  explicit PhoneSender(Jid device) : device(std::move(device)), identity(oriel_signal::KeyPair::generate(rng), 55) {}

  // A session with `to` from its device record (signed pre-key only).
  void open_session(ReceiveTwoClientsTest& t, const Client& to_client, const Jid& to) {
    const auto bundle = oriel::testing::signed_bundle_of(to_client, to.device);
    address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(to);
    auto done = t.run(proto::session::process_prekey_bundle(*address, sessions, identity, bundle, rng));
    ASSERT_TRUE(done) << done.error().message();
  }
  // The stanza the service delivers for `body` (a pre-key message until answered).
  Node stanza(ReceiveTwoClientsTest& t, std::string id, std::string body) {
    return stanza(t, std::move(id), text(std::move(body)));
  }
  Node stanza(ReceiveTwoClientsTest& t, std::string id, const oriel_proto::Message& message) {
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(message);
    auto sealed = t.run(proto::session_cipher::message_encrypt(padded, *address, sessions, identity));
    EXPECT_TRUE(sealed);
    std::string type = "msg";
    std::vector<std::uint8_t> bytes;
    if (const auto* pk = std::get_if<proto::PreKeySignalMessage>(&*sealed)) {
      type = "pkmsg";
      const auto& b = pk->serialized();
      bytes.assign(b.data(), b.data() + b.size());
    } else {
      const auto& b = std::get<proto::SignalMessage>(*sealed).serialized();
      bytes.assign(b.data(), b.data() + b.size());
    }
    Node enc = oriel_binary::NodeBuilder("enc")
                   .attr("v", "2")
                   .attr("type", type)
                   .bytes(std::move(bytes))
                   .build();
    return oriel_binary::NodeBuilder("message")
        .attr("from", device.to_string())
        .attr("id", std::move(id))
        .attr("type", "text")
        .attr("t", "1700000100")
        .children({std::move(enc)})
        .build();
  }

  Jid device;
  oriel_signal::crypto::OsRandom rng;
  oriel_signal::testing::MemorySessionStore sessions;
  oriel_signal::testing::MemoryIdentityStore identity;
  std::optional<oriel_signal::ProtocolAddress> address;
};

// A phone set up again under the same number has a new identity: B takes its pre-key
// message, replaces the stored identity and reacts to the change once (the contact's
// device record is cleared).
TEST_F(ReceiveTwoClientsTest, AReplacedIdentityIsReactedToOnce) {
  directory.add_account(kC, kCLid, 33);
  auto b = connect(kB, kBLid, 3);
  oriel::testing::LogCapture registry("oriel::client::device_registry", spdlog::level::info);
  const auto reactions = [&] {
    std::size_t n = 0;
    for (const auto& line : registry.lines()) n += line.find("Local identity change detected for") != std::string::npos;
    return n;
  };
  PhoneSender first(Jid::pn(kC));
  first.open_session(*this, *b->client, b->device);
  mailbox->enqueue(b->device, first.stanza(*this, "3EB0ID1", "before"));
  ASSERT_TRUE(settled(*b, 1));
  EXPECT_EQ(reactions(), 0u);

  PhoneSender again(Jid::pn(kC));
  again.open_session(*this, *b->client, b->device);
  mailbox->enqueue(b->device, again.stanza(*this, "3EB0ID2", "after"));
  ASSERT_TRUE(settled(*b, 2));
  EXPECT_TRUE(oriel_standin::eventually([&] { return reactions() == 1; })) << reactions();
  EXPECT_EQ(b->sink->texts_in(Jid::pn(kC).to_string()), (std::vector<std::string>{"before", "after"}));
}

// The history task's hand-over: keeps a notification only once the test lets it.
struct HeldBackHistory final : history_sync::HistorySyncPort {
  boost::asio::awaitable<bool> accept(std::string id, oriel_core::messages::DetachedHistorySync) override {
    {
      std::lock_guard lk(m);
      accepted.push_back(std::move(id));
    }
    co_return keep.load();
  }
  boost::asio::awaitable<void> run_task(history_sync::HistorySyncTask) override { co_return; }
  std::vector<std::string> seen() const {
    std::lock_guard lk(m);
    return accepted;
  }
  mutable std::mutex m;
  std::vector<std::string> accepted;
  std::atomic<bool> keep{false};
};

std::shared_ptr<Party> ReceiveTwoClientsTest::away_with_phone_and_contact(
    PhoneSender& phone, PhoneSender& c, std::function<void(client::ClientParts&)> customize) {
  directory.add_account(kC, kCLid, 33);
  auto b = connect(kB, kBLid, 3, std::move(customize));
  phone.open_session(*this, *b->client, b->device);
  c.open_session(*this, *b->client, b->device);
  if (HasFatalFailure()) return nullptr;
  go_away(b);
  return b;
}

oriel_proto::Message history_notification() {
  oriel_proto::Message m;
  auto& pm = m.protocol_message.emplace();
  pm.type = oriel_proto::ProtocolMessage::Type::VALUE_5;
  pm.history_sync_notification.emplace().sync_type = oriel_proto::HistorySyncType::RECENT;
  return m;
}

// A history notification from B's own phone that B3 cannot keep, in B3's offline drain with
// a contact's texts behind it: the texts are committed and acknowledged, the notification's
// message is not, and its Signal state is not kept either: the redelivery at the next
// connection decrypts again (no resend asked for) and, kept then, is acknowledged. The same
// for one that comes while B3 is live.
TEST_F(ReceiveTwoClientsTest, AHistoryNotificationNotKeptIsDecryptedAgainAtItsRedelivery) {
  auto history = std::make_shared<HeldBackHistory>();
  const auto held_back = [history](client::ClientParts& parts) {
    parts.ports.slot<history_sync::HistorySyncPort>() = history;
  };
  PhoneSender phone(Jid::pn(kB));
  PhoneSender c(Jid::pn(kC));
  auto b = away_with_phone_and_contact(phone, c, held_back);
  if (!b) return;
  oriel::testing::LogCapture durability("oriel::message::durability", spdlog::level::warn);
  oriel::testing::LogCapture receive("oriel::message::receive", spdlog::level::debug);
  const auto logged = [&](std::string_view prefix) {
    for (const auto& line : receive.lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  };
  mailbox->enqueue(b->device, phone.stanza(*this, "3EB0H1", history_notification()));
  mailbox->enqueue(b->device, c.stanza(*this, "3EB0T1", "one"));
  mailbox->enqueue(b->device, c.stanza(*this, "3EB0T2", "two"));

  auto drained = connect(kB, kBLid, 3, held_back);
  ASSERT_TRUE(oriel_standin::eventually([&] {
    return drained->sink->size() == 2 && mailbox->pending(drained->device) == std::vector<std::string>{"3EB0H1"};
  })) << ::testing::PrintToString(mailbox->pending(drained->device));
  EXPECT_EQ(drained->sink->texts_in(Jid::pn(kC).to_string()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(history->seen(), (std::vector<std::string>{"3EB0H1"}));
  EXPECT_FALSE(logged("warning [msg:3EB0H1]"));  // taken back

  history->keep = true;
  go_away(drained);
  auto again = connect(kB, kBLid, 3, held_back);
  ASSERT_TRUE(settled(*again, 1));
  EXPECT_EQ(history->seen(), (std::vector<std::string>{"3EB0H1", "3EB0H1"}));

  // Live: taken back after its commit was refused, before the flush that follows.
  history->keep = false;
  mailbox->enqueue(again->device, phone.stanza(*this, "3EB0H2", history_notification()));
  ASSERT_TRUE(oriel_standin::eventually([&] { return logged("debug [msg:3EB0H2] Not committed; leaving the message"); }));
  EXPECT_EQ(mailbox->pending(again->device), (std::vector<std::string>{"3EB0H2"}));
  EXPECT_FALSE(logged("warning [msg:3EB0H2]"));
  history->keep = true;
  go_away(again);
  auto last = connect(kB, kBLid, 3, held_back);
  ASSERT_TRUE(settled(*last, 1));
  EXPECT_EQ(history->seen(), (std::vector<std::string>{"3EB0H1", "3EB0H1", "3EB0H2", "3EB0H2"}));

  // Neither redelivery was taken for a duplicate: no resend asked for, nothing acknowledged
  // unstored.
  for (const auto& ack : mailbox->acks()) EXPECT_NE(ack.kind, "retry") << ack.id;
  EXPECT_EQ(durability.lines(), std::vector<std::string>{});
}

TEST_F(ReceiveTwoClientsTest, AThousandMessagesWhileAwayDrainInBatchesOfAtMost400) {
  directory.add_account(kC, kCLid, 33);
  PhoneSender c(Jid::pn(kC));
  auto b = connect(kB, kBLid, 3);
  c.open_session(*this, *b->client, b->device);
  if (HasFatalFailure()) return;
  go_away(b);

  constexpr int kAway = 1000;
  for (int i = 0; i < kAway; ++i) {
    mailbox->enqueue(b->device, c.stanza(*this, "3EB0C" + std::to_string(i), "away " + std::to_string(i)));
  }
  ASSERT_EQ(mailbox->pending(b->device).size(), static_cast<std::size_t>(kAway));

  // B starts again on its database: the backlog arrives marked offline, then the marker.
  auto back = connect(kB, kBLid, 3);
  // A thousand decryptions and commits: on a loaded test machine they take more than the
  // usual wait.
  ASSERT_TRUE(settled(*back, kAway, 60'000));
  // How the backlog splits into batches depends on when the end-of-offline marker's flush
  // runs, and the events follow the acks: only the bound, the order and the count are
  // checked, the events once they have all arrived.
  std::vector<std::string> want;
  for (int i = 0; i < kAway; ++i) want.push_back("away " + std::to_string(i));
  EXPECT_EQ(back->sink->texts_in(Jid::pn(kC).to_string()), want);
  EXPECT_TRUE(oriel_standin::eventually([&] {
    std::lock_guard lk(back->sink->m);
    return back->sink->event_texts.size() >= want.size();
  }));
  std::lock_guard lk(back->sink->m);
  std::size_t total = 0;
  for (const std::size_t n : back->sink->batches) {
    EXPECT_LE(n, 400u);
    total += n;
  }
  EXPECT_EQ(total, want.size()) << ::testing::PrintToString(back->sink->batches);
  EXPECT_EQ(back->sink->event_texts, want);
}


// The history task itself over a store whose first row write fails, in B3's offline drain
// with a contact's texts behind the phone's notification: the texts are committed and
// acknowledged at once, the notification is neither kept nor acknowledged, and nothing of
// it downloads or applies. At the next connection, the store healthy, its redelivery
// decrypts again (no resend asked for), is stored and applied once, with one receipt.
TEST_F(ReceiveTwoClientsTest, AHistoryNotificationWhoseRowFailsIsStoredAndAppliedOnceAtItsRedelivery) {
  PhoneSender phone(Jid::pn(kB));
  PhoneSender c(Jid::pn(kC));
  auto b = away_with_phone_and_contact(phone, c);
  if (!b) return;
  oriel::testing::LogCapture durability("oriel::message::durability", spdlog::level::warn);
  oriel::testing::LogCapture history("oriel::history_sync", spdlog::level::warn);
  oriel_proto::Message notification = history_notification();
  notification.protocol_message->history_sync_notification->inline_payload =
      oriel::standin::history::Blob().push_name(Jid::pn(kB).to_string(), "Phone B").compressed();
  mailbox->enqueue(b->device, phone.stanza(*this, "3EB0H1", notification));
  mailbox->enqueue(b->device, c.stanza(*this, "3EB0T1", "one"));
  mailbox->enqueue(b->device, c.stanza(*this, "3EB0T2", "two"));

  const auto failing_row = [](std::shared_ptr<oriel_sqlite_storage::SqliteStore> db) -> std::shared_ptr<store::Backend> {
    auto faulty = std::make_shared<oriel::testing::FaultyBackend>(std::move(db));
    faulty->fail_nth("put_pending_history_sync", 1, store::StoreError::database(oriel_core::Error("disk I/O error")));
    return faulty;
  };
  auto drained = connect(kB, kBLid, 3, {}, failing_row);
  ASSERT_TRUE(oriel_standin::eventually([&] {
    return drained->sink->size() == 2 && mailbox->pending(drained->device) == std::vector<std::string>{"3EB0H1"};
  })) << ::testing::PrintToString(mailbox->pending(drained->device));
  EXPECT_EQ(drained->sink->texts_in(Jid::pn(kC).to_string()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(history.lines(), (std::vector<std::string>{
                                 "warning History sync 3EB0H1 not stored (database operation error); its message is "
                                 "left unacknowledged to come again"}));
  const auto device = [](const Party& p) { return p.client->persistence_manager()->get_device_snapshot()->device; };
  EXPECT_NE(device(*drained).push_name, "Phone B");

  go_away(drained);
  auto again = connect(kB, kBLid, 3);
  ASSERT_TRUE(mailbox->wait_until_empty(again->device, 10'000));
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto applied = run(again->party->sqlite->history_sync_applied("3EB0H1", {}));
    return applied && *applied;
  }));
  EXPECT_EQ(device(*again).push_name, "Phone B");
  EXPECT_EQ(run(again->party->sqlite->count_pending_history_syncs()).value(), 0u);
  for (const auto& ack : mailbox->acks()) EXPECT_NE(ack.kind, "retry") << ack.id;
  EXPECT_EQ(durability.lines(), std::vector<std::string>{});
  EXPECT_EQ(history.lines().size(), 1u);
}

}  // namespace
}  // namespace oriel::message::receive_two_clients_test
