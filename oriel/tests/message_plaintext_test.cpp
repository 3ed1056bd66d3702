// Decoding a decrypted plaintext: padding by version, bad padding or protobuf, and the
// device-sent copy opened only when it comes from the account itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/plaintext.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"

namespace message_plaintext_test {
namespace {

using oriel::message::decode_received_plaintext;
using oriel::testing::LogCapture;
using oriel_binary::Jid;
using oriel_core::messages::MessageUtils;
using oriel_core::types::MessageInfo;

oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

// Wraps the text as the account's other devices send it: the real message sits inside, and the
// outer one has no text of its own. The hash goes into field_3, where the broadcast check looks
// for it; left out, there is nothing to compare.
oriel_proto::Message device_sent(std::string inner, std::optional<std::string> phash = std::nullopt) {
  oriel_proto::Message m;
  m.device_sent_message.emplace();
  m.device_sent_message->destination_jid = "15550002@s.dezuzuvu.net";
  m.device_sent_message->message.emplace();
  *m.device_sent_message->message = text(std::move(inner));
  m.device_sent_message->field_3 = std::move(phash);
  return m;
}

// The sender and the from-me flag are set together so that they agree: 15550001 is the account
// itself and 15550002 someone else.
MessageInfo info(bool from_me, std::vector<Jid> recipients = {}) {
  MessageInfo i;
  i.id = "P1";
  i.source.sender = from_me ? Jid::pn("15550001") : Jid::pn("15550002");
  i.source.is_from_me = from_me;
  i.source.broadcast_recipients = std::move(recipients);
  return i;
}

std::vector<std::uint8_t> padded(const oriel_proto::Message& m) {
  return MessageUtils::pad_message_v2(oriel_core::codec::message_to_vec(m));
}

// Version 2 carries padding that has to be removed, while version 3 is decoded as it stands, which
// is why the same message is passed padded once and raw once.
TEST(MessagePlaintext, PaddingByVersionAndBadInput) {
  auto raw = oriel_core::codec::message_to_vec(text("hi"));
  auto v2 = decode_received_plaintext(info(false), padded(text("hi")), 2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->message.text, std::optional<std::string>("hi"));
  auto v3 = decode_received_plaintext(info(false), raw, 3);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->message.text, std::optional<std::string>("hi"));

  // The last byte gives the padding length. Zero is not a valid length, and 200 is more than the
  // whole short message. The third input has a valid length of 1, but the three 0xff bytes left
  // over are an unfinished field tag, so it gets past the padding check and fails in the protobuf
  // decoder.
  auto zero_pad = raw;
  zero_pad.push_back(0);
  auto too_long = raw;
  too_long.push_back(200);
  auto bad_proto = std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0x01};
  for (auto* bytes : {&zero_pad, &too_long, &bad_proto}) {
    EXPECT_FALSE(decode_received_plaintext(info(true), *bytes, 2));
  }
  // Empty input has no last byte to read a length from and must be refused before that read.
  EXPECT_FALSE(decode_received_plaintext(info(true), {}, 2));
}

TEST(MessagePlaintext, DeviceSentCopyOpenedOnlyFromSelf) {
  {
    // The inner block ends this capture before the next one starts, so the warning expected below
    // cannot be mixed with the quiet case.
    LogCapture log("oriel::message::receive", spdlog::level::warn);
    auto own = decode_received_plaintext(info(true), padded(device_sent("mine")), 2);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->message.text, std::optional<std::string>("mine"));
    EXPECT_FALSE(own->message.device_sent_message);
    EXPECT_TRUE(log.lines().empty());
  }
  LogCapture log("oriel::message::receive", spdlog::level::warn);
  auto other = decode_received_plaintext(info(false), padded(device_sent("forged")), 2);
  // Decoding still succeeds for a foreign sender. The outcome is a message without content, not an
  // error, and the warning is the only sign of what was dropped.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->message.text);  // the wrapper is dropped, never opened
  EXPECT_FALSE(other->message.device_sent_message);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning [msg:P1] DeviceSentMessage present but sender " +
                                                   oriel_binary::ObservedJid{Jid::pn("15550002")}.to_string() +
                                                   " is not self"}));
}

// The hash is compared with one computed over the recipients in the message info. A difference
// produces one warning and nothing more, so the text "bc" must come back in both passes. The
// message is from the account itself, as otherwise the wrapper would not be opened.
TEST(MessagePlaintext, BroadcastHashOnlyChecked) {
  const std::vector<Jid> recipients{Jid::pn("15550002"), Jid::pn("15550003")};
  const auto good = MessageUtils::participant_list_hash(recipients).value();
  for (const std::string& phash : {good, std::string("2:AAAAAAAA")}) {
    LogCapture log("oriel::message::receive", spdlog::level::warn);
    auto r = decode_received_plaintext(info(true, recipients), padded(device_sent("bc", phash)), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.text, std::optional<std::string>("bc"));  // kept either way
    const bool mismatch = phash != good;
    EXPECT_EQ(log.lines().size(), mismatch ? 1u : 0u);
    if (mismatch) {
      EXPECT_EQ(log.lines()[0], "warning [msg:P1] bcl hash mismatch on device-sent broadcast (expected=2:AAAAAAAA); "
                                "keeping message (validate-only)");
    }
  }
}

}  // namespace
}  // namespace message_plaintext_test
