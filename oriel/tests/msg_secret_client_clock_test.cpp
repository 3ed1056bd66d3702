// The client's message secrets on virtual time, over a session database behind a
// fault-injecting store: a failed write keeps the captured secret and the back-off writes
// it; bot replies found in the write buffer without a store read, under the account's LID
// through the alternate lookup, with the edit-target id fallback, and the nacks of bad
// replies; a resolver that never answers given up at 5 s; the edit window; the bounded
// write at disconnect and the direct mode after it.

#include <gtest/gtest.h>

#include <mutex>

#include "addon/addon_test_support.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel/client/client.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "msg_secret_buffer/msg_secret_write_buffer.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/messages/codec.hpp"
#include "signal_store/support.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::client::msg_secret_client_clock_test {
namespace {

namespace asio = boost::asio;
using addon::testing::seal_addon;
using addon::testing::seal_bot;
using addon::testing::test_iv;
using addon::testing::test_secret;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::types::MessageInfo;
using SharedInfo = std::shared_ptr<const MessageInfo>;
using Journal = std::shared_ptr<std::vector<std::string>>;

constexpr std::int64_t kNow = 1'760'000'000;  // the manual clock's start, in seconds
const std::string kOwnPn = "15550009999", kOwnLid = "800000009";
const Jid kPeer = Jid::pn("15550001234");

oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

// Records every committed message as "<id>:<text or kind>".
class SinkHook final : public message::InboundDurabilityHook {
 public:
  explicit SinkHook(Journal j) : journal(std::move(j)) {}
  asio::awaitable<std::expected<void, message::InboundHookError>> commit(
      std::vector<events::InboundMessage> messages) override {
    for (const auto& m : messages) {
      std::string what = m.message->text.value_or("");
      if (m.message->protocol_message) what = "edit";
      if (m.message->reaction_message) what = "reaction";
      journal->push_back("hook:" + m.info->id + ":" + what);
    }
    co_return std::expected<void, message::InboundHookError>();
  }
  Journal journal;
};

// Waits for a virtual hour: never answers within any budget a test uses.
class SilentResolver final : public cache_config::OriginalMessageResolver {
 public:
  explicit SilentResolver(std::shared_ptr<oriel_core::runtime::Runtime> rt) : rt_(std::move(rt)) {}
  asio::awaitable<std::optional<std::array<std::uint8_t, 32>>> resolve(std::string, std::string,
                                                                     std::string) override {
    ++calls;
    co_await rt_->sleep(Duration::from_secs(3600));
    co_return std::nullopt;
  }
  int calls = 0;

 private:
  std::shared_ptr<oriel_core::runtime::Runtime> rt_;
};

// Answers every question with the test secret.
class AnsweringResolver final : public cache_config::OriginalMessageResolver {
 public:
  asio::awaitable<std::optional<std::array<std::uint8_t, 32>>> resolve(std::string, std::string,
                                                                     std::string) override {
    std::array<std::uint8_t, 32> s{};
    auto t = test_secret();
    std::copy(t.begin(), t.end(), s.begin());
    co_return s;
  }
};

// Acks and nacks journaled, not sent.
struct JournaledAnswers final : oriel::testing::ForwardingReceiveAnswers {
  explicit JournaledAnswers(Journal j) : j(std::move(j)) {}
  asio::awaitable<void> ack_received_message(SharedInfo info) override {
    j->push_back("ack:" + info->id);
    co_return;
  }
  void spawn_nack(SharedInfo info, nack::NackReason r, std::string) override {
    j->push_back("nack:" + info->id + ":" + r.debug());
  }
  Journal j;
};

class MsgSecretClientTest : public signal_store::testing::SignalStoreTest {
 protected:
  void SetUp() override {
    auto link = [](store::Device& d) {
      d.pn = Jid::pn(kOwnPn).with_device(4);
      d.lid = Jid::lid(kOwnLid).with_device(4);
    };
    rt_.block_on(party.persistence->modify_device(link));
  }
  void TearDown() override {
    if (client) client->signal_shutdown_sync();
    client.reset();
    rt_.run_until_idle();
  }

  void make_client(std::shared_ptr<cache_config::OriginalMessageResolver> resolver = nullptr) {
    oriel::testing::LinkedRecord record{nullptr, party.persistence};
    auto parts = oriel::testing::linked_client_parts(record, nullptr, rt_.handle());
    parts.cache_config.original_message_resolver = std::move(resolver);
    parts.ports.slot<receipt::ReceiveAnswerPort>() = std::make_shared<JournaledAnswers>(journal);
    client = Client::assemble(std::move(parts));
    client->set_inbound_durability_hook(std::make_shared<SinkHook>(journal));
    client->receive_pipeline()->batcher().deactivate();  // live mode
  }

  static SharedInfo info(std::string id, Jid chat, Jid sender, std::int64_t secs = kNow) {
    auto i = std::make_shared<MessageInfo>();
    i->id = std::move(id);
    i->source.chat = std::move(chat);
    i->source.sender = std::move(sender);
    i->source.is_group = i->source.chat.server == oriel_binary::Server::Group;
    i->timestamp = oriel_core::time::UtcDateTime(std::chrono::seconds(secs));
    return i;
  }
  // A bot reply to `target_id` from a bot JID, sealed with `secret` under `target_sender`
  // and `sealed_id`.
  struct Reply {
    SharedInfo info;
    oriel_core::SharedBytes payload;
  };
  static Reply reply(std::string id, std::string target_id, const Jid& target_sender, std::string sealed_id,
                     std::vector<std::uint8_t> secret = test_secret(), bool meta_sender = false) {
    const Jid bot = Jid::pn("13135550002");
    auto i = std::make_shared<MessageInfo>(*info(id, bot, bot.with_device(0)));
    i->meta.emplace().target_id = std::move(target_id);
    if (meta_sender) i->meta->target_sender = target_sender;
    const std::string target_text = target_sender.to_non_ad_string(), bot_text = bot.to_non_ad_string();
    addon::bot_message::BotMessageContext ctx{sealed_id, target_text, bot_text};
    oriel_proto::MessageSecretMessage m;
    m.enc_iv = test_iv();
    m.enc_payload = seal_bot(secret, test_iv(), ctx, oriel_core::codec::message_to_vec(text("from the bot")));
    return {i, oriel_core::SharedBytes::from_vector(oriel_proto::encode(m))};
  }
  // The row of a secret the account sent in the chat with `chat` as message `id`.
  store::MsgSecretEntry sent_entry(const Jid& chat, std::string id) {
    return store::MsgSecretEntry::create(chat, Jid::pn(kOwnPn), test_secret(), std::move(id), 0, kNow);
  }
  void queue(store::MsgSecretEntry e) {
    std::vector<store::MsgSecretEntry> v;
    v.push_back(std::move(e));
    auto inside = rt_.enter();
    run(client->service<oriel::msg_secret::MessageSecretService>().persist_msg_secret_entries(std::move(v)));
  }
  void handle(const Reply& r) {
    auto inside = rt_.enter();
    run(client->ports().slot<msg_secret::SecretPort>()->handle_msmsg_payload(r.info, r.payload, 0));
    rt_.run_until_idle();
  }
  std::optional<store::Bytes> stored(const Jid& chat, const Jid& sender, const std::string& id) {
    auto got = run(party.sqlite->get_msg_secret(chat.to_non_ad_string(), sender.to_non_ad_string(), id));
    return got ? *got : std::nullopt;
  }

  signal_store::testing::Party party{rt_, db()};
  Journal journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Client> client;
};

TEST_F(MsgSecretClientTest, CapturedSecretsSurviveAFailedWriteAndTheBackOffWritesThem) {
  make_client();
  party.faulty->fail_nth("put_msg_secrets", 1, signal_store::testing::store_failure());
  struct Case {
    const char* name;
    Jid chat;
    bool forwarded;
    std::vector<Jid> senders;  // rows expected
  };
  const Jid bot_chat("867051314767696", oriel_binary::Server::Bot);
  const Case cases[] = {
      {"direct text", kPeer, false, {kPeer}},
      {"bot chat: the bot and the account's LID", bot_chat, false, {bot_chat, Jid::lid(kOwnLid)}},
      {"forwarded", Jid::pn("15550004321"), true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto m = text("hello");
    m.message_context_info.emplace().message_secret = test_secret();
    if (c.forwarded) {
      auto& ext = m.extended_text_message.emplace();
      ext.text = "hello";
      ext.context_info.emplace().is_forwarded = true;
    }
    auto i = info("C" + std::to_string(n++), c.chat, c.chat.with_device(c.chat.server == oriel_binary::Server::Pn ? 2 : 0));
    auto inside = rt_.enter();
    run(client->service<oriel::msg_secret::MessageSecretService>().maybe_capture_inbound_msg_secret(
        std::make_shared<const oriel_proto::Message>(m), i));
  }
  rt_.run_until_idle();
  // The first write failed: nothing is stored, and every row is still found in the buffer.
  EXPECT_EQ(party.faulty->calls("put_msg_secrets"), 1u);
  EXPECT_EQ(client->service<oriel::msg_secret::MessageSecretService>().msg_secret_buffer().pending_len(), 3u);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "C" + std::to_string(n++);
    for (const auto& s : c.senders) {
      EXPECT_FALSE(stored(c.chat, s, id));
      EXPECT_TRUE(client->service<oriel::msg_secret::MessageSecretService>().msg_secret_buffer().lookup(
          c.chat.to_non_ad_string(), s.to_non_ad_string(), id));
    }
  }
  rt_.advance(Duration::from_secs(1));
  rt_.run_until_idle();
  EXPECT_EQ(client->service<oriel::msg_secret::MessageSecretService>().msg_secret_buffer().pending_len(), 0u);
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "C" + std::to_string(n++);
    for (const auto& s : c.senders) EXPECT_EQ(stored(c.chat, s, id), test_secret());
  }
}

TEST_F(MsgSecretClientTest, BotRepliesOpenFromTheBufferTheAlternateAndTheEditTarget) {
  make_client();
  const Jid own_pn = Jid::pn(kOwnPn), own_lid = Jid::lid(kOwnLid);
  // The account's message M0 to the bot chat: its secret is pending, the store is stalled.
  party.faulty->stall("put_msg_secrets");
  const Jid bot = Jid::pn("13135550002");
  queue(sent_entry(bot, "M0"));
  ASSERT_TRUE(client->service<oriel::msg_secret::MessageSecretService>().msg_secret_buffer().lookup(
      bot.to_non_ad_string(), own_pn.to_non_ad_string(), "M0"));

  handle(reply("R1", "M0", own_pn, "R1"));
  EXPECT_EQ(party.faulty->calls("get_msg_secret"), 0u);
  EXPECT_EQ(*journal, (std::vector<std::string>{"hook:R1:from the bot", "ack:R1"}));

  // Sealed under the account's LID while the secret is kept under its phone number: the
  // stored mapping finds it.
  party.faulty->release("put_msg_secrets");
  rt_.run_until_idle();
  store::LidPnMappingEntry mapping{kOwnLid, kOwnPn, kNow, "test", kNow};
  ASSERT_TRUE(run(party.sqlite->put_lid_mapping(mapping)));
  journal->clear();
  handle(reply("R2", "M0", own_lid, "R2", test_secret(), true));
  EXPECT_EQ(*journal, (std::vector<std::string>{"hook:R2:from the bot", "ack:R2"}));

  // An inner part of an edited reply, sealed under its own id: the edit target's id fails
  // first, the own id opens it. With edit type "first" the edit target is not tried.
  journal->clear();
  auto edited = [&](std::string id, std::string sealed_id, oriel_core::types::BotEditType type) {
    auto r = reply(id, "M0", own_pn, std::move(sealed_id));
    auto i = std::make_shared<MessageInfo>(*r.info);
    i->bot.emplace().edit_type = type;
    i->bot->edit_target_id = "R1";
    r.info = i;
    return r;
  };
  handle(edited("R3", "R3", oriel_core::types::BotEditType::Inner));
  handle(edited("R4", "R1", oriel_core::types::BotEditType::First));
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"hook:R3:from the bot", "ack:R3", "nack:R4:MissingMessageSecret"}));
}

TEST_F(MsgSecretClientTest, BadBotRepliesAreNacked) {
  make_client();
  queue(sent_entry(Jid::pn("13135550002"), "M0"));
  const Jid own_pn = Jid::pn(kOwnPn);
  auto good = reply("B0", "M0", own_pn, "B0");
  auto with = [&](std::string id, auto change) {
    Reply r = reply(id, "M0", own_pn, id);
    auto i = std::make_shared<MessageInfo>(*r.info);
    auto decoded = oriel_core::codec::message_secret_message_decode(r.payload.span());
    change(*i, *decoded, r);
    if (r.payload.size() != 3) r.payload = oriel_core::SharedBytes::from_vector(oriel_proto::encode(*decoded));
    r.info = i;
    return r;
  };
  using M = oriel_proto::MessageSecretMessage;
  const std::pair<Reply, const char*> cases[] = {
      {with("B1", [](MessageInfo&, M&, Reply& r) { r.payload = oriel_core::SharedBytes::from_vector({0xff, 0xff, 0xff}); }),
       "nack:B1:ParsingError"},
      {with("B2", [](MessageInfo&, M& m, Reply&) { m.enc_iv.reset(); }), "nack:B2:ParsingError"},
      {with("B3", [](MessageInfo& i, M&, Reply&) { i.meta->target_id.reset(); }), "nack:B3:MissingMessageSecret"},
      {with("B4", [](MessageInfo& i, M&, Reply&) { i.meta->target_id = "unknown"; }), "nack:B4:MissingMessageSecret"},
      {with("B5", [](MessageInfo&, M& m, Reply&) { m.enc_payload->back() ^= 1; }), "nack:B5:MissingMessageSecret"},
  };
  for (const auto& [r, want] : cases) {
    SCOPED_TRACE(want);
    journal->clear();
    handle(r);
    EXPECT_EQ(*journal, (std::vector<std::string>{want}));
  }
  // A plaintext that is no Message.
  journal->clear();
  oriel_proto::MessageSecretMessage m;
  m.enc_iv = test_iv();
  const std::string target = own_pn.to_non_ad_string(), bot = Jid::pn("13135550002").to_non_ad_string();
  addon::bot_message::BotMessageContext ctx{"B6", target, bot};
  m.enc_payload = seal_bot(test_secret(), test_iv(), ctx, std::vector<std::uint8_t>{0xff, 0xff});
  Reply r6 = good;
  auto i6 = std::make_shared<MessageInfo>(*good.info);
  i6->id = "B6";
  r6.info = i6;
  r6.payload = oriel_core::SharedBytes::from_vector(oriel_proto::encode(m));
  handle(r6);
  EXPECT_EQ(*journal, (std::vector<std::string>{"nack:B6:ParsingError"}));
}

TEST_F(MsgSecretClientTest, AResolverThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  auto silent = std::make_shared<SilentResolver>(rt_.handle());
  make_client(silent);
  auto r = reply("T1", "M9", Jid::pn(kOwnPn), "T1");
  bool done = false;
  {
    auto inside = rt_.enter();
    rt_.handle()->spawn_detached([](std::shared_ptr<Client> c, Reply r, bool* done) -> asio::awaitable<void> {
      co_await c->ports().slot<msg_secret::SecretPort>()->handle_msmsg_payload(r.info, r.payload, 0);
      *done = true;
    }(client, r, &done));
  }
  rt_.run_until_idle();
  EXPECT_GE(silent->calls, 1);
  rt_.advance(Duration::from_millis(4999));
  EXPECT_FALSE(done);
  rt_.advance(Duration::from_millis(1));
  rt_.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_EQ(*journal, (std::vector<std::string>{"nack:T1:MissingMessageSecret"}));
}

TEST_F(MsgSecretClientTest, SealedEditsKeepTheWindowUnlessTheSecretCameFromTheResolver) {
  make_client(std::make_shared<AnsweringResolver>());
  // The peer's message P1 (its secret captured at kNow) and P2 (known only to the resolver).
  queue(store::MsgSecretEntry::create(kPeer, kPeer, test_secret(), "P1", 0, kNow));
  auto edit_of = [&](std::string target, std::int64_t at, std::string id) {
    oriel_proto::Message inner;
    auto& pm = inner.protocol_message.emplace();
    pm.type = oriel_proto::ProtocolMessage::Type::REVOKE;  // rewritten as an edit whatever it was
    pm.edited_message.emplace().text = "edited";
    const std::string sender = kPeer.to_non_ad_string();
    addon::AddonContext ctx{target, sender, sender, addon::AddonUseCase::MessageEdit};
    oriel_proto::Message m;
    auto& sem = m.secret_encrypted_message.emplace();
    sem.target_key.emplace().id = target;
    sem.iv = test_iv();
    sem.kind = oriel_proto::SecretEncryptedMessage::Field4Enum::MESSAGE_EDIT;
    sem.payload = seal_addon(test_secret(), test_iv(), ctx, oriel_core::codec::message_to_vec(inner));
    auto inside = rt_.enter();
    return run(client->service<oriel::msg_secret::MessageSecretService>().maybe_decrypt_secret_encrypted_message(
        std::make_shared<const oriel_proto::Message>(m), info(std::move(id), kPeer, kPeer.with_device(1), at)));
  };
  struct Case {
    const char* target;
    std::int64_t after;
    bool applied;
  };
  const Case cases[] = {{"P1", 1199, true}, {"P1", 1200, false}, {"P2", 100'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " +" + std::to_string(c.after));
    auto got = edit_of(c.target, kNow + c.after, "E" + std::to_string(c.after));
    ASSERT_EQ(got.has_value(), c.applied);
    if (!got) continue;
    ASSERT_TRUE(got->protocol_message && got->protocol_message->edited_message);
    EXPECT_EQ(got->protocol_message->type, oriel_proto::ProtocolMessage::Type::MESSAGE_EDIT);
    EXPECT_EQ(got->protocol_message->edited_message->text, "edited");
  }
}

TEST_F(MsgSecretClientTest, DisconnectWritesWithinFiveSecondsThenQueuesWriteInline) {
  make_client();
  party.faulty->stall("put_msg_secrets");
  queue(sent_entry(kPeer, "D1"));
  bool done = false;
  {
    auto inside = rt_.enter();
    rt_.handle()->spawn_detached([](std::shared_ptr<Client> c, bool* done) -> asio::awaitable<void> {
      co_await c->service<oriel::msg_secret::MessageSecretService>().flush_message_secrets();
      *done = true;
    }(client, &done));
  }
  rt_.advance(Duration::from_millis(4999));
  EXPECT_FALSE(done);
  rt_.advance(Duration::from_millis(1));
  rt_.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(client->service<oriel::msg_secret::MessageSecretService>().msg_secret_buffer().is_direct());
  // The store answers again: a queue call returns only once its row (and the one left
  // over) is written.
  party.faulty->release("put_msg_secrets");
  rt_.run_until_idle();
  queue(sent_entry(kPeer, "D2"));
  EXPECT_TRUE(stored(kPeer, Jid::pn(kOwnPn), "D1"));
  EXPECT_TRUE(stored(kPeer, Jid::pn(kOwnPn), "D2"));
}

}  // namespace
}  // namespace oriel::client::msg_secret_client_clock_test
