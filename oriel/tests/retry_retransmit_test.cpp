// The re-sent stanza of a retry: destinations by class, the pre-flight checks, and the
// stanza read back from its encoded frame.
#include <gtest/gtest.h>

#include "retry/retransmit_stanza.hpp"
#include "usync_fixtures.hpp"

namespace retry_retransmit_test {
namespace {

using oriel::retry::RetransmissionClass;
using oriel_binary::Jid;
using usync_fixtures::wire_text;

// The content is arbitrary. Only its length shows up in the expected text, as "3 bytes".
const std::vector<std::uint8_t> kCipher{1, 2, 3};

// Runs the two steps a retransmission needs: choosing the destination for the class, then building
// the stanza for it. The chat is picked to suit the class, with Broadcast and Status sharing one
// broadcast address. "none" stands for a class without a pairwise destination, for which no stanza
// may be built.
std::string stanza_text(RetransmissionClass cls, const oriel::cache_store::GroupInfo* info, bool pkmsg,
                        std::optional<std::string> edit = std::nullopt) {
  const Jid requester = Jid::lid("5").with_device(2);
  const Jid chat = cls == RetransmissionClass::Direct ? Jid::lid("5") : cls == RetransmissionClass::Group
                                                                          ? Jid::group("g1")
                                                                          : Jid("123", oriel_binary::Server::Broadcast);
  auto destination = oriel::retry::pairwise_retry_destination(cls, chat, requester, std::nullopt, info);
  if (!destination) return "none";
  oriel::retry::RetransmitPayload payload;
  payload.message_id = "M1";
  payload.stanza_type = "text";
  payload.edit = std::move(edit);
  payload.pkmsg = pkmsg;
  payload.ciphertext = kCipher;
  payload.count = 2;
  // The device identity goes along only with a pkmsg, and the msg rows expect no such child.
  if (pkmsg) payload.device_identity = std::vector<std::uint8_t>{9, 9};
  return wire_text(oriel::retry::build_retransmit_stanza(*destination, payload));
}

// A direct re-send puts the requesting device in `to`. Group and broadcast keep the chat in `to`
// and name the device in `participant`, so only that device is meant. The addressing mode is
// written for groups alone; it comes from the group info and is "pn" when there is none. Status
// has no pairwise destination.
TEST(RetryRetransmit, StanzaByClass) {
  const auto lid_group = oriel::cache_store::GroupInfo({}, oriel_core::types::AddressingMode::Lid);
  EXPECT_EQ(stanza_text(RetransmissionClass::Direct, nullptr, false),
            "<message to=\"5:2@lid\" id=\"M1\" type=\"text\"><enc v=\"2\" type=\"msg\" count=\"2\"><!-- 3 bytes --></enc>"
            "</message>");
  EXPECT_EQ(stanza_text(RetransmissionClass::Direct, nullptr, true),
            "<message to=\"5:2@lid\" id=\"M1\" type=\"text\"><enc v=\"2\" type=\"pkmsg\" count=\"2\"><!-- 3 bytes --></enc>"
            "<device-identity><!-- 2 bytes --></device-identity></message>");
  EXPECT_EQ(stanza_text(RetransmissionClass::Group, &lid_group, false, "1"),
            "<message to=\"g1@g.dz\" participant=\"5:2@lid\" addressing_mode=\"lid\" id=\"M1\" type=\"text\" edit=\"1\">"
            "<enc v=\"2\" type=\"msg\" count=\"2\"><!-- 3 bytes --></enc></message>");
  EXPECT_TRUE(stanza_text(RetransmissionClass::Group, nullptr, false)
                  .starts_with("<message to=\"g1@g.dz\" participant=\"5:2@lid\" addressing_mode=\"pn\" id=\"M1\""));
  EXPECT_TRUE(stanza_text(RetransmissionClass::Broadcast, nullptr, false)
                  .starts_with("<message to=\"123@broadcast\" participant=\"5:2@lid\" id=\"M1\""));
  EXPECT_EQ(stanza_text(RetransmissionClass::Status, nullptr, false), "none");

  // The recipient is carried into a direct destination unchanged, and the participant stays empty
  // because the address already contains the device.
  auto direct = oriel::retry::pairwise_retry_destination(RetransmissionClass::Direct, Jid::pn("1"), Jid::pn("1").with_device(3),
                                                         Jid::pn("2"), nullptr);
  EXPECT_EQ(direct->recipient, Jid::pn("2"));
  EXPECT_EQ(direct->participant, std::nullopt);
}

// The same 1 to 4 range as in validate_retransmission(), but with other error texts, and here the
// refused count is part of the message.
TEST(RetryRetransmit, PreflightChecks) {
  EXPECT_TRUE(oriel::retry::check_retransmission("M", 1));
  EXPECT_TRUE(oriel::retry::check_retransmission("M", 4));
  EXPECT_EQ(oriel::retry::check_retransmission("", 1).error().message(), "retry message ID must not be empty");
  EXPECT_EQ(oriel::retry::check_retransmission("M", 0).error().message(), "retry count 0 must be in 1..5");
  EXPECT_EQ(oriel::retry::check_retransmission("M", 5).error().message(), "retry count 5 must be in 1..5");
}

}  // namespace
}  // namespace retry_retransmit_test
