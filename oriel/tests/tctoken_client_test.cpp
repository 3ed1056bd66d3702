// Trusted-contact tokens on a logged-in client in virtual time, answered by the stand-in's
// privacy and props services: the privacy token a direct message carries, our token
// issued once per sender bucket (and not recorded when the issue fails), the renewal after
// a contact's identity changed, and received tokens stored from the notification.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "oriel/client/client.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "tctoken/tctoken_service.hpp"
#include "post_login/post_login_service.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_standin/privacy_service.hpp"
#include "oriel_standin/props_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "usync_client_support.hpp"

namespace oriel::client::tctoken_client_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::ClientHarness;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::Duration;
using oriel_standin::PrivacyService;
using oriel_standin::PropsService;
using Bytes = std::vector<std::uint8_t>;

const std::string kBob = "15550002222", kBobLid = "900000002";
const std::string kCarol = "15550003333";
constexpr std::int64_t kWeek = 604800;

// Collects identity-change events.
class IdentityEvents final : public events::EventHandler {
 public:
  void handle_event(std::shared_ptr<const events::Event> e) override {
    if (const auto* c = e->get<events::IdentityChange>()) seen.push_back(*c);
  }
  events::InterestMask interest() const override { return events::InterestMask::of({events::EventKind::IdentityChange}); }
  std::vector<events::IdentityChange> seen;
};

class TcTokenClientTest : public ::testing::Test {
 protected:
  TcTokenClientTest() {
    h.connect_and_start_loop();
    h.client->event_bus().subscribe_handler(identity_events).detach();
  }

  // Answers what the client sent until it sends nothing more: privacy and props requests
  // by their services, every other iq with an empty result.
  void answer_all() {
    for (;;) {
      h.idle();
      auto sent = h.take_sent();
      if (sent.empty()) return;
      for (const auto& node : sent) {
        std::optional<std::vector<Node>> answers = privacy.answer(node);
        if (!answers) answers = props.answer(node);
        if (answers) {
          for (const auto& a : *answers) h.push(a);
          continue;
        }
        const auto* type = node.attrs.get("type");
        const std::string t = type ? oriel_binary::node_value_to_string(*type) : std::string();
        if (node.tag.view() == "iq" && (t == "get" || t == "set")) h.push(oriel_standin::iq_result(node));
      }
    }
  }

  // Runs `call` to its end while the services answer; time moves by 1 ms between rounds.
  template <class T>
  T served(asio::awaitable<T> call) {
    auto out = std::make_shared<std::optional<T>>();
    auto wrap = [](asio::awaitable<T> c, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
      o->emplace(co_await std::move(c));
    };
    {
      auto task = wrap(std::move(call), out);
      auto inside = h.rt.enter();
      h.rt.handle()->spawn_detached(std::move(task));
    }
    for (int i = 0; i < 1000 && !*out; ++i) {
      answer_all();
      if (!*out) h.advance(Duration::from_millis(1));
    }
    if (!*out) throw std::runtime_error("the call did not end");
    return std::move(**out);
  }
  void served(asio::awaitable<void> call) {
    auto wrapped = [](asio::awaitable<void> c) -> asio::awaitable<bool> {
      co_await std::move(c);
      co_return true;
    };
    served(wrapped(std::move(call)));
  }

  // Applies the props the stand-in answers with.
  void use_props(const PrivacyService::TokenProps& p) {
    PropsService::Settings s;
    s.full = PrivacyService::token_props(p);
    s.hash = "h" + std::to_string(++props_round_);
    props.set_settings(std::move(s));
    auto fetched = served(h.client->service<oriel::post_login::PostLoginService>().fetch_props());
    ASSERT_TRUE(fetched) << fetched.error().message();
  }
  void learn_bob_lid() {
    auto added = served(h.client->service<oriel::lid_pn_cache::LidMappingService>().add_mapping(
        kBobLid, kBob, lid_pn_cache::LearningSource::Usync));
    ASSERT_TRUE(added) << added.error().message();
  }

  std::int64_t now_s() const { return oriel_core::time::time_provider().now_millis() / 1000; }
  std::optional<store::TcTokenEntry> row(const std::string& key) {
    auto r = h.run(h.record.backend->get_tc_token(key));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  void put_row(const std::string& key, store::TcTokenEntry e) { ASSERT_TRUE(h.run(h.record.backend->put_tc_token(key, e))); }

  // What a direct send does with the token: the choice, then the issuance when asked.
  struct SendOutcome {
    bool issued = false;
    std::vector<Node> nodes;
  };
  SendOutcome send_to(const Jid& to) {
    auto nodes = std::make_shared<std::vector<Node>>();
    SendOutcome out;
    out.issued =
        served(h.client->service<oriel::tctoken::TcTokenService>().maybe_include_tc_token(to, nodes.get(), now_s()));
    if (out.issued) served(h.client->service<oriel::tctoken::TcTokenService>().issue_after_send(to));
    out.nodes = *nodes;
    return out;
  }

  ClientHarness h;
  PrivacyService privacy;
  PropsService props{PropsService::Settings{}};
  std::shared_ptr<IdentityEvents> identity_events = std::make_shared<IdentityEvents>();

  void report_identity_change(const Jid& j) {
    auto inside = h.rt.enter();
    h.client->react_to_local_identity_change(j);
  }

 private:
  int props_round_ = 0;
};

const Bytes* node_bytes(const Node& n) {
  return n.content ? std::get_if<Bytes>(&*n.content) : nullptr;
}

TEST_F(TcTokenClientTest, ConfigComesFromThePropsClamped) {
  EXPECT_EQ(served(h.client->service<oriel::tctoken::TcTokenService>().tc_token_config()), tctoken::TcTokenConfig{});
  struct Case {
    std::string duration, buckets;
    std::int64_t want_duration, want_buckets;
  };
  for (const Case& c : {Case{"0", "0", 1, 1}, Case{"20000000", "9", 15552000, 9}, Case{"-5", "x", 1, 4},
                        Case{"86400", "2", 86400, 2}}) {
    SCOPED_TRACE(c.duration);
    use_props({.send_on_all_one_to_one = std::nullopt,
               .cs_token_send = std::nullopt,
               .issue_to_lid = std::nullopt,
               .duration = c.duration,
               .num_buckets = c.buckets,
               .duration_sender = c.duration,
               .num_buckets_sender = std::nullopt});
    const auto config = served(h.client->service<oriel::tctoken::TcTokenService>().tc_token_config());
    EXPECT_EQ(config.duration, c.want_duration);
    EXPECT_EQ(config.num_buckets, c.want_buckets);
    EXPECT_EQ(config.duration_sender, c.want_duration);
    EXPECT_EQ(config.num_buckets_sender, 4);
  }
}

TEST_F(TcTokenClientTest, SeededReceivedTokenIsAttachedOnlyWithTheFlagAndWhileValid) {
  learn_bob_lid();
  const Bytes token{1, 2, 3, 4};
  // Stored under the LID user: found from the phone-number and from the LID form alike.
  put_row(kBobLid, {token, now_s(), now_s()});
  for (const Jid& to : {Jid::pn(kBob), Jid::lid(kBobLid), Jid::pn(kBob).with_device(2)}) {
    SCOPED_TRACE(to.to_string());
    EXPECT_TRUE(send_to(to).nodes.empty());  // the flag is off
  }
  use_props({.send_on_all_one_to_one = "1",
             .cs_token_send = std::nullopt,
             .issue_to_lid = std::nullopt,
             .duration = std::nullopt,
             .num_buckets = std::nullopt,
             .duration_sender = std::nullopt,
             .num_buckets_sender = std::nullopt});
  for (const Jid& to : {Jid::pn(kBob), Jid::lid(kBobLid)}) {
    SCOPED_TRACE(to.to_string());
    auto sent = send_to(to);
    EXPECT_FALSE(sent.issued);  // issued in this bucket already
    ASSERT_EQ(sent.nodes.size(), 1u);
    EXPECT_EQ(sent.nodes[0].tag.view(), "tctoken");
    ASSERT_NE(node_bytes(sent.nodes[0]), nullptr);
    EXPECT_EQ(*node_bytes(sent.nodes[0]), token);
  }
  // Own account, status broadcast and bots: nothing attached, nothing issued.
  for (const Jid& to : {Jid::pn("15550001111"), Jid::status_broadcast(), Jid("867051314767696", oriel_binary::Server::Bot)}) {
    SCOPED_TRACE(to.to_string());
    put_row(std::string(to.user_view()), {token, now_s(), std::nullopt});
    auto sent = send_to(to);
    EXPECT_FALSE(sent.issued);
    EXPECT_TRUE(sent.nodes.empty());
  }
  EXPECT_TRUE(privacy.issuances().empty());
  // Four weeks later the received token has expired (and our issuance is due again).
  h.rt.clock().set_wall_millis((now_s() + 4 * kWeek) * 1000);
  std::vector<Node> nodes;
  EXPECT_TRUE(served(
      h.client->service<oriel::tctoken::TcTokenService>().maybe_include_tc_token(Jid::pn(kBob), &nodes, now_s())));
  EXPECT_TRUE(nodes.empty());
}

TEST_F(TcTokenClientTest, CsTokenNeedsTheFlagTheSaltAndAKnownLid) {
  use_props({.send_on_all_one_to_one = std::nullopt,
             .cs_token_send = "true",
             .issue_to_lid = std::nullopt,
             .duration = std::nullopt,
             .num_buckets = std::nullopt,
             .duration_sender = std::nullopt,
             .num_buckets_sender = std::nullopt});
  const Bytes salt(32, 0x5a);
  EXPECT_TRUE(send_to(Jid::pn(kBob)).nodes.empty());  // no salt yet
  h.run(h.client->persistence_manager()->process_command(store::DeviceCommand(store::DeviceCommand::SetNctSalt{salt})));
  EXPECT_TRUE(send_to(Jid::pn(kCarol)).nodes.empty());  // LID unknown
  learn_bob_lid();
  // An empty received token (left by our issuance) never gives <tctoken>.
  put_row(kBobLid, {{}, 0, now_s()});
  auto sent = send_to(Jid::pn(kBob));
  ASSERT_EQ(sent.nodes.size(), 1u);
  EXPECT_EQ(sent.nodes[0].tag.view(), "cstoken");
  const std::string lid_text = kBobLid + "@lid";
  const auto want = tctoken::compute_cs_token(salt, Bytes(lid_text.begin(), lid_text.end()));
  ASSERT_NE(node_bytes(sent.nodes[0]), nullptr);
  EXPECT_EQ(*node_bytes(sent.nodes[0]), Bytes(want.begin(), want.end()));
}

TEST_F(TcTokenClientTest, IssuanceRunsOncePerSenderBucket) {
  // The clock starts at 1,700,000,000 s: bucket 2810 of a week, which ends at 1,700,092,800.
  const std::int64_t bucket_end = 1700092800;
  ASSERT_LT(now_s(), bucket_end);
  struct Step {
    std::int64_t at;  // seconds after the start
    bool issued;
  };
  const std::int64_t start = now_s();
  const std::int64_t to_next = bucket_end - start;
  for (const Step& s : {Step{0, true}, Step{10, false}, Step{to_next - 11, false}, Step{to_next, true},
                        Step{to_next + kWeek - 1, false}, Step{to_next + kWeek, true}}) {
    SCOPED_TRACE(s.at);
    // The wall clock alone moves: weeks of idle connection would need keepalive answers.
    h.rt.clock().set_wall_millis((start + s.at) * 1000);
    EXPECT_EQ(send_to(Jid::pn(kBob)).issued, s.issued);
  }
  const auto issued = privacy.issuances();
  ASSERT_EQ(issued.size(), 3u);
  for (const auto& i : issued) EXPECT_EQ(i.jid, kBob + "@s.dezuzuvu.net");
  EXPECT_EQ(issued[1].t, std::to_string(bucket_end));
  // The touch created a row with an empty token and the last issuance time.
  const auto r = row(kBob);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->token.empty());
  EXPECT_EQ(r->sender_timestamp, bucket_end + kWeek);
}

TEST_F(TcTokenClientTest, IssuanceToTheLidFollowsTheProp) {
  learn_bob_lid();
  use_props({.send_on_all_one_to_one = std::nullopt,
             .cs_token_send = std::nullopt,
             .issue_to_lid = "Enabled",
             .duration = std::nullopt,
             .num_buckets = std::nullopt,
             .duration_sender = std::nullopt,
             .num_buckets_sender = std::nullopt});
  ASSERT_TRUE(send_to(Jid::pn(kBob).with_device(4)).issued);
  ASSERT_TRUE(send_to(Jid::pn(kCarol)).issued);  // no LID known: its own number
  const auto issued = privacy.issuances();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].jid, kBobLid + "@lid");
  EXPECT_EQ(issued[1].jid, kCarol + "@s.dezuzuvu.net");
  // Both rows are keyed by the contact's user key.
  EXPECT_TRUE(row(kBobLid));
  EXPECT_TRUE(row(kCarol));
}

TEST_F(TcTokenClientTest, AFailedIssuanceRecordsNothingAndTheNextSendTriesAgain) {
  const auto token = [](std::optional<std::string> jid, std::optional<std::string> t, bool text) {
    auto b = NodeBuilder("token").attr("type", "trusted_contact");
    if (jid) b = std::move(b).attr("jid", *jid);
    if (t) b = std::move(b).attr("t", *t);
    if (text) return std::move(b).apply_content(oriel_binary::NodeContent(std::in_place_index<1>, "abc")).build();
    return std::move(b).bytes(Bytes{9, 9}).build();
  };
  const std::string bob = kBob + "@s.dezuzuvu.net";
  struct Case {
    const char* what;
    PrivacyService::Scripted answer;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"server error", std::uint16_t{500}, false},
      {"no jid", std::vector<Node>{token(std::nullopt, "5", false)}, false},
      {"no t", std::vector<Node>{token(bob, std::nullopt, false)}, false},
      {"lone sign", std::vector<Node>{token(bob, "-", false)}, false},
      {"empty t", std::vector<Node>{token(bob, "", false)}, false},
      {"t too large", std::vector<Node>{token(bob, "9223372036854775808", false)}, false},
      {"bad entry after a good one", std::vector<Node>{token(bob, "5", false), token(bob, "5x", false)}, false},
      {"plus sign", std::vector<Node>{token(bob, "+5", false)}, true},
      {"text content skipped", std::vector<Node>{token(bob, "5", true)}, true},
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(h.run(h.record.backend->delete_tc_token(kBob)));
    privacy.script(c.answer);
    EXPECT_TRUE(send_to(Jid::pn(kBob)).issued);
    EXPECT_EQ(privacy.issuances().size(), ++asked);
    const auto r = row(kBob);
    EXPECT_EQ(r.has_value(), c.recorded);
    if (!c.recorded) {
      // Nothing was recorded, so the next send asks again (and now succeeds).
      EXPECT_TRUE(send_to(Jid::pn(kBob)).issued);
      EXPECT_EQ(privacy.issuances().size(), ++asked);
      EXPECT_TRUE(row(kBob));
    }
  }
}

TEST_F(TcTokenClientTest, IdentityChangeRenewsAValidIssuanceUnderItsEarlierTime) {
  learn_bob_lid();
  const std::int64_t issued_at = now_s() - 3 * kWeek;  // valid for one more bucket
  put_row(kBobLid, {Bytes{7}, issued_at, issued_at});
  put_row(kCarol, {Bytes{8}, now_s(), std::nullopt});  // a received token only
  const std::int64_t stale = now_s() - 5 * kWeek;
  put_row("15550004444", {{}, 0, stale});  // our issuance has expired

  // Companion devices and the account itself are not handled; Carol and the stale contact
  // get their event but no request.
  for (const Jid& j : {Jid::pn(kBob).with_device(1), Jid::pn("15550001111"), Jid::pn(kCarol), Jid::pn("15550004444"),
                       Jid::pn(kBob)}) {
    report_identity_change(j);
  }
  answer_all();
  const auto issued = privacy.issuances();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].jid, kBob + "@s.dezuzuvu.net");
  EXPECT_EQ(issued[0].t, std::to_string(issued_at));
  // The answer's token replaced the row, which keeps the earlier issuance time.
  const auto r = row(kBobLid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, *privacy.token_for(kBob + "@s.dezuzuvu.net"));
  EXPECT_EQ(r->token_timestamp, issued_at);
  EXPECT_EQ(r->sender_timestamp, issued_at);

  std::vector<std::string> announced;
  for (const auto& e : identity_events->seen) {
    EXPECT_TRUE(e.implicit);
    announced.push_back(e.jid.to_string());
  }
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{kBob + "@s.dezuzuvu.net", kCarol + "@s.dezuzuvu.net",
                                                 "15550004444@s.dezuzuvu.net"}));
}

TEST_F(TcTokenClientTest, ReissuesForOneContactWaitForEachOther) {
  const std::int64_t issued_at = now_s();
  put_row(kBob, {{}, 0, issued_at});
  put_row(kCarol, {{}, 0, issued_at});
  // Hold Bob's re-issue lock as a running re-issue would.
  auto lock = h.run(
      h.client->service<oriel::signal_store::SignalStoreService>().session_lock_for(Jid::pn(kBob).to_non_ad_string()));
  auto held = h.run(oriel_core::sync::Mutex::lock_owned(lock));
  report_identity_change(Jid::pn(kBob));
  report_identity_change(Jid::pn(kBob));
  report_identity_change(Jid::pn(kCarol));
  answer_all();
  // Carol's ran; Bob's two wait instead of giving up.
  ASSERT_EQ(privacy.issuances().size(), 1u);
  EXPECT_EQ(privacy.issuances()[0].jid, kCarol + "@s.dezuzuvu.net");
  held.unlock();
  answer_all();
  const auto issued = privacy.issuances();
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(issued[1].jid, kBob + "@s.dezuzuvu.net");
  EXPECT_EQ(issued[2].jid, kBob + "@s.dezuzuvu.net");
  EXPECT_EQ(identity_events->seen.size(), 3u);
}

TEST_F(TcTokenClientTest, ReceivedTokensAreStoredUnderTheSendersKeyNewestWins) {
  learn_bob_lid();
  using T = PrivacyService::NotifiedToken;
  const auto notify = [&](std::optional<std::string> from, std::optional<std::string> sender_lid, std::vector<T> tokens) {
    static int id = 0;
    h.push(PrivacyService::privacy_token_notification("n" + std::to_string(++id), std::move(from),
                                                      std::move(sender_lid), std::move(tokens)));
    answer_all();
  };
  const std::string bob = kBob + "@s.dezuzuvu.net";
  // From the number: stored under the known LID.
  notify(bob, std::nullopt, {T{.t = "100", .token = {1}}});
  EXPECT_EQ(row(kBobLid), (store::TcTokenEntry{{1}, 100, std::nullopt}));
  // The same token later moves the time; an older different one is skipped; a different
  // one at the same time replaces it.
  notify(bob, std::nullopt, {T{.t = "150", .token = {1}}});
  EXPECT_EQ(row(kBobLid)->token_timestamp, 150);
  notify(kBobLid + "@lid", std::nullopt, {T{.t = "120", .token = {2}}});
  EXPECT_EQ(row(kBobLid)->token, Bytes{1});
  notify(kBobLid + "@lid", std::nullopt, {T{.t = "150", .token = {3}}});
  EXPECT_EQ(row(kBobLid), (store::TcTokenEntry{{3}, 150, std::nullopt}));

  // sender_lid wins over from; an empty one does not count.
  notify(kCarol + "@s.dezuzuvu.net", "900000003@lid", {T{.t = "10", .token = {4}}});
  EXPECT_TRUE(row("900000003"));
  notify(kCarol + "@s.dezuzuvu.net", "@lid", {T{.t = "10", .token = {5}}});
  EXPECT_EQ(row(kCarol), (store::TcTokenEntry{{5}, 10, std::nullopt}));  // no LID known: the number

  // Stored nothing: no sender at all, tokens of another type or none, a bad time.
  const std::string dave = "15550005555@s.dezuzuvu.net";
  notify(std::nullopt, std::nullopt, {T{.t = "10", .token = {6}}});
  notify(dave, std::nullopt, {T{.type = "other", .t = "10", .token = {6}}, T{.type = std::nullopt, .t = "10", .token = {6}}});
  notify(dave, std::nullopt, {T{.t = "10", .token = {6}}, T{.t = "ten", .token = {6}}});
  EXPECT_FALSE(row("15550005555"));
  EXPECT_FALSE(row(""));
}

}  // namespace
}  // namespace oriel::client::tctoken_client_test

// The same flows over the WebSocket stand-in, on real time: the props, the issue request
// and the notification travel as frames.

namespace usync_client::tctoken_client_test {
namespace {

using oriel_standin::PrivacyService;
using oriel_standin::PropsService;

class TcTokenStandInTest : public UsyncClientTest {
 protected:
  void SetUp() override {
    PropsService::Settings s;
    s.full = PrivacyService::token_props({.send_on_all_one_to_one = "1",
                                          .cs_token_send = std::nullopt,
                                          .issue_to_lid = std::nullopt,
                                          .duration = std::nullopt,
                                          .num_buckets = std::nullopt,
                                          .duration_sender = std::nullopt,
                                          .num_buckets_sender = std::nullopt});
    s.hash = "h1";
    props = std::make_shared<PropsService>(std::move(s));
    standin.add_service(PrivacyService::as_service(privacy));
    standin.add_service(PropsService::as_service(props));
    standin.add_service(directory.service());
  }
  std::shared_ptr<PrivacyService> privacy = std::make_shared<PrivacyService>();
  std::shared_ptr<PropsService> props;
};

TEST_F(TcTokenStandInTest, SeededTokenIsAttachedIssuanceIsRecordedAndANotifiedTokenStored) {
  auto a = connect("15550001111", "800000001", 0);
  ASSERT_TRUE(run(a.client->service<oriel::post_login::PostLoginService>().fetch_props()));
  const std::int64_t now = oriel::tctoken::now_secs();
  const Jid bob = Jid::pn("15550002222");
  ASSERT_TRUE(run(a.store->put_tc_token("15550002222", {{5, 6, 7}, now, std::nullopt})));

  std::vector<oriel_binary::Node> nodes;
  const bool issue = run(a.client->service<oriel::tctoken::TcTokenService>().maybe_include_tc_token(bob, &nodes, now));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].tag.view(), "tctoken");
  ASSERT_TRUE(issue);  // never issued to Bob
  run(a.client->service<oriel::tctoken::TcTokenService>().issue_after_send(bob));
  ASSERT_EQ(privacy->issuances().size(), 1u);
  EXPECT_EQ(privacy->issuances()[0].jid, "15550002222@s.dezuzuvu.net");
  auto row = run(a.store->get_tc_token("15550002222"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->token, (std::vector<std::uint8_t>{5, 6, 7}));
  ASSERT_TRUE((*row)->sender_timestamp);
  EXPECT_GE(*(*row)->sender_timestamp, now);

  // Bob's phone re-keys: our issuance is renewed under its earlier time.
  const std::int64_t issued_at = *(*row)->sender_timestamp;
  {
    auto inside = rt.enter();
    a.client->react_to_local_identity_change(bob);
  }
  ASSERT_TRUE(eventually([&] { return privacy->issuances().size() == 2; }));
  EXPECT_EQ(privacy->issuances()[1].t, std::to_string(issued_at));
  ASSERT_TRUE(eventually([&] {
    auto r = run(a.store->get_tc_token("15550002222"));
    return r && *r && (*r)->token == *privacy->token_for("15550002222@s.dezuzuvu.net");
  }));

  // Carol hands us her token.
  ASSERT_TRUE(deliver(a, PrivacyService::privacy_token_notification("pt1", "15550003333@s.dezuzuvu.net", std::nullopt,
                                                                    {{.t = "1700000000", .token = {9}}})));
  auto carol = run(a.store->get_tc_token("15550003333"));
  ASSERT_TRUE(carol && *carol);
  EXPECT_EQ(**carol, (oriel::store::TcTokenEntry{{9}, 1700000000, std::nullopt}));
}

}  // namespace
}  // namespace usync_client::tctoken_client_test
