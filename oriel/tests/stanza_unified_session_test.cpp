#include <gtest/gtest.h>

#include "stanza/unified_session.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace stanza_unified_session_test {
namespace {

using oriel::stanza::IbStanza;
using oriel::stanza::UnifiedSession;
using oriel::stanza::UnifiedSessionManager;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

Node with_t(const char* t) { return NodeBuilder("success").attr("t", t).build(); }

TEST(UnifiedSession, OffsetFollowsTheServerClock) {
  oriel_core::runtime::ManualClockRuntime rt(1'699'999'998'500);
  UnifiedSessionManager m;
  m.update_server_time_offset(with_t("1700000000").as_node_ref());
  EXPECT_EQ(m.server_time_offset_ms(), 2000);  // local time truncated to 1,699,999,998 s

  // Values that leave the offset as it was.
  for (const char* t : {"0", "-5", "abc", "", "99999999999999999"}) {
    m.update_server_time_offset(with_t(t).as_node_ref());
    EXPECT_EQ(m.server_time_offset_ms(), 2000) << t;
  }
  m.update_server_time_offset(NodeBuilder("success").build().as_node_ref());
  EXPECT_EQ(m.server_time_offset_ms(), 2000);
  m.update_server_time_offset(with_t("+1700000001").as_node_ref());
  EXPECT_EQ(m.server_time_offset_ms(), 3000);

  // The round-trip form takes the middle of the round trip.
  m.update_server_time_offset_with_rtt(with_t("1000000010").as_node_ref(), 1'000'000'000'000, 3000);
  EXPECT_EQ(m.server_time_offset_ms(), 9000);
}

TEST(UnifiedSession, IdIsTheShiftedServerTimeWithinAWeek) {
  oriel_core::runtime::ManualClockRuntime rt(0);
  EXPECT_EQ(UnifiedSession::calculate_id(0), "259200000");
  rt.clock().set_wall_millis(345'600'000);
  EXPECT_EQ(UnifiedSession::calculate_id(0), "0");
  rt.clock().set_wall_millis(0);
  EXPECT_EQ(UnifiedSession::calculate_id(-259'200'001), "-1");
  EXPECT_EQ(UnifiedSession::calculate_id(-1'000'000'000), "-136000000");

  Node ib = IbStanza{"12345"}.into_node();
  EXPECT_EQ(ib.tag.view(), "ib");
  EXPECT_TRUE(ib.attrs.empty());
  ASSERT_NE(ib.children(), nullptr);
  ASSERT_EQ(ib.children()->size(), 1u);
  const Node& child = ib.children()->front();
  EXPECT_EQ(child.tag.view(), "unified_session");
  ASSERT_EQ(child.attrs.size(), 1u);
  EXPECT_EQ(oriel_binary::node_value_to_string(*child.attrs.get("id")), "12345");
  EXPECT_FALSE(child.content.has_value());
}

}  // namespace
}  // namespace stanza_unified_session_test
