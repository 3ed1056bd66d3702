// Group sends between clients on session databases through the stand-in's groups: A
// (with its companion A2), B and C are members; the service hands each member device its
// copy, and the test opens B's with B's Signal stores directly (pairwise distribution
// message first, then the sender-key message). Then the second send without distribution,
// a member added silently (the ack's hash differs and the next send reaches it), the
// rotation at the chain's limit, the branch's refusals, and membership notifications (the
// cache patched, the key rotated for a leaver or a number change).

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <set>

#include "oriel/client/client.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "groups/group_service.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/group_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "standin_party_support.hpp"
#include "oriel/send/types.hpp"

namespace oriel::groups::groups_client_send_test {
namespace {

namespace asio = boost::asio;
using client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";
const std::string kC = "15550003333", kCLid = "800000003";
const std::string kD = "15550004444", kDLid = "800000004";
const Jid kGroup = Jid::group("120363000000000077");

using Party = oriel::testing::StandInParty;

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

const std::vector<std::uint8_t>& bytes_of(const Node& n) { return std::get<std::vector<std::uint8_t>>(*n.content); }

using oriel::testing::text;

// The device texts of a stanza's <participants> entries.
std::set<std::string> participant_devices(const Node& stanza) {
  std::set<std::string> out;
  const Node* list = stanza.get_optional_child("participants");
  if (!list || !list->children()) return out;
  for (const Node& to : *list->children()) out.insert(attr(to, "jid"));
  return out;
}

class GroupsClientSendTest : public ::testing::Test {
 protected:
  GroupsClientSendTest() {
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.link_companion(kA, 4);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    directory.add_account(kC, kCLid, 33);
    directory.link_companion(kC, 3);
    groups->create_group(oriel_standin::StandInGroup{
        kGroup, false, "team", {member(kA, {0, 3, 4}), member(kB, {0, 3}), member(kC, {0, 3})}});
    standin.add_service(oriel_standin::GroupService::as_service(groups));
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }

  static oriel_standin::GroupMember member(const std::string& pn, std::vector<std::uint16_t> devices) {
    return oriel_standin::GroupMember{Jid::pn(pn), std::nullopt, std::move(devices)};
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device) with an account identity, logged in, keys uploaded; its
  // group sends take the group branch.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device,
                                 bool with_lid = true) {
    return parties.connect({.pn = pn,
                            .lid = lid,
                            .device = device,
                            .with_lid = with_lid,
                            .lid_bundle_one_time_keys = true,
                            .signal_stores = true,
                            .offline = oriel::testing::OfflineBacklog::Ended});
  }

  // The copy the service handed `party` as its `n`-th group message, once it has: a send
  // returns when its stanza is written, before the service has read it.
  std::optional<Node> copy_for(const Party& party, std::size_t n) {
    std::optional<Node> found;
    oriel_standin::eventually([&] {
      std::size_t seen = 0;
      for (auto& [device, copy] : groups->deliveries()) {
        if (device != party.device) continue;
        if (seen++ == n) {
          found = copy;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Opens a copy at `party`: a pairwise distribution message (when present) installs the
  // sender's key, then the sender-key message is decrypted. The text, or none.
  std::optional<std::string> open(Party& party, const Node& copy, const Jid& from) {
    auto& s = *party.stores;
    oriel_signal::crypto::OsRandom rng;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(from);
    const auto name = oriel_signal::protocol::SenderKeyName::from_parts(kGroup.to_string(), address.as_str());
    const auto* children = copy.children();
    if (!children) return std::nullopt;
    for (const Node& enc : *children) {
      const std::string type = attr(enc, "type");
      if (type != "pkmsg" && type != "msg") continue;
      oriel_proto::SharedBytes bytes(bytes_of(enc));
      std::optional<oriel_signal::protocol::CiphertextMessage> message;
      if (type == "pkmsg") {
        message.emplace(*oriel_signal::protocol::PreKeySignalMessage::try_from(bytes));
      } else {
        message.emplace(*oriel_signal::protocol::SignalMessage::try_from(bytes));
      }
      auto plain = run(oriel_signal::protocol::session_cipher::message_decrypt(
          *message, address, s.session_store, s.identity_store, s.pre_key_store, s.signed_pre_key_store, rng));
      if (!plain) {
        ADD_FAILURE() << plain.error().message();
        return std::nullopt;
      }
      auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(std::move(plain->plaintext), 2);
      if (!decoded || !decoded->message.sender_key_distribution_message_2) return std::nullopt;
      const auto& skdm = *decoded->message.sender_key_distribution_message_2;
      EXPECT_EQ(skdm.group_jid, kGroup.to_string());
      auto parsed = oriel_signal::protocol::SenderKeyDistributionMessage::try_from(*skdm.sender_key_distribution);
      if (!parsed) return std::nullopt;
      auto installed =
          run(oriel_signal::protocol::process_sender_key_distribution_message(name, *parsed, s.sender_key_store));
      if (!installed) return std::nullopt;
    }
    for (const Node& enc : *children) {
      if (attr(enc, "type") != "skmsg") continue;
      auto plain = run(oriel_signal::protocol::group_decrypt(bytes_of(enc), s.sender_key_store, name));
      if (!plain) {
        ADD_FAILURE() << plain.error().message();
        return std::nullopt;
      }
      auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(std::move(*plain), 2);
      if (!decoded || !decoded->message.text) return std::nullopt;
      return *decoded->message.text;
    }
    return std::nullopt;
  }

  // A (device 3) and A2, B's and C's phones and companions, connected in that order; the
  // group's membership notifications go to A and A2.
  struct Members {
    std::shared_ptr<Party> a, a2, b0, b, c0, c;
  };
  Members connect_members() {
    Members m{connect(kA, kALid, 3), connect(kA, kALid, 4), connect(kB, kBLid, 0),
              connect(kB, kBLid, 3), connect(kC, kCLid, 0), connect(kC, kCLid, 3)};
    groups->set_notification_push([a = m.a, a2 = m.a2](const Jid& device, Node n) {
      for (const auto& p : {a, a2}) {
        const bool ours = device.user_view() == kA || device.user_view() == kALid;
        if (ours && device.device == p->device.device) p->peer->push_node(n);
      }
    });
    return m;
  }

  std::vector<Node> sent() const { return groups->messages(); }
  // The n-th group message the service received (from 0), once it has arrived: a send
  // returns when its stanza is written, before the service has read it.
  Node sent_at(std::size_t n) const {
    EXPECT_TRUE(oriel_standin::eventually([&] { return sent().size() > n; })) << n;
    auto all = sent();
    return all.size() > n ? all[n] : Node{};
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  std::shared_ptr<oriel_standin::GroupService> groups = std::make_shared<oriel_standin::GroupService>();
  oriel_standin::ServiceStandIn standin;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "gsend"};
};

TEST_F(GroupsClientSendTest, FirstSendDistributesTheKeyTheSecondOnlyEncryptsAndASilentMemberIsRepaired) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  // B's and C's phones are online too, so their companions count as holding the key.
  auto b0 = connect(kB, kBLid, 0);
  auto b = connect(kB, kBLid, 3);
  auto c0 = connect(kC, kCLid, 0);
  auto c = connect(kC, kCLid, 3);

  auto first = run(a->client->send_message(kGroup, text("hello group")));
  ASSERT_TRUE(first) << first.error().message();
  const Node stanza = sent_at(0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(attr(stanza, "addressing_mode"), "pn");
  EXPECT_EQ(attr(stanza, "phash"), groups->devices_hash(kGroup, a->device).value());
  // The key went pairwise to every member device with keys (A's phone has none here).
  const auto reached = participant_devices(stanza);
  for (const auto& p : {a2, b0, b, c0, c}) EXPECT_TRUE(reached.contains(p->device.to_string())) << p->device.to_string();
  EXPECT_FALSE(reached.contains(a->device.to_string()));
  EXPECT_NE(stanza.get_optional_child("device-identity"), nullptr);

  auto at_b = copy_for(*b, 0);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(open(*b, *at_b, a->device), "hello group");
  // The devices the key reached are recorded as its holders (A's own are never).
  const std::string text_of_group = kGroup.to_string();
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto rows = run(a->persistence->backend()->get_sender_key_devices(text_of_group));
    return rows && rows->size() == 4;
  }));

  // The second send: no other member is sent the key again (the account's own devices are
  // never recorded as holders), no metadata query.
  const auto queries = groups->queries().size();
  auto second = run(a->client->send_message(kGroup, text("again")));
  ASSERT_TRUE(second) << second.error().message();
  for (const auto& device : participant_devices(sent_at(1))) {
    EXPECT_EQ(device.rfind(kA, 0), 0u) << device;
  }
  EXPECT_EQ(groups->queries().size(), queries);
  auto again = copy_for(*b, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(open(*b, *again, a->device), "again");

  // D joins without any notification: the ack's hash differs, the group's metadata and key
  // holders are dropped, and the next send asks for the group and reaches D.
  directory.add_account(kD, kDLid, 44);
  directory.link_companion(kD, 3);
  groups->add_member_silently(kGroup, member(kD, {0, 3}));
  auto d = connect(kD, kDLid, 3);
  auto third = run(a->client->send_message(kGroup, text("three")));
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto row = run(a->persistence->backend()->get_group_metadata(text_of_group));
    return row && !*row;
  }));
  auto fourth = run(a->client->send_message(kGroup, text("four")));
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_GT(groups->queries().size(), queries);
  EXPECT_TRUE(participant_devices(sent_at(3)).contains(d->device.to_string()));
  auto at_d = copy_for(*d, 1);
  ASSERT_TRUE(at_d);
  EXPECT_EQ(open(*d, *at_d, a->device), "four");
}

// The name of A's own sender key in the group (phone-number addressing).
std::string own_key_name(const Party& a) {
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(a.device);
  return oriel_signal::protocol::SenderKeyName::from_parts(kGroup.to_string(), address.as_str()).as_str();
}

TEST_F(GroupsClientSendTest, AKeyAtIteration999IsUsedOnceMoreThenRotatedOnceUnderConcurrentSends) {
  auto a = connect(kA, kALid, 3);
  auto b0 = connect(kB, kBLid, 0);
  auto b = connect(kB, kBLid, 3);
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("one"))));
  auto first = copy_for(*b, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(open(*b, *first, a->device), "one");

  // Moves A's chain to `iteration` in its Signal cache.
  auto move_chain_to = [&](std::uint32_t iteration) {
    auto record = run(a->client->service<oriel::signal_store::SignalStoreService>().cache()->get_sender_key(
        own_key_name(*a), a->persistence->backend()));
    ASSERT_TRUE(record && *record);
    auto copy = **record;
    auto state = copy.sender_key_state_mut();
    ASSERT_TRUE(state);
    ASSERT_TRUE((*state)->fast_forward_sender_chain(iteration));
    run(a->client->service<oriel::signal_store::SignalStoreService>().cache()->put_sender_key(own_key_name(*a),
                                                                                              std::move(copy)));
  };
  auto key_id_of = [&](const Node& stanza) {
    const Node* skmsg = nullptr;
    for (const Node& enc : *stanza.children()) {
      if (attr(enc, "type") == "skmsg") skmsg = &enc;
    }
    EXPECT_NE(skmsg, nullptr);
    auto parsed = oriel_signal::protocol::SenderKeyMessage::try_from(bytes_of(*skmsg));
    EXPECT_TRUE(parsed);
    return parsed ? std::pair{parsed->chain_id(), parsed->iteration()} : std::pair<std::uint32_t, std::uint32_t>{};
  };
  const auto chain = key_id_of(sent_at(0)).first;

  // At 999 the key is still used: no distribution, B follows the jump.
  move_chain_to(999);
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("last of the chain"))));
  EXPECT_TRUE(participant_devices(sent_at(1)).empty());
  EXPECT_EQ(key_id_of(sent_at(1)), std::pair(chain, 999u));
  auto last = copy_for(*b, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(open(*b, *last, a->device), "last of the chain");

  // Now at 1000: two sends at once rotate once; one carries the new key to B, both use it.
  auto both = [](std::shared_ptr<Client> c) -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto s1 = c->send_message(kGroup, text("rotated 1"));
    auto s2 = c->send_message(kGroup, text("rotated 2"));
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(s1), asio::deferred),
                                                         asio::co_spawn(ex, std::move(s2), asio::deferred));
    auto [order, e1, r1, e2, r2] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
    co_return std::pair{!e1 && r1.has_value(), !e2 && r2.has_value()};
  };
  const auto sent_both = run(both(a->client));
  ASSERT_TRUE(sent_both.first);
  ASSERT_TRUE(sent_both.second);
  ASSERT_TRUE(oriel_standin::eventually([&] { return sent().size() == 4; })) << sent().size();
  const auto all = sent();
  std::size_t distributing = 0;
  for (std::size_t i = 2; i < 4; ++i) {
    const auto [id, iteration] = key_id_of(all[i]);
    EXPECT_NE(id, chain);
    EXPECT_LT(iteration, 2u);
    if (participant_devices(all[i]).contains(b->device.to_string())) ++distributing;
  }
  EXPECT_EQ(distributing, 1u);
  EXPECT_EQ(key_id_of(all[2]).first, key_id_of(all[3]).first);
  // B opens them in the service's order (the distributing one first).
  std::set<std::string> texts;
  for (std::size_t n = 2; n < 4; ++n) {
    auto copy = copy_for(*b, n);
    ASSERT_TRUE(copy);
    if (auto t = open(*b, *copy, a->device)) texts.insert(*t);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"rotated 1", "rotated 2"}));
}

TEST_F(GroupsClientSendTest, ADeviceAnswered406StaysColdAndIsTriedAgain) {
  // C's device 5 is listed but never uploaded keys: its bundle fetch is refused with 406.
  directory.link_companion(kC, 5);
  groups->set_member_devices(kGroup, Jid::pn(kC), {0, 3, 5});
  auto a = connect(kA, kALid, 3);
  auto b0 = connect(kB, kBLid, 0);
  auto b = connect(kB, kBLid, 3);
  auto c0 = connect(kC, kCLid, 0);
  auto c = connect(kC, kCLid, 3);
  const std::string c5 = Jid::pn(kC).with_device(5).to_string();

  oriel::testing::LogCapture encrypt_log("oriel::send::encrypt", spdlog::level::warn);
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("one"))));
  // The devices without sessions are skipped with warnings that name no phone number.
  EXPECT_FALSE(encrypt_log.lines().empty());
  for (const auto& line : encrypt_log.lines()) {
    for (const auto& pn : {kA, kB, kC}) EXPECT_EQ(line.find(pn), std::string::npos) << line;
  }
  EXPECT_FALSE(participant_devices(sent_at(0)).contains(c5));
  auto at_c = copy_for(*c, 0);
  ASSERT_TRUE(at_c);
  EXPECT_EQ(open(*c, *at_c, a->device), "one");
  const std::string text_of_group = kGroup.to_string();
  auto holders = [&] {
    std::set<std::string> out;
    auto rows = run(a->persistence->backend()->get_sender_key_devices(text_of_group));
    if (rows) {
      for (const auto& [device, has_key] : *rows) {
        if (has_key) out.insert(device);
      }
    }
    return out;
  };
  ASSERT_TRUE(oriel_standin::eventually([&] { return holders().contains(c->device.to_string()); }));
  EXPECT_FALSE(holders().contains(c5));

  // The next send tries device 5 again (a fresh fetch) and reaches nobody else.
  const auto fetches = encrypt.requests("fetch");
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("two"))));
  EXPECT_GT(encrypt.requests("fetch"), fetches);
  for (const auto& device : participant_devices(sent_at(1))) EXPECT_NE(device.rfind(kC, 0), 0u) << device;
  EXPECT_FALSE(holders().contains(c5));
  auto again = copy_for(*c, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(open(*c, *again, a->device), "two");
}

TEST_F(GroupsClientSendTest, NoLidNoGroupSend) {
  auto a = connect(kA, kALid, 3, /*with_lid=*/false);
  auto refused = run(a->client->service<oriel::groups::GroupService>().send_group_branch_inner(
      kGroup, std::make_shared<const oriel_proto::Message>(text("x")), std::nullopt, {}, "G1", false, false, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "LID not set, cannot send to group");
  EXPECT_TRUE(sent().empty());
}

// Membership pushed as "w:gp2" to A's devices: C leaves, so A's cached metadata is patched
// without a query and its key rotated; the next send hands a fresh key to B's devices and
// A's own, never to C, and C cannot open it with the key it held. D joins and gets the key
// without a query; B's number change drops the metadata and rotates again.
TEST_F(GroupsClientSendTest, MembershipNotificationsPatchTheCacheAndRotateTheKey) {
  directory.add_account(kD, kDLid, 44);
  directory.link_companion(kD, 3);
  auto [a, a2, b0, b, c0, c] = connect_members();
  auto d = connect(kD, kDLid, 3);
  const std::string group_text = kGroup.to_string();
  const auto rows = [&] { return run(a->persistence->backend()->get_sender_key_devices(group_text)); };

  ASSERT_TRUE(run(a->client->send_message(kGroup, text("before"))));
  sent_at(0);
  ASSERT_TRUE(oriel_standin::eventually([&] { return rows() && rows()->size() == 4; }));
  auto at_c = copy_for(*c, 0);
  ASSERT_TRUE(at_c);
  EXPECT_EQ(open(*c, *at_c, a->device), "before");
  const auto queries = groups->queries().size();

  groups->remove_member(kGroup, Jid::pn(kC), Jid::pn(kB));
  ASSERT_TRUE(oriel_standin::eventually([&] { return rows() && rows()->empty(); }));
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("after"))));
  const auto reached = participant_devices(sent_at(1));
  for (const auto& p : {a2, b0, b}) EXPECT_TRUE(reached.contains(p->device.to_string())) << p->device.to_string();
  for (const auto& p : {c0, c}) EXPECT_FALSE(reached.contains(p->device.to_string())) << p->device.to_string();
  EXPECT_EQ(groups->queries().size(), queries);
  auto at_b = copy_for(*b, 1);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(open(*b, *at_b, a->device), "after");
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(a->device);
  const auto name = oriel_signal::protocol::SenderKeyName::from_parts(group_text, address.as_str());
  for (const Node& enc : *at_b->children()) {
    if (attr(enc, "type") != "skmsg") continue;
    EXPECT_FALSE(run(oriel_signal::protocol::group_decrypt(bytes_of(enc), c->stores->sender_key_store, name)));
  }

  groups->add_member(kGroup, member(kD, {0, 3}), Jid::pn(kB));
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto guard = run(a->client->service<oriel::groups::GroupService>().lock_group_metadata(kGroup));
    auto info = run(guard.current());
    return info && (*info)->participants.size() == 3;
  }));
  ASSERT_TRUE(run(a->client->send_message(kGroup, text("welcome"))));
  EXPECT_TRUE(participant_devices(sent_at(2)).contains(d->device.to_string()));
  EXPECT_EQ(groups->queries().size(), queries);

  ASSERT_TRUE(oriel_standin::eventually([&] { return rows() && rows()->size() >= 2; }));
  groups->change_member_number(kGroup, Jid::pn(kB), member(kB, {0, 3}), Jid::pn(kB));
  ASSERT_TRUE(oriel_standin::eventually([&] {
    auto stored = run(a->persistence->backend()->get_group_metadata(group_text));
    return rows() && rows()->empty() && stored && !*stored;
  }));
}

// The same in a LID-addressed group: C's removal, named by its LID, rotates A's key, and
// the next send hands the fresh key to A2 and B's devices under their LIDs, not to C.
TEST_F(GroupsClientSendTest, ALeaverOfALidGroupLosesTheKey) {
  const Jid lid_group = Jid::group("120363000000000078");
  const auto lid_member = [](const std::string& lid, const std::string& pn, std::vector<std::uint16_t> devices) {
    return oriel_standin::GroupMember{Jid::lid(lid), Jid::pn(pn), std::move(devices)};
  };
  groups->create_group(oriel_standin::StandInGroup{
      lid_group, true, "lid team", {lid_member(kALid, kA, {0, 3, 4}), lid_member(kBLid, kB, {0, 3}), lid_member(kCLid, kC, {0, 3})}});
  auto [a, a2, b0, b, c0, c] = connect_members();
  const std::string group_text = lid_group.to_string();
  const auto rows = [&] { return run(a->persistence->backend()->get_sender_key_devices(group_text)); };
  const auto lid_device = [](const std::string& lid, std::uint16_t d) { return Jid::lid(lid).with_device(d).to_string(); };

  auto first = run(a->client->send_message(lid_group, text("before")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(attr(sent_at(0), "addressing_mode"), "lid");
  ASSERT_TRUE(oriel_standin::eventually([&] { return rows() && rows()->size() == 4; }));
  const auto queries = groups->queries().size();

  groups->remove_member(lid_group, Jid::lid(kCLid), Jid::lid(kBLid));
  ASSERT_TRUE(oriel_standin::eventually([&] { return rows() && rows()->empty(); }));
  auto second = run(a->client->send_message(lid_group, text("after")));
  ASSERT_TRUE(second) << second.error().message();
  const auto reached = participant_devices(sent_at(1));
  for (const auto& d : {lid_device(kALid, 4), lid_device(kBLid, 0), lid_device(kBLid, 3)}) EXPECT_TRUE(reached.contains(d)) << d;
  for (const auto& d : {lid_device(kCLid, 0), lid_device(kCLid, 3)}) EXPECT_FALSE(reached.contains(d)) << d;
  EXPECT_EQ(groups->queries().size(), queries);
}

}  // namespace
}  // namespace oriel::groups::groups_client_send_test
