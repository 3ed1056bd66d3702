// Which received stanzas get a transport ack, and the ack's exact bytes.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/handlers.hpp"
#include "oriel/service/ack.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

namespace oriel::client::client_ack_test {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;

// `node` as the intake sees it: encoded, then decoded in place.
struct Received {
  explicit Received(const Node& node) {
    auto bytes = oriel_binary::marshal::marshal_exact(node);
    EXPECT_TRUE(bytes);
    buffer = std::move(*bytes);
    // The flags byte is not part of the node.
    auto decoded = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(buffer).subspan(1));
    EXPECT_TRUE(decoded);
    ref = std::move(*decoded);
  }
  std::vector<std::uint8_t> buffer;
  oriel_binary::NodeRef ref;
};

const Jid kServer("", Server::Pn);
const Jid kOwn = Jid::pn("15550001111").with_device(3);

TEST(ClientAckTest, ShouldAckFollowsTagAndSender) {
  struct Case {
    const char* what;
    Node node;
    bool ack;
  };
  const Case cases[] = {
      {"call", NodeBuilder("call").attr("id", "1").attr("from", kServer).build(), true},
      {"notification", NodeBuilder("notification").attr("id", "1").attr("from", kServer).build(), true},
      {"receipt", NodeBuilder("receipt").attr("id", "1").attr("from", Jid::pn("1555")).build(), true},
      {"receipt without id", NodeBuilder("receipt").attr("from", Jid::pn("1555")).build(), false},
      {"receipt without from", NodeBuilder("receipt").attr("id", "1").build(), false},
      {"message from a user", NodeBuilder("message").attr("id", "1").attr("from", Jid::pn("1555")).build(), false},
      {"message from a newsletter",
       NodeBuilder("message").attr("id", "1").attr("from", Jid("120363", Server::Newsletter)).build(), true},
      {"message from a newsletter as text", NodeBuilder("message").attr("id", "1").attr("from", "120363@newsletter").build(),
       true},
      {"message from the status broadcast",
       NodeBuilder("message").attr("id", "1").attr("from", Jid::status_broadcast()).build(), true},
      {"message from an unknown server as text",
       NodeBuilder("message").attr("id", "1").attr("from", "120363@nowhere.example").build(), false},
      {"status from the status broadcast",
       NodeBuilder("status").attr("id", "1").attr("from", "status@broadcast").build(), true},
      {"status from a user", NodeBuilder("status").attr("id", "1").attr("from", Jid::pn("1555")).build(), false},
      {"iq", NodeBuilder("iq").attr("id", "1").attr("from", kServer).build(), false},
  };
  for (const auto& c : cases) {
    Received r(c.node);
    EXPECT_EQ(should_ack(r.ref), c.ack) << c.what;
  }
}

TEST(ClientAckTest, AckBytesEqualTheEncodingOfTheAckNode) {
  struct Case {
    const char* what;
    Node stanza;
    Node ack;  // the ack in attribute order, encoded the general way
  };
  const Jid sender = Jid::pn("1555").with_device(2);
  const Case cases[] = {
      {"receipt echoing its sender as participant (JID)",
       NodeBuilder("receipt").attr("id", "r1").attr("from", sender).attr("participant", sender).attr("type", "read").build(),
       NodeBuilder("ack").attr("class", "receipt").attr("id", "r1").attr("to", sender).attr("type", "read").build()},
      {"receipt echoing its sender as participant (text)",
       NodeBuilder("receipt").attr("id", "r1").attr("from", sender).attr("participant", sender.to_string()).build(),
       NodeBuilder("ack").attr("class", "receipt").attr("id", "r1").attr("to", sender).build()},
      {"receipt with another participant",
       NodeBuilder("receipt")
           .attr("id", "r2")
           .attr("from", Jid::group("1203"))
           .attr("participant", sender)
           .attr("recipient", kOwn)
           .build(),
       NodeBuilder("ack")
           .attr("class", "receipt")
           .attr("id", "r2")
           .attr("to", Jid::group("1203"))
           .attr("participant", sender)
           .attr("recipient", kOwn)
           .build()},
      {"encrypt notification with an identity child",
       NodeBuilder("notification")
           .attr("id", "n1")
           .attr("from", kServer)
           .attr("type", "encrypt")
           .children(std::vector<Node>{NodeBuilder("identity").build()})
           .build(),
       NodeBuilder("ack").attr("class", "notification").attr("id", "n1").attr("to", kServer).build()},
      {"encrypt notification without one",
       NodeBuilder("notification").attr("id", "n2").attr("from", kServer).attr("type", "encrypt").build(),
       NodeBuilder("ack").attr("class", "notification").attr("id", "n2").attr("to", kServer).attr("type", "encrypt").build()},
      {"newsletter message carries the own JID",
       NodeBuilder("message").attr("id", "m1").attr("from", Jid("120363", Server::Newsletter)).attr("type", "text").build(),
       NodeBuilder("ack")
           .attr("class", "message")
           .attr("id", "m1")
           .attr("to", Jid("120363", Server::Newsletter))
           .attr("from", kOwn)
           .attr("type", "text")
           .build()},
  };
  for (const auto& c : cases) {
    Received r(c.stanza);
    auto got = encode_ack_bytes(r.ref, kOwn, true);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, *oriel_binary::marshal::marshal_exact(c.ack)) << c.what;
  }
}

TEST(ClientAckTest, AckLayoutAndRefusals) {
  // Flags 0, list of 1 + 2 x 3 items, then the tag and the three attributes.
  Received call(NodeBuilder("call").attr("id", "c").attr("from", "x").build());
  auto bytes = encode_ack_bytes(call.ref, std::nullopt, true);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 3u);
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ((*bytes)[1], 248);
  EXPECT_EQ((*bytes)[2], 7);

  Received status(NodeBuilder("message").attr("id", "s").attr("from", Jid::status_broadcast()).build());
  auto no_identity = encode_ack_bytes(status.ref, std::nullopt, true);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message(), "the local device identity is unavailable");

  Received no_id(NodeBuilder("receipt").attr("from", "x").build());
  auto missing = encode_ack_bytes(no_id.ref, kOwn, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stanza is missing required 'id' attribute");
}

TEST(ClientAckTest, PongAnswersAPing) {
  EXPECT_EQ(*oriel_binary::marshal::marshal_exact(handlers::build_pong("s.dezuzuvu.net", "p1")),
            *oriel_binary::marshal::marshal_exact(
                NodeBuilder("iq").attr("to", "s.dezuzuvu.net").attr("type", "result").attr("id", "p1").build()));
  EXPECT_EQ(handlers::build_pong("x", std::nullopt).attrs.size(), 2u);
}

}  // namespace
}  // namespace oriel::client::client_ack_test
