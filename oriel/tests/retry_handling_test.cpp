// Answering a peer's retry receipt, the pure steps: resolving the chat and requester,
// validating the re-send, the in-progress key, membership and session recreation.
#include <gtest/gtest.h>

#include "retry/retry_handling.hpp"
#include "usync_fixtures.hpp"

namespace retry_handling_test {
namespace {

using oriel::retry::RetransmissionClass;
using oriel::retry::RetryChatInfo;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::Server;
using oriel_core::time::Instant;
using usync_fixtures::decoded;
using usync_fixtures::el;
using usync_fixtures::j;

// With kOwnLid this names one account under two addresses. resolve() passes both, so a receipt
// from user 999 on the phone-number server or user 888 on the LID server counts as coming from an
// own device.
const Jid kOwnPn = Jid::pn("999");
const Jid kOwnLid = Jid::lid("888");

// Puts `from` and `sender` into the parsed receipt and the remaining attributes into a node that
// has been through decoded(), so the resolver reads them as it would from a received frame. `tree`
// is a named local because root() must stay valid for the whole call. An empty result means no
// chat could be told from the receipt.
std::optional<RetryChatInfo> resolve(const Jid& from, const Jid& sender, std::initializer_list<usync_fixtures::Attr> attrs) {
  oriel::events::Receipt receipt;
  receipt.source.chat = from;
  receipt.source.sender = sender;
  auto tree = decoded(el("receipt", attrs));
  return oriel::retry::resolve_retry_chat_info(receipt, tree.root(), kOwnPn, kOwnLid);
}

// Group and status receipts keep the chat and take the requester from `participant`, or from the
// sender when that attribute is missing. In a direct chat the device is dropped from the chat but
// kept on the requester: 111 device 3 gives chat 111 and requester 111 device 3. For an own device
// the chat is in `recipient`, since `from` only names the account itself.
TEST(RetryResolution, ChatAndRequesterByTable) {
  const Jid group = Jid::group("g1");
  const Jid member = Jid::lid("5").with_device(2);
  const Jid bot = Jid("867", Server::Bot);
  struct Case {
    std::string name;
    std::optional<RetryChatInfo> got;
    Jid chat;
    Jid requester;
    bool bot;
    bool bot_primary;
  };
  // The resolve() calls run while this table is built, so the loop below only compares stored
  // results. In the bot row with a recipient, chat and requester both become the recipient, yet
  // the bot flags still describe the sender.
  const std::vector<Case> cases = {
      {"group with participant", resolve(group, group, {{"participant", j(member)}}), group, member, false, false},
      {"group without participant", resolve(group, member, {}), group, member, false, false},
      {"group bot primary", resolve(group, group, {{"participant", j(bot)}}), group, bot, true, true},
      {"status", resolve(Jid::status_broadcast(), Jid::pn("1").with_device(1), {}), Jid::status_broadcast(),
       Jid::pn("1").with_device(1), false, false},
      {"direct device 0", resolve(Jid::pn("111"), Jid::pn("111"), {}), Jid::pn("111"), Jid::pn("111"), false, false},
      {"direct device 3", resolve(Jid::pn("111").with_device(3), Jid::pn("111").with_device(3), {}), Jid::pn("111"),
       Jid::pn("111").with_device(3), false, false},
      {"own pn with recipient", resolve(kOwnPn.with_device(4), kOwnPn.with_device(4), {{"recipient", j(Jid::pn("222").with_device(1))}}),
       Jid::pn("222"), kOwnPn.with_device(4), false, false},
      {"own lid with recipient", resolve(kOwnLid.with_device(4), kOwnLid.with_device(4), {{"recipient", j(Jid::lid("7"))}}),
       Jid::lid("7"), kOwnLid.with_device(4), false, false},
      {"bot with recipient", resolve(bot, bot, {{"recipient", j(Jid::pn("222"))}}), Jid::pn("222"), Jid::pn("222"), true,
       true},
      {"bot without recipient", resolve(bot, bot, {}), bot, bot, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional must end the test here, because the lines below dereference it. The trace
    // names the row that failed.
    ASSERT_TRUE(c.got);
    EXPECT_EQ(c.got->chat, c.chat);
    EXPECT_EQ(c.got->requester, c.requester);
    EXPECT_EQ(c.got->requester_is_bot, c.bot);
    EXPECT_EQ(c.got->requester_is_bot_primary, c.bot_primary);
  }
  // An own device that names no recipient leaves the real chat unknown, so the result is empty
  // instead of a chat with oneself. The rule holds for both the phone-number and the LID address.
  EXPECT_FALSE(resolve(kOwnPn.with_device(4), kOwnPn.with_device(4), {}));
  EXPECT_FALSE(resolve(Jid::lid("888").with_device(1), Jid::lid("888"), {}));
}

// A request is accepted only if chat and message ID are non-empty, the count is 1 to 4, and
// requester and recipient fit the kind of chat. The hosted requester shows that the last rule
// differs by class: a group accepts it, status and broadcast lists refuse it. A recipient is
// accepted for direct chats alone, and there it must be a user.
TEST(RetryValidation, ChecksInOrderByTable) {
  const Jid pn_dev = Jid::pn("111").with_device(1);
  const Jid hosted = Jid("111", Server::Hosted);
  const Jid group = Jid::group("g1");
  const Jid list = Jid("12345", Server::Broadcast);
  struct Case {
    std::string name;
    Jid chat;
    Jid requester;
    std::string id;
    std::uint8_t count;
    std::optional<Jid> recipient;
    std::string expect;  // class number or error text
  };
  // Successful rows expect the numeric value of the class: 0 direct, 1 group, 2 status, 3
  // broadcast list. Reordering the enum therefore breaks this table. The upper bound in "1..5" is
  // exclusive, as count 4 passes and count 5 is refused.
  const std::vector<Case> cases = {
      {"direct", Jid::pn("111"), pn_dev, "M", 1, std::nullopt, "0"},
      {"direct with user recipient", Jid::pn("111"), pn_dev, "M", 4, Jid::lid("2"), "0"},
      {"empty chat", Jid(), pn_dev, "M", 1, std::nullopt, "invalid send request: retransmission JIDs must not be empty"},
      {"empty id", group, pn_dev, "", 1, std::nullopt, "invalid send request: retransmission message ID must not be empty"},
      {"count 0", group, pn_dev, "M", 0, std::nullopt, "invalid send request: retry count must be in 1..5"},
      {"count 5", group, pn_dev, "M", 5, std::nullopt, "invalid send request: retry count must be in 1..5"},
      {"group requester", group, Jid::group("g2"), "M", 1, std::nullopt,
       "invalid send request: retransmission requester must be a user device JID"},
      {"direct group recipient", Jid::pn("111"), pn_dev, "M", 1, group,
       "invalid send request: retransmission recipient must be a user JID"},
      {"group", group, hosted, "M", 2, std::nullopt, "1"},
      {"group with recipient", group, pn_dev, "M", 1, Jid::pn("2"),
       "invalid send request: recipient is only valid for direct retransmissions"},
      {"status", Jid::status_broadcast(), Jid::lid("5").with_device(2), "M", 1, std::nullopt, "2"},
      {"status hosted", Jid::status_broadcast(), hosted, "M", 1, std::nullopt,
       "invalid send request: status retransmission requester must be a PN or LID device"},
      {"broadcast list", list, pn_dev, "M", 3, std::nullopt, "3"},
      {"broadcast hosted", list, hosted, "M", 1, std::nullopt,
       "invalid send request: broadcast retransmission requester must be a PN or LID device"},
      {"broadcast recipient", list, pn_dev, "M", 1, Jid::pn("2"),
       "invalid send request: recipient is only valid for direct retransmissions"},
      {"newsletter", Jid("1203", Server::Newsletter), pn_dev, "M", 1, std::nullopt,
       "invalid send request: unsupported retransmission chat class"},
  };
  for (const auto& c : cases) {
    auto r = oriel::retry::validate_retransmission(c.chat, c.requester, c.id, c.count, c.recipient);
    // Success and failure are flattened into one string, so a row that expects an error also fails
    // when the request is wrongly accepted: "0" would be compared with the error text.
    EXPECT_EQ(r ? std::to_string(static_cast<int>(*r)) : r.error().message(), c.expect) << c.name;
  }
}

// The key is chat, message ID and requester joined by colons, with the requester's device
// included. Without the device, retries from devices 1 and 2 of the same user would share one key,
// and the second would be dropped as a duplicate although it needs its own answer.
TEST(RetryProcessingKey, TextsJoinedAndDevicesDistinguish) {
  const Jid chat = Jid::group("g1");
  EXPECT_EQ(oriel::retry::build_retry_processing_key(chat, "ABC", Jid::lid("5").with_device(1)), "g1@g.dz:ABC:5:1@lid");
  EXPECT_NE(oriel::retry::build_retry_processing_key(chat, "ABC", Jid::lid("5").with_device(1)),
            oriel::retry::build_retry_processing_key(chat, "ABC", Jid::lid("5").with_device(2)));
}

// try_begin() returns a guard that holds the key for as long as the guard lives, and an empty
// result when the key is already held. No explicit end call exists in this flow; leaving the scope
// releases the key.
TEST(RetryInProgress, SecondRetryIsDroppedUntilTheFirstEnds) {
  auto set = std::make_shared<oriel::retry::RetryInProgressSet>();
  {
    auto first = set->try_begin("k");
    ASSERT_TRUE(first);
    EXPECT_FALSE(set->try_begin("k"));
    EXPECT_TRUE(set->try_begin("other"));  // its guard ends at once
    EXPECT_EQ(set->size(), 1u);
    // Moving the guard hands over the duty to release the key. The key must stay in the set after
    // the move, and the emptied `first` must not release it a second time when both are destroyed
    // at the end of the block.
    auto moved = std::move(first);
    EXPECT_TRUE(set->contains("k"));
  }
  EXPECT_FALSE(set->contains("k"));
  EXPECT_TRUE(set->try_begin("k"));
}

// The participants are LID 100 and phone number 333, and the table maps LID 100 to phone number
// 111. Number 111 is therefore a member although it is not in the list itself. Devices are ignored
// in the comparison, and an empty JID matches nobody.
TEST(RetryMembership, UsersMatchDirectlyOrThroughTheLidTable) {
  auto group = oriel::cache_store::GroupInfo::with_lid_to_pn_map(
      {Jid::lid("100"), Jid::pn("333")}, oriel_core::types::AddressingMode::Lid, {{"100", Jid::pn("111")}});
  EXPECT_TRUE(oriel::retry::is_group_member(group, Jid::lid("100").with_device(3)));
  EXPECT_TRUE(oriel::retry::is_group_member(group, Jid::pn("111").with_device(2)));  // through the table
  EXPECT_TRUE(oriel::retry::is_group_member(group, Jid::pn("333")));
  EXPECT_FALSE(oriel::retry::is_group_member(group, Jid::lid("101")));
  EXPECT_FALSE(oriel::retry::is_group_member(group, Jid::pn("444")));
  EXPECT_FALSE(oriel::retry::is_group_member(group, Jid()));
}

// A missing session is a reason at once, even on the first retry. With a session, the count must
// be at least 2 and the last recreation, if one is recorded, at least one interval old.
TEST(RetrySessionRecreation, ReasonByTable) {
  // `now` is 10,000 seconds in nanoseconds, large enough that taking an hour off it stays above
  // zero in unsigned arithmetic.
  const Instant now(10'000'000'000'000);
  const std::uint64_t hour = oriel::retry::kRecreateIntervalNanos;
  struct Case {
    std::string name;
    bool has_session;
    std::uint8_t count;
    std::optional<Instant> last;
    std::optional<std::string_view> expect;
  };
  // The limit is inclusive: one nanosecond short of the interval gives no reason, exactly the
  // interval does. A record 5 ns in the future must count as recent; a plain unsigned subtraction
  // would wrap to an enormous age and recreate the session.
  const std::vector<Case> cases = {
      {"no session", false, 1, std::nullopt, oriel::retry::kRecreateNoSession},
      {"first retry with session", true, 1, std::nullopt, std::nullopt},
      {"count 2 never recreated", true, 2, std::nullopt, oriel::retry::kRecreateStale},
      {"count 3 within the hour", true, 3, Instant(now.nanos() - hour + 1), std::nullopt},
      {"count 2 after exactly an hour", true, 2, Instant(now.nanos() - hour), oriel::retry::kRecreateStale},
      {"recorded in the future", true, 2, Instant(now.nanos() + 5), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oriel::retry::should_recreate_session_at(c.has_session, c.count, c.last, now), c.expect) << c.name;
  }
}

}  // namespace
}  // namespace retry_handling_test
