// Retry receipts: the one the client sends for an undecryptable message, and the reading
// of a peer's retry receipt from encoded frames, with the bad inputs it must refuse.
#include <gtest/gtest.h>

#include <chrono>

#include "retry/retry_receipt.hpp"
#include "usync_fixtures.hpp"

namespace retry_receipt_test {
namespace {

using oriel::retry::OwnAddresses;
using oriel::retry::RetryReason;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_core::types::MessageCategory;
using oriel_core::types::MessageInfo;
using usync_fixtures::bytes_el;
using usync_fixtures::decoded;
using usync_fixtures::el;
using usync_fixtures::j;
using usync_fixtures::s;
using usync_fixtures::wire_text;

// The receipt builder compares the sender with these addresses to recognise messages from the
// account's own devices, which are addressed differently.
const OwnAddresses kOwn{Jid::pn("999"), Jid::lid("888")};

// Fills only the fields a direct message needs; the tests set the group flag, category and
// recipient themselves. The time ends in 900 milliseconds on purpose: the receipts carry
// t="1700000001", so the fraction is cut off, not rounded up.
MessageInfo message(Jid chat, Jid sender) {
  MessageInfo m;
  m.id = "M1";
  m.source.chat = std::move(chat);
  m.source.sender = std::move(sender);
  m.timestamp = oriel_core::time::UtcDateTime(std::chrono::milliseconds(1'700'000'001'900));
  return m;
}

// Renders the receipt without a key bundle. Binary content appears in the text only as its length,
// so the value of the registration ID needs a separate check.
std::string receipt_text(const MessageInfo& m, std::uint8_t count, RetryReason reason) {
  return wire_text(oriel::retry::build_retry_receipt_node(m, count, reason, 0x01020304, kOwn, std::nullopt));
}

// A direct receipt goes to the sending device. A group receipt goes to the group and names the
// sender in `participant`. For a message from an own device, `to` is that device, and either
// `category` or `recipient` tells what the message was.
TEST(RetryReceiptOut, AttributesByKindOfMessage) {
  const std::string tail = "<registration><!-- 4 bytes --></registration></receipt>";
  // Reads the registration ID back as a number, since the text comparisons below would pass with
  // any four bytes.
  auto sent = decoded(oriel::retry::build_retry_receipt_node(message(Jid::pn("111"), Jid::pn("111")), 1,
                                                             RetryReason::UnknownError, 0x01020304, kOwn, std::nullopt));
  EXPECT_EQ(oriel::retry::extract_registration_id_from_node_ref(sent.root()), 0x01020304u);
  // UnknownError writes no `error` attribute at all, while BadMac in the group case below writes
  // one.
  EXPECT_EQ(receipt_text(message(Jid::pn("111"), Jid::pn("111").with_device(2)), 1, RetryReason::UnknownError),
            "<receipt to=\"111:2@s.dezuzuvu.net\" id=\"M1\" type=\"retry\">"
            "<retry v=\"1\" id=\"M1\" t=\"1700000001\" count=\"1\"/>" + tail);
  MessageInfo group = message(Jid::group("g1"), Jid::lid("5").with_device(1));
  group.source.is_group = true;
  EXPECT_EQ(receipt_text(group, 2, RetryReason::BadMac),
            "<receipt to=\"g1@g.dz\" id=\"M1\" type=\"retry\" participant=\"5:1@lid\">"
            "<retry v=\"1\" id=\"M1\" t=\"1700000001\" count=\"2\" error=\"7\"/>" + tail);
  // For a peer message the `category` attribute closes the tag, which shows that no `recipient` is
  // added. Only the start is compared, so the error value for NoSession is not pinned here.
  MessageInfo own_peer = message(Jid::pn("999"), Jid::pn("999").with_device(3));
  own_peer.category = MessageCategory{MessageCategory::Kind::Peer, {}};
  EXPECT_TRUE(receipt_text(own_peer, 1, RetryReason::NoSession).starts_with(
      "<receipt to=\"999:3@s.dezuzuvu.net\" id=\"M1\" type=\"retry\" category=\"peer\">"));
  // The sender is an own device under its LID while the chat is somebody else, so `recipient` has
  // to name the conversation. It falls back to the chat, 222, when the source has no recipient.
  MessageInfo own_copy = message(Jid::pn("222"), Jid::lid("888").with_device(3));
  EXPECT_TRUE(receipt_text(own_copy, 1, RetryReason::NoSession).starts_with(
      "<receipt to=\"888:3@lid\" id=\"M1\" type=\"retry\" recipient=\"222@s.dezuzuvu.net\">"));
  // An explicit recipient takes precedence over the chat: 333 is written although the chat is
  // still 222.
  own_copy.source.recipient = Jid::pn("333");
  EXPECT_TRUE(receipt_text(own_copy, 1, RetryReason::NoSession).starts_with(
      "<receipt to=\"888:3@lid\" id=\"M1\" type=\"retry\" recipient=\"333@s.dezuzuvu.net\">"));
}

// Covers the bundle three ways: its layout on the wire, reading it back with the function used for
// a peer's receipt, and the rule for when it has to be sent.
TEST(RetryReceiptOut, KeysBundleLayoutAndWhenItIsAttached) {
  oriel::retry::RetryKeys keys;
  keys.identity_public.fill(0xAA);
  // Key IDs travel as three bytes, highest first, so 0x010203 becomes the bytes 1, 2, 3. An ID
  // with three different bytes also reveals a wrong byte order.
  keys.prekey_id = 0x010203;
  keys.prekey_public.fill(0xBB);
  keys.signed_prekey_id = 7;
  keys.signed_prekey_public.fill(0xCC);
  keys.signed_prekey_signature.assign(64, 0xDD);
  keys.device_identity = {1, 2, 3};
  Node node = oriel::retry::build_retry_keys_node(keys);
  // `tree` must outlive `kids`, which refers to children inside the decoded tree.
  auto tree = decoded(node);
  const auto& kids = *tree.root().children();
  std::vector<std::string> tags;
  for (const auto& k : kids) tags.emplace_back(k.tag.view());
  // The order of the children is fixed here too, and the indexes into `kids` below rely on it.
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  EXPECT_EQ(std::vector<std::uint8_t>(kids[0].content_bytes()->begin(), kids[0].content_bytes()->end()),
            std::vector<std::uint8_t>{5});
  EXPECT_EQ(kids[1].content_bytes()->size(), 32u);
  auto id = *kids[2].get_optional_child("id")->content_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(id.begin(), id.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(kids[3].get_optional_child("signature")->content_bytes()->size(), 64u);

  // Built into a receipt, the bundle reads back as a peer's.
  MessageInfo m = message(Jid::pn("111"), Jid::pn("111").with_device(2));
  // The registration ID is passed beside the bundle because it is written as a child of the
  // receipt, not of the keys node. The reader joins the two, which is why 4242 turns up in the
  // bundle.
  auto receipt = decoded(oriel::retry::build_retry_receipt_node(m, 2, RetryReason::NoSession, 4242, kOwn, node));
  auto bundle = oriel::retry::read_retry_key_bundle(receipt.root(), false);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->registration_id, 4242u);
  EXPECT_EQ(bundle->prekey->id, 0x010203u);
  EXPECT_EQ(bundle->signed_prekey.id, 7u);
  EXPECT_EQ(bundle->device_identity, (std::vector<std::uint8_t>{1, 2, 3}));

  struct Case {
    std::uint8_t count;
    Jid to;
    bool keys;
  };
  // Keys are attached from the second retry on. Device 99 and the two hosted servers get them on
  // the first retry already, which the count alone would not allow.
  const std::vector<Case> cases = {{1, Jid::pn("1"), false},
                                   {2, Jid::pn("1"), true},
                                   {1, Jid::pn("1").with_device(99), true},
                                   {1, Jid("1", oriel_binary::Server::Hosted), true},
                                   {1, Jid("1", oriel_binary::Server::HostedLid), true}};
  for (const auto& c : cases) EXPECT_EQ(oriel::retry::retry_receipt_needs_keys(c.count, c.to), c.keys) << c.to;
}

TEST(RetryReceiptIn, RegistrationAndRetryChildByTable) {
  struct RegCase {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> expect;
  };
  // One to four bytes are read as a number with the highest byte first: 01 02 is 1 * 256 + 2 =
  // 258, and leading zeros change nothing. Four bytes of 0xFF still fit in 32 bits. Empty content
  // and five bytes give no value, not a truncated one.
  const std::vector<RegCase> regs = {{{}, std::nullopt},          {{0x01, 0x02}, 258},
                                     {{0, 0, 1, 2}, 258},         {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
                                     {{1, 2, 3, 4, 5}, std::nullopt}, {{7}, 7}};
  for (const auto& c : regs) {
    auto tree = decoded(el("receipt", {}, {bytes_el("registration", {}, c.bytes)}));
    EXPECT_EQ(oriel::retry::extract_registration_id_from_node_ref(tree.root()), c.expect) << c.bytes.size();
  }
  // The text has four characters, so it would pass the length rule. It is refused because the
  // content is text and not bytes.
  auto text_reg = decoded(el("receipt", {}, {usync_fixtures::text_el("registration", {}, "1234")}));
  EXPECT_EQ(oriel::retry::extract_registration_id_from_node_ref(text_reg.root()), std::nullopt);

  struct RetryCase {
    std::string name;
    Node stanza;
    std::string expect;  // "id/count" or the error text
  };
  auto with_count = [](std::string count) {
    return el("receipt", {}, {el("retry", {{"id", s("M")}, {"count", s(count)}})});
  };
  // The ID is required, but the count is read leniently: if it is missing, not a number or outside
  // 8 bits, it becomes 1. "256" must not be narrowed, as that would give 0. Counts 0 and 5 are
  // returned as they stand, because this reader does not apply the 1 to 4 range that
  // validate_retransmission() enforces.
  const std::vector<RetryCase> cases = {
      {"no retry child", el("receipt", {}), "<retry> child missing from receipt"},
      {"no id", el("receipt", {}, {el("retry", {{"count", s("2")}})}), "<retry> missing 'id' attribute"},
      {"no count", el("receipt", {}, {el("retry", {{"id", s("M")}})}), "M/1"},
      {"count 0", with_count("0"), "M/0"},
      {"count 5", with_count("5"), "M/5"},
      {"count +2", with_count("+2"), "M/2"},
      {"count x", with_count("x"), "M/1"},
      {"count 256", with_count("256"), "M/1"},
      {"count -1", with_count("-1"), "M/1"},
  };
  for (const auto& c : cases) {
    auto tree = decoded(c.stanza);
    auto r = oriel::retry::read_retry_request(tree.root());
    EXPECT_EQ(r ? r->message_id + "/" + std::to_string(r->count) : r.error().message(), c.expect) << c.name;
  }
}

// Each faulty row spoils one part of an otherwise complete bundle, so the error can only come from
// that part.
TEST(RetryReceiptIn, KeyBundleFaultsByTable) {
  // The length is a parameter so that one row can be a byte short: 31 instead of the required 32.
  auto key_node = [](std::size_t value_len) {
    return el("key", {}, {bytes_el("id", {}, {0, 0, 9}), bytes_el("value", {}, std::vector<std::uint8_t>(value_len, 1))});
  };
  auto skey_node = [](std::size_t sig_len) {
    return el("skey", {}, {bytes_el("id", {}, {0, 0, 1}), bytes_el("value", {}, std::vector<std::uint8_t>(32, 2)),
                           bytes_el("signature", {}, std::vector<std::uint8_t>(sig_len, 3))});
  };
  // Places the registration node beside the keys node, matching what build_retry_keys_node() and
  // build_retry_receipt_node() produce together.
  auto receipt = [](std::vector<std::uint8_t> reg, std::vector<Node> keys) {
    std::vector<Node> children{bytes_el("registration", {}, std::move(reg))};
    children.push_back(el("keys", {}, std::move(keys)));
    return el("receipt", {}, std::move(children));
  };
  const std::vector<std::uint8_t> reg{0, 0, 0, 42};
  const Node identity = bytes_el("identity", {}, std::vector<std::uint8_t>(32, 4));
  struct Case {
    std::string name;
    Node stanza;
    bool bot_primary;
    std::string expect;  // "ok" or the error text's start
  };
  // The one-time prekey may be missing only when the requester is a bot's primary device; the same
  // stanza fails with the flag off. A registration ID of 0 is as invalid here as one of the wrong
  // length, although it has the right number of bytes.
  const std::vector<Case> cases = {
      {"complete", receipt(reg, {identity, key_node(32), skey_node(64)}), false, "ok"},
      {"no keys", el("receipt", {}, {bytes_el("registration", {}, reg)}), false,
       "<keys> child missing from retry receipt"},
      {"keys without key", receipt(reg, {identity, skey_node(64)}), false,
       "regular retry key bundle missing one-time prekey"},
      {"bot primary without key", receipt(reg, {identity, skey_node(64)}), true, "ok"},
      {"registration 0", receipt({0, 0, 0, 0}, {identity, key_node(32), skey_node(64)}), false,
       "Invalid registration ID in retry receipt"},
      {"registration of 5 bytes", receipt({1, 2, 3, 4, 5}, {identity, key_node(32), skey_node(64)}), false,
       "Invalid registration ID in retry receipt"},
      {"no identity", receipt(reg, {key_node(32), skey_node(64)}), false, "Missing identity key in retry receipt"},
      {"short identity", receipt(reg, {bytes_el("identity", {}, {1}), key_node(32), skey_node(64)}), false,
       "bad key length"},
      {"short one-time key", receipt(reg, {identity, key_node(31), skey_node(64)}), false, "bad key length"},
      {"no signed prekey", receipt(reg, {identity, key_node(32)}), false, "Missing signed prekey in retry receipt"},
      {"63-byte signature", receipt(reg, {identity, key_node(32), skey_node(63)}), false, "Invalid signature length"},
  };
  for (const auto& c : cases) {
    auto tree = decoded(c.stanza);
    auto r = oriel::retry::read_retry_key_bundle(tree.root(), c.bot_primary);
    const std::string got = r ? "ok" : r.error().message();
    // Only the start of the message is compared, so details after it may change without breaking
    // the table. An accepted bundle yields "ok", which matches none of the error texts.
    EXPECT_TRUE(got.starts_with(c.expect)) << c.name << ": " << got;
  }
}

// The sender's device is part of the key, so failures from two devices of one user are counted
// apart even when the message IDs are equal. The chat is expected without a device.
TEST(RetryCacheKey, JoinsResolvedChatIdAndSender) {
  EXPECT_EQ(oriel::retry::make_retry_cache_key(Jid::lid("5"), "ABC", Jid::lid("5").with_device(2)), "5@lid:ABC:5:2@lid");
  EXPECT_EQ(oriel::retry::debug_name(RetryReason::BadMac), "BadMac");
  EXPECT_EQ(oriel::retry::debug_name(RetryReason::StatusRevokeDelay), "StatusRevokeDelay");
}

}  // namespace
}  // namespace retry_receipt_test
