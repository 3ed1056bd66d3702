// The bootstrap gate's word: settles of a retired or older connection change nothing,
// arming moves past the newest generation seen.

#include <gtest/gtest.h>

#include "app_state_fake_support.hpp"
#include "oriel/testing/app_state_service_peer.hpp"

namespace oriel::app_state::app_state_gate_test {
namespace {

using oriel::testing::AppStateServicePeer;

class AppStateGateTest : public ::testing::Test, protected testing::ServiceOnFakeContext {};

TEST_F(AppStateGateTest, SettlesOfOlderConnectionsLeaveTheGateAndArmingMovesPastTheNewest) {
  // Generation 2 is current.
  service.settle_bootstrap(SyncScope{2, std::nullopt}, true);
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), (2u << 1) | 1u);
  service.settle_bootstrap(SyncScope{1, std::nullopt}, false);  // retired: left alone
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), (2u << 1) | 1u);
  service.settle_bootstrap(SyncScope{2, std::nullopt}, false);
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), 2u << 1);

  // A pairing arms it for the next connection; twice moves it on again.
  service.arm_bootstrap();
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), (3u << 1) | 1u);
  service.arm_bootstrap();
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), (4u << 1) | 1u);
  // The current connection (2) is older than the armed one: its settle leaves it armed.
  service.settle_bootstrap(SyncScope{2, std::nullopt}, false);
  EXPECT_EQ(AppStateServicePeer::bootstrap_gate_word(service), (4u << 1) | 1u);
}

}  // namespace
}  // namespace oriel::app_state::app_state_gate_test
