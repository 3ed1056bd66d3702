// QR linking on virtual time: the pair-device iq's acknowledgement, the rotation of its
// refs (60 s, then 20 s each), refreshes within a slot, a newer batch ending the older one,
// and the end of the batch with and without a pair-code flow outstanding.

#include <gtest/gtest.h>

#include "pair/pair_flow.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "pair_test_support.hpp"

namespace oriel::pair::pair_qr_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::Duration;
using test::LinkEvents;

Node pair_device(std::vector<std::string> refs, std::string id) {
  std::vector<Node> kids;
  for (auto& r : refs) kids.push_back(NodeBuilder("ref").bytes(std::vector<std::uint8_t>(r.begin(), r.end())).build());
  kids.push_back(NodeBuilder("other").build());
  return NodeBuilder("iq")
      .attr("id", std::move(id))
      .attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
      .attr("type", "set")
      .children({NodeBuilder("pair-device").children(std::move(kids)).build()})
      .build();
}

class PairQrTest : public ::testing::Test, public test::UnlinkedHarness {
 protected:
  std::vector<std::pair<std::string, std::uint64_t>> codes() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& c : events->all<events::PairingQrCode>()) out.emplace_back(c.code.substr(0, c.code.find(',')), c.timeout.secs);
    return out;
  }
};

using Codes = std::vector<std::pair<std::string, std::uint64_t>>;

TEST_F(PairQrTest, RefsRotateSixtyThenTwentyRefreshKeepsTheSlotAndTheEndDisconnects) {
  deliver(pair_device({"r1", "r2", "r3"}, "pd-1"));
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag.view(), "iq");
  EXPECT_EQ(oriel_binary::node_value_to_string(*sent[0].attrs.get("type")), "result");
  EXPECT_EQ(oriel_binary::node_value_to_string(*sent[0].attrs.get("id")), "pd-1");
  EXPECT_EQ(codes(), (Codes{{"r1", 60}}));
  const std::string first = events->all<events::PairingQrCode>()[0].code;
  // ref, three base64 keys of 44 characters, the web client type.
  EXPECT_EQ(first.size(), 2 + 3 * 45 + 2);
  EXPECT_EQ(first.back(), '9');

  // Two refreshes while waiting collapse into one new code for the same slot.
  pass(Duration::from_secs(10));
  auto twice = [](std::shared_ptr<client::Client> c) -> boost::asio::awaitable<void> {
    co_await c->service<oriel::pair::LinkingService>().refresh_pairing_qr();
    co_await c->service<oriel::pair::LinkingService>().refresh_pairing_qr();
  };
  h.run(twice(h.client));
  h.idle();
  EXPECT_EQ(codes(), (Codes{{"r1", 60}, {"r1", 50}}));

  pass(Duration::from_secs(49));
  EXPECT_EQ(codes().size(), 2u);
  pass(Duration::from_secs(1));
  EXPECT_EQ(codes().back(), (std::pair<std::string, std::uint64_t>{"r2", 20}));
  pass(Duration::from_secs(20));
  EXPECT_EQ(codes().back(), (std::pair<std::string, std::uint64_t>{"r3", 20}));
  EXPECT_TRUE(events->all<events::QrCodesExpired>().empty());
  pass(Duration::from_secs(20));
  auto expired = events->all<events::QrCodesExpired>();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].disconnecting);
  EXPECT_FALSE(h.client->state().is_running.load());
  EXPECT_EQ(codes().size(), 4u);
}

TEST_F(PairQrTest, NewerBatchEndsTheOlderAndAnOutstandingPairCodeKeepsTheConnection) {
  deliver(pair_device({"a1", "a2"}, "pd-1"));
  pass(Duration::from_secs(30));
  // An empty ref still makes a code (its text starts with the comma).
  deliver(pair_device({""}, "pd-2"));
  EXPECT_EQ(codes(), (Codes{{"a1", 60}, {"", 60}}));
  {
    // A pair-code flow whose stage two began is outstanding at any age.
    auto guard = h.run(h.client->service<oriel::pair::LinkingService>().state().pair_code_m->lock());
    oriel_signal::crypto::OsRandom random;
    h.client->service<oriel::pair::LinkingService>().state().pair_code = oriel_core::pair_code::PairCodeWaiting{
        {1}, "15550001111", "ABCDEFGH", oriel_signal::KeyPair::generate(random), 0, 1};
  }
  pass(Duration::from_secs(120));
  EXPECT_EQ(codes().size(), 2u) << "the first batch went on after the second arrived";
  auto expired = events->all<events::QrCodesExpired>();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_FALSE(expired[0].disconnecting);
  EXPECT_TRUE(h.client->state().is_running.load());
}

TEST_F(PairQrTest, LoginDuringASlotEndsTheRotationWithoutAnotherCode) {
  deliver(pair_device({"r1", "r2"}, "pd-1"));
  h.client->state().logged_in.store(true);
  pass(Duration::from_secs(100));
  EXPECT_EQ(codes(), (Codes{{"r1", 60}}));
  EXPECT_TRUE(events->all<events::QrCodesExpired>().empty());
}

}  // namespace
}  // namespace oriel::pair::pair_qr_test
