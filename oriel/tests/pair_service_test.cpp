// The linking service's tasks that hold the client weakly (the QR rotation and the
// pair-code watchdog): neither keeps a dropped client alive, and each ends quietly when it
// wakes after the client is gone.

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "pair/linking_service.hpp"
#include "pair/code/pair_code_flow.hpp"
#include "pair_test_support.hpp"

namespace oriel::pair::pair_service_test {
namespace {

using oriel_binary::NodeBuilder;
using oriel_core::Duration;

TEST(LinkingServiceTasks, RotationAndWatchdogLetTheClientGoAndEndQuietlyWithoutIt) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto inside = rt.enter();
  auto record = rt.block_on(test::make_unlinked_record());
  auto client = client::Client::assemble(oriel::testing::linked_client_parts(record, nullptr, rt.handle()));
  auto events = std::make_shared<test::LinkEvents>(test::link_interest());
  auto sub = client->event_bus().subscribe_handler(events);
  LinkingService& linking = client->service<oriel::pair::LinkingService>();

  // A rotation over two refs (its ack finds no connection) ...
  auto iq = NodeBuilder("iq")
                .attr("id", "pd-1")
                .attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
                .attr("type", "set")
                .children({NodeBuilder("pair-device")
                               .children({NodeBuilder("ref").bytes(std::vector<std::uint8_t>{'r', '1'}).build(),
                                          NodeBuilder("ref").bytes(std::vector<std::uint8_t>{'r', '2'}).build()})
                               .build()})
                .build();
  rt.block_on(linking.handle_pairing_iq(test::received(iq)));
  // ... and the watchdog of an accepted hello.
  const std::vector<std::uint8_t> ref{1};
  {
    auto guard = rt.block_on(linking.state().pair_code_m->lock());
    oriel_signal::crypto::OsRandom random;
    linking.state().pair_code = oriel_core::pair_code::PairCodeWaiting{
        ref, "15550001111", "ABCDEFGH", oriel_signal::KeyPair::generate(random), oriel_core::time::now_secs(), 1};
  }
  pair_code::start_pair_success_timeout(linking, ref, 1);
  rt.run_until_idle();
  ASSERT_EQ(events->all<events::PairingQrCode>().size(), 1u);

  std::weak_ptr<client::Client> weak = client;
  client->signal_shutdown_sync();
  client.reset();
  rt.run_until_idle();
  EXPECT_TRUE(weak.expired()) << "a linking task kept the client";

  // Past the first code's slot and the watchdog's 60 s: neither task shows anything more.
  rt.advance(Duration::from_secs(90));
  rt.run_until_idle();
  EXPECT_EQ(events->all<events::PairingQrCode>().size(), 1u);
  EXPECT_TRUE(events->all<events::PairCodeRefresh>().empty());
  EXPECT_TRUE(events->all<events::QrCodesExpired>().empty());
}

}  // namespace
}  // namespace oriel::pair::pair_service_test
