// The bundle fetch: request shape, the answer's rejections, JID normalisation, bundle
// reading and the companion device-identity rule.

#include <gtest/gtest.h>

#include "oriel/prekeys/prekey_fetch.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "prekeys_test_support.hpp"

namespace oriel::prekeys::prekeys_fetch_test {
namespace {

using namespace test;
using oriel_binary::Jid;
using oriel_binary::Server;

// Checked when compiling, so a spec that no longer fits the request interface stops the build.
static_assert(request::IqSpec<PreKeyFetchSpec>);

// Takes the user text as it stands: device("123:7", 0) keeps the colon in the user part, which is
// what the normalisation checks below feed to the parser.
Jid device(std::string_view user, std::uint16_t d, Server s = Server::Pn) {
  return Jid(oriel_binary::CompactString(user), s, 0, d, 0);
}

// A readable "user" node; `extra` children are appended.
Node user_node(const Jid& jid, std::vector<Node> extra = {}, bool with_one_time = true) {
  // The registration bytes 0x30 0x39 read highest first give 0x30 * 256 + 0x39 = 12345, the value
  // checked further down; the one-time key has id 7 and the signed key id 9.
  std::vector<Node> kids = {bytes_node("registration", {0, 0, 0x30, 0x39}), bytes_node("identity", filled(32, 1))};
  if (with_one_time) kids.push_back(key_node("key", {0, 0, 7}, filled(32, 2)));
  kids.push_back(skey_node({0, 0, 9}, filled(32, 3), filled(64, 4)));
  for (auto& n : extra) kids.push_back(std::move(n));
  return NodeBuilder("user").attr("jid", jid).children(std::move(kids)).build();
}

// The code is passed as text so that values which are not valid codes can be sent too.
Node error_user(const Jid& jid, std::string_view code) {
  return NodeBuilder("user").attr("jid", jid).children({NodeBuilder("error").attr("code", code).build()}).build();
}

// Feeds the parser directly, with no channel between. By default no account identity is known, so
// a companion without a device identity is accepted with a warning instead of being refused.
std::expected<PreKeyFetchOutcome, PreKeyError> parse(const Node& list_answer, const AccountIdentities& ids = {}) {
  return PreKeyUtils::parse_prekeys_response(list_answer.as_node_ref(), ids);
}

TEST(PreKeyFetch, RequestCarriesOneUserPerDeviceAndTheReason) {
  // The first device is listed twice on purpose: the request must carry three users in the given
  // order, so nothing is merged or sorted while building it.
  const std::vector<Jid> jids = {device("111", 0), device("222", 3, Server::Lid), device("111", 0)};
  for (bool with_reason : {true, false}) {
    auto spec = with_reason ? PreKeyFetchSpec::with_reason(jids, PreKeyFetchReason::identity()) : PreKeyFetchSpec::new_(jids);
    auto q = spec.build_iq();
    EXPECT_EQ(q.namespace_, "encrypt");
    EXPECT_EQ(q.query_type, request::InfoQueryType::Get);
    const auto& kids = std::get<std::vector<Node>>(*q.content);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].tag.view(), "key");
    ASSERT_EQ(kids[0].children()->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const Node& u = (*kids[0].children())[i];
      EXPECT_EQ(u.tag.view(), "user");
      EXPECT_EQ(std::get<Jid>(*u.attrs.get("jid")), jids[i]);
      const auto* reason = u.attrs.get("reason");
      EXPECT_EQ(reason != nullptr, with_reason);
      if (reason) { EXPECT_EQ(oriel_binary::node_value_to_string(*reason), "identity"); }
    }
  }
}

TEST(PreKeyFetch, AnswerRejectionsNormalisationAndDuplicates) {
  oriel::testing::LogCapture logs("oriel_core::prekeys");
  const Node ans = answer({parent("list", {
                                              error_user(device("100", 0), "406"),
                                              error_user(device("101", 0), "70000"),
                                              error_user(device("102", 0), "x"),
                                              user_node(device("123:7", 0)),
                                              user_node(device("124:x", 0)),
                                              NodeBuilder("user").build(),  // no jid
                                              bytes_node("other", {1}),
                                              user_node(device("555", 0), {}, false),
                                              user_node(device("555", 0)),
                                          })});
  auto out = parse(ans);
  ASSERT_TRUE(out) << out.error().message();
  // Only the 406 becomes a rejection. 70000 does not fit in 16 bits and "x" is not a number, so
  // neither device is reported as rejected, and neither gets a bundle.
  ASSERT_EQ(out->rejected.size(), 1u);
  EXPECT_EQ(out->rejected[0], (RejectedDevice{device("100", 0), 406}));
  // Of the nine entries, 123:7, 124:x and the twice-answered 555 give bundles; the three errors,
  // the user without a jid and the foreign tag give none.
  EXPECT_EQ(out->bundles.size(), 3u);
  // The number after the colon moves into the device field, and the bundle is filed under the
  // normalised JID, so a lookup by the JID as received would miss it.
  ASSERT_TRUE(out->bundles.contains(device("123", 7)));
  EXPECT_EQ(out->bundles.at(device("123", 7)).device_id.value, 7u);
  // The text after this colon is not a number, so the JID is kept unchanged, colon included.
  EXPECT_TRUE(out->bundles.contains(device("124:x", 0)));
  // The later of two answers for one device wins (it carries a one-time key).
  const auto& b = out->bundles.at(device("555", 0));
  ASSERT_TRUE(b.pre_key_id);
  EXPECT_EQ(b.pre_key_id->value, 7u);
  EXPECT_EQ(b.registration_id, 12'345u);
  EXPECT_EQ(b.signed_pre_key_id, 9u);
  EXPECT_EQ(b.signed_pre_key_signature, filled(64, 4));
  EXPECT_EQ(b.identity_key.public_key_bytes()[0], 1);

  // The expected text is built with the same ObservedJid form that the log uses, so the check does
  // not depend on how that form writes a JID.
  const Jid j101 = device("101", 0);
  EXPECT_TRUE(logs.has("warning prekey fetch rejected " + oriel_binary::ObservedJid{j101}.to_string() +
                       " with an unreadable code; ignoring"));
  EXPECT_TRUE(logs.has("warning prekey response carried a <user> with no usable jid; skipping"));
  // Only the companion (123:7) is spoken of without ADV validation; device-0 bundles never.
  const auto lines = logs.lines();
  // Four users are read as bundles, and only 123:7 ends up with a non-zero device. As it arrived
  // with device 0, the count also shows that the JID is normalised before the companion rule looks
  // at it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("ADV") != std::string::npos; }), 1);

  // A missing list fails the whole answer, while a bad entry inside a list costs only that entry.
  auto missing = PreKeyUtils::parse_prekeys_response(answer({}).as_node_ref(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "<list> not found in pre-key response");
}

TEST(PreKeyFetch, BundleReading) {
  // Device 0 keeps the companion rule out of the way, so each error below comes from reading the
  // bundle itself.
  const Jid jid = device("777", 0);
  // Places one set of children directly under the user and the other under its "keys" child, to
  // show where the reader looks for each part.
  const auto keys_holder = [&](std::vector<Node> user_kids, std::vector<Node> keys_kids) {
    user_kids.push_back(parent("keys", std::move(keys_kids)));
    return NodeBuilder("user").attr("jid", jid).children(std::move(user_kids)).build();
  };
  // Builds new nodes on each call, since the callers move the result into a tree.
  const auto material = [] {
    return std::vector<Node>{bytes_node("identity", filled(32, 1)), skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))};
  };
  struct Case {
    const char* name;
    Node user;
    // For a bundle that reads, one_time says whether a one-time key must be present; it is not
    // looked at when an error is expected.
    const char* error;  // nullptr: reads
    bool one_time = false;
  };
  std::vector<Case> cases;
  cases.push_back({"material inside keys", keys_holder({bytes_node("registration", {0, 0, 0, 1})}, material()), nullptr});
  auto in_keys = material();
  in_keys.push_back(bytes_node("registration", {0, 0, 0, 1}));
  // Identity and signed key may sit inside "keys", but the registration is read from the user node
  // alone, so having it only inside is an error.
  cases.push_back({"registration only inside keys", keys_holder({}, std::move(in_keys)), "Expected bytes in node content"});
  cases.push_back({"no one-time key", user_node(jid, {}, false), nullptr});
  // The one-time key is optional: an id that cannot be read drops that key and the bundle still
  // reads without it.
  cases.push_back({"one-time id zz",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), key_node("key", text_bytes("zz"), filled(32, 2)),
                       skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))}).build(),
                   nullptr});
  // Ids may also come as hex text, with blanks around it ignored: 0x1a2b = 4096 + 2560 + 32 + 11 =
  // 6699, the value expected in the loop below.
  cases.push_back({"one-time id with blanks",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), key_node("key", text_bytes(" 1a2b "), filled(32, 2)),
                       skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))}).build(),
                   nullptr, true});
  // A wrong value length is treated more strictly than an unreadable id: it fails the whole
  // bundle, although the key could have been left out.
  cases.push_back({"31-byte one-time value",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), key_node("key", {0, 0, 1}, filled(31, 2)),
                       skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))}).build(),
                   "Invalid pre-key value length"});
  // The length is judged, not the number: these five bytes would still read as 1.
  cases.push_back({"5-byte registration",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))}).build(),
                   "Invalid registration ID length"});
  cases.push_back({"33-byte identity",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(33, 1)), skey_node({0, 0, 9}, filled(32, 3), filled(64, 4))}).build(),
                   "Invalid identity key length: got 33, expected 32"});
  cases.push_back({"no skey",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1))}).build(),
                   "Missing signed prekey"});
  // The same "zz" that only drops a one-time key is fatal here, because a bundle cannot do without
  // its signed key.
  cases.push_back({"skey id unreadable",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), skey_node(text_bytes("zz"), filled(32, 3), filled(64, 4))}).build(),
                   "Signed pre-key is missing ID or value"});
  cases.push_back({"63-byte signature",
                   NodeBuilder("user").attr("jid", jid).children({bytes_node("registration", {0, 0, 0, 1}),
                       bytes_node("identity", filled(32, 1)), skey_node({0, 0, 9}, filled(32, 3), filled(63, 4))}).build(),
                   "Invalid signature length"});
  for (const Case& c : cases) {
    auto got = PreKeyUtils::node_to_pre_key_bundle_ref(jid, c.user.as_node_ref(), {});
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->pre_key_id.has_value(), c.one_time) << c.name;
      if (c.one_time) { EXPECT_EQ(got->pre_key_id->value, 6'699u) << c.name; }
    } else {
      ASSERT_FALSE(got) << c.name;
      // The whole message is compared, so a change of wording in the parser has to be made here as
      // well.
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(PreKeyFetch, CompanionDeviceIdentityRule) {
  oriel::testing::LogCapture logs("oriel_core::prekeys");
  const Jid companion = device("900", 2);
  const std::string observed = oriel_binary::ObservedJid{companion}.to_string();
  PublicKeyBytes account{};
  account.fill(0x42);

  // No account identity stored: accepted with the warning.
  auto lone = PreKeyUtils::node_to_pre_key_bundle_ref(companion, user_node(companion).as_node_ref(), {});
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_TRUE(logs.has("warning prekey bundle for companion " + observed +
                       " omits <device-identity>; proceeding without ADV validation"));

  // Account identity stored: a companion that cannot show it belongs there is refused.
  const AccountIdentities ids = {{companion, account}};
  // This is the same bundle that was accepted above. Knowing the account identity is what turns
  // the missing proof from a warning into a refusal.
  auto refused = PreKeyUtils::node_to_pre_key_bundle_ref(companion, user_node(companion).as_node_ref(), ids);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("omits <device-identity>"), std::string::npos);

  // A device identity that does not verify drops the bundle.
  const Node forged = user_node(companion, {bytes_node("device-identity", {1, 2, 3})});
  auto bad = PreKeyUtils::node_to_pre_key_bundle_ref(companion, forged.as_node_ref(), ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "device-identity ADV validation failed for companion " + observed);

  // Read as part of a list, the same failure becomes a warning: the parse succeeds and the device
  // simply has no bundle.
  auto out = parse(answer({parent("list", {forged})}), ids);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->bundles.empty());
  EXPECT_TRUE(logs.has("warning Failed to parse prekey bundle for " + observed +
                       ": device-identity ADV validation failed for companion " + observed));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_fetch_test

#include "prekeys/bundle_fetch.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "prekeys_fake_server.hpp"

namespace oriel::prekeys::prekeys_fetch_test {
namespace {

using oriel_core::Duration;

TEST(PreKeyFetch, AccountIdentitiesLoadSixteenAtATime) {
  oriel_core::runtime::ManualClockRuntime rt;
  std::vector<Jid> jids = {device("1", 0)};  // a primary device loads nothing
  // Forty companions, users 100 to 139, each on device 3, so every one of them needs its account's
  // identity.
  for (int i = 0; i < 40; ++i) jids.push_back(device(std::to_string(100 + i), 3));
  // The loader captures by value, so the counters sit behind shared pointers; copies of the loader
  // then still count into the same place.
  auto in_flight = std::make_shared<int>(0);
  auto most = std::make_shared<int>(0);
  auto asked = std::make_shared<std::vector<std::string>>();
  auto runtime = rt.handle();
  // The captures live in the loader object and not in the coroutine's frame, so the loader has to
  // outlive the loads it has started.
  IdentityLoader load = [=](std::string address)
      -> boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> {
    // The count goes up before the sleep and down after it, so loads that overlap are seen
    // together and the highest value is the real peak.
    asked->push_back(address);
    *most = std::max(*most, ++*in_flight);
    co_await runtime->sleep(Duration::from_secs(1));
    --*in_flight;
    // Three users are made to fail in different ways: 100 with an error, 101 with an identity of
    // 33 bytes, 102 with nothing stored. The others get 32 bytes.
    if (address.rfind("100@", 0) == 0) co_return std::unexpected(oriel_core::Error("disk gone"));
    if (address.rfind("101@", 0) == 0) co_return std::optional<std::vector<std::uint8_t>>(filled(33, 7));
    if (address.rfind("102@", 0) == 0) co_return std::optional<std::vector<std::uint8_t>>();
    co_return std::optional<std::vector<std::uint8_t>>(filled(32, 7));
  };
  const Duration before = rt.elapsed();
  auto ids = rt.block_on(collect_account_identities(runtime, jids, load));
  EXPECT_EQ(*most, 16);
  // Each load sleeps one second of virtual time, so the elapsed time counts the rounds: one by one
  // would take 40 seconds, and all at once only one.
  EXPECT_EQ(rt.elapsed().saturating_sub(before), Duration::from_secs(3));  // 16, 16, then 8
  EXPECT_EQ(asked->size(), 40u);
  EXPECT_TRUE(std::find(asked->begin(), asked->end(), "100@c.dezuzuvu.net.0") != asked->end());  // the primary's address
  // 40 companions less the three that gave no usable identity. A failed load does not end the
  // collection.
  EXPECT_EQ(ids.size(), 37u);  // failed, 33-byte and missing identities give no entry
  EXPECT_FALSE(ids.contains(device("101", 3)));
  // The identity was loaded from the primary's address, but the entry is filed under the companion
  // that needs it.
  EXPECT_TRUE(ids.contains(device("103", 3)));
}

TEST(PreKeyFetch, FetchThroughTheService) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto server = std::make_shared<test::FakeEncryptServer>();
  // The key must equal the JID's text form. User 6 is left out, so the server refuses it with 406
  // inside an otherwise good answer.
  server->peers = {{"5@s.dezuzuvu.net", true}};
  // Both users are on their primary device, so no stored identity is needed and the loader can
  // answer with none.
  IdentityLoader none = [](std::string)
      -> boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error>> {
    co_return std::optional<std::vector<std::uint8_t>>();
  };
  const std::vector<Jid> jids = {Jid::pn("5"), Jid::pn("6")};
  auto first = rt.block_on(fetch_pre_keys(rt.handle(), server, jids, PreKeyFetchReason::identity(), none));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->rejected, (std::vector<RejectedDevice>{{Jid::pn("6"), 406}}));
  ASSERT_TRUE(first->bundles.at(Jid::pn("5")).pre_key_id);
  // The one-time key is handed out once.
  auto second = rt.block_on(fetch_pre_keys(rt.handle(), server, {Jid::pn("5")}, std::nullopt, none));
  ASSERT_TRUE(second);
  // The bundle itself must still be there; only its one-time key is gone, since the first fetch
  // used up the single one this peer had.
  EXPECT_FALSE(second->bundles.at(Jid::pn("5")).pre_key_id);

  // An error for the request as a whole fails the fetch, unlike the 406 for one user above, and
  // the server's code must still be readable from the error the caller gets.
  server->script = {test::server_error(500)};
  auto failed = rt.block_on(fetch_pre_keys(rt.handle(), server, jids, std::nullopt, none));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().server_error_code(), nullptr);
  EXPECT_EQ(failed.error().server_error_code()->code(), 500);
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_fetch_test
