#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "oriel/send/types.hpp"
#include "oriel_binary/builder.hpp"

namespace send_types_test {
namespace {

namespace send = oriel::send;
using oriel::request::ClientError;
using oriel::request::IqError;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using K = send::SendError::Kind;

std::vector<Node> nodes(std::initializer_list<std::string_view> tags) {
  std::vector<Node> v;
  for (auto t : tags) v.push_back(NodeBuilder(t).build());
  return v;
}

TEST(SendTypes, ReservedExtraNodesAreRefused) {
  EXPECT_TRUE(send::validate_extra_stanza_nodes({}));
  EXPECT_TRUE(send::validate_extra_stanza_nodes(nodes({"participant", "encs", "meta", "biz", "bot", "reporting", "tctoken"})));
  for (auto tag : {"enc", "plaintext", "participants", "device-identity"}) {
    const auto r = send::validate_extra_stanza_nodes(nodes({"meta", tag, "enc"}));
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error().kind(), K::InvalidRequest);
    EXPECT_EQ(r.error().message(), fmt::format("invalid send request: extra stanza child <{}> is reserved by the send pipeline", tag));
  }
}

TEST(SendTypes, AnyErrorConversionLooksOneContextLayerDeep) {
  struct Case {
    const char* name;
    std::shared_ptr<const oriel_core::Error> in;
    K kind;
  };
  const auto invalid = std::make_shared<const send::SendError>(send::SendError::invalid_request("bad"));
  const auto ctx_invalid = std::make_shared<const oriel_core::Error>(oriel_core::context(*invalid, "while sending"));
  const auto ctx_ctx = std::make_shared<const oriel_core::Error>(oriel_core::context(*ctx_invalid, "outer"));
  const Case cases[] = {
      {"send error in context", ctx_invalid, K::InvalidRequest},
      {"two layers are not walked", ctx_ctx, K::Internal},
      {"not connected", std::make_shared<const ClientError>(ClientError::not_connected()), K::Client},
      {"not logged in", std::make_shared<const ClientError>(ClientError::not_logged_in()), K::NotLoggedIn},
      {"client iq", std::make_shared<const ClientError>(ClientError::iq(IqError::timeout())), K::Iq},
      {"iq", std::make_shared<const IqError>(IqError::timeout()), K::Iq},
      {"group conflict", std::make_shared<const send::GroupError>(send::GroupError::description_conflict()), K::Internal},
      {"group invalid", std::make_shared<const send::GroupError>(send::GroupError::invalid_request("x")),
       K::InvalidRequest},
      {"group internal around client",
       std::make_shared<const send::GroupError>(send::GroupError::internal(
           std::make_shared<const ClientError>(ClientError::not_logged_in()))),
       K::NotLoggedIn},
      {"plain", std::make_shared<const oriel_core::Error>("boom"), K::Internal},
  };
  for (const auto& c : cases) EXPECT_EQ(send::SendError::from_any_error(c.in).kind(), c.kind) << c.name;

  const auto same = send::SendError::from_any_error(ctx_invalid);
  EXPECT_EQ(same.message(), "invalid send request: bad");
  const auto group = send::SendError::from_any_error(
      std::make_shared<const send::GroupError>(send::GroupError::invalid_request("x")));
  EXPECT_EQ(group.message(), "invalid send request: x");
  EXPECT_EQ(send::GroupError::invalid_request("x").message(), "invalid group request: x");
  const auto iq = send::SendError::from_any_error(std::make_shared<const IqError>(IqError::timeout()));
  EXPECT_EQ(iq.message(), "IQ request failed: IQ request timed out");
  ASSERT_NE(dynamic_cast<const IqError*>(iq.cause()), nullptr);
  const auto plain = send::SendError::from_any_error(std::make_shared<const oriel_core::Error>("boom"));
  EXPECT_EQ(plain.message(), "boom");
  EXPECT_EQ(send::SendError::not_logged_in().message(), "client is not logged in");
}

TEST(SendTypes, InstantAndStanzaTypeTexts) {
  EXPECT_EQ(send::SendInstant{-5}.unix_secs_u64(), 0u);
  EXPECT_EQ(send::SendInstant{7}.unix_secs_u64(), 7u);
  EXPECT_EQ(send::wire_text(send::StanzaType::Pay), "pay");
  EXPECT_EQ(send::wire_text(send::StanzaType::Poll), "poll");
}

}  // namespace
}  // namespace send_types_test
