// Message stanzas whose info cannot be read, over a connection in virtual time: each is
// refused with a ParsingError nack (code 487) so the server stops delivering it, and none
// teaches a LID-PN pair.

#include "lid_pn_cache/lid_mapping_service.hpp"
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oriel/testing/client_harness.hpp"
#include "oriel_binary/builder.hpp"
#include "receipt_client_support.hpp"

namespace oriel::client::receive_unparsable_test {
namespace {

using oriel::testing::ClientHarness;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using test::attr;

Node enc() { return NodeBuilder("enc").attr("v", "2").attr("type", "msg").bytes(std::vector<std::uint8_t>{1, 2, 3}).build(); }

TEST(ReceiveUnparsableTest, RefusedWithAParsingErrorNack) {
  ClientHarness h;
  h.connect_and_start_loop();
  ASSERT_TRUE(h.take_sent().empty());
  const Jid group("120363000", Server::Group);
  const Jid bare_lid("", Server::Lid);
  struct Case {
    const char* what;
    Node stanza;
    std::string to;
    std::optional<std::string> participant;
  };
  const Case cases[] = {
      {"group without participant",
       NodeBuilder("message").attr("id", "g1").attr("from", group).attr("t", "1").children({enc()}).build(),
       group.to_string(), std::nullopt},
      {"bare server as sender",
       NodeBuilder("message").attr("id", "s1").attr("from", bare_lid).attr("t", "1").attr("sender_pn", Jid::pn("1555")).children({enc()}).build(),
       bare_lid.to_string(), std::nullopt},
      {"bare server as participant",
       NodeBuilder("message").attr("id", "p1").attr("from", group).attr("participant", bare_lid).attr("t", "1").children({enc()}).build(),
       group.to_string(), bare_lid.to_string()},
  };
  for (const Case& c : cases) {
    h.push(c.stanza);
    h.idle();
    auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const Node& nack = sent[0];
    EXPECT_EQ(nack.tag.view(), "ack") << c.what;
    EXPECT_EQ(attr(nack, "class"), "message") << c.what;
    EXPECT_EQ(attr(nack, "id"), attr(c.stanza, "id")) << c.what;
    EXPECT_EQ(attr(nack, "to"), c.to) << c.what;
    EXPECT_EQ(attr(nack, "error"), "487") << c.what;
    EXPECT_EQ(attr(nack, "participant"), c.participant.value_or("")) << c.what;
  }
  // The bare sender with its phone-number alternate taught nothing.
  EXPECT_EQ(h.run(h.client->service<oriel::lid_pn_cache::LidMappingService>().cache()->get_phone_number("")),
            std::nullopt);
}

}  // namespace
}  // namespace oriel::client::receive_unparsable_test
