// The log text of a node: a download authorisation shows only its length, at any depth.

#include <gtest/gtest.h>

#include "oriel/service/node_log.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::client::client_node_log_test {
namespace {

using oriel_binary::NodeBuilder;

TEST(NodeForLog, AnAuthAttributeShowsOnlyItsLength) {
  const std::string secret = "Zm9vYmFyLXNlY3JldC1hdXRoLXRva2VuLW9mLTQzLWNo";
  auto node = NodeBuilder("iq")
                  .attr("type", "result")
                  .children({NodeBuilder("media_conn").attr("auth", secret).attr("ttl", "3600").build()})
                  .build();
  const std::string text = node_for_log(node);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text, "<iq type=\"result\"><media_conn auth=\"[" + std::to_string(secret.size()) +
                      " chars]\" ttl=\"3600\"/></iq>");
  // Other attributes keep their text.
  EXPECT_EQ(node_for_log(NodeBuilder("host").attr("hostname", "m.example").build()), "<host hostname=\"m.example\"/>");
}

}  // namespace
}  // namespace oriel::client::client_node_log_test
