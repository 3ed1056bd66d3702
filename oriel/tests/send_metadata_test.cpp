#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "send/metadata.hpp"
#include "oriel_binary/builder.hpp"

namespace send_metadata_test {
namespace {

namespace send = oriel::send;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_proto::Message;
using Attrs = std::vector<std::pair<std::string, std::string>>;

Attrs attrs_of(const Node& n) {
  Attrs out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), oriel_binary::node_value_to_string(a.value));
  return out;
}

std::vector<std::string> tags(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.emplace_back(n.tag.view());
  return out;
}

Message native_flow(std::vector<std::optional<std::string>> buttons) {
  Message m;
  auto& flow = m.interactive_message.emplace().kind.emplace<oriel_proto::InteractiveMessage::kNativeFlowMessage>();
  flow.emplace();
  for (auto& b : buttons) flow->native_flow_button.emplace_back().name = b;
  return m;
}

TEST(SendMetadata, MetaNodeAttributes) {
  struct Case {
    const char* name;
    Message m;
    std::optional<Attrs> attrs;
  };
  Message poll64;
  poll64.poll_creation_message_64.emplace();
  Message poll_view_once = poll64;
  poll_view_once.image_message.emplace().view_once = true;
  Message poll111;
  poll111.poll_creation_message_111.emplace();
  Message event;
  event.event_message.emplace();
  Message label_set;
  label_set.protocol_message.emplace().member_label.emplace().label = "x";
  Message label_empty;
  label_empty.protocol_message.emplace().member_label.emplace();
  Message text;
  text.text = "hi";
  const Case cases[] = {
      {"poll 64", poll64, Attrs{{"polltype", "creation"}}},
      {"poll and view once", poll_view_once, Attrs{{"polltype", "creation"}, {"view_once", "true"}}},
      {"poll 111 has no meta", poll111, std::nullopt},
      {"event", event, Attrs{{"event_type", "creation"}}},
      {"member label", label_set, Attrs{{"appdata", "member_tag"}, {"tag_reason", "user_update"}}},
      {"member label removed", label_empty, Attrs{{"appdata", "member_tag"}, {"tag_reason", "user_delete"}}},
      {"text", text, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto md = send::infer_stanza_metadata(c.m);
    ASSERT_EQ(md.meta.has_value(), c.attrs.has_value()) << c.name;
    if (md.meta) {
      EXPECT_EQ(md.meta->tag.view(), "meta");
      EXPECT_EQ(attrs_of(*md.meta), *c.attrs) << c.name;
      EXPECT_FALSE(md.meta->content) << c.name;
    }
  }
}

TEST(SendMetadata, BizNodeForms) {
  const auto named = send::infer_biz_node(native_flow({"review_order"}), 77980458);
  ASSERT_TRUE(named);
  EXPECT_EQ(attrs_of(*named), (Attrs{{"actual_actors", "2"},
                                     {"host_storage", "2"},
                                     {"privacy_mode_ts", "1"},
                                     {"native_flow_name", "order_status"}}));
  EXPECT_FALSE(named->content);

  const auto full = send::infer_biz_node(native_flow({"something_else"}), 77980456);
  ASSERT_TRUE(full);
  EXPECT_EQ(attrs_of(*full), (Attrs{{"actual_actors", "2"}, {"host_storage", "2"}, {"privacy_mode_ts", "0"}}));
  const auto& kids = std::get<2>(*full->content);
  ASSERT_EQ(tags(kids), (std::vector<std::string>{"interactive", "quality_control"}));
  EXPECT_EQ(attrs_of(kids[0]), (Attrs{{"type", "native_flow"}, {"v", "1"}}));
  EXPECT_EQ(attrs_of(std::get<2>(*kids[0].content)[0]), (Attrs{{"v", "9"}, {"name", "mixed"}}));
  EXPECT_EQ(attrs_of(kids[1]), (Attrs{{"source_type", "third_party"}}));

  EXPECT_FALSE(send::infer_biz_node(native_flow({std::nullopt}), 100));
  // A flow without buttons needs visible text.
  EXPECT_FALSE(send::infer_biz_node(native_flow({}), 100));
  Message with_body = native_flow({});
  with_body.interactive_message->body.emplace().field_1 = "b";
  EXPECT_TRUE(send::infer_biz_node(with_body, 100));
  // Only field 53 is looked through.
  Message wrapped;
  wrapped.future_proof_message_53.emplace().message = native_flow({"payment_info"});
  EXPECT_TRUE(send::infer_biz_node(wrapped, 100));
  Message other_wrapper;
  other_wrapper.future_proof_message_37.emplace().message = native_flow({"payment_info"});
  EXPECT_FALSE(send::infer_biz_node(other_wrapper, 100));
  Message shop;
  shop.interactive_message.emplace().kind.emplace<oriel_proto::InteractiveMessage::kShopMessage>().emplace();
  shop.interactive_message->body.emplace().field_1 = "b";
  EXPECT_FALSE(send::infer_biz_node(shop, 100));
}

TEST(SendMetadata, ExtraNodesOrder) {
  auto extras = [] {
    std::vector<Node> v;
    v.push_back(NodeBuilder("custom").build());
    return v;
  };
  const auto meta = NodeBuilder("meta").attr("polltype", "creation").build();
  const auto biz = NodeBuilder("biz").build();
  EXPECT_EQ(tags(send::build_extra_stanza_nodes(Jid::pn("1"), std::nullopt, std::nullopt, extras())),
            (std::vector<std::string>{"custom"}));
  const auto dm = send::build_extra_stanza_nodes(Jid::pn("1"), meta, biz, extras());
  EXPECT_EQ(tags(dm), (std::vector<std::string>{"meta", "bot", "biz", "custom"}));
  EXPECT_EQ(attrs_of(dm[1]), (Attrs{{"biz_bot", "1"}}));
  EXPECT_EQ(tags(send::build_extra_stanza_nodes(Jid::group("g"), std::nullopt, biz, extras())),
            (std::vector<std::string>{"biz", "custom"}));
}

TEST(SendMetadata, DirectStanzaAddressing) {
  const Jid lid_dev = Jid::lid("77").with_device(3);
  const Jid pn_dev = Jid::pn("111").with_device(2);
  EXPECT_EQ(send::dm_stanza_to(lid_dev, pn_dev), lid_dev);
  EXPECT_EQ(send::dm_stanza_to(Jid::pn("111"), pn_dev), Jid::pn("111"));
  EXPECT_EQ(send::dm_stanza_to(pn_dev, Jid::lid("77")), pn_dev);

  const Jid own_pn = Jid::pn("111").with_device(5);
  EXPECT_TRUE(send::is_self_dm_recipient(Jid::pn("111"), own_pn, std::nullopt));
  EXPECT_FALSE(send::is_self_dm_recipient(Jid::lid("111"), own_pn, std::nullopt));
  EXPECT_TRUE(send::is_self_dm_recipient(Jid::lid("77").with_device(1), own_pn, Jid::lid("77")));
  EXPECT_FALSE(send::is_self_dm_recipient(Jid::group("111"), own_pn, Jid::lid("77")));
}

}  // namespace
}  // namespace send_metadata_test
