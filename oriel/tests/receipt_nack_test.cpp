// Nacks built from received frames and from message infos: codes, attribute order, the
// classes a nack may answer, and the inputs that give no nack.
#include <gtest/gtest.h>

#include "oriel/nack/nack.hpp"
#include "usync_fixtures.hpp"

namespace receipt_nack_test {
namespace {

using oriel::nack::NackReason;
using oriel::nack::StanzaResponseError;
using oriel_binary::Jid;
using oriel_binary::Node;
using usync_fixtures::decoded;
using usync_fixtures::el;
using usync_fixtures::j;
using usync_fixtures::s;
using usync_fixtures::wire_text;

const Jid kOwnPn = Jid::pn("999");

std::string nack_text(const Node& stanza, NackReason reason, std::optional<std::int32_t> failure = std::nullopt,
                      std::optional<Jid> own = kOwnPn) {
  auto tree = decoded(stanza);
  auto nack = oriel::nack::build_stanza_nack(tree.root(), own, reason, failure);
  return nack ? wire_text(*nack) : "error: " + nack.error().message();
}

TEST(NackReason, CodesAndNames) {
  const std::vector<std::pair<NackReason, std::uint32_t>> codes = {
      {NackReason::StaleGroupAddressingMode, 421}, {NackReason::NewChatMessagesCapped, 475},
      {NackReason::ParsingError, 487},             {NackReason::UnrecognizedStanza, 488},
      {NackReason::UnrecognizedStanzaClass, 489},  {NackReason::UnrecognizedStanzaType, 490},
      {NackReason::InvalidProtobuf, 491},          {NackReason::InvalidHostedCompanionStanza, 493},
      {NackReason::MissingMessageSecret, 495},     {NackReason::SignalErrorOldCounter, 496},
      {NackReason::MessageDeletedOnPeer, 499},     {NackReason::UnhandledError, 500},
      {NackReason::UnsupportedAdminRevoke, 550},   {NackReason::UnsupportedLIDGroup, 551},
      {NackReason::DBOperationFailed, 552},        {NackReason::unknown(777), 777}};
  for (const auto& [reason, code] : codes) EXPECT_EQ(reason.code(), code) << reason.debug();
  EXPECT_EQ(NackReason(NackReason::DBOperationFailed).debug(), "DBOperationFailed");
  EXPECT_EQ(NackReason::unknown(777).debug(), "Unknown(777)");
}

TEST(StanzaNack, FromReceivedFramesByTable) {
  const Jid alice = Jid::pn("111").with_device(3);
  const Jid group = Jid::group("g1");
  struct Case {
    std::string name;
    Node stanza;
    NackReason reason;
    std::optional<std::int32_t> failure;
    std::optional<Jid> own;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"message", el("message", {{"from", j(alice)}, {"id", s("M1")}, {"type", s("text")}}), NackReason::ParsingError,
       std::nullopt, kOwnPn,
       "<ack class=\"message\" id=\"M1\" from=\"999@s.dezuzuvu.net\" to=\"111:3@s.dezuzuvu.net\" error=\"487\" "
       "type=\"text\"/>"},
      {"group message", el("message", {{"from", j(group)}, {"id", s("M2")}, {"participant", j(alice)}}),
       NackReason::UnhandledError, std::nullopt, kOwnPn,
       "<ack class=\"message\" id=\"M2\" from=\"999@s.dezuzuvu.net\" to=\"g1@g.dz\" error=\"500\" "
       "participant=\"111:3@s.dezuzuvu.net\"/>"},
      {"unknown code", el("receipt", {{"from", j(alice)}, {"id", s("R")}}), NackReason::unknown(777), std::nullopt, kOwnPn,
       "<ack class=\"receipt\" id=\"R\" from=\"999@s.dezuzuvu.net\" to=\"111:3@s.dezuzuvu.net\" error=\"777\"/>"},
      {"invalid protobuf with reason", el("notification", {{"from", j(alice)}, {"id", s("N")}}),
       NackReason::InvalidProtobuf, 3, kOwnPn,
       "<ack class=\"notification\" id=\"N\" from=\"999@s.dezuzuvu.net\" to=\"111:3@s.dezuzuvu.net\" error=\"491\">"
       "<meta failure_reason=\"3\"/></ack>"},
      {"failure reason ignored", el("message", {{"from", j(alice)}, {"id", s("M")}}), NackReason::ParsingError, 3, kOwnPn,
       "<ack class=\"message\" id=\"M\" from=\"999@s.dezuzuvu.net\" to=\"111:3@s.dezuzuvu.net\" error=\"487\"/>"},
      {"iq parsing error", el("iq", {{"from", j(alice)}, {"id", s("I")}}), NackReason::ParsingError, std::nullopt, kOwnPn,
       "error: the stanza class does not support this response"},
      {"iq unrecognized", el("iq", {{"from", j(alice)}, {"id", s("I")}}), NackReason::UnrecognizedStanza, std::nullopt,
       kOwnPn, "<ack class=\"iq\" id=\"I\" from=\"999@s.dezuzuvu.net\" to=\"111:3@s.dezuzuvu.net\" error=\"488\"/>"},
      {"no id", el("message", {{"from", j(alice)}}), NackReason::ParsingError, std::nullopt, kOwnPn,
       "error: stanza is missing required 'id' attribute"},
      {"empty id", el("message", {{"from", j(alice)}, {"id", s("")}}), NackReason::ParsingError, std::nullopt, kOwnPn,
       "error: stanza is missing required 'id' attribute"},
      {"no from", el("message", {{"id", s("M")}}), NackReason::ParsingError, std::nullopt, kOwnPn,
       "error: stanza is missing required 'from' attribute"},
      {"no own PN", el("message", {{"from", j(alice)}, {"id", s("M")}}), NackReason::ParsingError, std::nullopt,
       std::nullopt, "error: the local device identity is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(nack_text(c.stanza, c.reason, c.failure, c.own), c.expect) << c.name;

  auto tree = decoded(el("message", {{"from", j(alice)}}));
  auto missing = oriel::nack::required_stanza_attr(tree.root(), "id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StanzaResponseError::Kind::MissingAttribute);
  EXPECT_EQ(missing.error().attribute(), "id");
}

TEST(MessageNack, ParticipantOnlyForGroupAndStatus) {
  oriel_core::types::MessageInfo direct;
  direct.id = "M";
  direct.source.chat = Jid::pn("111");
  direct.source.sender = Jid::pn("111").with_device(2);
  auto group = direct;
  group.source.chat = Jid::group("g1");
  group.source.is_group = true;
  auto status = direct;
  status.source.chat = Jid::status_broadcast();
  auto text = [](const oriel_core::types::MessageInfo& m) {
    auto n = oriel::nack::build_message_nack(m, kOwnPn, NackReason::UnhandledError, std::nullopt);
    return n ? wire_text(*n) : "error: " + n.error().message();
  };
  EXPECT_EQ(text(direct),
            "<ack class=\"message\" id=\"M\" from=\"999@s.dezuzuvu.net\" to=\"111@s.dezuzuvu.net\" error=\"500\"/>");
  EXPECT_EQ(text(group), "<ack class=\"message\" id=\"M\" from=\"999@s.dezuzuvu.net\" to=\"g1@g.dz\" error=\"500\" "
                         "participant=\"111:2@s.dezuzuvu.net\"/>");
  EXPECT_EQ(text(status), "<ack class=\"message\" id=\"M\" from=\"999@s.dezuzuvu.net\" to=\"status@broadcast\" "
                          "error=\"500\" participant=\"111:2@s.dezuzuvu.net\"/>");
  auto empty = direct;
  empty.id.clear();
  EXPECT_EQ(text(empty), "error: stanza is missing required 'id' attribute");
  auto unpaired = oriel::nack::build_message_nack(direct, std::nullopt, NackReason::UnhandledError, std::nullopt);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().kind(), StanzaResponseError::Kind::MissingLocalIdentity);
}

}  // namespace
}  // namespace receipt_nack_test
