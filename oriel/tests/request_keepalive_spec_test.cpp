#include <gtest/gtest.h>

#include "oriel/request/iq_spec.hpp"
#include "oriel/request/keepalive_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace request_keepalive_spec_test {
namespace {

using oriel::request::KeepaliveSpec;
using oriel::request::ms_since;
using oriel::request::now_ms;

static_assert(oriel::request::IqSpec<KeepaliveSpec>);

TEST(KeepaliveSpec, PingQueryAndItsWire) {
  KeepaliveSpec plain;
  auto q = plain.build_iq();
  EXPECT_EQ(q.effective_timeout(), oriel::request::kDefaultIqTimeout);
  EXPECT_FALSE(q.id.has_value());
  EXPECT_FALSE(q.content.has_value());

  KeepaliveSpec timed{oriel_core::Duration(std::chrono::seconds(20))};
  EXPECT_EQ(timed.build_iq().effective_timeout(), oriel_core::Duration(std::chrono::seconds(20)));

  oriel::request::RequestUtils utils("9.9", oriel::request::RequestUtils::new_counter());
  auto node = utils.build_iq_node(timed.build_iq(), std::nullopt);
  std::string wire;
  for (const auto& a : node.attrs) wire += std::string(a.key.view()) + "=" + oriel_binary::node_value_to_string(a.value) + " ";
  EXPECT_EQ(wire, "id=9.9-0 xmlns=w:p type=get to=s.dezuzuvu.net ");
}

TEST(KeepaliveSpec, IdleClock) {
  oriel_core::runtime::ManualClockRuntime rt(1'700'000'000'000);
  EXPECT_EQ(now_ms(), 1'700'000'000'000u);
  EXPECT_EQ(ms_since(0), std::nullopt);
  EXPECT_EQ(ms_since(1'699'999'990'000), 10'000u);
  EXPECT_EQ(ms_since(1'700'000'060'000), 0u);  // a time in the future is not a wrap-around
  rt.clock().set_wall_millis(-5);
  EXPECT_EQ(now_ms(), 0u);
  EXPECT_EQ(ms_since(0), std::nullopt);
}

}  // namespace
}  // namespace request_keepalive_spec_test
