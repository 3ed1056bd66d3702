// Reading a 1,000-participant group metadata answer from its decoded node, beside the
// codec's decode of the same frame.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "groups/group_metadata.hpp"
#include "groups/group_query.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// Wraps a string as a node's content, for the children that carry a text body instead of
// attributes.
oriel_binary::NodeContent text(std::string_view s) { return oriel_binary::NodeContent(oriel_binary::CompactString(s)); }

// A LID-addressed group as the server sends it: every member with its phone number, a
// tenth of them admins, and the usual settings children.
std::vector<std::uint8_t> group_frame(std::size_t members) {
  std::vector<Node> kids;
  // The four extra slots are for the settings children pushed after the loop, so the vector never
  // regrows while nodes are moved in.
  kids.reserve(members + 4);
  for (std::size_t i = 0; i < members; ++i) {
    // The index is added to a fixed base, so each member gets its own LID and its own phone
    // number: member 7 is 100000000000007 with phone 4915100000007.
    auto p = NodeBuilder("participant")
                 .attr("jid", Jid::lid(std::to_string(100000000000000 + i)))
                 .attr("phone_number", Jid::pn(std::to_string(4915100000000 + i)));
    // Indexes 0, 10, 20 and so on become admins, which makes 100 of 1,000. The builder is moved
    // through the call and assigned back because the attribute is added to a builder that is
    // already named.
    if (i % 10 == 0) p = std::move(p).attr("type", "admin");
    kids.push_back(std::move(p).build());
  }
  kids.push_back(NodeBuilder("ephemeral").attr("expiration", "604800").build());
  kids.push_back(NodeBuilder("announcement").build());
  kids.push_back(NodeBuilder("member_add_mode").apply_content(text("admin_add")).build());
  kids.push_back(NodeBuilder("description").attr("id", "d1").children({NodeBuilder("body").apply_content(text("about")).build()}).build());
  Node g = NodeBuilder("group")
               .attr("id", "120363025246125888")
               .attr("subject", "Team")
               .attr("addressing_mode", "lid")
               .attr("creation", "1700000000")
               .attr("size", std::to_string(members))
               .children(std::move(kids))
               .build();
  Node iq = NodeBuilder("iq").attr("type", "result").attr("id", "1.2-3").children({std::move(g)}).build();
  auto bytes = oriel_binary::marshal::marshal(iq);
  // Skips the first byte, the flags byte, because the decoder is given the node's bytes alone.
  return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());
}

// One decoded answer to read again and again.
struct DecodedAnswer {
  // Must stay declared before root: members are initialised in declaration order, and root is
  // decoded from these bytes.
  std::vector<std::uint8_t> body = group_frame(1000);
  oriel_binary::BinaryResult<oriel_binary::NodeRef> root = oriel_binary::marshal::unmarshal_ref(body);
  // Asks for the same group id that the frame carries in its id attribute.
  oriel::groups::GroupQueryIq query = oriel::groups::GroupQueryIq::with_phash(Jid::group("120363025246125888"), {});
};

// The frame is built and decoded before the loop, so the timed part is only the walk over the
// finished tree. The size check keeps a partial read from being reported as a fast one.
void BM_GroupAnswerRead(benchmark::State& state) {
  const DecodedAnswer a;
  for (auto _ : state) {
    auto r = a.query.parse_response(*a.root);
    if (!r || !*r || (*r)->participants.size() != 1000) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(r);
  }
  // Counts the frame's length once per iteration, as the other two benchmarks do, so the three
  // throughput figures can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.body.size()));
}

// The same, then the GroupInfo the answer becomes (members and the LID table).
void BM_GroupAnswerReadToGroupInfo(benchmark::State& state) {
  const DecodedAnswer a;
  for (auto _ : state) {
    auto r = a.query.parse_response(*a.root);
    auto info = oriel::groups::group_info_from_response(**r);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.body.size()));
}

// Only the frame is built up front here. The decode itself is timed, and each pass starts again
// from the same bytes.
void BM_GroupAnswerDecode(benchmark::State& state) {
  const auto body = group_frame(1000);
  for (auto _ : state) {
    auto root = oriel_binary::marshal::unmarshal_ref(body);
    if (!root) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_GroupAnswerRead);
BENCHMARK(BM_GroupAnswerReadToGroupInfo);
BENCHMARK(BM_GroupAnswerDecode);

}  // namespace
