// The media-connection answer: host order, lenient numbers, skipped hosts and the errors;
// the request; and the lifetime rule over explicit instants.

#include <gtest/gtest.h>

#include "media/media_conn.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::media::media_conn_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::time::Instant;

// An empty name leaves the hostname attribute off altogether, which makes a host the parser has to
// reject. For the type, nullopt means no attribute and "" means an attribute that is present but
// empty.
Node host(std::string name, std::optional<std::string> type = std::nullopt) {
  NodeBuilder b("host");
  if (!name.empty()) b = std::move(b).attr("hostname", std::move(name));
  if (type) b = std::move(b).attr("type", *type);
  return std::move(b).build();
}

Node answer(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children) {
  NodeBuilder conn("media_conn");
  for (auto& [k, v] : attrs) conn = std::move(conn).attr(k, v);
  // Without children the content is left unset, so a test can produce a media_conn that carries
  // attributes alone.
  if (!children.empty()) conn = std::move(conn).children(std::move(children));
  return NodeBuilder("iq").attr("type", "result").children({std::move(conn).build()}).build();
}

std::expected<MediaConnResponse, oriel_core::Error> parse(const Node& root) {
  return MediaConnSpec{}.parse_response(root.as_node_ref());
}

std::vector<std::string> names(const MediaConnResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hosts) out.push_back(h.hostname);
  return out;
}

TEST(MediaConnAnswer, PrimaryHostsFirstInReceivedOrderAndUnreadableHostsSkipped) {
  auto r = parse(answer({{"auth", "tok"}, {"ttl", "300"}, {"auth_ttl", "30"}, {"max_buckets", "12"}},
                        {host("A", "fallback"), host("B", "primary"), host("C", "cdn"), NodeBuilder("other").build(),
                         host(""), host("D"), host("E", "")}));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  // B is marked primary and D has no type, which counts as primary, so both lead in received
  // order. A, C and E follow, also in received order. The "other" node and the host without a
  // hostname are dropped without failing the answer.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"B", "D", "A", "C", "E"}));
  EXPECT_EQ(r->hosts[2].host_type, MediaConnHostType::Fallback());
  EXPECT_EQ(r->hosts[3].host_type, MediaConnHostType::Other("cdn"));
  EXPECT_EQ(r->hosts[4].host_type, MediaConnHostType::Other(""));
  EXPECT_EQ(r->auth, "tok");
  EXPECT_EQ(r->ttl, 300u);
  EXPECT_EQ(r->auth_ttl, 30u);
  EXPECT_EQ(r->max_buckets, 12u);
}

TEST(MediaConnAnswer, NumbersThatDoNotReadCountAsAbsent) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // The second text is the largest 64-bit value and the fourth is one more, so it overflows. A
  // sign, an exponent, a leading space and an empty text also fail to read.
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"-1", std::nullopt},
                                         {"18446744073709551616", std::nullopt},
                                         {"1e3", std::nullopt},
                                         {"", std::nullopt},
                                         {" 5", std::nullopt}}) {
    auto r = parse(answer({{"auth", "t"}, {"ttl", c.text}, {"auth_ttl", c.text}, {"max_buckets", c.text}}, {}));
    ASSERT_TRUE(r.has_value()) << c.text;
    // An unreadable ttl falls back to 0 because the field is not optional; the other two numbers
    // stay empty instead.
    EXPECT_EQ(r->ttl, c.value.value_or(0)) << c.text;
    EXPECT_EQ(r->auth_ttl, c.value) << c.text;
    EXPECT_EQ(r->max_buckets, c.value) << c.text;
  }
  // An auth that is present but empty is accepted; a missing one is an error, as the next test
  // checks.
  auto bare = parse(answer({{"auth", ""}}, {}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->auth, "");
  EXPECT_EQ(bare->ttl, 0u);
  EXPECT_TRUE(bare->hosts.empty());
}

TEST(MediaConnAnswer, ErrorsOfTheAnswerAndOfOneHost) {
  auto none = MediaConnSpec{}.parse_response(NodeBuilder("iq").build().as_node_ref());
  EXPECT_EQ(none.error().message(), "Missing media_conn node in response");
  EXPECT_EQ(parse(answer({{"ttl", "5"}}, {})).error().message(), "Missing 'auth' attribute in media_conn response");
  // Called directly, the host parser reports why it refuses a node, whereas the answer parser
  // skips such a host.
  EXPECT_EQ(MediaConnHostExtended::try_from_node_ref(NodeBuilder("hots").build().as_node_ref()).error().message(),
            "expected <host>, got <hots>");
  EXPECT_EQ(MediaConnHostExtended::try_from_node_ref(host("").as_node_ref()).error().message(),
            "missing hostname attribute");

  // The ip6 attribute is left out on purpose, to show that fallback_ip6 does not fill it in. The
  // upload and download flags come from the presence of those children, and the tag lists from the
  // names of their children.
  Node full = NodeBuilder("host")
                  .attr("hostname", "h")
                  .attr("fallback_hostname", "f")
                  .attr("ip4", "1.2.3.4")
                  .attr("fallback_ip6", "::1")
                  .children({NodeBuilder("upload").build(),
                             NodeBuilder("download").children({NodeBuilder("image").build(), NodeBuilder("document").build()}).build(),
                             NodeBuilder("download_buckets").children({NodeBuilder("b0").build()}).build()})
                  .build();
  auto h = MediaConnHostExtended::try_from_node_ref(full.as_node_ref());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->fallback_hostname, "f");
  EXPECT_EQ(h->ip4, "1.2.3.4");
  EXPECT_EQ(h->ip6, std::nullopt);
  EXPECT_EQ(h->fallback_ip6, "::1");
  EXPECT_TRUE(h->upload);
  EXPECT_TRUE(h->download);
  EXPECT_EQ(h->download_tags, (std::vector<std::string>{"image", "document"}));
  EXPECT_EQ(h->download_buckets, (std::vector<std::string>{"b0"}));
}

TEST(MediaConnRequest, SetsWmToTheBareUserServerWithOneEmptyChild) {
  auto q = MediaConnSpec{}.build_iq();
  EXPECT_EQ(q.namespace_, "w:m");
  EXPECT_EQ(q.query_type, request::InfoQueryType::Set);
  EXPECT_EQ(q.to, oriel_binary::Jid("", oriel_binary::Server::Pn));
  // Index 2 of the content variant is the list of child nodes; std::get throws if the request
  // carries any other kind of content.
  const auto& children = std::get<2>(*q.content);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].tag, "media_conn");
  EXPECT_TRUE(children[0].attrs.empty());
}

// The connection is fetched at 5 s. With ttl 3600 and auth_ttl 30 the smaller one counts, so it is
// still good at exactly 35 s and expired one nanosecond later. A ttl of 0 is good at the very
// instant of the fetch and no longer.
TEST(MediaConnLifetime, SmallerOfBothLifetimesAndStrictlyLongerExpires) {
  constexpr std::uint64_t s = 1'000'000'000;
  const Instant t(5 * s);
  struct Case {
    std::uint64_t ttl;
    std::optional<std::uint64_t> auth_ttl;
    std::uint64_t now_ns;
    bool expired;
  };
  // Two rows guard the arithmetic: a clock that reads 1 s, before the fetch at 5 s, must not wrap
  // into a huge age, and the largest ttl must not overflow when it is compared in nanoseconds.
  const std::vector<Case> cases = {
      {3600, 30, 5 * s + 30 * s, false},     {3600, 30, 5 * s + 30 * s + 1, true},
      {3600, std::nullopt, 5 * s + 3600 * s, false}, {3600, std::nullopt, 5 * s + 3600 * s + 1, true},
      {10, 600, 5 * s + 10 * s + 1, true},   {0, std::nullopt, 5 * s, false},
      {0, std::nullopt, 5 * s + 1, true},    {60, std::nullopt, 1 * s, false},  // clock before the fetch
      {18446744073709551615ull, std::nullopt, 18446744073709551615ull, false},
  };
  for (const auto& c : cases) {
    MediaConn conn{c.auth_ttl, "a", {}, c.ttl, t};
    EXPECT_EQ(conn.is_expired(Instant(c.now_ns)), c.expired) << c.ttl << " " << c.now_ns;
  }
}

}  // namespace
}  // namespace oriel::media::media_conn_test
