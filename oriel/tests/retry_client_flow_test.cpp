// Retries on the client over connections: an undecryptable message draws retry receipts
// (keys from the second, the phone after the fifth), the placeholder request to the phone
// and its answer, a peer's retry receipt checked before anything is re-sent, and a message
// whose first copy B could not read re-encrypted by A from B's key bundle and read by B.

#include "receipt/receipt_service.hpp"
#include "retry/retry_service.hpp"
#include "prekeys/session_service.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_run_support.hpp"
#include "receipt_client_support.hpp"
#include "groups/group_info_port.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/message/durability.hpp"
#include "message/recovered_message_port.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "prekeys/session_port.hpp"
#include "send/peer_send_port.hpp"
#include "receipt/receipt_parse.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_proto/codec/history.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_standin/receipt_service.hpp"
#include "retry/client_state.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::client::retry_client_flow_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using test::attr;
using test::of_tag;
using test::received;
using oriel_core::types::MessageInfo;
using retry::RetryReason;

oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

struct Recorded {
  std::vector<Jid> peer_sends;
  bool peer_send_fails = false;
  std::vector<events::InboundMessage> recovered;
  // The group metadata the client is answered with, and the refreshes it asked for.
  std::map<std::string, std::shared_ptr<const cache_store::GroupInfo>> groups;
  std::vector<Jid> group_refreshes;
};

// A peer-send port that records where it was asked to send (and fails when told to).
struct RecordingPeerSends final : send::PeerSendPort {
  explicit RecordingPeerSends(std::shared_ptr<Recorded> rec) : rec(std::move(rec)) {}
  asio::awaitable<Result> send_peer(Jid to, oriel_proto::Message) override {
    rec->peer_sends.push_back(to);
    if (rec->peer_send_fails) co_return std::unexpected(oriel_core::Error("phone unreachable"));
    co_return std::expected<void, oriel_core::Error>();
  }
  std::shared_ptr<Recorded> rec;
};

// Group metadata from the recorded table (refreshes recorded), not from the server.
struct RecordedGroups final : groups::GroupInfoPort {
  explicit RecordedGroups(std::shared_ptr<Recorded> rec) : rec(std::move(rec)) {}
  asio::awaitable<Result> query_group_info(Jid group, bool refresh) override {
    if (refresh) rec->group_refreshes.push_back(group);
    auto it = rec->groups.find(group.to_string());
    if (it == rec->groups.end()) co_return std::unexpected(oriel_core::Error("no such group"));
    co_return it->second;
  }
  std::shared_ptr<Recorded> rec;
};

// Recovered messages recorded instead of going into the receive pipeline.
struct RecordedRecoveries final : message::RecoveredMessagePort {
  explicit RecordedRecoveries(std::shared_ptr<Recorded> rec) : rec(std::move(rec)) {}
  asio::awaitable<void> dispatch_recovered_message(events::InboundMessage m, std::string) override {
    rec->recovered.push_back(std::move(m));
    co_return;
  }
  std::shared_ptr<Recorded> rec;
};

// The client's own sessions, except that making them succeeds at once.
struct NoSessionWork final : oriel::testing::ForwardingSessions {
  asio::awaitable<Result> ensure_sessions(std::vector<Jid>) override { co_return Result(); }
};

// A linked client (optionally renumbered to `own`), connected. Unless `wired`, the
// placeholder request's send, session set-up and the recovered message are recorded
// instead of going through the client's own routines.
struct Side {
  explicit Side(std::optional<Jid> own = std::nullopt, bool wired = false)
      : h([rec = rec, wired](ClientParts& parts) {
          parts.ports.slot<groups::GroupInfoPort>() = std::make_shared<RecordedGroups>(rec);
          if (wired) return;
          parts.ports.slot<send::PeerSendPort>() = std::make_shared<RecordingPeerSends>(rec);
          parts.ports.slot<prekeys::SessionPort>() = std::make_shared<NoSessionWork>();
          parts.ports.slot<message::RecoveredMessagePort>() = std::make_shared<RecordedRecoveries>(rec);
        }) {
    sub = h.client->event_bus().subscribe_handler(events);
    test::connect_linked(h, own);
  }
  Jid me() const { return *h.client->pn(); }
  // Runs `f` inside the client's runtime, then everything it woke.
  template <class F>
  void inside(F f) {
    {
      auto entered = h.rt.enter();
      f();
    }
    h.idle();
  }
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  testing::ClientHarness h;
  std::shared_ptr<test::EventLog> events = std::make_shared<test::EventLog>(events::InterestMask::of(
      {events::EventKind::UndecryptableMessage, events::EventKind::Messages, events::EventKind::Receipt}));
  events::Subscription sub;
};

std::shared_ptr<MessageInfo> direct_from(const Jid& sender, std::string id) {
  auto m = std::make_shared<MessageInfo>();
  m->id = std::move(id);
  m->source.chat = sender.to_non_ad();
  m->source.sender = sender;
  m->timestamp = oriel_core::time::now_utc();
  return m;
}

TEST(RetryClientTest, FailuresDrawCountedReceiptsThenThePhone) {
  Side b;
  const Jid alice = Jid::pn("15550002222").with_device(1);
  auto info = direct_from(alice, "R1");
  auto fail = [&] {
    b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_decrypt_failure(info, RetryReason::BadMac, false));
    b.h.idle();
    return b.h.take_sent();
  };
  for (int count = 1; count <= 5; ++count) {
    SCOPED_TRACE(count);
    auto sent = fail();
    auto receipts = of_tag(sent, "receipt");
    ASSERT_EQ(receipts.size(), 1u);
    const Node& r = receipts[0];
    EXPECT_EQ(attr(r, "type"), "retry");
    EXPECT_EQ(attr(r, "to"), alice.to_string());
    const Node* retry = r.get_optional_child("retry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(attr(*retry, "count"), std::to_string(count));
    EXPECT_EQ(attr(*retry, "error"), "7");
    EXPECT_TRUE(r.get_optional_child("registration"));
    EXPECT_EQ(r.get_optional_child("keys") != nullptr, count >= 2);
    auto acks = of_tag(sent, "ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(attr(acks[0], "id"), "R1");
  }
  // The sixth goes to the phone instead (already asked with the first), and is acked.
  auto sixth = fail();
  EXPECT_TRUE(of_tag(sixth, "receipt").empty());
  EXPECT_EQ(of_tag(sixth, "ack").size(), 1u);
  ASSERT_EQ(b.rec->peer_sends.size(), 1u);
  EXPECT_EQ(b.rec->peer_sends[0], b.me().with_device(0));
  EXPECT_EQ(b.events->all<events::UndecryptableMessage>().size(), 1u);
}

// A message decrypted once and lost before it was stored: the sender is asked again (an own
// device's copy: the phone) and nothing is acknowledged, neither by an ack nor by a receipt.
TEST(RetryClientTest, AResendOfALostMessageIsAskedForWithoutAcknowledgingIt) {
  Side b;
  struct Case {
    const char* what;
    bool own;
  };
  for (const Case c : {Case{"a contact's message", false}, Case{"an own device's copy", true}}) {
    SCOPED_TRACE(c.what);
    b.rec->peer_sends.clear();
    const Jid sender = c.own ? b.me().with_device(5) : Jid::pn("15550002222").with_device(1);
    auto info = direct_from(sender, c.own ? "L2" : "L1");
    if (c.own) {
      info->source.chat = Jid::pn("15550007777");
      info->source.is_from_me = true;
      info->source.recipient = Jid::pn("15550007777");
    }
    b.h.run(b.h.client->service<oriel::retry::RetryService>().request_resend_unacknowledged(info));
    b.h.idle();
    const auto sent = b.h.take_sent();
    EXPECT_TRUE(of_tag(sent, "ack").empty());
    const auto receipts = of_tag(sent, "receipt");
    if (c.own) {
      EXPECT_TRUE(receipts.empty());
      ASSERT_EQ(b.rec->peer_sends.size(), 1u);
      EXPECT_EQ(b.rec->peer_sends[0], b.me().with_device(0));
    } else {
      ASSERT_EQ(receipts.size(), 1u);
      EXPECT_EQ(attr(receipts[0], "type"), "retry");
      // Asked for as an unknown error: the retry names no error code.
      EXPECT_EQ(attr(*receipts[0].get_optional_child("retry"), "error"), "");
    }
  }
}

// A retransmission names its sender's attempt: the count is kept for the message before
// its decryption, and a failure then counts on from it instead of starting at 1.
TEST(RetryClientTest, ARetransmissionsCountIsPreSeededBeforeItFails) {
  Side b;
  const Jid alice = Jid::pn("15550002222").with_device(1);
  message::ClassifiedMessage classified;
  classified.info = direct_from(alice, "R3");
  classified.sender = alice;
  classified.sender_retry_count = 3;
  message::EncPayload garbage;
  garbage.type = message::EncType::Msg;
  garbage.ciphertext = oriel_core::SharedBytes::from_vector(std::vector<std::uint8_t>(40, 0x33));
  classified.session_payloads.push_back(garbage);
  const auto generation = b.h.client->state().connection_generation.load();
  b.h.run(b.h.client->receive_pipeline()->process_classified_message(classified, generation));
  b.h.idle();
  (void)b.h.take_sent();  // the unreadable envelope's nack
  const auto key = b.h.run(b.h.client->service<oriel::retry::RetryService>().make_retry_cache_key(classified.info));
  const auto seeded = b.h.run(b.h.client->service<oriel::retry::RetryService>().state().counter.get(key));
  ASSERT_TRUE(seeded);
  EXPECT_EQ(*seeded, (retry::RetryCounterEntry{3, std::nullopt}));
  b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_decrypt_failure(classified.info, RetryReason::BadMac,
                                                                                   false));
  b.h.idle();
  auto receipts = of_tag(b.h.take_sent(), "receipt");
  ASSERT_EQ(receipts.size(), 1u);
  const Node* retry = receipts[0].get_optional_child("retry");
  ASSERT_TRUE(retry);
  EXPECT_EQ(attr(*retry, "count"), "4");
}

TEST(RetryClientTest, PlaceholderRequestsAreBoundedAndRolledBack) {
  Side b;
  const Jid alice = Jid::pn("15550002222").with_device(1);
  const std::int64_t now = oriel_core::time::now_secs();
  auto aged = [&](std::string id, std::int64_t age) {
    auto m = direct_from(alice, std::move(id));
    m->timestamp = oriel_core::time::UtcDateTime(std::chrono::seconds(now - age));
    return m;
  };
  EXPECT_TRUE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(aged("OLD", 1'209'601))));
  EXPECT_TRUE(b.rec->peer_sends.empty());
  EXPECT_TRUE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(aged("EDGE", 1'209'600))));
  EXPECT_EQ(b.rec->peer_sends.size(), 1u);
  EXPECT_TRUE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(aged("EDGE", 1'209'600))));
  EXPECT_EQ(b.rec->peer_sends.size(), 1u);  // asked once a day

  b.rec->peer_send_fails = true;
  EXPECT_FALSE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(aged("LOST", 10))));
  b.rec->peer_send_fails = false;
  EXPECT_TRUE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(aged("LOST", 10))));
  EXPECT_EQ(b.rec->peer_sends.size(), 3u);  // the failed one did not count as asked
}

oriel_proto::PeerDataOperationRequestResponseMessage phone_answer(std::optional<std::string> remote,
                                                                   std::string id, bool with_content,
                                                                   bool with_bytes = true) {
  oriel_proto::PeerDataOperationRequestResponseMessage response;
  response.request_id = "REQ";
  auto& result = response.peer_data_operation_result.emplace_back();
  auto& resend = result.placeholder_message_resend_response.emplace();
  if (!with_bytes) return response;
  oriel_proto::WebMessageInfo web;
  auto& key = web.key.emplace();
  key.remote_jid = std::move(remote);
  key.id = std::move(id);
  if (with_content) {
    web.message.emplace() = text("recovered");
    oriel_core::proto_helpers::MessageExt::set_ephemeral_expiration(*web.message, 604800);
  }
  resend.web_message_info_bytes = oriel_proto::encode(web);
  return response;
}

TEST(RetryClientTest, ThePhonesAnswerReachesThePipelineOnce) {
  Side b;
  const Jid alice = Jid::pn("15550002222").with_device(1);
  auto pending = direct_from(alice, "P1");
  pending->ephemeral_expiration = 86400;
  ASSERT_TRUE(b.h.run(b.h.client->service<oriel::retry::RetryService>().run_pdo_request(pending)));
  auto phone = std::make_shared<MessageInfo>(*direct_from(b.me().with_device(0), "ANS"));
  auto companion = std::make_shared<MessageInfo>(*direct_from(b.me().with_device(3), "ANS"));
  const std::string chat = alice.to_non_ad().to_string();
  struct Case {
    const char* what;
    std::shared_ptr<MessageInfo> from;
    oriel_proto::PeerDataOperationRequestResponseMessage answer;
    std::size_t delivered;
    std::optional<std::uint32_t> expiration;  // of the delivered message
  };
  const Case cases[] = {
      {"from a companion", companion, phone_answer(chat, "P1", true), 0, std::nullopt},
      {"without bytes", phone, phone_answer(chat, "P1", true, false), 0, std::nullopt},
      {"without a key", phone, phone_answer(std::nullopt, "P1", true), 0, std::nullopt},
      {"without content", phone, phone_answer(chat, "X", false), 0, std::nullopt},
      // The pending request's info kept its own expiration; a rebuilt one takes the content's.
      {"the pending one", phone, phone_answer(chat, "P1", true), 1, 86400},
      {"again, rebuilt", phone, phone_answer(chat, "P1", true), 1, 604800},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    b.rec->recovered.clear();
    b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_pdo_response(tc.from, tc.answer));
    ASSERT_EQ(b.rec->recovered.size(), tc.delivered);
    if (tc.delivered == 0) continue;
    // The message carries the request that brought it again.
    EXPECT_EQ(b.rec->recovered[0].info->placeholder_resend_request_id, "REQ");
    EXPECT_EQ(b.rec->recovered[0].info->ephemeral_expiration, tc.expiration);
  }
  // The last answer found no pending request: its info was rebuilt from the answer.
  EXPECT_NE(b.rec->recovered[0].info.get(), pending.get());
  EXPECT_EQ(b.rec->recovered[0].info->id, "P1");
  EXPECT_EQ(oriel_core::proto_helpers::MessageExt::text_content(*b.rec->recovered[0].message), "recovered");
  EXPECT_FALSE(pending->placeholder_resend_request_id);  // the shared info is not changed
}

// A received message's disappearing-message expiration comes from its content when the
// stanza gave none; one the stanza gave stays.
TEST(ReceiveDispatchTest, TheExpirationComesFromTheContentWhenTheInfoHasNone) {
  Side b;
  const Jid alice = Jid::pn("15550002222").with_device(1);
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t published;
  };
  int n = 0;
  for (const Case& c : {Case{std::nullopt, 604800}, Case{86400, 86400}}) {
    auto info = direct_from(alice, "E" + std::to_string(++n));
    info->ephemeral_expiration = c.given;
    auto message = text("soon gone");
    ASSERT_TRUE(oriel_core::proto_helpers::MessageExt::set_ephemeral_expiration(message, 604800));
    b.events->clear();
    b.h.run(b.h.client->receive_pipeline()->dispatch_parsed_message(message, info, false));
    b.h.idle();
    b.h.advance(oriel_core::Duration::from_secs(3));  // the connection's drain batch flushes
    auto published = b.events->all<events::Messages>();
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].messages->size(), 1u);
    EXPECT_EQ((*published[0].messages)[0].info->ephemeral_expiration, c.published);
    EXPECT_EQ(info->ephemeral_expiration, c.given);  // the caller's info is not changed
  }
}

// A retry receipt as A receives it from `from`.
struct RetryStanza {
  Jid from;
  std::vector<std::pair<std::string, std::string>> retry_attrs;
  bool with_retry = true;
  std::optional<Node> keys;
  Node build() const {
    std::vector<Node> children;
    if (with_retry) children.push_back(test::make_node("retry", retry_attrs));
    children.push_back(NodeBuilder("registration").bytes(std::vector<std::uint8_t>{0, 0, 0, 9}).build());
    if (keys) children.push_back(*keys);
    return NodeBuilder("receipt").attr("id", "R").attr("from", from).attr("type", "retry").children(std::move(children)).build();
  }
};

TEST(RetryClientTest, BadRetryReceiptsResendNothing) {
  Side a;
  const Jid bob = Jid::pn("15550005555");
  a.h.run(a.h.client->service<oriel::prekeys::SessionService>().add_recent_message(bob, "KEPT", text("hello")));
  auto keys_without_key = NodeBuilder("keys").children({NodeBuilder("identity").bytes(std::vector<std::uint8_t>(32, 1)).build()}).build();
  struct Case {
    const char* what;
    RetryStanza stanza;
    std::string error;  // empty: handled without error
  };
  const Case cases[] = {
      {"no retry child", {bob, {}, false, std::nullopt}, "<retry> child missing from receipt"},
      {"no id", {bob, {{"count", "1"}}, true, std::nullopt}, "<retry> missing 'id' attribute"},
      {"count 0", {bob, {{"id", "KEPT"}, {"count", "0"}}, true, std::nullopt}, ""},
      {"count 5", {bob, {{"id", "KEPT"}, {"count", "5"}}, true, std::nullopt}, ""},
      {"count +2, message gone", {bob, {{"id", "GONE"}, {"count", "+2"}}, true, std::nullopt}, ""},
      {"count x, message gone", {bob, {{"id", "GONE"}, {"count", "x"}}, true, std::nullopt}, ""},
      {"a newsletter", {Jid("120363", Server::Newsletter), {{"id", "KEPT"}}, true, std::nullopt}, ""},
      {"an unknown companion without keys", {bob.with_device(4), {{"id", "KEPT"}}, true, std::nullopt}, ""},
      {"keys without a one-time key", {bob, {{"id", "KEPT"}, {"count", "2"}}, true, keys_without_key}, ""},
      {"own device without recipient", {a.me().with_device(7), {{"id", "KEPT"}}, true, std::nullopt}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto node = received(tc.stanza.build());
    auto reading = receipt::read_receipt_stanza(node->root(), oriel_core::time::now_utc());
    ASSERT_EQ(reading.outcome, receipt::ReceiptReading::Outcome::Retry);
    auto done =
        a.h.run(a.h.client->service<oriel::retry::RetryService>().handle_retry_receipt(reading.events.front(), node));
    if (tc.error.empty()) {
      EXPECT_TRUE(done) << done.error().chain_text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), tc.error);
    }
    a.h.idle();
    EXPECT_TRUE(of_tag(a.h.take_sent(), "message").empty());
  }
  EXPECT_EQ(a.h.client->service<oriel::retry::RetryService>().state().in_progress->size(), 0u);
}

// What `at` reads from the "enc" `from` sent (a pre-key message or not), decoded.
std::expected<oriel_proto::Message, std::string> open_at(Side& at, const Node& enc, const Jid& from) {
  const auto& bytes = std::get<std::vector<std::uint8_t>>(*enc.content);
  const bool prekey = attr(enc, "type") == "pkmsg";
  auto plaintext = at.h.run([](std::shared_ptr<Client> c, std::vector<std::uint8_t> bytes, Jid from,
                               bool prekey) -> asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> {
    namespace proto = oriel_signal::protocol;
    oriel_proto::SharedBytes shared(bytes.data(), bytes.size());
    std::optional<proto::CiphertextMessage> cipher;
    if (prekey) {
      auto m = proto::PreKeySignalMessage::try_from(shared);
      if (!m) co_return std::unexpected(m.error().message());
      cipher.emplace(std::move(*m));
    } else {
      auto m = proto::SignalMessage::try_from(shared);
      if (!m) co_return std::unexpected(m.error().message());
      cipher.emplace(std::move(*m));
    }
    signal_store::SignalProtocolStoreAdapter stores(signal_store::AdapterHandles{
        c->persistence_manager()->device(), c->service<oriel::signal_store::SignalStoreService>().cache(), nullptr});
    oriel_signal::crypto::OsRandom rng;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(from);
    auto out = co_await proto::session_cipher::message_decrypt(*cipher, address, stores.session_store, stores.identity_store,
                                                               stores.pre_key_store, stores.signed_pre_key_store, rng);
    if (!out) co_return std::unexpected(out.error().message());
    co_return std::vector<std::uint8_t>(out->plaintext.begin(), out->plaintext.end());
  }(at.h.client, bytes, from, prekey));
  if (!plaintext) return std::unexpected(plaintext.error());
  auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(*plaintext, 2);
  if (!decoded) return std::unexpected(std::string("undecodable plaintext"));
  return std::move(decoded->message);
}

// A, and B on a phone, behind one relay.
struct TwoSides {
  TwoSides() {
    relay.add_device(a.me());
    relay.add_device(b.me());
  }
  Side a;
  Side b{Jid::pn("15550009999").with_device(0)};
  oriel_standin::ReceiptService relay;
};

TEST(RetryClientTest, ACorruptedMessageIsResentFromTheKeyBundleAndDecrypts) {
  TwoSides sides;
  auto& [a, b, relay] = sides;

  // A sent "hello" to B; B could not read it (the relay corrupted it) and asks twice.
  a.h.run(a.h.client->service<oriel::prekeys::SessionService>().add_recent_message(b.me().to_non_ad(), "M1",
                                                                                   text("hello")));
  auto info = direct_from(a.me(), "M1");
  for (int i = 0; i < 2; ++i) {
    b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_decrypt_failure(info, RetryReason::InvalidMessage,
                                                                                     false));
    b.h.idle();
  }
  auto receipts = of_tag(b.h.take_sent(), "receipt");
  ASSERT_EQ(receipts.size(), 2u);
  auto second = relay.relay(b.me(), receipts[1]);
  ASSERT_TRUE(second && second->size() == 1u);
  ASSERT_EQ((*second)[0].to, a.me());

  // A answers the second (it carries B's keys): a pre-key message for B alone.
  auto node = received((*second)[0].node);
  auto reading = receipt::read_receipt_stanza(node->root(), oriel_core::time::now_utc());
  auto done =
      a.h.run(a.h.client->service<oriel::retry::RetryService>().handle_retry_receipt(reading.events.front(), node));
  ASSERT_TRUE(done) << done.error().chain_text();
  auto resent = of_tag(a.h.take_sent(), "message");
  ASSERT_EQ(resent.size(), 1u);
  const Node* enc = resent[0].get_optional_child("enc");
  ASSERT_TRUE(enc);
  EXPECT_EQ(attr(*enc, "type"), "pkmsg");
  EXPECT_EQ(attr(*enc, "count"), "2");
  EXPECT_TRUE(resent[0].get_optional_child("device-identity"));
  auto delivered = relay.relay(a.me(), resent[0]);
  ASSERT_TRUE(delivered && delivered->size() == 1u);

  // B opens it with the one-time key its receipt handed out.
  auto opened = open_at(b, *(*delivered)[0].node.get_optional_child("enc"), a.me());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text, "hello");
}

std::shared_ptr<MessageInfo> group_from(const Jid& group, const Jid& sender, std::string id) {
  auto m = direct_from(sender, std::move(id));
  m->source.chat = group;
  m->source.is_group = true;
  return m;
}

// `asker` fails to read `info` twice; its second retry receipt (the one with its keys) as
// the relay delivers it.
std::shared_ptr<const oriel_binary::OwnedNodeRef> keyed_retry(Side& asker, oriel_standin::ReceiptService& relay,
                                                               std::shared_ptr<MessageInfo> info) {
  for (int i = 0; i < 2; ++i) {
    asker.h.run(asker.h.client->service<oriel::retry::RetryService>().handle_decrypt_failure(
        info, RetryReason::InvalidMessage, false));
    asker.h.idle();
  }
  auto receipts = of_tag(asker.h.take_sent(), "receipt");
  if (receipts.size() != 2u) {
    ADD_FAILURE() << receipts.size() << " retry receipts";
    return nullptr;
  }
  auto delivered = relay.relay(asker.me(), receipts[1]);
  if (!delivered || delivered->size() != 1u) {
    ADD_FAILURE() << "retry receipt not relayed to one device";
    return nullptr;
  }
  return received((*delivered)[0].node);
}

asio::awaitable<std::expected<void, oriel_core::Error>> answer_retry(std::shared_ptr<Client> c,
                                                                     std::shared_ptr<const oriel_binary::OwnedNodeRef> node) {
  auto reading = receipt::read_receipt_stanza(node->root(), oriel_core::time::now_utc());
  if (reading.outcome != receipt::ReceiptReading::Outcome::Retry) co_return std::unexpected(oriel_core::Error("not a retry"));
  co_return co_await c->service<oriel::retry::RetryService>().handle_retry_receipt(reading.events.front(), node);
}

const Jid kGroup = Jid::group("120363000000077");

// A (the group message's sender), C a member, D not one; A keeps the group message G1.
struct GroupRetry {
  GroupRetry() {
    relay.add_device(a.me());
    relay.add_device(c.me());
    relay.add_device(d.me());
    a.rec->groups[kGroup.to_string()] = std::make_shared<const cache_store::GroupInfo>(
        std::vector<Jid>{a.me().to_non_ad(), c.me().to_non_ad()}, oriel_core::types::AddressingMode::Pn);
    a.h.run(
        a.h.client->service<oriel::prekeys::SessionService>().add_recent_message(kGroup, "G1", text("to the group")));
  }
  // The messages A sends in answer to `asker`'s keyed retry of A's message `id` in `chat`.
  std::vector<Node> resent_for(Side& asker, const Jid& chat, std::string id) {
    auto retry = keyed_retry(asker, relay, group_from(chat, a.me(), std::move(id)));
    if (!retry) return {};
    auto done = a.h.run(answer_retry(a.h.client, retry));
    if (!done) ADD_FAILURE() << done.error().chain_text();
    a.h.idle();
    return of_tag(a.h.take_sent(), "message");
  }
  Side a;
  Side c{Jid::pn("15550003333").with_device(0)};
  Side d{Jid::pn("15550004444").with_device(0)};
  oriel_standin::ReceiptService relay;
};

TEST(RetryClientTest, AMembersLostGroupMessageIsResentPairwise) {
  GroupRetry g;
  auto resent = g.resent_for(g.c, kGroup, "G1");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(attr(resent[0], "to"), kGroup.to_string());
  EXPECT_EQ(attr(resent[0], "participant"), g.c.me().to_string());
  EXPECT_EQ(attr(resent[0], "addressing_mode"), "pn");
  const Node* enc = resent[0].get_optional_child("enc");
  ASSERT_TRUE(enc);
  EXPECT_EQ(attr(*enc, "type"), "pkmsg");  // pairwise, never the sender-key message
  EXPECT_EQ(attr(*enc, "count"), "2");

  auto delivered = g.relay.relay(g.a.me(), resent[0]);
  ASSERT_TRUE(delivered && delivered->size() == 1u);
  EXPECT_EQ((*delivered)[0].to, g.c.me());
  auto opened = open_at(g.c, *(*delivered)[0].node.get_optional_child("enc"), g.a.me());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text, "to the group");
}

TEST(RetryClientTest, TheTwentyFirstSimultaneousGroupResendIsThrottled) {
  GroupRetry g;
  std::vector<std::shared_ptr<const oriel_binary::OwnedNodeRef>> retries;
  for (int i = 1; i <= 21; ++i) {
    const std::string id = "T" + std::to_string(i);
    g.a.h.run(
        g.a.h.client->service<oriel::prekeys::SessionService>().add_recent_message(kGroup, id, text("burst " + id)));
    retries.push_back(keyed_retry(g.c, g.relay, group_from(kGroup, g.a.me(), id)));
    ASSERT_TRUE(retries.back());
  }
  auto results = std::make_shared<std::vector<bool>>();
  g.a.inside([&] {
    for (auto& r : retries) {
      g.a.h.rt.handle()->spawn_detached(
          [](std::shared_ptr<Client> c, std::shared_ptr<const oriel_binary::OwnedNodeRef> node,
             std::shared_ptr<std::vector<bool>> out) -> asio::awaitable<void> {
            auto done = co_await answer_retry(std::move(c), std::move(node));
            out->push_back(done.has_value());
          }(g.a.h.client, r, results));
    }
  });
  ASSERT_EQ(results->size(), 21u);
  EXPECT_EQ(std::count(results->begin(), results->end(), true), 21);  // a refusal is no error
  EXPECT_EQ(of_tag(g.a.h.take_sent(), "message").size(), 20u);
  EXPECT_EQ(g.a.h.client->service<oriel::retry::RetryService>().state().limiter.throttled(), 1u);
}

TEST(RetryClientTest, ANonMembersRetryRotatesTheSenderKeyAndSendsNothing) {
  GroupRetry g;
  oriel::testing::LogCapture log("oriel::retry");
  EXPECT_TRUE(g.resent_for(g.d, kGroup, "G1").empty());
  EXPECT_TRUE(log.has("warning Unknown device " + oriel_binary::ObservedJid{g.d.me()}.to_string() + " in group " +
                      kGroup.to_string() + " — forcing full sender key rotation"));
  // The metadata was asked of the server once more before the requester was turned away.
  ASSERT_EQ(g.a.rec->group_refreshes.size(), 1u);
  EXPECT_EQ(g.a.rec->group_refreshes[0], kGroup);
}

TEST(RetryClientTest, AStatusIsResentWithItsSenderKeyDistributedToTheOneDevice) {
  GroupRetry g;
  const Jid status = Jid::status_broadcast();
  const std::string status_text = status.to_string();
  g.a.h.run([](std::shared_ptr<Client> c, std::string status_text, Jid to) -> asio::awaitable<void> {
    store::DeviceCommand lid(store::DeviceCommand::SetLidJid{Jid::lid("800000001").with_device(3)});
    co_await c->persistence_manager()->process_command(std::move(lid));
    std::vector<std::pair<std::string, bool>> rows{{to.to_string(), true}};
    (void)co_await c->persistence_manager()->set_sender_key_status(status_text, std::move(rows));
  }(g.a.h.client, status_text, g.c.me()));
  g.a.h.run(
      g.a.h.client->service<oriel::prekeys::SessionService>().add_recent_message(status, "S1", text("my status")));

  // D saw no status of A's: nothing for it. C did: the status again, for C alone.
  EXPECT_TRUE(g.resent_for(g.d, status, "S1").empty());
  auto resent = g.resent_for(g.c, status, "S1");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(attr(resent[0], "to"), status_text);
  const Node* list = resent[0].get_optional_child("participants");
  ASSERT_TRUE(list && list->children());
  ASSERT_EQ(list->children()->size(), 1u);
  const Node& to_c = list->children()->front();
  EXPECT_EQ(attr(to_c, "jid"), g.c.me().to_string());
  const Node* skmsg = resent[0].get_optional_child("enc");
  ASSERT_TRUE(skmsg);
  EXPECT_EQ(attr(*skmsg, "type"), "skmsg");

  // C opens its pairwise part: the status chat's sender key.
  auto opened = open_at(g.c, *to_c.get_optional_child("enc"), g.a.me());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->sender_key_distribution_message_2);
  EXPECT_EQ(opened->sender_key_distribution_message_2->group_jid, status_text);
  // ...and is recorded as holding it.
  auto rows = g.a.h.run(g.a.h.client->persistence_manager()->get_sender_key_devices(status_text));
  ASSERT_TRUE(rows);
  EXPECT_NE(std::find(rows->begin(), rows->end(), std::pair<std::string, bool>{g.c.me().to_string(), true}),
            rows->end());
}

// Keeps every message handed to it.
struct Sink final : message::InboundDurabilityHook {
  boost::asio::awaitable<std::expected<void, message::InboundHookError>> commit(
      std::vector<events::InboundMessage> messages) override {
    for (auto& m : messages) kept.push_back(std::move(m));
    co_return std::expected<void, message::InboundHookError>();
  }
  std::vector<events::InboundMessage> kept;
};

TEST(RetryClientTest, TheSixthFailureAsksThePhoneWhoseAnswerLandsInTheSinkOnce) {
  const std::string account = "15550007777";
  Side b(Jid::pn(account).with_device(3), /*wired=*/true);
  Side phone(Jid::pn(account).with_device(0));
  oriel_standin::ReceiptService relay;
  relay.add_device(b.me());
  relay.add_device(phone.me());
  auto sink = std::make_shared<Sink>();
  b.h.client->set_inbound_durability_hook(sink);

  // B holds a session with its phone (from the phone's key bundle).
  auto bundle = keyed_retry(phone, relay, direct_from(b.me(), "K0"));
  ASSERT_TRUE(bundle);
  auto installed = b.h.run(
      b.h.client->service<oriel::retry::RetryService>().process_retry_key_bundle(phone.me(), bundle, true, false));
  ASSERT_TRUE(installed) << installed.error().chain_text();

  // Six failures of Alice's message: five retry receipts, and one request to the phone.
  const Jid alice = Jid::pn("15550002222").with_device(1);
  auto info = direct_from(alice, "U1");
  std::vector<Node> to_phone;
  for (int i = 0; i < 6; ++i) {
    b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_decrypt_failure(info, RetryReason::BadMac, false));
    b.h.idle();
    for (auto& m : of_tag(b.h.take_sent(), "message")) to_phone.push_back(std::move(m));
  }
  ASSERT_EQ(to_phone.size(), 1u);
  EXPECT_EQ(attr(to_phone[0], "to"), phone.me().to_string());
  EXPECT_EQ(attr(to_phone[0], "category"), "peer");
  auto delivered = relay.relay(b.me(), to_phone[0]);
  ASSERT_TRUE(delivered && delivered->size() == 1u);
  auto request = open_at(phone, *(*delivered)[0].node.get_optional_child("enc"), b.me());
  ASSERT_TRUE(request) << request.error();
  ASSERT_TRUE(request->protocol_message && request->protocol_message->peer_data_operation_request_message);
  const auto& asked = request->protocol_message->peer_data_operation_request_message->placeholder_message_resend_request;
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].message_key);
  EXPECT_EQ(asked[0].message_key->id, "U1");
  EXPECT_EQ(asked[0].message_key->remote_jid, alice.to_non_ad().to_string());

  // The phone's answer: committed to the sink, then published, once.
  auto from_phone = direct_from(phone.me(), "ANS");
  b.h.run(b.h.client->service<oriel::retry::RetryService>().handle_pdo_response(
      from_phone, phone_answer(alice.to_non_ad().to_string(), "U1", true)));
  b.h.idle();
  EXPECT_TRUE(sink->kept.empty());  // the connection's drain batch holds it...
  b.h.advance(oriel_core::Duration::from_secs(3));  // ...until its flush
  ASSERT_EQ(sink->kept.size(), 1u);
  // The pending request's own info, marked with the request that brought it again.
  EXPECT_EQ(sink->kept[0].info->id, info->id);
  EXPECT_EQ(sink->kept[0].info->source, info->source);
  EXPECT_EQ(sink->kept[0].info->placeholder_resend_request_id, "REQ");
  EXPECT_EQ(oriel_core::proto_helpers::MessageExt::text_content(*sink->kept[0].message), "recovered");
  auto published = b.events->all<events::Messages>();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].messages->size(), 1u);
  EXPECT_EQ((*published[0].messages)[0].info->id, "U1");
  EXPECT_TRUE(published[0].hook_committed);
  // Alice's message, never receipted while it could not be read, now gets its receipt.
  auto receipts = of_tag(b.h.take_sent(), "receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(attr(receipts[0], "id"), "U1");
  EXPECT_EQ(attr(receipts[0], "to"), alice.to_string());
}

TEST(RetryClientTest, DeliveryThenReadReceiptsReachTheSenderAsEvents) {
  TwoSides sides;
  auto& [a, b, relay] = sides;
  auto sent_to_b = direct_from(a.me(), "M7");
  b.h.client->state().presence_available.store(true);  // plain delivery receipts, not "inactive"
  b.inside([&] { b.h.client->service<oriel::receipt::ReceiptService>().ack_received_message_inline(sent_to_b); });
  auto receipts = of_tag(b.h.take_sent(), "receipt");
  ASSERT_EQ(receipts.size(), 1u);
  const Node read = NodeBuilder("receipt").attr("to", a.me()).attr("id", "M7").attr("type", "read").build();
  for (const Node* r : {static_cast<const Node*>(&receipts[0]), &read}) {
    auto delivered = relay.relay(b.me(), *r);
    ASSERT_TRUE(delivered && delivered->size() == 1u);
    a.inside([&] {
      a.h.client->service<oriel::receipt::ReceiptService>().handle_receipt_inline(received((*delivered)[0].node));
    });
  }
  auto seen = a.events->all<events::Receipt>();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& e : seen) {
    EXPECT_EQ(e.message_ids, std::vector<std::string>{"M7"});
    EXPECT_EQ(e.source.sender, b.me());
  }
  EXPECT_EQ(seen[0].receipt_type.value, receipt::ReceiptType::Delivered);
  EXPECT_EQ(seen[1].receipt_type.value, receipt::ReceiptType::Read);
}

}  // namespace
}  // namespace oriel::client::retry_client_flow_test
