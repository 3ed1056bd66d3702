// Classification of received message stanzas: payload lists, retry count and hide flag,
// the sender address, and every stanza settled without decryption (nack, newsletter,
// unavailable placeholder, unusable payloads), on stanzas encoded and decoded back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_test_support.hpp"

#include "oriel_proto/message.pb.hpp"
#include "oriel/message/classify.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace message_classify_test {
namespace {

using namespace oriel::message;
using namespace oriel::message::test;
using oriel::testing::LogCapture;
using oriel_core::runtime::ManualClockRuntime;

using Attrs = std::vector<std::pair<std::string_view, std::string>>;

// Tests change copies of this list by position: index 0 is the id and index 1 is the from address.
// Reordering the entries would make those tests overwrite the wrong attribute.
const Attrs kDirect{{"id", "M1"}, {"from", "15550002@s.dezuzuvu.net"}, {"t", "1700000000"}, {"type", "text"}};

// An empty result means the stanza was settled during classification. The host is kept beside it
// so that a test can read what was recorded after the run has ended.
struct Run {
  std::optional<ClassifiedMessage> result;
  std::shared_ptr<RecordingHost> host;
};

// Setup runs before classification starts, so the host already gives the wanted answers on its
// first call. Work passed to flush_scope_spawn is detached onto the runtime and may still be
// pending when block_on returns; run_until_idle finishes it, and without that step the ack and
// request records could be read too early.
Run classify(ManualClockRuntime& rt, const Node& node, std::function<void(RecordingHost&)> setup = {}) {
  auto host = std::make_shared<RecordingHost>(rt.handle());
  if (setup) setup(*host);
  auto owned = wire(node);
  auto result = rt.block_on(classify_incoming_message(host, owned));
  rt.run_until_idle();
  return {std::move(result), host};
}

// One leading plus is accepted, and the value is capped at 5, so "9" gives 5. The cap comes after
// a 64-bit parse: 18446744073709551615 still fits and gives 5, while the next number overflows and
// gives no value. A minus, a second sign, a space, trailing letters or an empty text also give no
// value rather than 0.
TEST(MessageClassify, EncCountTextsTable) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> want;
  };
  const Case cases[] = {{"0", 0},    {"2", 2},       {"+4", 4},  {"9", 5},    {"-1", std::nullopt},
                        {"1a", std::nullopt},        {"+", std::nullopt},    {"", std::nullopt},
                        {"++1", std::nullopt},       {"18446744073709551615", 5},
                        {"18446744073709551616", std::nullopt}, {" 1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(receive::parse_enc_count(c.text), c.want);
  }
}

// The four counts parse to 2, 4, 5 (9 capped) and nothing for "-1". The stanza's retry count is
// the largest of them, 5, even though it comes from the msmsg child, and the unreadable last count
// does not reset it. One child with decrypt-fail="hide" is enough to set the flag for the whole
// message.
TEST(MessageClassify, DirectPayloadsCountsAndHideFlag) {
  ManualClockRuntime rt;
  auto node = stanza(kDirect, {enc("pkmsg", "p1", {{"count", "2"}}), enc("msg", "m1", {{"count", "+4"}, {"v", "3"}}),
                               enc("msmsg", "s1", {{"count", "9"}, {"decrypt-fail", "hide"}}),
                               enc("pkmsg", "p2", {{"count", "-1"}})});
  auto run = classify(rt, node);
  ASSERT_TRUE(run.result);
  const auto& c = *run.result;
  ASSERT_EQ(c.session_payloads.size(), 3u);
  EXPECT_EQ(c.session_payloads[0].type, EncType::Pkmsg);
  // This child has no "v" attribute, so its version falls back to 2; the next one states 3 itself.
  // The version matters later because it decides whether padding is stripped from the plaintext.
  EXPECT_EQ(c.session_payloads[0].version, 2);
  EXPECT_EQ(c.session_payloads[1].type, EncType::Msg);
  EXPECT_EQ(c.session_payloads[1].version, 3);
  // The second pkmsg lands at index 2: session payloads keep their stanza order, and the msmsg
  // between them goes to its own list without leaving a gap.
  EXPECT_EQ(std::string(c.session_payloads[2].ciphertext.span().begin(), c.session_payloads[2].ciphertext.span().end()),
            "p2");
  EXPECT_EQ(c.session_payloads.capacity(), 4u);  // reserved once for every enc child
  EXPECT_TRUE(c.group_payloads.empty());
  ASSERT_EQ(c.msmsg_payloads.size(), 1u);
  EXPECT_EQ(c.sender_retry_count, 5);
  EXPECT_TRUE(c.decrypt_fail_hide);
  EXPECT_EQ(c.info->id, "M1");
  EXPECT_EQ(c.sender, Jid::pn("15550002"));
  // A stanza that goes on to decryption must not be answered yet. Both counters only go up, so a
  // sum of zero means that neither was touched.
  EXPECT_EQ(run.host->node_acks + run.host->nacks, 0);
}

TEST(MessageClassify, CiphertextSharesTheFrameBuffer) {
  ManualClockRuntime rt;
  auto host = std::make_shared<RecordingHost>(rt.handle());
  auto owned = wire(stanza(kDirect, {enc("msg", "the-ciphertext")}));
  // The bounds of the decoded frame are taken before classification. A ciphertext that lies
  // between them is a view into that frame, whereas a copy would have its own storage elsewhere.
  const auto* lo = owned->buffer().data();
  const auto* hi = lo + owned->buffer().size();
  auto result = rt.block_on(classify_incoming_message(host, owned));
  ASSERT_TRUE(result);
  const auto& ct = result->session_payloads.at(0).ciphertext;
  EXPECT_GE(ct.data(), lo);
  EXPECT_LE(ct.data() + ct.size(), hi);
  owned.reset();  // the payload alone keeps the frame alive
  // This read is valid only because the payload shares ownership of the buffer. With a plain view
  // it would touch freed memory once the last other owner had gone.
  EXPECT_EQ(std::string(ct.span().begin(), ct.span().end()), "the-ciphertext");
}

// Both orders must yield the same two payloads. The order of the children only decides whether an
// error is logged; a group payload in front is reported but not dropped. The sender is the
// participant, with its device 3 kept, and not the group address.
TEST(MessageClassify, GroupPayloadsAndSkmsgFirst) {
  const Attrs group{{"id", "G1"}, {"from", "120363@g.dz"}, {"participant", "15550002:3@s.dezuzuvu.net"}, {"t", "1700000000"}};
  for (bool skmsg_first : {false, true}) {
    SCOPED_TRACE(skmsg_first);
    ManualClockRuntime rt;
    // A fresh capture for each order keeps the error line of one pass from being found in the
    // other.
    LogCapture log("oriel::message::receive");
    std::vector<Node> children;
    if (skmsg_first) children.push_back(enc("skmsg", "g"));
    children.push_back(enc("pkmsg", "p"));
    if (!skmsg_first) children.push_back(enc("skmsg", "g"));
    auto run = classify(rt, stanza(group, std::move(children)));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->session_payloads.size(), 1u);
    EXPECT_EQ(run.result->group_payloads.size(), 1u);
    EXPECT_EQ(run.result->sender, Jid::from_str("15550002:3@s.dezuzuvu.net").value());
    // The address part of the expected line is built with ObservedJid, so the test follows the
    // form that addresses take in the log instead of fixing it here.
    const bool violation = log.has(
        "error [msg:G1] Protocol violation: skmsg is first in multi-enc message from " +
        oriel_binary::ObservedJid{run.result->info->source.sender}.to_string() +
        ". Expected pkmsg/msg first (containing SKDM).");
    EXPECT_EQ(violation, skmsg_first);
  }
}

// Four addressees are listed: device 2 of the own user, the own device, a text that is no address,
// and another user. Only "mine" is taken, and the unreadable address is passed over without
// failing the stanza. The skmsg that stands outside the list is still collected, so one stanza can
// supply payloads from both places.
TEST(MessageClassify, ParticipantListPicksThisDeviceOnly) {
  // Own phone number 15550001, device 0; agent is not compared on the phone-number server.
  const Attrs list_attrs{{"id", "B1"}, {"from", "15550002@broadcast"}, {"participant", "15550002@s.dezuzuvu.net"}};
  auto to = [](std::string jid, std::string content) {
    return NodeBuilder("to").attr("jid", jid).children(std::vector<Node>{enc("pkmsg", content)}).build();
  };
  ManualClockRuntime rt;
  auto participants = NodeBuilder("participants")
                          .children(std::vector<Node>{to("15550001:2@s.dezuzuvu.net", "other-device"),
                                                      to("15550001@s.dezuzuvu.net", "mine"), to("not a jid@@", "bad"),
                                                      to("15550003@s.dezuzuvu.net", "someone-else")})
                          .build();
  auto run = classify(rt, stanza(list_attrs, {enc("skmsg", "direct"), std::move(participants)}));
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.result->session_payloads.size(), 1u);
  const auto& ct = run.result->session_payloads[0].ciphertext;
  EXPECT_EQ(std::string(ct.span().begin(), ct.span().end()), "mine");
  EXPECT_EQ(run.result->group_payloads.size(), 1u);

  // The same change, agent 0 against 1, is ignored for a phone-number address but makes two
  // interop addresses differ. A different device number always separates the two phone-number
  // addresses compared here, otherwise a payload encrypted for another device would be picked up.
  Jid own = Jid::pn("15550001");
  Jid agent_differs = own;
  agent_differs.agent = 1;
  EXPECT_TRUE(receive::same_device_address(agent_differs, own));
  Jid interop(std::string_view("15550001"), oriel_binary::Server::Interop);
  Jid interop_agent = interop;
  interop_agent.agent = 1;
  EXPECT_FALSE(receive::same_device_address(interop_agent, interop));
  EXPECT_FALSE(receive::same_device_address(own.with_device(1), own));
}

// A phone-number sender is replaced by its LID, while the device number comes from the original
// address: 15550002:4 becomes user 77002 with device 4. The stanza's sender_lid supplies the pair
// to learn.
TEST(MessageClassify, SenderAddressAndLearnedPair) {
  ManualClockRuntime rt;
  Attrs attrs = kDirect;
  attrs[1].second = "15550002:4@s.dezuzuvu.net";
  attrs.emplace_back("sender_lid", "77002@lid");
  attrs.emplace_back("offline", "1");
  // The recording host does not turn a learned pair into a lookup answer, so the number's LID has
  // to be put into its table by hand for the sender to be rewritten.
  auto run = classify(rt, stanza(attrs, {enc("msg")}), [](RecordingHost& h) { h.lids["15550002"] = "77002"; });
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->sender, Jid::lid("77002").with_device(4));
  ASSERT_EQ(run.host->learned.size(), 1u);
  EXPECT_EQ(run.host->learned[0].first.lid_user, "77002");
  EXPECT_EQ(run.host->learned[0].first.pn_user, "15550002");
  EXPECT_EQ(run.host->learned[0].first.source, LidLearningSource::PeerPnMessage);
  EXPECT_TRUE(run.host->learned[0].second);  // from the offline queue: in memory only

  // A LID sender with its phone number: the other source; no LID known leaves the sender.
  Attrs lid_attrs = kDirect;
  lid_attrs[1].second = "77003@lid";
  lid_attrs.emplace_back("sender_pn", "15550003@s.dezuzuvu.net");
  auto lid_run = classify(rt, stanza(lid_attrs, {enc("msg")}));
  ASSERT_TRUE(lid_run.result);
  EXPECT_EQ(lid_run.result->sender, Jid::lid("77003"));
  ASSERT_EQ(lid_run.host->learned.size(), 1u);
  EXPECT_EQ(lid_run.host->learned[0].first.source, LidLearningSource::PeerLidMessage);
  // This stanza has no offline attribute, so the pair is passed on with the flag off, unlike the
  // one above.
  EXPECT_FALSE(lid_run.host->learned[0].second);
}

// An alternate address that names no user reveals no pair; the stanza is still passed on.
TEST(MessageClassify, AlternateWithoutAUserTeachesNoPair) {
  // The alternate is optional because the last case needs none: there the sender is the account's
  // own LID, and the missing half of the pair would be the own phone number.
  struct Case {
    const char* name;
    std::string from;
    std::optional<std::pair<std::string_view, std::string>> alt;
    bool own_pn_known;
  };
  // The first two alternates name a server but no user, in one direction each. Storing such a pair
  // would map a real user to an empty one. In the last case 90001 is the own LID, but own.pn has
  // been cleared, so there is nothing to pair it with.
  const Case cases[] = {
      {"bare phone-number server as a LID sender's alternate", "77005@lid", {{"sender_pn", "s.dezuzuvu.net"}}, true},
      {"bare LID server as a phone-number sender's alternate", "15550005@s.dezuzuvu.net", {{"sender_lid", "@lid"}}, true},
      {"own LID before the own number is known", "90001:2@lid", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    Attrs attrs = kDirect;
    attrs[1].second = c.from;
    if (c.alt) attrs.push_back(*c.alt);
    const bool own_pn_known = c.own_pn_known;
    auto run = classify(rt, stanza(attrs, {enc("msg")}), [own_pn_known](RecordingHost& h) {
      if (!own_pn_known) h.own.pn.reset();
    });
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->session_payloads.size(), 1u);
    // The streamed text reads learned[0], which is fine only because the assertion macro evaluates
    // it on failure, when the list has at least one entry.
    EXPECT_TRUE(run.host->learned.empty()) << run.host->learned[0].first.lid_user << "/" << run.host->learned[0].first.pn_user;
  }
}

// A handler that accepts a type takes the payload away from classification, even for the built-in
// type "msg". The result is still present with all three lists empty, and no ack is sent: a
// payload taken by a handler does not count as unrecognized. The same "frob" without a handler is
// acked in the settled-stanza table.
TEST(MessageClassify, CustomHandlerTakesPrecedence) {
  ManualClockRuntime rt;
  auto run = classify(rt, stanza(kDirect, {enc("frob"), enc("msg", "x")}),
                      [](RecordingHost& h) { h.custom_types = {"frob", "msg"}; });
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->session_payloads.empty());
  EXPECT_TRUE(run.result->group_payloads.empty());
  EXPECT_TRUE(run.result->msmsg_payloads.empty());
  EXPECT_EQ(run.host->custom_calls, (std::vector<std::string>{"frob", "msg"}));
  EXPECT_EQ(run.host->node_acks, 0);
}

// Newsletter content arrives unencrypted, so it is decoded and dispatched here and classification
// returns no result. A missing child, a child without bytes and undecodable bytes each end without
// a dispatch, and each leaves its own trace in the log.
TEST(MessageClassify, NewsletterPlaintext) {
  const Attrs news{{"id", "N1"}, {"from", "1203630001@newsletter"}, {"t", "1700000000"}};
  oriel_proto::Message text;
  text.text = "hello";
  const auto encoded = oriel_core::codec::message_to_vec(text);
  // An empty line stands for a case whose exact log text is not fixed; the test then only requires
  // that something was logged.
  struct Case {
    const char* name;
    std::vector<Node> children;
    std::size_t dispatched;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", {NodeBuilder("plaintext").bytes(encoded).build()}, 1,
                   "info [msg:N1] Received newsletter plaintext message from 1203630001@newsletter"});
  cases.push_back({"missing", {}, 0, "warning [msg:N1] Received newsletter message without <plaintext> child: message"});
  cases.push_back({"no bytes", {NodeBuilder("plaintext").build()}, 0,
                   "debug [msg:N1] Newsletter <plaintext> node from 1203630001@newsletter had no content bytes; skipping "
                   "decode"});
  // Both bytes have their continuation bit set, so the field tag never ends and the protobuf
  // decoder has to give up.
  cases.push_back({"undecodable", {NodeBuilder("plaintext").bytes(std::vector<std::uint8_t>{0xff, 0xff}).build()}, 0, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    LogCapture log("oriel::message::special");
    auto run = classify(rt, stanza(news, std::move(c.children)));
    EXPECT_FALSE(run.result);
    ASSERT_EQ(run.host->dispatched.size(), c.dispatched);
    if (c.dispatched) { EXPECT_EQ(run.host->dispatched[0].text, std::optional<std::string>("hello")); }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_FALSE(log.lines().empty());
    }
    // None of the newsletter outcomes sends a nack or an ack through the host, not even the ones
    // that could not be decoded.
    EXPECT_EQ(run.host->nacks + run.host->node_acks + static_cast<int>(run.host->transport_acks.size()), 0);
  }
}

// Stanzas settled here: what each one is answered with.
TEST(MessageClassify, SettledStanzasTable) {
  // The status and group stanzas use ids of their own, S1 and G2, because the status cases are
  // expected to behave differently from the same payloads in a direct chat.
  const Attrs status{{"id", "S1"}, {"from", "status@broadcast"}, {"participant", "15550002@s.dezuzuvu.net"}};
  const Attrs group{{"id", "G2"}, {"from", "120363@g.dz"}, {"participant", "15550002@s.dezuzuvu.net"}};
  // Takes the attributes by value and replaces the entry at index 0, so the list passed in must
  // start with its id. The shared constant stays unchanged.
  auto with_id = [](Attrs a, std::string id) {
    a[0].second = std::move(id);
    return a;
  };
  auto unavailable = [](Attrs attrs) {
    NodeBuilder b("unavailable");
    for (auto& [k, v] : attrs) b = std::move(b).attr(k, v);
    return std::move(b).build();
  };

  // pdo_answer is an input, the reply the host gives to a phone request; the fields after it are
  // expectations. The pdo and acks lists hold message ids, so they also show which message was
  // meant. A set undecryptable value means exactly one such event with that type, and an empty one
  // means no event at all.
  struct Case {
    const char* name;
    Node node;
    bool pdo_answer;
    int nacks;
    int node_acks;
    std::vector<std::string> pdo;
    std::vector<std::string> acks;
    std::optional<UnavailableType> undecryptable;
    std::string line;  // level and text, target oriel::message::receive
  };
  std::vector<Case> cases;
  // In the first three cases the stanza's own header cannot be read: an unknown server, no id, or
  // a group message without a participant. Each gets one nack, whatever payload it carries.
  cases.push_back({"bad from", stanza({{"id", "X1"}, {"from", "15550002@nowhere.example"}}, {enc("msg")}), true, 1, 0, {}, {},
                   std::nullopt, ""});
  cases.push_back({"no id", stanza({{"from", "15550002@s.dezuzuvu.net"}}, {enc("msg")}), true, 1, 0, {}, {}, std::nullopt,
                   ""});
  cases.push_back({"group without participant", stanza({{"id", "X2"}, {"from", "120363@g.dz"}}, {enc("skmsg")}), true, 1,
                   0, {}, {}, std::nullopt, ""});
  // Here the header is fine but the only payload is unusable. A node-level ack, not a nack,
  // settles the stanza so that it leaves the offline queue.
  cases.push_back({"enc without type", stanza(with_id(kDirect, "E1"), {enc(std::nullopt)}), true, 0, 1, {}, {},
                   std::nullopt, "warning Enc node missing 'type' attribute, skipping"});
  cases.push_back({"enc without bytes", stanza(with_id(kDirect, "E2"), {enc("pkmsg", std::nullopt)}), true, 0, 1, {}, {},
                   std::nullopt, "warning Enc node pkmsg has no content"});
  cases.push_back({"unknown type", stanza(with_id(kDirect, "E3"), {enc("frob")}), true, 0, 1, {}, {}, std::nullopt,
                   "info [msg:E3] All enc payloads unrecognized; transport-acking to drop from offline queue"});
  // The same unknown type that is acked in a direct chat gets no ack from classification when it
  // comes from status.
  cases.push_back({"unknown type in status", stanza(status, {enc("frob")}), true, 0, 0, {}, {}, std::nullopt,
                   "warning Enc node has unknown type: frob"});
  // The only payload is addressed to another user, so nothing is left for this device. That counts
  // as a message without an enc child: it is logged, with neither an ack nor a nack.
  cases.push_back({"no enc for this device",
                   stanza(group, {NodeBuilder("participants")
                                      .children(std::vector<Node>{NodeBuilder("to")
                                                                      .attr("jid", "15550009@s.dezuzuvu.net")
                                                                      .children(std::vector<Node>{enc("pkmsg")})
                                                                      .build()})
                                      .build()}),
                   true, 0, 0, {}, {}, std::nullopt,
                   "warning [msg:G2] Received non-newsletter message without <enc> child: message"});
  // A view-once message cannot be fetched again, so no phone request is made and the ack goes out
  // at once. The false answer shows that this ack does not depend on a request.
  cases.push_back({"view once", stanza(with_id(kDirect, "U1"), {unavailable({{"type", "view_once"}})}), false, 0, 0, {},
                   {"U1"}, UnavailableType::ViewOnce,
                   "info [msg:U1] Message has unrecoverable <unavailable> child (type: ViewOnce); skipping futile PDO "
                   "placeholder-resend and acking directly"});
  // These two cases fix the precedence when several marks are present: hosted wins over the
  // view_once type, and a bot child wins over hosted.
  cases.push_back({"hosted", stanza(with_id(kDirect, "U2"), {unavailable({{"hosted", "true"}, {"type", "view_once"}})}),
                   false, 0, 0, {}, {"U2"}, UnavailableType::Hosted, ""});
  cases.push_back({"bot", stanza(with_id(kDirect, "U3"), {unavailable({{"hosted", "true"}}), NodeBuilder("bot").build()}),
                   false, 0, 0, {}, {"U3"}, UnavailableType::Bot, ""});
  // The two recoverable cases differ only in the host's answer. With true the request is followed
  // by an ack; with false the request is recorded but the ack is withheld, so the message is not
  // reported as settled.
  cases.push_back({"recoverable, request sent or too old", stanza(with_id(kDirect, "U4"), {unavailable({})}), true, 0, 0,
                   {"U4"}, {"U4"}, UnavailableType::Unknown,
                   "info [msg:U4] Message has <unavailable> child (type: Unknown), requesting from phone via PDO"});
  cases.push_back({"recoverable, request failed", stanza(with_id(kDirect, "U5"), {unavailable({})}), false, 0, 0, {"U5"},
                   {}, UnavailableType::Unknown, ""});
  // For status the event is still raised, but there is neither a request nor an ack, although the
  // host would have answered true.
  cases.push_back({"view once in status", stanza(status, {unavailable({{"type", "view_once"}})}), true, 0, 0, {}, {},
                   UnavailableType::ViewOnce, ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockRuntime rt;
    LogCapture log("oriel::message::receive");
    const bool answer = c.pdo_answer;
    auto run = classify(rt, c.node, [answer](RecordingHost& h) { h.pdo_answer = answer; });
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.host->nacks, c.nacks);
    EXPECT_EQ(run.host->node_acks, c.node_acks);
    EXPECT_EQ(run.host->pdo_requests, c.pdo);
    EXPECT_EQ(run.host->transport_acks, c.acks);
    if (c.undecryptable) {
      ASSERT_EQ(run.host->undecryptable.size(), 1u);
      EXPECT_EQ(run.host->undecryptable[0].first, *c.undecryptable);
      EXPECT_TRUE(run.host->undecryptable[0].second);
    } else {
      EXPECT_TRUE(run.host->undecryptable.empty());
    }
    // The id after the opening text is left open because one of these stanzas has none. If nothing
    // was logged, at(0) throws and the test fails there.
    if (c.nacks) { EXPECT_TRUE(log.lines().at(0).starts_with("warning Failed to parse message info (id=")) << log.lines()[0]; }
    if (!c.line.empty()) { EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines()); }
  }
}

// An ack for unusable payloads is sent only when nothing usable remains. Here one skmsg survives
// beside an unknown and a typeless child, so the stanza goes on to decryption and must stay
// unanswered. The skmsg is accepted although the sender is a direct chat.
TEST(MessageClassify, MixedUnusableAndUsablePayloadsKeepTheUsable) {
  ManualClockRuntime rt;
  auto run = classify(rt, stanza(kDirect, {enc("frob"), enc(std::nullopt), enc("skmsg", "g")}));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->group_payloads.size(), 1u);
  EXPECT_EQ(run.host->node_acks, 0);
}

}  // namespace
}  // namespace message_classify_test
