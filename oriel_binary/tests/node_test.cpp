#include <gtest/gtest.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/token.hpp"
#include "test_util.hpp"

using namespace oriel_binary;

TEST(Attrs, InsertReplacesInPlaceAndSpillsOnTheThirdPair) {
  Attrs a;
  a.insert(CompactString::from_static("id"), CompactString("1"));
  a.insert(CompactString::from_static("to"), Jid::pn("5"));
  EXPECT_TRUE(a.is_inline());
  a.insert(CompactString::from_static("id"), CompactString("2"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].key, "id");
  EXPECT_EQ(std::get<CompactString>(a[0].value), "2");
  a.insert(CompactString::from_static("type"), CompactString("get"));
  EXPECT_FALSE(a.is_inline());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].key, "id");
  EXPECT_EQ(a[1].key, "to");
  EXPECT_EQ(a[2].key, "type");
  Attrs copy = a;
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(std::get<Jid>(*copy.get("to")), Jid::pn("5"));
}

TEST(Builder, ChainsAndContent) {
  Node n = NodeBuilder("iq").attr("id", "a").attr("id", "b").attr("n", std::int32_t{-5}).attr("z", std::uint8_t{0})
               .attr("max", UINT64_MAX).attr("min", INT64_MIN).attr("to", Jid::lid("7")).build();
  ASSERT_EQ(n.attrs.size(), 6u);
  EXPECT_EQ(n.attrs[0].key, "id");
  EXPECT_EQ(std::get<CompactString>(n.attrs[0].value), "b");
  EXPECT_EQ(std::get<CompactString>(n.attrs[1].value), "-5");
  EXPECT_EQ(std::get<CompactString>(n.attrs[2].value), "0");
  EXPECT_EQ(std::get<CompactString>(n.attrs[3].value), "18446744073709551615");
  EXPECT_EQ(std::get<CompactString>(n.attrs[4].value), "-9223372036854775808");
  EXPECT_TRUE(std::holds_alternative<Jid>(n.attrs[5].value));
  EXPECT_TRUE(n.tag.is_static());
  EXPECT_TRUE(n.attrs[0].key.is_static());

  Node p = NodeBuilder("x").attrs(std::array<std::pair<std::string_view, std::string_view>, 2>{{{"k", "1"}, {"k", "2"}}}).build();
  ASSERT_EQ(p.attrs.size(), 1u);
  EXPECT_EQ(std::get<CompactString>(p.attrs[0].value), "2");

  Node q = NodeBuilder("x").bytes(Bytes{1}).children(std::vector<Node>{}).build();
  ASSERT_TRUE(q.content.has_value());
  ASSERT_NE(q.children(), nullptr);
  EXPECT_TRUE(q.children()->empty());
  Node r = NodeBuilder("x").children(std::array<Node, 1>{NodeBuilder("y").build()}).apply_content(std::nullopt).build();
  EXPECT_FALSE(r.content.has_value());
}

TEST(Builder, OwnedTextsTakenOverOrMovedInline) {
  Node n = NodeBuilder("x").attr("a", std::string(24, 'a')).attr("b", std::string(25, 'b')).build();
  EXPECT_TRUE(std::get<CompactString>(n.attrs[0].value).is_inline());
  EXPECT_TRUE(std::get<CompactString>(n.attrs[1].value).is_heap());
}

TEST(Node, ChildLookup) {
  Node n = NodeBuilder("iq")
               .children(std::array<Node, 3>{NodeBuilder("a").attr("i", "1").build(),
                                             NodeBuilder("b").children(std::array<Node, 1>{NodeBuilder("c").build()}).build(),
                                             NodeBuilder("a").attr("i", "2").build()})
               .build();
  EXPECT_EQ(n.get_optional_child_by_tag({}), &n);
  EXPECT_EQ(n.get_optional_child_by_tag({"b", "c"})->tag, "c");
  EXPECT_EQ(n.get_optional_child_by_tag({"x", "c"}), nullptr);
  EXPECT_EQ(std::get<CompactString>(*n.get_optional_child("a")->attrs.get("i")), "1");
  EXPECT_EQ(NodeBuilder("t").bytes(Bytes{1}).build().get_optional_child("a"), nullptr);

  NodeRef r = n.as_node_ref();
  std::vector<std::string> ids;
  for (const NodeRef& c : r.get_children_by_tag("a")) ids.push_back(c.get_attr("i")->to_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.get_optional_child_by_tag({"b", "c"})->tag, "c");
  EXPECT_EQ(r.get_children_by_tag("a").begin()->tag, "a");
  NodeRef leaf = NodeBuilder("t").build().as_node_ref();
  EXPECT_TRUE(leaf.get_children_by_tag("a").begin() == leaf.get_children_by_tag("a").end());
}

TEST(NodeRef, ContentAccessors) {
  Bytes in = B({248, 2, 25, 252, 4, 'a', 0xFF, 'b', 0xC3});
  auto r = marshal::unmarshal_ref(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->content_str().has_value());
  EXPECT_EQ(r->content_as_string()->str(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  Bytes packed = B({248, 2, 25, 255, 130, 0x12, 0x3F});
  auto s = marshal::unmarshal_ref(packed);
  EXPECT_EQ(*s->content_str(), "123");
  EXPECT_EQ(s->content_as_string()->str(), "123");
  Bytes list = B({248, 2, 25, 248, 1, 248, 1, 25});
  auto kids = marshal::unmarshal_ref(list);
  EXPECT_FALSE(kids->content_as_string().has_value());
  EXPECT_FALSE(kids->content_str().has_value());
}

TEST(NodeRef, DuplicateKeysKeptAndFirstWins) {
  Bytes in = cat({B({248, 5, 25}), raw_text("k"), raw_text("1"), raw_text("k"), raw_text("2")});
  auto r = marshal::unmarshal_ref(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get_attr("k")->to_string(), "1");
  Node owned = r->to_owned();
  ASSERT_EQ(owned.attrs.size(), 2u);
  EXPECT_EQ(std::get<CompactString>(owned.attrs[1].value), "2");
}

TEST(NodeRef, ToOwnedPointsTokensAtTheDictionary) {
  std::string long_tag(49, 'q');
  Bytes in = cat({B({248, 4}), raw_text("message"), raw_text("type"), raw_text("iq"), raw_text(long_tag)});
  auto r = marshal::unmarshal_ref(in);
  ASSERT_TRUE(r.has_value());
  Node n = r->to_owned();
  EXPECT_TRUE(n.tag.is_static());
  EXPECT_EQ(n.tag.data(), token::SINGLE_BYTE_TOKENS[19].data());
  EXPECT_TRUE(n.attrs[0].key.is_static());
  // Values are never looked up: "iq" is copied.
  EXPECT_FALSE(std::get<CompactString>(n.attrs[0].value).is_static());
  Bytes long_in = cat({B({248, 1}), raw_text(long_tag)});
  auto t = marshal::unmarshal_ref(long_in);
  EXPECT_FALSE(t->to_owned().tag.is_static());
}

TEST(NodeRef, ViewOfOwnedNodeRoundTrips) {
  Node n = NodeBuilder("iq").attr("id", "1").attr("to", Jid::lid("9").with_device(2)).attr("x", "y")
               .children(std::array<Node, 2>{NodeBuilder("a").bytes(Bytes{1, 2}).build(),
                                             NodeBuilder("b").apply_content(NodeContent(CompactString("t"))).build()})
               .build();
  NodeRef v = n.as_node_ref();
  EXPECT_EQ(v.attrs[0].key.view().data(), n.attrs[0].key.data());  // a view, not a copy
  EXPECT_TRUE(NodeBuilder("z").build().as_node_ref().attrs.empty());
  Node back = v.to_owned();
  EXPECT_EQ(back.debug(), n.debug());
  EXPECT_EQ(*marshal::marshal_exact(back), *marshal::marshal_exact(n));
}

TEST(OwnedNodeRef, SliceBytesSharesTheBuffer) {
  Bytes payload = B({248, 2, 25, 248, 2, 248, 2, 29, 252, 3, 7, 8, 9, 248, 2, 29, 252, 0});
  auto owned = OwnedNodeRef::decode(SharedBytes::from_vector(std::move(payload)));
  ASSERT_TRUE(owned.has_value());
  const auto& kids = *owned->root().children();
  SharedBytes h = owned->slice_bytes(*kids[0].content_bytes());
  EXPECT_EQ(h.data(), kids[0].content_bytes()->data());
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.use_count(), 2);
  SharedBytes empty = owned->slice_bytes(*kids[1].content_bytes());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.use_count(), 0);
  // The handle outlives the tree.
  { OwnedNodeRef gone = std::move(*owned); }
  EXPECT_EQ(h.span()[2], 9);
}

TEST(OwnedNodeRefDeathTest, SliceOutsideTheBufferAborts) {
  auto owned = OwnedNodeRef::decode(SharedBytes::from_vector(B({248, 1, 25})));
  ASSERT_TRUE(owned.has_value());
  std::uint8_t other[4] = {};
  EXPECT_DEATH(owned->slice_bytes(std::span<const std::uint8_t>(other, 4)), "slice is not within the backing buffer");
}

TEST(CollectChildren, StopsAtTheFirstFailure) {
  struct Item {
    std::string id;
    static Expected<Item, std::string> try_from_node_ref(const NodeRef& n) {
      const ValueRef* v = n.get_attr("id");
      if (!v) return Unexpected(std::string("missing id"));
      return Item{v->to_string()};
    }
  };
  Node ok = NodeBuilder("list").children(std::array<Node, 3>{NodeBuilder("p").attr("id", "1").build(),
                                                           NodeBuilder("q").build(),
                                                           NodeBuilder("p").attr("id", "2").build()}).build();
  auto got = collect_children<Item>(ok.as_node_ref(), "p");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].id, "2");
  auto bad = collect_children<Item>(ok.as_node_ref(), "q");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "missing id");
}
