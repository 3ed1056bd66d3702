// The receive pipeline from the stanza to the durable, acknowledged event: a contact's
// first two messages, a redelivered message acknowledged again without a second copy, a
// group's distribution message then its skmsg, a group message without its sender key, and
// bad envelopes left unacknowledged.
// The sender side is a test-side Signal store; the receiver is a client on a session
// database with a recording hook.

#include <gtest/gtest.h>

#include "../../oriel_signal/tests/sender_key_store_double.hpp"

#include "oriel_proto/message.pb.hpp"
#include "../../oriel_signal/tests/session_store_doubles.hpp"
#include "message_test_support.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "receive_test_support.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/session.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "signal_store/support.hpp"

namespace oriel::message::receive_pipeline_test {
namespace {

namespace asio = boost::asio;
namespace proto = oriel_signal::protocol;
using oriel_binary::Jid;
using oriel_binary::Node;
using signal_store::testing::Party;
using test::enc;
using test::stanza;
using test::wire;

using test::Journal;

class SinkHook final : public InboundDurabilityHook {
 public:
  explicit SinkHook(Journal j) : journal(std::move(j)) {}
  asio::awaitable<std::expected<void, InboundHookError>> commit(std::vector<events::InboundMessage> messages) override {
    for (const auto& m : messages) {
      journal->push_back("hook:" + m.info->id + ":" + m.message->text.value_or("?"));
    }
    co_return std::expected<void, InboundHookError>();
  }
  Journal journal;
};

// The contact: its own keys and a session with the client's device built from the
// client's bundle (no one-time pre-key).
struct Contact {
  explicit Contact(Jid device) : device(std::move(device)), identity(oriel_signal::KeyPair::generate(rng), 77) {}
  Jid device;
  oriel_signal::crypto::OsRandom rng;
  oriel_signal::testing::MemorySessionStore sessions;
  oriel_signal::testing::MemoryIdentityStore identity;
  oriel_signal::testing::MemorySenderKeyStore sender_keys;
};

class ReceivePipelineTest : public signal_store::testing::SignalStoreTest {
 protected:
  void SetUp() override {
    // A linked account: the client's own device is this number's device 4.
    auto link = [](store::Device& d) { d.pn = Jid::pn("15550009999").with_device(4); };
    rt_.block_on(party.persistence->modify_device(link));
    client = test::journaled_client(party.persistence, rt_.handle(), journal);
    client->set_inbound_durability_hook(std::make_shared<SinkHook>(journal));
    client->receive_pipeline()->batcher().deactivate();  // live mode
    own = client->pn()->with_device(client->device_snapshot()->device.pn->device);
  }
  void TearDown() override {
    client->signal_shutdown_sync();
    client.reset();
    rt_.run_until_idle();
  }

  void open_session(Contact& contact) {
    const auto& d = client->device_snapshot()->device;
    proto::state::PreKeyBundle bundle;
    bundle.registration_id = d.registration_id;
    bundle.device_id = oriel_signal::DeviceId{own.device};
    bundle.signed_pre_key_id = d.signed_pre_key_id;
    bundle.signed_pre_key_public = d.signed_pre_key.public_key;
    bundle.signed_pre_key_signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
    bundle.identity_key = d.identity_key.public_key;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(own);
    auto done = run(proto::session::process_prekey_bundle(address, contact.sessions, contact.identity, bundle, contact.rng));
    ASSERT_TRUE(done) << done.error().message();
  }
  // The session payload of `message` from `contact`, and its type text.
  std::pair<std::string, std::vector<std::uint8_t>> seal(Contact& contact, const oriel_proto::Message& message) {
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(own);
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(message);
    auto sealed = run(proto::session_cipher::message_encrypt(padded, address, contact.sessions, contact.identity));
    EXPECT_TRUE(sealed);
    if (const auto* pk = std::get_if<proto::PreKeySignalMessage>(&*sealed)) {
      const auto& s = pk->serialized();
      return {"pkmsg", std::vector<std::uint8_t>(s.data(), s.data() + s.size())};
    }
    const auto& s = std::get<proto::SignalMessage>(*sealed).serialized();
    return {"msg", std::vector<std::uint8_t>(s.data(), s.data() + s.size())};
  }
  static Node enc_bytes(const std::string& type, std::vector<std::uint8_t> bytes) {
    return oriel_binary::NodeBuilder("enc").attr("v", "2").attr("type", type).bytes(std::move(bytes)).build();
  }
  std::vector<std::pair<std::string_view, std::string>> attrs(std::string id, const Jid& from,
                                                                std::optional<Jid> participant = std::nullopt) {
    std::vector<std::pair<std::string_view, std::string>> a{
        {"id", std::move(id)}, {"from", from.to_string()}, {"t", std::to_string(std::time(nullptr))}, {"type", "text"}};
    if (participant) a.emplace_back("participant", participant->to_string());
    return a;
  }
  // Hands the stanza to the router's entry and lets the lane finish it.
  bool deliver(const Node& node) {
    bool skip_ack = false;
    auto shared = wire(node);
    auto inside = rt_.enter();
    run(client->core().router().find("message")->handle(client->context(), shared, &skip_ack));
    rt_.run_until_idle();
    return skip_ack;
  }
  static oriel_proto::Message text(std::string t) {
    oriel_proto::Message m;
    m.text = std::move(t);
    return m;
  }
  // The sender-key name of `contact` in `group`, and its skmsg payload of `t`.
  static proto::SenderKeyName sender_key_name(const Contact& contact, const Jid& group) {
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(contact.device.to_non_ad());
    return proto::SenderKeyName::from_parts(group.to_string(), address.as_str());
  }
  std::vector<std::uint8_t> sender_key_message(Contact& contact, const Jid& group, std::string t) {
    auto padded = oriel_core::messages::MessageUtils::encode_and_pad(text(std::move(t)));
    auto sealed = run(proto::group_encrypt(contact.sender_keys, sender_key_name(contact, group), padded, contact.rng));
    EXPECT_TRUE(sealed);
    return sealed->serialized();
  }

  Party party{rt_, db()};
  Journal journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<client::Client> client;
  Jid own;
};

TEST_F(ReceivePipelineTest, DirectTextsArriveInOrderAndARedeliveryIsOnlyAcked) {
  Contact a(Jid::pn("15550077").with_device(1));
  open_session(a);
  auto [t1, c1] = seal(a, text("one"));
  auto [t2, c2] = seal(a, text("two"));  // still a pkmsg: the client has not answered
  EXPECT_EQ(t1, "pkmsg");
  const Node first = stanza(attrs("M1", a.device), {enc_bytes(t1, c1)});
  EXPECT_FALSE(deliver(first));
  EXPECT_FALSE(deliver(stanza(attrs("M2", a.device), {enc_bytes(t2, c2)})));
  EXPECT_EQ(*journal, (std::vector<std::string>{"hook:M1:one", "ack:M1", "hook:M2:two", "ack:M2"}));
  // The server delivers M1 again: the marker says the hook has it.
  journal->clear();
  deliver(first);
  EXPECT_EQ(*journal, (std::vector<std::string>{"ack:M1"}));
}

TEST_F(ReceivePipelineTest, GroupDistributionThenSenderKeyMessage) {
  Contact a(Jid::pn("15550088").with_device(2));
  open_session(a);
  const Jid group = Jid::group("120363000001");
  auto skdm = run(proto::create_sender_key_distribution_message(a.sender_keys, sender_key_name(a, group), a.rng));
  ASSERT_TRUE(skdm);
  oriel_proto::Message carrier;
  carrier.sender_key_distribution_message_2 = oriel_proto::Message::SenderKeyDistributionMessage{};
  carrier.sender_key_distribution_message_2->group_jid = group.to_string();
  carrier.sender_key_distribution_message_2->sender_key_distribution = skdm->serialized();
  auto [t1, c1] = seal(a, carrier);
  deliver(stanza(attrs("G1", group, a.device),
                 {enc_bytes(t1, c1), enc_bytes("skmsg", sender_key_message(a, group, "hello group"))}));
  deliver(stanza(attrs("G2", group, a.device), {enc_bytes("skmsg", sender_key_message(a, group, "second"))}));
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"hook:G1:hello group", "ack:G1", "hook:G2:second", "ack:G2"}));
}

// A group message whose sender key the client never got is asked for again (a retry
// receipt, whose transport ack acknowledges it), unless the read of its buffered row
// fails: then nothing at all goes out, and the redelivery decides.
TEST_F(ReceivePipelineTest, AMissingSenderKeyIsAskedForUnlessItsBufferCannotBeRead) {
  Contact a(Jid::pn("15550101").with_device(2));
  const Jid group = Jid::group("120363000003");
  // The key is made, never distributed.
  ASSERT_TRUE(run(proto::create_sender_key_distribution_message(a.sender_keys, sender_key_name(a, group), a.rng)));
  const Node message = stanza(attrs("K1", group, a.device), {enc_bytes("skmsg", sender_key_message(a, group, "unseen"))});
  party.faulty->fail_nth("get_pending_inbound", 1, signal_store::testing::store_failure());
  deliver(message);
  EXPECT_TRUE(journal->empty()) << ::testing::PrintToString(*journal);
  deliver(message);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_TRUE(journal->front().starts_with("retry:K1:")) << journal->front();
}

TEST_F(ReceivePipelineTest, BadPayloadsAreNeverAcknowledged) {
  Contact a(Jid::pn("15550099").with_device(1));
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::uint8_t> bytes;
    const char* outcome;
  };
  const Case cases[] = {
      {"unparsable msg", "msg", {0x01, 0x02, 0x03}, "nack:X0:ParsingError"},
      {"unparsable pkmsg", "pkmsg", {0x33, 0x0a}, "nack:X1:ParsingError"},
      {"skmsg without a sender key", "skmsg", {0x33, 0x0a, 0x01}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal->clear();
    const std::string id = "X" + std::to_string(n++);
    const Jid from = c.type == "skmsg" ? Jid::group("120363000002") : a.device;
    deliver(stanza(attrs(id, from, c.type == "skmsg" ? std::optional<Jid>(a.device) : std::nullopt),
                   {enc_bytes(c.type, c.bytes)}));
    for (const auto& e : *journal) EXPECT_FALSE(e.starts_with("ack:")) << e;
    if (c.outcome) { EXPECT_NE(std::find(journal->begin(), journal->end(), c.outcome), journal->end()); }
  }
  // A ciphertext already decrypted under another id reached no hook: it is not acked and
  // the sender is asked to resend, the stanza left unacknowledged.
  Contact b(Jid::pn("15550100").with_device(1));
  open_session(b);
  auto [t, bytes] = seal(b, text("x"));
  deliver(stanza(attrs("Y1", b.device), {enc_bytes(t, bytes)}));
  journal->clear();
  deliver(stanza(attrs("Y2", b.device), {enc_bytes(t, bytes)}));
  EXPECT_EQ(*journal, (std::vector<std::string>{"resend:Y2"}));
}

}  // namespace
}  // namespace oriel::message::receive_pipeline_test
