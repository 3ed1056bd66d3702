// The placeholder request to the own phone: its target, age limit, message key (encoded
// and decoded back), cache key, and the rebuilding of an answer's message info.
#include <gtest/gtest.h>

#include <chrono>

#include "pdo/pdo.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel_core/messages/codec.hpp"

namespace pdo_request_test {
namespace {

using oriel_binary::Jid;
using oriel_core::time::UtcDateTime;
using oriel_core::types::MessageInfo;

UtcDateTime at_secs(std::int64_t s) { return UtcDateTime(std::chrono::seconds(s)); }

TEST(PdoTarget, OwnLidThenOwnPhoneNumberDeviceZero) {
  oriel::store::Device device;
  EXPECT_EQ(oriel::pdo::self_peer_target(device).error().message(), "client is not logged in");
  device.pn = Jid::pn("999").with_device(7);
  EXPECT_EQ(*oriel::pdo::self_peer_target(device), Jid::pn("999"));
  device.lid = Jid::lid("888").with_device(7);
  EXPECT_EQ(*oriel::pdo::self_peer_target(device), Jid::lid("888"));
}

TEST(PdoAge, FourteenDaysIsStillRequested) {
  MessageInfo m;
  m.timestamp = at_secs(1'000'000);
  EXPECT_EQ(oriel::pdo::message_age_secs(m, 1'000'000 + 1'209'600), 1'209'600);
  EXPECT_FALSE(oriel::pdo::too_old_to_request(m, 1'000'000 + 1'209'600));
  EXPECT_TRUE(oriel::pdo::too_old_to_request(m, 1'000'000 + 1'209'601));
  EXPECT_FALSE(oriel::pdo::too_old_to_request(m, 0));  // stamped in the future
}

TEST(PdoRequest, KeyFieldsEncodeAndDecodeBack) {
  MessageInfo direct;
  direct.id = "M1";
  direct.source.chat = Jid::pn("111");
  direct.source.sender = Jid::pn("111").with_device(2);
  MessageInfo group = direct;
  group.source.chat = Jid::group("g1");
  group.source.is_group = true;
  MessageInfo own_group = group;
  own_group.source.is_from_me = true;

  struct Case {
    std::string name;
    MessageInfo info;
    std::optional<std::string> participant;
  };
  const Jid chat_lid = Jid::lid("55");
  const Jid sender_lid = Jid::lid("55").with_device(2);
  const std::vector<Case> cases = {{"direct", direct, std::nullopt},
                                   {"group member", group, "55:2@lid"},
                                   {"own group message", own_group, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = oriel::pdo::build_pdo_message_key(c.info, chat_lid, sender_lid);
    auto bytes = oriel_core::codec::message_to_vec(oriel::pdo::build_pdo_request_message(key));
    auto back = oriel_core::codec::message_decode(bytes);
    ASSERT_TRUE(back);
    const auto& protocol = *back->protocol_message;
    EXPECT_EQ(protocol.type, oriel_proto::ProtocolMessage::Type::PEER_DATA_OPERATION_REQUEST_MESSAGE);
    const auto& request = *protocol.peer_data_operation_request_message;
    EXPECT_EQ(request.peer_data_operation_request_type,
              oriel_proto::PeerDataOperationRequestType::PLACEHOLDER_MESSAGE_RESEND);
    ASSERT_EQ(request.placeholder_message_resend_request.size(), 1u);
    const auto& k = *request.placeholder_message_resend_request[0].message_key;
    EXPECT_EQ(k.remote_jid, "55@lid");
    EXPECT_EQ(k.from_me, c.info.source.is_from_me);
    EXPECT_EQ(k.id, "M1");
    EXPECT_EQ(k.participant, c.participant);
    // The answer carries the key back; parsed, it finds the request's cache entry.
    auto chat = Jid::from_str(*k.remote_jid);
    ASSERT_TRUE(chat);
    EXPECT_EQ(oriel::pdo::pdo_cache_key(*chat, *k.id), oriel::pdo::pdo_cache_key(chat_lid, "M1"));
  }
}

TEST(PdoAnswer, OnlyThePrimaryDeviceAndRebuiltInfoByTable) {
  EXPECT_TRUE(oriel::pdo::accepts_pdo_answer_from(Jid::lid("888")));
  EXPECT_FALSE(oriel::pdo::accepts_pdo_answer_from(Jid::lid("888").with_device(3)));

  const UtcDateTime now = at_secs(1'700'000'000);
  const Jid own = Jid::pn("999");
  oriel::pdo::RecoveredMessage base;
  base.has_key = true;
  base.remote_jid = "111@s.dezuzuvu.net";
  base.id = "M";
  base.timestamp_secs = 1'600'000'000;
  base.push_name = "Ann";

  auto ok = oriel::pdo::rebuild_message_info(base, own, now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source.sender, Jid::pn("111"));
  EXPECT_EQ(ok->timestamp, at_secs(1'600'000'000));
  EXPECT_EQ(ok->push_name, "Ann");

  auto from_me = base;
  from_me.from_me = true;
  EXPECT_EQ(oriel::pdo::rebuild_message_info(from_me, own, now)->source.sender, own);
  EXPECT_EQ(oriel::pdo::rebuild_message_info(from_me, std::nullopt, now)->source.sender, Jid::pn("111"));

  auto in_group = base;
  in_group.remote_jid = "g1@g.dz";
  in_group.participant = "5@lid";
  in_group.timestamp_secs = 99'999'999'999'999;  // not a representable date
  auto g = oriel::pdo::rebuild_message_info(in_group, own, now);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->source.is_group);
  EXPECT_EQ(g->source.sender, Jid::lid("5"));
  EXPECT_EQ(g->timestamp, now);

  auto no_key = base;
  no_key.has_key = false;
  EXPECT_EQ(oriel::pdo::rebuild_message_info(no_key, own, now).error().message(), "WebMessageInfo missing key");
  auto no_remote = base;
  no_remote.remote_jid.reset();
  EXPECT_EQ(oriel::pdo::rebuild_message_info(no_remote, own, now).error().message(), "MessageKey missing remoteJid");
  auto bad_remote = base;
  bad_remote.remote_jid = "1@nowhere.example";
  EXPECT_FALSE(oriel::pdo::rebuild_message_info(bad_remote, own, now));
}

}  // namespace
}  // namespace pdo_request_test
