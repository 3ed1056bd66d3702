// Costs of reading call stanzas: an offer whose group_info names 32 users with two devices
// each, beside the codec's decode of the same frame; and a relay of 8 endpoints and 16
// tokens read into wiped buffers and released, beside the same read into plain vectors.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/stanza/call.hpp"
#include "oriel_core/stanza/group_call.hpp"
#include "oriel_core/text/parse_int.hpp"

namespace {

namespace gc = oriel_core::stanza::group_call;
using oriel_binary::CompactString;
using oriel_binary::Node;
using oriel_binary::NodeRef;
using oriel_binary::NodeValue;

Node element(std::string tag, std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> kids = {}) {
  Node n{CompactString(std::move(tag))};
  for (auto& [k, v] : attrs) n.attrs.push_back(CompactString(std::move(k)), NodeValue(CompactString(std::move(v))));
  if (!kids.empty()) n.content.emplace(std::in_place_index<2>, std::move(kids));
  return n;
}

Node with_bytes(Node n, std::vector<std::uint8_t> bytes) {
  n.content.emplace(std::in_place_index<0>, std::move(bytes));
  return n;
}

// The node bytes of `node` (its payload without the flags byte).
std::vector<std::uint8_t> frame_of(const Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  return {bytes->begin() + 1, bytes->end()};
}

const std::string kCaller = "15550002222@s.dezuzuvu.net";

std::vector<std::uint8_t> group_offer_frame() {
  std::vector<Node> users;
  for (int u = 0; u < 32; ++u) {
    const std::string user = std::to_string(900000000 + u);
    users.push_back(element("user", {{"jid", user + "@lid"}, {"state", "connected"}},
                            {element("device", {{"jid", user + ":1@lid"}}), element("device", {{"jid", user + ":2@lid"}})}));
  }
  Node info = element("group_info", {{"media", "audio"}, {"transaction-id", "7"}, {"connected-limit", "32"}}, std::move(users));
  Node offer = element("offer", {{"call-id", "C1"}, {"call-creator", kCaller}},
                       {element("audio", {{"enc", "opus"}, {"rate", "16000"}}), std::move(info)});
  return frame_of(element("call", {{"from", kCaller}, {"id", "S1"}, {"t", "1700000000"}}, {std::move(offer)}));
}

std::vector<std::uint8_t> relay_frame() {
  std::vector<Node> kids;
  for (int e = 0; e < 8; ++e) {
    kids.push_back(with_bytes(element("te2", {{"relay_id", std::to_string(e)}, {"token_id", "1"}, {"auth_token_id", "2"},
                                              {"relay_name", "relay" + std::to_string(e)}}),
                              {10, 0, 0, static_cast<std::uint8_t>(e), 13, 150}));
  }
  kids.push_back(with_bytes(element("key", {}), std::vector<std::uint8_t>(32, 1)));
  kids.push_back(with_bytes(element("hbh_key", {}), std::vector<std::uint8_t>(30, 2)));
  for (int t = 0; t < 16; ++t) kids.push_back(with_bytes(element("token", {{"id", std::to_string(t)}}), std::vector<std::uint8_t>(64, 3)));
  return frame_of(element("relay", {{"uuid", "U"}, {"participant_uuid", "P"}}, std::move(kids)));
}

void BM_DecodeGroupOffer(benchmark::State& state) {
  const auto frame = group_offer_frame();
  for (auto _ : state) benchmark::DoNotOptimize(oriel_binary::marshal::unmarshal_ref(frame));
}
BENCHMARK(BM_DecodeGroupOffer);

void BM_ParseGroupOffer(benchmark::State& state) {
  const auto frame = group_offer_frame();
  auto root = oriel_binary::marshal::unmarshal_ref(frame);
  for (auto _ : state) benchmark::DoNotOptimize(oriel_core::stanza::call::parse_call_stanza(*root));
}
BENCHMARK(BM_ParseGroupOffer);

// The relay read as parse_group_relay does, with its secrets in plain vectors.
struct PlainRelay {
  std::string uuid, participant_uuid;
  std::vector<gc::GroupCallRelayEndpoint> endpoints;
  std::vector<std::uint8_t> key, hbh_key;
  std::vector<std::vector<std::uint8_t>> tokens, auth_tokens;
};

std::vector<std::uint8_t> plain_content(const NodeRef* node) {
  const auto* bytes = node ? node->content_bytes() : nullptr;
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

std::vector<std::vector<std::uint8_t>> plain_tokens(const NodeRef& relay, std::string_view name) {
  std::vector<std::vector<std::uint8_t>> tokens;
  for (const NodeRef& child : relay.get_children_by_tag(name)) {
    const auto* bytes = child.content_bytes();
    if (!bytes) continue;
    std::uint64_t index = tokens.size();
    if (const auto* id = child.get_attr("id")) {
      std::string scratch;
      if (auto n = oriel_core::text::parse_int<std::uint64_t>(id->as_str(scratch))) index = *n;
    }
    if (index >= 64) continue;
    if (index >= tokens.size()) tokens.resize(index + 1);
    tokens[index] = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  return tokens;
}

PlainRelay plain_relay(const NodeRef& node) {
  PlainRelay relay;
  oriel_binary::AttrParserRef attrs(node);
  (void)gc::optional_u32(attrs, "transaction-id");
  (void)gc::optional_u32(attrs, "self_pid");
  relay.uuid = *gc::required_string(attrs, "uuid");
  relay.participant_uuid = *gc::required_string(attrs, "participant_uuid");
  (void)gc::bool_attr(attrs, "attribute_padding");
  (void)gc::optional_u32(attrs, "warp_mi_tag_len");
  for (const NodeRef& te2 : node.get_children_by_tag("te2")) relay.endpoints.push_back(*gc::parse_group_relay_endpoint(te2));
  relay.key = plain_content(node.get_optional_child("key"));
  relay.hbh_key = plain_content(node.get_optional_child("hbh_key"));
  relay.tokens = plain_tokens(node, "token");
  relay.auth_tokens = plain_tokens(node, "auth_token");
  return relay;
}

void BM_ParseRelayWiped(benchmark::State& state) {
  const auto frame = relay_frame();
  auto root = oriel_binary::marshal::unmarshal_ref(frame);
  for (auto _ : state) {
    auto relay = gc::parse_group_relay(*root);
    benchmark::DoNotOptimize(relay);
  }
}
BENCHMARK(BM_ParseRelayWiped);

void BM_ParseRelayPlain(benchmark::State& state) {
  const auto frame = relay_frame();
  auto root = oriel_binary::marshal::unmarshal_ref(frame);
  for (auto _ : state) {
    auto relay = plain_relay(*root);
    benchmark::DoNotOptimize(relay);
  }
}
BENCHMARK(BM_ParseRelayPlain);

}  // namespace
