// The participant-list fingerprint: "2:" + base64 of SHA-256[0..6] over sorted hash forms.
#include <gtest/gtest.h>

#include <vector>

#include "oriel_core/messages/message_utils.hpp"

namespace oriel_core::messages {
namespace {

using oriel_binary::Jid;
using oriel_binary::Server;

Jid device(std::string_view user, Server server, std::uint16_t dev, std::uint8_t agent = 0) {
  Jid j(user, server);
  j.device = dev;
  j.agent = agent;
  return j;
}

std::string hash(const std::vector<Jid>& jids) {
  auto h = MessageUtils::participant_list_hash(jids);
  EXPECT_TRUE(h);
  return h.value_or("");
}

TEST(ParticipantHash, KnownAnswers) {
  EXPECT_EQ(hash({}), "2:47DEQpj8");  // SHA-256 of zero bytes
  // Forms "123.0:0@s.dezuzuvu.net" and "456.0:2@lid", hashed in byte order.
  EXPECT_EQ(hash({device("456", Server::Lid, 2), device("123", Server::Pn, 0)}), "2:Tl7gw96p");
  EXPECT_EQ(hash({device("123", Server::Pn, 0)}).size(), 10u);
}

TEST(ParticipantHash, OrderAgentAndDuplicates) {
  Jid a = device("111", Server::Pn, 1), b = device("222", Server::Lid, 0), c = device("", Server::Group, 0);
  EXPECT_EQ(hash({a, b, c}), hash({c, a, b}));
  // The agent is never part of the form; the device always is.
  EXPECT_EQ(hash({device("111", Server::Pn, 1, 7)}), hash({a}));
  EXPECT_NE(hash({device("111", Server::Pn, 5)}), hash({device("111", Server::Pn, 0)}));
  // A JID listed twice is hashed twice.
  EXPECT_NE(hash({a, a}), hash({a}));
}

TEST(ParticipantHash, ValidateComparesExactly) {
  std::vector<Jid> list = {device("123", Server::Pn, 0), device("456", Server::Lid, 2)};
  EXPECT_TRUE(MessageUtils::validate_bcl_hash(list, "2:Tl7gw96p"));
  EXPECT_FALSE(MessageUtils::validate_bcl_hash(list, "2:tl7gw96p"));
  EXPECT_FALSE(MessageUtils::validate_bcl_hash(list, "2:Tl7gw96"));
  EXPECT_FALSE(MessageUtils::validate_bcl_hash({}, "2:Tl7gw96p"));
}

}  // namespace
}  // namespace oriel_core::messages
