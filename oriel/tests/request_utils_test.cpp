#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "oriel/request/request_utils.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"

namespace request_utils_test {
namespace {

using oriel::request::InfoQuery;
using oriel::request::InfoQueryType;
using oriel::request::IqError;
using oriel::request::RequestUtils;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Kind = IqError::Kind;

std::vector<std::pair<std::string, std::string>> attr_list(const Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), oriel_binary::node_value_to_string(a.value));
  return out;
}

TEST(RequestUtils, RequestIdsShareOnePrefixAndCounter) {
  auto counter = RequestUtils::new_counter();
  RequestUtils a("37.201", counter);
  RequestUtils b("37.201", counter);
  EXPECT_EQ(a.generate_request_id(), "37.201-0");
  EXPECT_EQ(b.generate_request_id(), "37.201-1");
  EXPECT_EQ(a.generate_request_id(), "37.201-2");

  const std::regex form(R"(\d{1,3}\.\d{1,3})");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(RequestUtils::random_prefix(), form));
}

TEST(RequestUtils, BuildIqNodeWritesAttributesInOrder) {
  RequestUtils utils("1.2", RequestUtils::new_counter());
  InfoQuery q = InfoQuery::get_ref("w:p", Jid("", oriel_binary::Server::Pn), std::nullopt);
  q.query_type = InfoQueryType::Set;
  q.target = Jid::pn("15551234567");
  q.id = "ignored";  // the caller passes the id; the query's own field is not read
  q.content = oriel_binary::NodeContent(std::vector<Node>{NodeBuilder("ping").build()});
  Node n = utils.build_iq_node(q, std::string("my-id"));
  EXPECT_EQ(n.tag.view(), "iq");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(attr_list(n), (std::vector<P>{{"id", "my-id"},
                                         {"xmlns", "w:p"},
                                         {"type", "set"},
                                         {"to", "s.dezuzuvu.net"},
                                         {"target", "15551234567@s.dezuzuvu.net"}}));
  ASSERT_NE(n.get_optional_child("ping"), nullptr);

  // A target without a user is dropped; without an id the counter supplies one.
  q.target = Jid("", oriel_binary::Server::Group);
  q.content.reset();
  Node m = utils.build_iq_node(q, std::nullopt);
  EXPECT_EQ(attr_list(m).front(), (P{"id", "1.2-0"}));
  EXPECT_EQ(m.attrs.get("target"), nullptr);
  EXPECT_FALSE(m.content.has_value());
  EXPECT_EQ(utils.generate_request_id(), "1.2-1");
}

struct AnswerCase {
  const char* name;
  Node node;
  std::optional<Kind> kind;  // none: success
  std::string message;
  std::uint16_t code = 0;
  std::optional<std::string> error_type;
  std::optional<std::uint32_t> backoff;

  AnswerCase(const char* n, Node nd, std::optional<Kind> k, std::string m, std::uint16_t c = 0,
             std::optional<std::string> t = std::nullopt, std::optional<std::uint32_t> b = std::nullopt)
      : name(n), node(std::move(nd)), kind(k), message(std::move(m)), code(c), error_type(std::move(t)), backoff(b) {}
};

Node iq_of_type(const char* type, std::vector<Node> children = {}) {
  auto b = NodeBuilder("iq").attr("id", "1");
  if (type) b = std::move(b).attr("type", type);
  if (!children.empty()) b = std::move(b).children(std::move(children));
  return std::move(b).build();
}

TEST(RequestUtils, ParseIqResponseClassifiesAnswers) {
  std::vector<AnswerCase> cases;
  cases.emplace_back(AnswerCase{"result with children", iq_of_type("result", {NodeBuilder("list").build()}), {}, ""});
  cases.emplace_back(AnswerCase{"stream error even of type result", NodeBuilder("stream:error").attr("type", "result").build(),
                   Kind::Disconnected, "received disconnect node during IQ wait: "});
  cases.emplace_back(AnswerCase{"stream end", NodeBuilder("xmlstreamend").build(), Kind::Disconnected, ""});
  cases.emplace_back(AnswerCase{"error without child", iq_of_type("error"), Kind::ServerError,
                   "received a server error response: code=0, text='Malformed error response'"});
  cases.emplace_back(AnswerCase{"error 404",
                   iq_of_type("error", {NodeBuilder("error").attr("code", "404").attr("text", "item-not-found").build()}),
                   Kind::ServerError, "received a server error response: code=404, text='item-not-found'", 404});
  cases.emplace_back(AnswerCase{"code truncated to 16 bits, no text, type and backoff",
                   iq_of_type("error", {NodeBuilder("error")
                                            .attr("code", "70000")
                                            .attr("type", "cancel")
                                            .attr("backoff", "30")
                                            .build()}),
                   Kind::ServerError, "received a server error response: code=4464, text=''", 4464, "cancel", 30});
  cases.emplace_back(AnswerCase{"code not a number, backoff over 32 bits",
                   iq_of_type("error", {NodeBuilder("error").attr("code", "abc").attr("backoff", "4294967296").build()}),
                   Kind::ServerError, "received a server error response: code=0, text=''"});
  cases.emplace_back(AnswerCase{"no type", iq_of_type(nullptr), Kind::UnexpectedResponseType,
                   "received unexpected IQ response type: None"});
  cases.emplace_back(AnswerCase{"type get", iq_of_type("get"), Kind::UnexpectedResponseType,
                   "received unexpected IQ response type: Some(\"get\")"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RequestUtils::parse_iq_response(c.node.as_node_ref());
    if (!c.kind) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    if (*c.kind == Kind::Disconnected) {
      ASSERT_NE(r.error().disconnect_node(), nullptr);
      EXPECT_EQ(r.error().disconnect_node()->tag.view(), c.node.tag.view());
    }
    if (*c.kind == Kind::ServerError) {
      const auto* s = r.error().server_error_code();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->code(), c.code);
      EXPECT_EQ(s->error_type(), c.error_type);
      EXPECT_EQ(s->backoff(), c.backoff);
    }
  }
}

TEST(RequestUtils, MessageIdsAreFreshUpperHexOfTheirInputs) {
  const std::regex form("3EB0[0-9A-F]{18}");
  const std::optional<Jid> own = Jid::pn("15551234567").with_device(3);
  std::string a = RequestUtils::message_id_at(own, 1'700'000'000);
  std::string b = RequestUtils::message_id_at(own, 1'700'000'000);
  std::string c = RequestUtils::message_id_at(std::nullopt, 0);
  for (const auto& id : {a, b, c}) EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_NE(a, b);  // fresh random bytes in every digest
}

TEST(RequestUtils, DroppedErrorDetailWarnsOncePerProcess) {
  oriel::testing::LogCapture log("oriel_core::request", spdlog::level::warn);
  const bool warned_before = oriel::request::dropped_error_detail_warned();

  Node plain = NodeBuilder("error").attr("code", "1").attr("text", "t").attr("type", "x").attr("backoff", "2").build();
  EXPECT_TRUE(oriel::request::dropped_error_detail(plain.as_node_ref()).empty());
  oriel::request::warn_on_dropped_error_detail(plain.as_node_ref());
  EXPECT_EQ(oriel::request::dropped_error_detail_warned(), warned_before);

  Node rich = NodeBuilder("error")
                  .attr("code", "1")
                  .attr("jid", "15551234567@s.dezuzuvu.net")
                  .children(std::vector<Node>{NodeBuilder("reason").build(), NodeBuilder("hint").build()})
                  .build();
  auto detail = oriel::request::dropped_error_detail(rich.as_node_ref());
  EXPECT_EQ(detail.attributes, std::vector<std::string>{"jid"});
  EXPECT_EQ(detail.children, (std::vector<std::string>{"reason", "hint"}));
  EXPECT_FALSE(detail.payload);
  Node with_text = NodeBuilder("error").apply_content(oriel_binary::NodeContent(oriel_binary::CompactString("x"))).build();
  EXPECT_EQ(oriel::request::dropped_error_detail(with_text.as_node_ref()).payload, "text");

  oriel::request::warn_on_dropped_error_detail(rich.as_node_ref());
  oriel::request::warn_on_dropped_error_detail(rich.as_node_ref());
  EXPECT_TRUE(oriel::request::dropped_error_detail_warned());
  if (!warned_before) {
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "warning IQ error carries detail this parser drops: attributes=[\"jid\"] children=[\"reason\", \"hint\"] "
              "payload=None. Names only, no values, since a value can hold a JID. Reported once per process.");
  } else {
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(RequestUtils, AttributeReaders) {
  Node n = NodeBuilder("x").attr("a", "1").attr("j", Jid::lid("77")).build();
  auto ref = n.as_node_ref();
  EXPECT_EQ(oriel::request::node::optional_attr(ref, "a"), "1");
  EXPECT_EQ(oriel::request::node::optional_attr(ref, "j"), "77@lid");
  EXPECT_EQ(oriel::request::node::optional_attr(ref, "b"), std::nullopt);
  EXPECT_EQ(oriel::request::node::required_attr(ref, "j").value(), "77@lid");
  EXPECT_EQ(oriel::request::node::required_attr(ref, "b").error().message(), "missing required attribute b");
}

}  // namespace
}  // namespace request_utils_test
