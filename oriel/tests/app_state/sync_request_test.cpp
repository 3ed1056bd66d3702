#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state/sync_request.hpp"
#include "oriel_binary/attrs.hpp"

namespace oriel::app_state::sync_request_test {
namespace {

using oriel_appstate::PatchName;

// (key, value) pairs of a node's attributes in their order.
std::vector<std::pair<std::string, std::string>> attrs_of(const oriel_binary::Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), std::get<0>(a.value).str());
  return out;
}

TEST(AppStateSyncRequest, OneIqNamesEachCollectionWithItsVersionOrASnapshot) {
  const CollectionRequest asks[] = {collection_at(PatchName::RegularHigh, 7), collection_at(PatchName::CriticalBlock, 0),
                                    CollectionRequest{PatchName::Regular, 3, true}};
  const auto q = build_sync_request(asks);
  EXPECT_EQ(q.namespace_, "w:sync:app:state");
  EXPECT_EQ(q.query_type, request::InfoQueryType::Set);
  EXPECT_TRUE(q.to.user.view().empty());
  EXPECT_EQ(q.to.server, oriel_binary::Server::Pn);
  EXPECT_FALSE(q.id);
  EXPECT_FALSE(q.timeout);
  const auto& top = std::get<2>(*q.content);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].tag, "sync");
  EXPECT_TRUE(top[0].attrs.empty());
  const auto& collections = *top[0].children();
  ASSERT_EQ(collections.size(), 3u);
  using A = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(attrs_of(collections[0]), (A{{"name", "regular_high"}, {"return_snapshot", "false"}, {"version", "7"}}));
  EXPECT_EQ(attrs_of(collections[1]), (A{{"name", "critical_block"}, {"return_snapshot", "true"}}));
  EXPECT_EQ(attrs_of(collections[2]), (A{{"name", "regular"}, {"return_snapshot", "true"}}));
}

}  // namespace
}  // namespace oriel::app_state::sync_request_test
