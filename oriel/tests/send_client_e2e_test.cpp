// One-to-one sends between clients on session databases through the service stand-in:
// A (with its companion A2) sends to B's phone-number JID, the relay hands each device its
// <enc>, and the test decrypts them with B's and A2's Signal stores directly (no receive
// pipeline yet). Then the memoised device set, a device added by notification, the
// own-device key share and its refusal for another account, and the bad-input table.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "oriel/client/client.hpp"
#include "send/send_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "reporting_token/reporting_token.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/group_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"

namespace oriel::send::send_client_e2e_test {
namespace {

namespace asio = boost::asio;
using client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

using Party = oriel::testing::StandInParty;

// Message stanzas taken and left alone (the intake still acknowledges them).
struct IgnoredMessages final : client::StanzaHandler {
  std::string_view tag() const override { return "message"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode, bool*) override { co_return true; }
};

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

const std::vector<std::uint8_t>& bytes_of(const Node& n) {
  return std::get<std::vector<std::uint8_t>>(*n.content);
}

using oriel::testing::text;

// The phone-number form of a device of A or B given in either form.
Jid pn_form(Jid jid) {
  if (jid.user_view() == kALid) return Jid::pn(kA).with_device(jid.device);
  if (jid.user_view() == kBLid) return Jid::pn(kB).with_device(jid.device);
  return jid;
}

// The <to> entries of a direct stanza: device (phone-number form) text -> enc type.
std::map<std::string, std::string> participant_types(const Node& stanza) {
  std::map<std::string, std::string> out;
  const Node* list = stanza.get_optional_child("participants");
  if (!list || !list->children()) return out;
  for (const Node& to : *list->children()) {
    auto jid = Jid::from_str(attr(to, "jid"));
    if (!jid) continue;
    out[pn_form(*jid).to_string()] = attr(*to.get_optional_child("enc"), "type");
  }
  return out;
}

// The enc type of `device`'s entry, or "none" (with the stanza shown) when it has none.
std::string type_at(const Node& stanza, const std::string& device) {
  auto types = participant_types(stanza);
  auto it = types.find(device);
  if (it == types.end()) {
    ADD_FAILURE() << device << " missing in " << stanza.debug();
    return "none";
  }
  return it->second;
}

class SendClientE2E : public ::testing::Test {
 protected:
  SendClientE2E() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.link_companion(kA, 4);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    // Knows no group: a group's metadata query is answered "item-not-found" at once.
    standin.add_service(oriel_standin::GroupService::as_service(groups));
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device) with an account identity, logged in, keys uploaded,
  // attached to the relay; its bundle is served under the LID form as well.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device,
                                 bool with_account = true) {
    auto p = parties.connect({.pn = pn,
                              .lid = lid,
                              .device = device,
                              .with_account = with_account,
                              .lid_bundle_one_time_keys = true,
                              .signal_stores = true,
                              .offline = oriel::testing::OfflineBacklog::Ended,
                              .customize = [](client::ClientParts& parts) {
                                // The test decrypts what the relay delivered with the party's
                                // stores itself, so the party's own receive pipeline leaves
                                // incoming messages alone.
                                parts.handlers.push_back(std::make_shared<IgnoredMessages>());
                              }});
    relay.attach(p->peer);
    return p;
  }

  // The stanza the relay received after the one last asked for (a send returns once its
  // stanza is on the socket, before the relay has it).
  Node last_sent() {
    EXPECT_TRUE(oriel_standin::eventually([&] { return relay.relayed().size() > seen_; }));
    auto all = relay.relayed();
    seen_ = all.size();
    return all.empty() ? Node() : all.back().stanza;
  }

  // Decrypts `party`'s delivery number `index` as sent by `from`; the decoded message.
  std::optional<oriel_proto::Message> open_delivery(Party& party, const Jid& from, std::size_t index) {
    std::vector<Node> got;
    oriel_standin::eventually([&] {
      got.clear();
      for (const auto& d : relay.deliveries()) {
        if (pn_form(d.device) == party.device) got.push_back(d.node);
      }
      return got.size() > index;
    });
    if (got.size() <= index) return std::nullopt;
    const Node* enc = got[index].get_optional_child("enc");
    if (!enc) return std::nullopt;
    oriel_proto::SharedBytes bytes(bytes_of(*enc));
    std::optional<oriel_signal::protocol::CiphertextMessage> message;
    if (attr(*enc, "type") == "pkmsg") {
      auto parsed = oriel_signal::protocol::PreKeySignalMessage::try_from(bytes);
      if (!parsed) return std::nullopt;
      message.emplace(std::move(*parsed));
    } else {
      auto parsed = oriel_signal::protocol::SignalMessage::try_from(bytes);
      if (!parsed) return std::nullopt;
      message.emplace(std::move(*parsed));
    }
    oriel_signal::crypto::OsRandom rng;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(from);
    auto& s = *party.stores;
    auto plain = run(oriel_signal::protocol::session_cipher::message_decrypt(
        *message, address, s.session_store, s.identity_store, s.pre_key_store, s.signed_pre_key_store, rng));
    if (!plain) {
      ADD_FAILURE() << plain.error().message();
      return std::nullopt;
    }
    auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(std::move(plain->plaintext), 2);
    if (!decoded) return std::nullopt;
    return std::move(decoded->message);
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  std::shared_ptr<oriel_standin::GroupService> groups = std::make_shared<oriel_standin::GroupService>();
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "send"};

 private:
  std::size_t seen_ = 0;
};

TEST_F(SendClientE2E, TextReachesTheRecipientAndTheOwnCompanionThenTheMemoAndANewDevice) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);

  auto sent = run(a->client->send_message(Jid::pn(kB), text("hello B")));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->to, Jid::pn(kB));
  const Node first = last_sent();
  EXPECT_EQ(attr(first, "id"), sent->message_id);
  EXPECT_EQ(attr(first, "to"), Jid::pn(kB).to_string());
  EXPECT_EQ(attr(first, "type"), "text");
  const auto types = participant_types(first);
  EXPECT_EQ(type_at(first, b->device.to_string()), "pkmsg");
  EXPECT_EQ(type_at(first, a2->device.to_string()), "pkmsg");
  EXPECT_FALSE(types.contains(a->device.to_string()));
  EXPECT_NE(first.get_optional_child("device-identity"), nullptr);
  const Node* reporting = first.get_optional_child_by_tag({"reporting", "reporting_token"});
  ASSERT_NE(reporting, nullptr);

  // B decrypts the content (its client keeps A's session under A's LID); its secret
  // gives the same reporting token.
  const Jid a_lid = Jid::lid(kALid).with_device(3);
  auto at_b = open_delivery(*b, a_lid, 0);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->text, "hello B");
  ASSERT_TRUE(at_b->message_context_info && at_b->message_context_info->message_secret);
  auto token = reporting_token::generate_reporting_token(text("hello B"), sent->message_id, Jid::pn(kA).with_device(3),
                                                         Jid::pn(kB), *at_b->message_context_info->message_secret);
  ASSERT_TRUE(token);
  EXPECT_EQ(bytes_of(*reporting), std::vector<std::uint8_t>(token->token.begin(), token->token.end()));
  // A2 decrypts the copy naming B.
  auto at_a2 = open_delivery(*a2, a->device, 0);
  ASSERT_TRUE(at_a2);
  ASSERT_TRUE(at_a2->device_sent_message);
  EXPECT_EQ(at_a2->device_sent_message->destination_jid, Jid::pn(kB).to_string());
  ASSERT_TRUE(at_a2->device_sent_message->message);
  EXPECT_EQ(at_a2->device_sent_message->message->text, "hello B");
  // The secret was kept for the sent message.
  auto secret = run(a->sqlite->get_msg_secret(Jid::pn(kB).to_string(), Jid::pn(kA).to_string(), sent->message_id));
  ASSERT_TRUE(secret && *secret);

  // B answers on that session; once A has read the answer its session with B is
  // acknowledged.
  auto reply = run(b->client->send_message(Jid::pn(kA), text("hi A")));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(type_at(last_sent(), a->device.to_string()), "msg");
  auto at_a = open_delivery(*a, Jid::lid(kBLid).with_device(3), 0);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->text, "hi A");

  // The second send: a plain message to B, no device query; its set is memoised.
  const std::size_t queries = directory.query_count();
  auto second = run(a->client->send_message(Jid::pn(kB), text("again")));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(type_at(last_sent(), b->device.to_string()), "msg");
  EXPECT_EQ(directory.query_count(), queries);
  auto again = open_delivery(*b, a_lid, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "again");
  EXPECT_TRUE(run(a->client->service<oriel::send::SendService>().dm_devices_memo().get(Jid::pn(kB))).has_value());

  // B links a new device; after the notification the next send reaches it as a pre-key
  // message with the identity.
  auto b5 = connect(kB, kBLid, 5);
  directory.link_companion(kB, 5);
  const std::size_t acks = directory.acks().size();
  ASSERT_TRUE(a->peer->push_node(directory.devices_notification("add", kB, 5)));
  ASSERT_TRUE(oriel_standin::eventually([&] { return directory.acks().size() > acks; }));
  auto third = run(a->client->send_message(Jid::pn(kB), text("three")));
  ASSERT_TRUE(third) << third.error().message();
  const Node stanza = last_sent();
  EXPECT_EQ(type_at(stanza, b5->device.to_string()), "pkmsg");
  EXPECT_EQ(type_at(stanza, b->device.to_string()), "msg");
  EXPECT_NE(stanza.get_optional_child("device-identity"), nullptr);
  auto at_b5 = open_delivery(*b5, a_lid, 0);
  ASSERT_TRUE(at_b5);
  EXPECT_EQ(at_b5->text, "three");
}

TEST_F(SendClientE2E, KeyShareGoesOnlyToAnotherOwnDevice) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);
  oriel_proto::Message share;
  share.protocol_message.emplace().type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE;

  auto done =
      run(a->client->service<oriel::send::SendService>().send_app_state_sync_key_share_once(a2->device, share, "KS1"));
  ASSERT_TRUE(done) << done.error().message();
  const Node stanza = last_sent();
  EXPECT_EQ(attr(stanza, "category"), "peer");
  EXPECT_EQ(attr(stanza, "push_priority"), "high");
  EXPECT_EQ(attr(stanza, "id"), "KS1");
  EXPECT_EQ(stanza.attrs.get("privacy_sensitive"), nullptr);
  EXPECT_EQ(attr(*stanza.get_optional_child("enc"), "type"), "pkmsg");
  EXPECT_NE(stanza.get_optional_child("device-identity"), nullptr);
  auto opened = open_delivery(*a2, a->device, 0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->protocol_message);
  EXPECT_EQ(opened->protocol_message->type, oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE);

  // Another account, or this very device: refused before anything is fetched or sent.
  const std::size_t relayed = relay.relayed().size();
  const std::size_t fetches = encrypt.requests("fetch");
  for (const Jid& to : {b->device, a->device}) {
    auto refused =
        run(a->client->service<oriel::send::SendService>().send_app_state_sync_key_share_once(to, share, "KS2"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not another device of this account"), std::string::npos);
    auto peer = run(a->client->service<oriel::send::SendService>().send_peer_branch(
        to, std::make_shared<const oriel_proto::Message>(share), "KS3"));
    EXPECT_FALSE(peer);
  }
  EXPECT_EQ(relay.relayed().size(), relayed);
  EXPECT_EQ(encrypt.requests("fetch"), fetches);
}

// Each refused request: the public call's or the orchestration's error, nothing relayed.
TEST_F(SendClientE2E, BadInputIsRefusedBeforeAnythingIsSent) {
  auto a = connect(kA, kALid, 3);
  const std::size_t before = relay.relayed().size();
  const auto reaction_to = [](std::optional<std::string> participant) {
    oriel_proto::Message m;
    auto& r = m.reaction_message.emplace();
    if (participant) r.key.emplace().participant = std::move(participant);
    return m;
  };
  const std::string status_text =
      "invalid send request: send_message to status@broadcast requires reaction_message.key.participant = status "
      "author (user JID). Use client.status() for posting new statuses.";
  struct Case {
    const char* name;
    Jid to;
    oriel_proto::Message message;
    SendOptions options;
    std::string error;
  };
  std::vector<Case> cases;
  {
    SendOptions o;
    o.extra_stanza_nodes.push_back(oriel_binary::NodeBuilder("participants").build());
    cases.push_back({"reserved node", Jid::pn(kB), text("x"), std::move(o),
                     "invalid send request: extra stanza child <participants> is reserved by the send pipeline"});
  }
  {
    SendOptions o;
    o.message_id = "";
    cases.push_back({"empty id", Jid::pn(kB), text("x"), std::move(o), "invalid send request: message ID must not be empty"});
  }
  cases.push_back({"status text", Jid::status_broadcast(), text("x"), {}, status_text});
  cases.push_back({"status without participant", Jid::status_broadcast(), reaction_to(std::nullopt), {}, status_text});
  cases.push_back({"status group participant", Jid::status_broadcast(), reaction_to("120363@g.us"), {}, status_text});
  cases.push_back({"status bad participant", Jid::status_broadcast(), reaction_to("a@nowhere.invalid"), {}, status_text});
  for (auto& c : cases) {
    auto r = run(a->client->service<oriel::send::SendService>().send_message_with_options_inner(
        c.to, std::make_shared<oriel_proto::Message>(c.message), std::move(c.options)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), SendError::Kind::InvalidRequest) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // A newsletter JID reaching the orchestration directly.
  SendPipelineOptions options;
  auto news = run(a->client->service<oriel::send::SendService>().send_message_impl(
      Jid("1203", oriel_binary::Server::Newsletter), std::make_shared<oriel_proto::Message>(text("x")),
      std::move(options)));
  ASSERT_FALSE(news);
  auto converted = SendError::from_any_error(std::make_shared<const oriel_core::Error>(news.error()));
  EXPECT_EQ(converted.kind(), SendError::Kind::InvalidRequest);
  EXPECT_NE(converted.message().find("newsletter JIDs are not valid on the E2E send path"), std::string::npos);
  // A group send goes to the group branch, which first needs the group's metadata.
  auto group = run(a->client->send_message(Jid::group("120363"), text("x")));
  ASSERT_FALSE(group);
  EXPECT_NE(group.error().chain_text().find("404"), std::string::npos) << group.error().chain_text();
  EXPECT_EQ(relay.relayed().size(), before);
  EXPECT_EQ(a->client->service<oriel::send::SendService>().messages_sent(),
            5u);  // the two refused options are not counted
}

// Without an account identity a pre-key message cannot be sent: the own-device branch
// refuses before encrypting and the session stays as it was.
TEST_F(SendClientE2E, PeerPreflightRefusesWithoutAccountAndLeavesTheSession) {
  auto a = connect(kA, kALid, 3, /*with_account=*/false);
  auto a2 = connect(kA, kALid, 4);
  oriel_proto::Message share;
  share.protocol_message.emplace().type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE;
  const std::size_t before = relay.relayed().size();
  const auto address = [&] {
    auto jid = run(a->client->service<oriel::lid_pn_cache::LidMappingService>().resolve_encryption_jid(a2->device));
    return oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(jid);
  }();
  const auto stored = [&] {
    auto r = run(a->stores->session_store.load_session(address));
    EXPECT_TRUE(r);
    std::vector<std::uint8_t> bytes;
    if (r && *r) (*r)->serialize_into_for_store(bytes, std::nullopt);
    return bytes;
  };
  // No session yet: refused without touching the store.
  auto refused = run(a->client->service<oriel::send::SendService>().send_peer_branch(
      a2->device, std::make_shared<const oriel_proto::Message>(share), "P1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("peer pkmsg requires <device-identity> (account is None)"), std::string::npos);
  EXPECT_TRUE(stored().empty());
  // The key share sets the session up first; its opening message is still unanswered, so
  // the branch refuses again and the record is unchanged.
  auto share_refused =
      run(a->client->service<oriel::send::SendService>().send_app_state_sync_key_share_once(a2->device, share, "P2"));
  ASSERT_FALSE(share_refused);
  const auto record = stored();
  ASSERT_FALSE(record.empty());
  EXPECT_FALSE(
      run(a->client->service<oriel::send::SendService>().send_app_state_sync_key_share_once(a2->device, share, "P3")));
  EXPECT_EQ(stored(), record);
  EXPECT_EQ(relay.relayed().size(), before);
}

}  // namespace
}  // namespace oriel::send::send_client_e2e_test
