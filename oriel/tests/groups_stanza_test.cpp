// The group message stanza's layout, and the required-distribution error in a chain.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "groups/group_stanza.hpp"
#include "oriel_binary/builder.hpp"

namespace groups_stanza_test {
namespace {

using namespace oriel::groups;
using oriel_binary::NodeBuilder;

std::vector<std::string> attr_keys(const Node& n) {
  std::vector<std::string> out;
  for (const auto& a : n.attrs) out.emplace_back(a.key.view());
  return out;
}
std::vector<std::string> child_tags(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : *n.children()) out.emplace_back(c.tag.view());
  return out;
}
std::string attr(const Node& n, std::string_view key) { return oriel_binary::node_value_to_string(*n.attrs.get(key)); }

TEST(GroupsStanza, FullLayoutInOrder) {
  GroupStanzaParts p;
  p.to = Jid::group("1-2");
  p.id = "3EB0AA";
  p.type = "media";
  p.addressing_mode = oriel::cache_store::AddressingMode::Lid;
  p.edit = "7";
  p.phash = "2:abc";
  p.participants.push_back(NodeBuilder("to").attr("jid", Jid::lid("u").with_device(1)).build());
  p.device_identity = std::vector<std::uint8_t>{1, 2};
  p.skmsg = {9, 9, 9};
  p.media_type = "image";
  p.hide_decrypt_fail = true;
  p.reporting = NodeBuilder("reporting").build();
  p.extra_nodes.push_back(NodeBuilder("biz").build());
  p.extra_nodes.push_back(NodeBuilder("meta").build());
  const Node n = build_group_message_node(std::move(p));
  EXPECT_EQ(n.tag.view(), "message");
  EXPECT_EQ(attr_keys(n), (std::vector<std::string>{"to", "id", "type", "addressing_mode", "edit", "phash"}));
  EXPECT_EQ(attr(n, "to"), "1-2@g.dz");
  EXPECT_EQ(attr(n, "addressing_mode"), "lid");
  EXPECT_EQ(child_tags(n),
            (std::vector<std::string>{"participants", "device-identity", "enc", "reporting", "biz", "meta"}));
  const Node& enc = (*n.children())[2];
  EXPECT_EQ(attr_keys(enc), (std::vector<std::string>{"v", "type", "mediatype", "decrypt-fail"}));
  EXPECT_EQ(attr(enc, "type"), "skmsg");
  EXPECT_EQ(attr(enc, "decrypt-fail"), "hide");
  EXPECT_EQ(std::get<0>(*enc.content), (std::vector<std::uint8_t>{9, 9, 9}));
  EXPECT_EQ(child_tags((*n.children())[0]), (std::vector<std::string>{"to"}));
}

TEST(GroupsStanza, MinimalAndStatusBroadcast) {
  GroupStanzaParts p;
  p.to = Jid::group("1-2");
  p.id = "x";
  p.type = "text";
  p.skmsg = {1};
  const Node n = build_group_message_node(p);
  EXPECT_EQ(attr_keys(n), (std::vector<std::string>{"to", "id", "type", "addressing_mode"}));
  EXPECT_EQ(attr(n, "addressing_mode"), "pn");
  EXPECT_EQ(child_tags(n), (std::vector<std::string>{"enc"}));
  EXPECT_EQ(attr_keys((*n.children())[0]), (std::vector<std::string>{"v", "type"}));

  p.to = Jid::status_broadcast();
  EXPECT_EQ(attr_keys(build_group_message_node(p)), (std::vector<std::string>{"to", "id", "type"}));
}

TEST(GroupsStanza, RequiredDistributionErrorIsFoundInTheChain) {
  RequiredSenderKeyDistributionError e(oriel_core::Error("sender-key distribution encrypted 0 of 1 required targets"),
                                       {"491", "L1"});
  EXPECT_EQ(e.message(), "required sender-key distribution failed");
  EXPECT_EQ(e.source().message(), "sender-key distribution encrypted 0 of 1 required targets");
  EXPECT_EQ(e.debug(),
            "RequiredSenderKeyDistributionError { source: \"sender-key distribution encrypted 0 of 1 required "
            "targets\", stale_device_users: [\"491\", \"L1\"] }");
  const oriel_core::Error outer = oriel_core::context(e, "retry resend failed");
  const auto* found = oriel_core::find_cause<RequiredSenderKeyDistributionError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->stale_device_users(), (std::vector<std::string>{"491", "L1"}));
  EXPECT_EQ(outer.chain_text(),
            "retry resend failed: required sender-key distribution failed: sender-key distribution encrypted 0 of 1 "
            "required targets");
}

}  // namespace
}  // namespace groups_stanza_test
