// Message secrets between two clients on session databases through the service
// stand-in's relay, each receiving through its own receive pipeline: A's text to B and
// B's answer carry secrets; B's sealed edit of its answer, its sealed reaction and comment
// on A's text arrive at A as the legacy edit, the opened reaction and the comment; a bot
// reply sealed with the secret of A's text, still in A's write buffer, opens without a
// store read, and one naming A by its LID opens through the alternate lookup.

#include <gtest/gtest.h>

#include <mutex>

#include "addon/addon_test_support.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel/client/client.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/send/types.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_proto/wire.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"

namespace oriel::client::msg_secret_client_e2e_test {
namespace {

namespace asio = boost::asio;
using addon::testing::seal_addon;
using addon::testing::seal_bot;
using addon::testing::test_iv;
using oriel_binary::Jid;
using oriel_binary::Node;
using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

using oriel::testing::text;

// Every message a party committed, in order.
class Inbox final : public message::InboundDurabilityHook {
 public:
  asio::awaitable<std::expected<void, message::InboundHookError>> commit(
      std::vector<events::InboundMessage> messages) override {
    std::lock_guard lk(m);
    for (auto& msg : messages) got.emplace_back(msg.info, msg.message);
    co_return std::expected<void, message::InboundHookError>();
  }
  std::optional<std::pair<SharedInfo, std::shared_ptr<const oriel_proto::Message>>> find(const std::string& id) {
    std::lock_guard lk(m);
    for (const auto& g : got) {
      if (g.first->id == id) return g;
    }
    return std::nullopt;
  }
  std::mutex m;
  std::vector<std::pair<SharedInfo, std::shared_ptr<const oriel_proto::Message>>> got;
};

struct Party {
  std::shared_ptr<oriel::testing::StandInParty> party;
  std::shared_ptr<oriel::testing::FaultyBackend> store;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  // The party's, for short.
  std::shared_ptr<Client> client;
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> sqlite;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  Jid device;
};

class MsgSecretE2E : public ::testing::Test {
 protected:
  MsgSecretE2E() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }
  ~MsgSecretE2E() override {
    for (auto& p : parties_) p->store->release("put_msg_secrets");
    parties_.clear();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device 3), logged in, keys uploaded, attached to the relay,
  // receiving in live mode into its inbox.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid) {
    auto p = std::make_shared<Party>();
    auto* raw = p.get();
    p->party = parties.connect({.pn = pn,
                                .lid = lid,
                                .lid_bundle_one_time_keys = true,
                                .offline = oriel::testing::OfflineBacklog::Ended,
                                .backend =
                                    [raw](std::shared_ptr<oriel_sqlite_storage::SqliteStore> db) {
                                      raw->store = std::make_shared<oriel::testing::FaultyBackend>(std::move(db));
                                      return std::shared_ptr<store::Backend>(raw->store);
                                    },
                                .before_run =
                                    [inbox = p->inbox](Client& c) {
                                      c.set_inbound_durability_hook(inbox);
                                      c.receive_pipeline()->batcher().deactivate();
                                    }});
    p->client = p->party->client;
    p->sqlite = p->party->sqlite;
    p->peer = p->party->peer;
    p->device = p->party->device;
    relay.attach(p->peer);
    parties_.push_back(p);
    return p;
  }

  // What `to` committed as message `id`, once it has.
  std::pair<SharedInfo, std::shared_ptr<const oriel_proto::Message>> received(Party& to, const std::string& id) {
    EXPECT_TRUE(oriel_standin::eventually([&] { return to.inbox->find(id).has_value(); })) << id;
    auto got = to.inbox->find(id);
    if (!got) return {std::make_shared<oriel_core::types::MessageInfo>(), std::make_shared<oriel_proto::Message>()};
    return *got;
  }
  std::string send(Party& from, const Jid& to, const oriel_proto::Message& m) {
    auto sent = run(from.client->send_message(to, m));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
    return sent ? sent->message_id : std::string();
  }
  // The secret `party` keeps for (chat, sender, id), from its buffer or its store.
  std::vector<std::uint8_t> secret_at(Party& party, const Jid& chat, const Jid& sender, const std::string& id) {
    auto found = run(party.client->service<oriel::msg_secret::MessageSecretService>().lookup_addon_target_secret(
        "t", chat.to_non_ad_string(), sender, id, std::nullopt));
    EXPECT_TRUE(found) << id;
    return found ? found->first : std::vector<std::uint8_t>();
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "secret"};

 private:
  std::vector<std::shared_ptr<Party>> parties_;
};

TEST_F(MsgSecretE2E, SealedAddOnsAndBotRepliesArriveAsOrdinaryContent) {
  auto a = connect(kA, kALid);
  auto b = connect(kB, kBLid);
  const Jid a_pn = Jid::pn(kA), b_pn = Jid::pn(kB);
  // A's secrets stay in its write buffer for the whole test.
  a->store->stall("put_msg_secrets");

  const std::string m0 = send(*a, b_pn, text("hello B"));
  auto [m0_info, m0_at_b] = received(*b, m0);
  ASSERT_TRUE(m0_at_b->message_context_info && m0_at_b->message_context_info->message_secret);
  const auto m0_secret = *m0_at_b->message_context_info->message_secret;
  EXPECT_EQ(secret_at(*b, a_pn, a_pn, m0), m0_secret);  // captured by B
  EXPECT_EQ(secret_at(*a, b_pn, a_pn, m0), m0_secret);  // kept by A for its sent text

  const std::string m1 = send(*b, a_pn, text("hi A"));
  auto [m1_info, m1_at_a] = received(*a, m1);
  EXPECT_EQ(m1_at_a->text, "hi A");
  const auto m1_secret = secret_at(*b, a_pn, b_pn, m1);
  EXPECT_EQ(secret_at(*a, b_pn, b_pn, m1), m1_secret);

  const std::string a_text = a_pn.to_non_ad_string(), b_text = b_pn.to_non_ad_string();
  oriel_proto::MessageKey m0_key;  // A's text as B names it
  m0_key.remote_jid = a_text;
  m0_key.from_me = false;
  m0_key.id = m0;

  // B edits its answer.
  oriel_proto::Message inner;
  auto& pm = inner.protocol_message.emplace();
  pm.type = oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT;
  pm.edited_message.emplace().text = "hi A, edited";
  oriel_proto::Message edit;
  auto& sem = edit.secret_encrypted_message.emplace();
  sem.target_key.emplace().id = m1;
  sem.target_key->from_me = true;
  sem.target_key->remote_jid = a_text;
  sem.iv = test_iv();
  sem.kind = oriel_proto::SecretEncryptedMessage::Field4Enum::MESSAGE_EDIT;
  sem.payload = seal_addon(m1_secret, test_iv(), {m1, b_text, b_text, addon::AddonUseCase::MessageEdit},
                           oriel_core::codec::message_to_vec(inner));
  const std::string e1 = send(*b, a_pn, edit);

  // B reacts to A's text; the reaction carries no key of its own.
  oriel_proto::ReactionMessage reaction;
  reaction.field_2 = "+1";
  oriel_proto::Message react;
  auto& er = react.enc_reaction_message.emplace();
  er.target_key = m0_key;
  er.iv = test_iv();
  er.payload = seal_addon(m0_secret, test_iv(), {m0, a_text, b_text, addon::AddonUseCase::EncReaction},
                          [&] {
                            oriel_proto::wire::SizeCache cache;
                            (void)reaction.compute_size(cache);
                            std::vector<std::uint8_t> out;
                            reaction.write_to(cache, out);
                            return out;
                          }());
  const std::string r1 = send(*b, a_pn, react);

  // B comments on A's text.
  oriel_proto::Message comment;
  auto& ec = comment.enc_comment_message.emplace();
  ec.target_key = m0_key;
  ec.iv = test_iv();
  ec.payload = seal_addon(m0_secret, test_iv(), {m0, a_text, b_text, addon::AddonUseCase::EncComment},
                          oriel_core::codec::message_to_vec(text("nice one")));
  const std::vector<std::uint8_t> c1_secret(32, 0x33);
  comment.message_context_info.emplace().message_secret = c1_secret;  // the carrier's own secret
  const std::string c1 = send(*b, a_pn, comment);

  auto [e1_info, e1_at_a] = received(*a, e1);
  ASSERT_TRUE(e1_at_a->protocol_message);
  EXPECT_EQ(e1_at_a->protocol_message->type, oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT);
  ASSERT_TRUE(e1_at_a->protocol_message->edited_message);
  EXPECT_EQ(e1_at_a->protocol_message->edited_message->text, "hi A, edited");
  EXPECT_FALSE(e1_at_a->secret_encrypted_message);

  auto [r1_info, r1_at_a] = received(*a, r1);
  ASSERT_TRUE(r1_at_a->reaction_message);
  EXPECT_EQ(r1_at_a->reaction_message->field_2, "+1");
  ASSERT_TRUE(r1_at_a->reaction_message->key);
  EXPECT_EQ(r1_at_a->reaction_message->key->id, m0);
  EXPECT_EQ(r1_at_a->reaction_message->key->remote_jid, a_text);

  auto [c1_info, c1_at_a] = received(*a, c1);
  EXPECT_EQ(c1_at_a->text, "nice one");
  // The comment takes the carrier's secret, which is kept under the comment's id.
  ASSERT_TRUE(c1_at_a->message_context_info && c1_at_a->message_context_info->message_secret);
  EXPECT_EQ(*c1_at_a->message_context_info->message_secret, c1_secret);
  EXPECT_EQ(secret_at(*a, b_pn, b_pn, c1), c1_secret);

  // A bot answers A's text in the chat with B; the secret is found in A's write buffer.
  const Jid bot = Jid::pn("13135550002");
  const auto reads = a->store->calls("get_msg_secret") + a->store->calls("get_msg_secret_with_ts");
  auto bot_reply = [&](std::string id, const Jid& sealed_for, bool name_sender) {
    const std::string target = sealed_for.to_non_ad_string(), bot_text = bot.to_non_ad_string();
    oriel_proto::MessageSecretMessage sealed;
    sealed.enc_iv = test_iv();
    sealed.enc_payload = seal_bot(m0_secret, test_iv(), {id, target, bot_text},
                                  oriel_core::codec::message_to_vec(text("bot says hi")));
    oriel_proto::wire::SizeCache cache;
    (void)sealed.compute_size(cache);
    std::vector<std::uint8_t> bytes;
    sealed.write_to(cache, bytes);
    auto meta = oriel_binary::NodeBuilder("meta").attr("target_id", m0).attr("target_chat_jid", b_pn.to_string());
    if (name_sender) meta = std::move(meta).attr("target_sender_jid", sealed_for.to_string());
    Node stanza = oriel_binary::NodeBuilder("message")
                      .attr("from", bot.to_string())
                      .attr("id", id)
                      .attr("type", "text")
                      .attr("t", "1700000100")
                      .children(std::vector<Node>{
                          oriel_binary::NodeBuilder("enc").attr("v", "2").attr("type", "msmsg").bytes(bytes).build(),
                          std::move(meta).build()})
                      .build();
    EXPECT_TRUE(a->peer->push_node(stanza));
    return received(*a, id).second;
  };
  EXPECT_EQ(bot_reply("BR1", a_pn, false)->text, "bot says hi");
  EXPECT_EQ(a->store->calls("get_msg_secret") + a->store->calls("get_msg_secret_with_ts"), reads);

  // Sealed under A's LID: the stored mapping leads to the secret kept under the phone number.
  ASSERT_TRUE(run(a->sqlite->put_lid_mapping(store::LidPnMappingEntry{kALid, kA, 1, "test", 1})));
  EXPECT_EQ(bot_reply("BR2", Jid::lid(kALid), true)->text, "bot says hi");
}

}  // namespace
}  // namespace oriel::client::msg_secret_client_e2e_test
