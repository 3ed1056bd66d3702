// Pair-code linking on virtual time, with the test answering the client's iqs: stage one's
// checks, one flow at a time, the server's refusals and their rejection kinds, a disconnect
// while the hello is in flight; stage two's hellos (at most three, within 180 s), the
// watchdog, the server's refresh and the companion-registration refresh.

#include <gtest/gtest.h>

#include "pair/code/pair_code_flow.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "pair_test_support.hpp"

namespace oriel::pair_code::pair_code_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::Duration;
using oriel_core::pair_code::PairCodeIdle;
using oriel_core::pair_code::PairCodeOptions;
using oriel_core::pair_code::PairCodeWaiting;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<std::string, PairError>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string attr(const Node& n, std::string_view k) {
  const auto* v = n.attrs.get(k);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}
oriel_binary::Jid server() { return oriel_binary::Jid("", oriel_binary::Server::Pn); }

Node notification(std::string type, std::vector<Node> kids, oriel_binary::Jid from = server()) {
  return NodeBuilder("notification").attr("id", "n1").attr("from", from).attr("type", std::move(type)).children(std::move(kids)).build();
}

Node hello(std::string_view ref, std::size_t wrapped_len = 80, std::size_t identity_len = 32) {
  Bytes wrapped(wrapped_len, 7);
  Bytes identity(identity_len, 9);
  std::vector<Node> kids;
  kids.push_back(NodeBuilder("link_code_pairing_wrapped_primary_ephemeral_pub").bytes(wrapped).build());
  kids.push_back(NodeBuilder("primary_identity_pub").bytes(identity).build());
  if (!ref.empty()) kids.push_back(NodeBuilder("link_code_pairing_ref").bytes(bytes(ref)).build());
  std::vector<Node> reg;
  reg.push_back(NodeBuilder("link_code_companion_reg").attr("stage", "primary_hello").children(std::move(kids)).build());
  return notification("link_code_companion_reg", std::move(reg));
}

class PairCodeTest : public ::testing::Test, public pair::test::UnlinkedHarness {
 protected:
  // Starts stage one; the result lands in the returned slot.
  std::shared_ptr<std::optional<Result>> request(PairCodeOptions options) {
    auto out = std::make_shared<std::optional<Result>>();
    auto task = [](std::shared_ptr<client::Client> c, PairCodeOptions o,
                   std::shared_ptr<std::optional<Result>> slot) -> asio::awaitable<void> {
      slot->emplace(co_await c->service<oriel::pair::LinkingService>().pair_with_code(std::move(o)));
    };
    auto t = task(h.client, std::move(options), out);
    auto inside = h.rt.enter();
    h.rt.handle()->spawn_detached(std::move(t));
    h.idle();
    return out;
  }
  static PairCodeOptions phone(std::string text) {
    PairCodeOptions o;
    o.phone_number = std::move(text);
    return o;
  }
  // The last iq the client sent whose child is `child_tag`.
  std::optional<Node> last_iq(std::string_view child_tag) {
    for (auto& n : take()) {
      if (n.tag.view() == "iq" && n.get_optional_child(child_tag)) last_ = n;
    }
    return last_;
  }
  void answer_hello(std::optional<std::string> ref) {
    auto iq = last_iq("link_code_companion_reg");
    ASSERT_TRUE(iq);
    std::vector<Node> kids;
    if (ref) kids.push_back(NodeBuilder("link_code_pairing_ref").bytes(bytes(*ref)).build());
    std::vector<Node> content;
    content.push_back(NodeBuilder("link_code_companion_reg").children(std::move(kids)).build());
    h.push(NodeBuilder("iq").attr("id", attr(*iq, "id")).attr("from", server()).attr("type", "result").children(std::move(content)).build());
  }
  void answer_error(std::string_view child_tag, std::uint32_t code, std::string text) {
    auto iq = last_iq(child_tag);
    ASSERT_TRUE(iq);
    std::vector<Node> content;
    content.push_back(NodeBuilder("error").attr("code", std::to_string(code)).attr("text", std::move(text)).build());
    h.push(NodeBuilder("iq").attr("id", attr(*iq, "id")).attr("from", server()).attr("type", "error").children(std::move(content)).build());
  }
  // Stage one through to Waiting for ref "ref-1".
  std::string waiting_code() {
    auto r = request(phone("+1 555 000 1111"));
    answer_hello("ref-1");
    EXPECT_TRUE(r->has_value() && r->value());
    return r->has_value() && r->value() ? r->value().value() : std::string();
  }
  const oriel_core::pair_code::PairCodeState::Variant& state() {
    return h.client->service<oriel::pair::LinkingService>().state().pair_code.get();
  }

  std::optional<Node> last_;
};

TEST_F(PairCodeTest, StageOneRefusesBadPhonesAndCodesBeforeAnyIq) {
  struct Case {
    std::string phone;
    std::optional<std::string> custom;
    std::string error;
  } cases[] = {
      {"", std::nullopt, "phone number is required"},
      {"+(12) 34-56", std::nullopt, "phone number is too short (must be at least 7 digits)"},
      {"0044 7700 900123", std::nullopt, "phone number must not start with 0 (use international format)"},
      {"+15550001111", "ABCDEFGI", "invalid custom code: must be 8 characters from Crockford Base32 alphabet"},
      {"+15550001111", "0BCDEFGH", "invalid custom code: must be 8 characters from Crockford Base32 alphabet"},
  };
  for (const auto& c : cases) {
    auto o = phone(c.phone);
    o.custom_code = c.custom;
    auto r = request(o);
    ASSERT_TRUE(r->has_value()) << c.phone;
    ASSERT_FALSE(r->value()) << c.phone;
    EXPECT_EQ(r->value().error().message(), c.error);
  }
  EXPECT_TRUE(last_iq("link_code_companion_reg") == std::nullopt);
  EXPECT_EQ(events->all<events::PairCodeFailed>().size(), std::size(cases));
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
}

TEST_F(PairCodeTest, HelloCarriesTheDigitsAndASecondRequestWaitsForTheWindow) {
  auto o = phone("+1 (555) 000-1111");
  o.custom_code = "abcdefgh";
  auto r = request(o);
  auto iq = last_iq("link_code_companion_reg");
  ASSERT_TRUE(iq);
  const Node* reg = iq->get_optional_child("link_code_companion_reg");
  EXPECT_EQ(attr(*reg, "jid"), "15550001111@s.dezuzuvu.net");
  EXPECT_EQ(attr(*reg, "stage"), "companion_hello");
  answer_hello("ref-1");
  ASSERT_TRUE(r->has_value() && r->value());
  EXPECT_EQ(**r, "ABCDEFGH");
  auto shown = events->all<events::PairingCode>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].timeout.secs, 180u);

  pass(Duration::from_secs(100));
  auto second = request(phone("+15550001111"));
  ASSERT_TRUE(second->has_value() && !second->value());
  EXPECT_EQ(second->value().error().message(), "a pair code is already outstanding (80s left of its validity window)");
  EXPECT_TRUE(events->all<events::PairCodeFailed>().empty());
  // Past the window the old code is replaced.
  pass(Duration::from_secs(81));
  auto third = request(phone("+15550001111"));
  answer_hello("ref-2");
  EXPECT_TRUE(third->has_value() && third->value());
}

TEST_F(PairCodeTest, RefusedHelloReportsItsRejectionAndFreesTheState) {
  struct Case {
    std::uint32_t code;
    std::string text;
    std::int32_t rejection;
  } cases[] = {
      {429, "rate-overlimit", static_cast<std::int32_t>(PairRejectionKind::RateOverlimit)},
      {429, "slow-down", -1},
      {429, "", static_cast<std::int32_t>(PairRejectionKind::RateOverlimit)},
      {503, "service-unavailable", static_cast<std::int32_t>(PairRejectionKind::Other)},
  };
  for (const auto& c : cases) {
    auto r = request(phone("+15550001111"));
    answer_error("link_code_companion_reg", c.code, c.text);
    ASSERT_TRUE(r->has_value() && !r->value());
    EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
    auto failed = events->all<events::PairCodeFailed>();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().rejection_code, c.rejection) << c.code << " " << c.text;
    EXPECT_EQ(failed.back().server_error_code, static_cast<std::int32_t>(c.code));
    EXPECT_EQ(failed.back().message, r->value().error().message());
  }
  auto missing = request(phone("+15550001111"));
  answer_hello(std::nullopt);
  ASSERT_TRUE(missing->has_value() && !missing->value());
  EXPECT_EQ(missing->value().error().message(), "server response missing pairing ref");
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
}

TEST_F(PairCodeTest, DisconnectDuringTheHelloCancelsWithoutAnEvent) {
  auto r = request(phone("+15550001111"));
  h.run(h.client->service<oriel::pair::LinkingService>().reset_pairing_state());
  answer_hello("ref-1");
  ASSERT_TRUE(r->has_value() && !r->value());
  EXPECT_EQ(r->value().error().message(), "the pair-code flow was cancelled while it was being requested");
  EXPECT_TRUE(events->all<events::PairCodeFailed>().empty());
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
}

TEST_F(PairCodeTest, HellosAreCheckedCountedAndTheWatchdogRetiresTheLastAttempt) {
  waiting_code();
  oriel::testing::LogCapture log("Client/PairCode", spdlog::level::warn);
  const auto before = adv_secret();
  // Malformed hellos and foreign refs change nothing.
  deliver(hello("ref-1", 79));
  deliver(hello("ref-1", 80, 33));
  deliver(hello(""));
  deliver(hello("ref-9"));
  EXPECT_TRUE(log.has("warning Missing or invalid primary wrapped ephemeral pub in notification"));
  EXPECT_TRUE(log.has("warning Missing or invalid primary identity pub in notification"));
  EXPECT_TRUE(log.has("warning primary_hello missing link_code_pairing_ref"));
  EXPECT_TRUE(log.has("warning primary_hello ref does not match the outstanding request; ignoring"));
  EXPECT_EQ(std::get<PairCodeWaiting>(state()).attempts, 0u);
  EXPECT_EQ(adv_secret(), before);

  for (int i = 0; i < 3; ++i) {
    deliver(hello("ref-1"));
    pass(Duration::from_secs(10));
  }
  deliver(hello("ref-1"));
  EXPECT_TRUE(log.has("warning Exceeded max primary_hello attempts for this code; abandoning"));
  EXPECT_EQ(std::get<PairCodeWaiting>(state()).attempts, 3u);
  auto finish = last_iq("link_code_companion_reg");
  ASSERT_TRUE(finish);
  const Node* reg = finish->get_optional_child("link_code_companion_reg");
  EXPECT_EQ(attr(*reg, "stage"), "companion_finish");
  EXPECT_EQ(reg->get_optional_child("link_code_pairing_wrapped_key_bundle")->content.has_value(), true);
  const auto derived = adv_secret();
  EXPECT_NE(derived, before);
  EXPECT_TRUE(events->all<events::PairCodeRefresh>().empty());

  // The third hello came at 20 s; its watchdog fires at 80 s; the earlier two do nothing.
  pass(Duration::from_secs(49));
  EXPECT_TRUE(std::holds_alternative<PairCodeWaiting>(state()));
  pass(Duration::from_secs(1));
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
  EXPECT_TRUE(log.has("warning No pair-success within 60s of companion_finish; the code will not complete"));
  auto refresh = events->all<events::PairCodeRefresh>();
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_FALSE(refresh[0].force_manual);
  EXPECT_NE(adv_secret(), derived);
}

TEST_F(PairCodeTest, LateHelloAndRefusedFinishAndRefreshCode) {
  waiting_code();
  oriel::testing::LogCapture log("Client/PairCode", spdlog::level::warn);
  pass(Duration::from_secs(181));
  deliver(hello("ref-1"));
  EXPECT_TRUE(log.has("warning primary_hello arrived for an expired code (181s old); ignoring"));

  pass(Duration::from_secs(200));
  waiting_code();
  deliver(hello("ref-1"));
  answer_error("link_code_companion_reg", 429, "rate-overlimit");
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
  auto failed = events->all<events::PairCodeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rejection_code, static_cast<std::int32_t>(PairRejectionKind::RateOverlimit));

  pass(Duration::from_secs(200));
  waiting_code();
  auto refresh_code = [](std::string ref, std::string force) {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("link_code_pairing_ref").bytes(bytes(ref)).build());
    std::vector<Node> reg;
    reg.push_back(NodeBuilder("link_code_companion_reg")
                      .attr("stage", "refresh_code")
                      .attr("force_manual_refresh", std::move(force))
                      .children(std::move(kids))
                      .build());
    return notification("link_code_companion_reg", std::move(reg));
  };
  deliver(refresh_code("ref-9", "true"));
  EXPECT_TRUE(log.has("warning refresh_code ref does not match the outstanding request; ignoring"));
  deliver(refresh_code("ref-1", "TRUE"));
  EXPECT_TRUE(std::holds_alternative<PairCodeIdle>(state()));
  auto refresh = events->all<events::PairCodeRefresh>();
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_FALSE(refresh[0].force_manual);
}

TEST_F(PairCodeTest, CompanionRegRefreshRotatesTheSecretUnlessStageTwoDependsOnIt) {
  auto rotate = [](oriel_binary::Jid from) {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("pair-device-rotate-qr").build());
    return notification("companion_reg_refresh", std::move(kids), std::move(from));
  };
  const auto first = adv_secret();
  deliver(rotate(oriel_binary::Jid::pn("15550009999")));
  EXPECT_EQ(adv_secret(), first) << "a notification from a user changed the secret";
  deliver(rotate(server()));
  const auto second = adv_secret();
  EXPECT_NE(second, first);

  waiting_code();
  deliver(hello("ref-1"));
  const auto derived = adv_secret();
  deliver(rotate(server()));
  EXPECT_EQ(adv_secret(), derived);
}

}  // namespace
}  // namespace oriel::pair_code::pair_code_test
