// The pair-success iq on the client, with the stand-in's phone making the stanzas: what an
// incomplete iq gets, what a relink of the same account keeps, the own LID mapping, and a
// sign reply that cannot be sent.

#include <gtest/gtest.h>

#include "lid_pn_cache/lid_port.hpp"
#include "pair/pair_flow.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/pair/pair_utils.hpp"
#include "oriel_standin/phone_service.hpp"
#include "pair_test_support.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::pair::pair_success_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_standin::PhoneService;

std::string attr(const Node& n, std::string_view k) {
  const auto* v = n.attrs.get(k);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

// Records the account's own mapping after the link instead of storing it.
struct RecordingMappings final : oriel::testing::ForwardingLids {
  explicit RecordingMappings(std::vector<std::pair<std::string, std::string>>& out) : out(out) {}
  boost::asio::awaitable<std::optional<std::string>> add_pairing_mapping(std::string lid, std::string pn) override {
    out.emplace_back(lid, pn);
    co_return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>>& out;
};

class PairSuccessTest : public ::testing::Test, public test::UnlinkedHarness {
 protected:
  PairSuccessTest()
      : test::UnlinkedHarness([this](client::ClientParts& parts) {
          parts.ports.slot<lid_pn_cache::LidPort>() = std::make_shared<RecordingMappings>(mappings);
        }) {}

  // The phone's pair-success for this client's current QR text.
  Node scanned(PhoneService& phone) {
    auto snap = h.client->device_snapshot();
    const auto& d = snap->device;
    auto qr = oriel_core::pair::PairUtils::make_qr_data({d.adv_secret_key, d.identity_key, d.noise_key}, "ref",
                                                        oriel_core::CompanionWebClientType::OtherWeb);
    return *phone.scan(qr);
  }

  std::vector<std::pair<std::string, std::string>> mappings;
};

TEST_F(PairSuccessTest, IncompleteIqsGetTheirRepliesAndChangeNothing) {
  PhoneService phone;
  Node full = scanned(phone);
  // Without an id: nothing is sent at all.
  Node no_id = NodeBuilder("iq").attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn)).attr("type", "set")
                   .children({NodeBuilder("pair-success").children(std::vector<Node>(std::get<2>(*full.get_optional_child("pair-success")->content))).build()})
                   .build();
  deliver(no_id);
  EXPECT_TRUE(take().empty());
  // Without device-identity: one error reply, 500 internal-error, and no event.
  Node bare = NodeBuilder("iq").attr("id", "x1").attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
                  .attr("type", "set").children({NodeBuilder("pair-success").build()}).build();
  deliver(bare);
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(attr(sent[0], "type"), "error");
  EXPECT_EQ(attr(sent[0], "id"), "x1");
  EXPECT_EQ(attr(*sent[0].get_optional_child("error"), "code"), "500");
  EXPECT_EQ(attr(*sent[0].get_optional_child("error"), "text"), "internal-error");
  EXPECT_EQ(events->kinds().size(), 0u);
  EXPECT_FALSE(h.client->device_snapshot()->device.pn);
}

TEST_F(PairSuccessTest, RelinkOfTheSameAccountKeepsTheMigratedFlagAndRecordsTheOwnMapping) {
  PhoneService::Options options;
  options.business_name = "";
  PhoneService phone(options);
  auto set_account = [](store::Device& d) {
    d.pn = oriel_binary::Jid::pn("15550001111").with_device(3);
    d.lid_migrated = true;
    d.server_has_prekeys = true;
    d.push_name = "kept";
  };
  h.run(h.client->persistence_manager()->modify_device(set_account));
  deliver(scanned(phone));
  auto sent = take();
  // The sign reply, then the unified-session stanza of the completed link.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].get_optional_child("unified_session"), nullptr);
  const Node* sign = sent[0].get_optional_child("pair-device-sign");
  ASSERT_TRUE(sign);
  EXPECT_EQ(attr(*sign->get_optional_child("device-identity"), "key-index"), "4");
  const auto& d = h.client->device_snapshot()->device;
  EXPECT_TRUE(d.lid_migrated);
  EXPECT_FALSE(d.server_has_prekeys);
  EXPECT_EQ(d.push_name, "kept");
  EXPECT_EQ(d.pn->to_string(), "15550001111:7@s.dezuzuvu.net");
  EXPECT_EQ(mappings, (std::vector<std::pair<std::string, std::string>>{{"100200300", "15550001111"}}));
  EXPECT_EQ(events->all<events::PairSuccess>().size(), 1u);
}

TEST_F(PairSuccessTest, UnsentSignReplyIsReportedAsAFailure) {
  PhoneService phone;
  h.server_end->fail_writes("link down");
  deliver(scanned(phone));
  EXPECT_TRUE(events->all<events::PairSuccess>().empty());
  auto failures = events->all<events::PairError>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].error.starts_with("Failed to send pair-device-sign: ")) << failures[0].error;
  EXPECT_FALSE(h.client->state().expected_disconnect.load());
}

}  // namespace
}  // namespace oriel::pair::pair_success_test
