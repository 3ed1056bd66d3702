#include <gtest/gtest.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/xml.hpp"

using namespace oriel_binary;

TEST(Rendering, Cases) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Node node;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"no content", NodeBuilder("iq").attr("id", "1").build(), "<iq id=\"1\"/>"});
  cases.push_back({"empty child list", NodeBuilder("iq").children(std::vector<Node>{}).build(), "<iq/>"});
  cases.push_back({"empty text", NodeBuilder("iq").apply_content(NodeContent(CompactString(""))).build(), "<iq></iq>"});
  cases.push_back({"empty bytes", NodeBuilder("iq").bytes(Bytes{}).build(), "<iq></iq>"});
  cases.push_back({"two lines", NodeBuilder("t").apply_content(NodeContent(CompactString("a\nb<&>\t"))).build(),
                   "<t>a\\nb<&>\t</t>"});
  cases.push_back({"printable bytes", NodeBuilder("b").bytes(Bytes{'h', 0xC3, 0xA9}).build(), "<b>h\xC3\xA9</b>"});
  cases.push_back({"zero byte", NodeBuilder("b").bytes(Bytes{'a', 0}).build(), "<b><!-- 2 bytes --></b>"});
  cases.push_back({"tab byte", NodeBuilder("b").bytes(Bytes{'\t'}).build(), "<b><!-- 1 bytes --></b>"});
  cases.push_back({"line feed byte", NodeBuilder("b").bytes(Bytes{'a', '\n'}).build(), "<b><!-- 2 bytes --></b>"});
  cases.push_back({"C1 control", NodeBuilder("b").bytes(Bytes{0xC2, 0x85}).build(), "<b><!-- 2 bytes --></b>"});
  cases.push_back({"invalid utf8", NodeBuilder("b").bytes(Bytes{0xFF}).build(), "<b><!-- 1 bytes --></b>"});
  cases.push_back({"sorted keys", NodeBuilder("m").attr("type", "t").attr("id", "i").build(), "<m id=\"i\" type=\"t\"/>"});
  cases.push_back({"jid value", NodeBuilder("m").attr("to", Jid::lid("5").with_device(1)).build(), "<m to=\"5:1@lid\"/>"});
  cases.push_back({"nested", NodeBuilder("a").children(std::array<Node, 1>{
                                 NodeBuilder("b").children(std::array<Node, 1>{NodeBuilder("c").build()}).build()}).build(),
                   "<a><b><c/></b></a>"});
  cases.push_back({"child value loses line feed",
                   NodeBuilder("a").children(std::array<Node, 1>{NodeBuilder("b").attr("v", "x\r\ny").build()}).build(),
                   "<a><b v=\"xy\"/></a>"});
  cases.push_back({"own value keeps line feed", NodeBuilder("b").attr("v", "x\r\ny").build(), "<b v=\"x\r\ny\"/>"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayableNode{c.node}.to_string(), c.text);
  }
}

TEST(Rendering, OwnedNodeSortsWithFirstValueReceivedKeepsOrder) {
  Node n(CompactString::from_static("m"));
  n.attrs.push_back(CompactString("type"), CompactString("a"));
  n.attrs.push_back(CompactString("id"), CompactString("b"));
  n.attrs.push_back(CompactString("type"), CompactString("c"));
  EXPECT_EQ(DisplayableNode{n}.to_string(), "<m id=\"b\" type=\"a\"/>");
  auto bytes = *marshal::marshal_exact(n);
  std::span<const std::uint8_t> body(bytes.data() + 1, bytes.size() - 1);
  auto r = marshal::unmarshal_ref(body);
  ASSERT_TRUE(r.has_value());
  std::ostringstream os;
  os << DisplayableNodeRef{*r};
  EXPECT_EQ(os.str(), "<m type=\"a\" id=\"b\" type=\"c\"/>");
}
