// The sync answer's parser over hand-built stanzas.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oriel_appstate/patch_decode.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_appstate {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Attrs = std::vector<std::pair<const char*, std::string>>;

// Builds one collection stanza. Each attr call consumes the builder and hands it back, so b is
// reassigned on every turn. Children are set only when there are some: an empty vector leaves the
// node with no content at all, which is the case the tests without children need.
Node collection(const Attrs& attrs, std::vector<Node> children = {}) {
  NodeBuilder b("collection");
  for (const auto& [k, v] : attrs) b = std::move(b).attr(k, v);
  if (!children.empty()) b = std::move(b).children(std::move(children));
  return std::move(b).build();
}
// Wraps the collections in iq and sync, the nesting that the two whole-answer parsers walk down
// before they reach a collection.
Node response(std::vector<Node> collections) {
  return NodeBuilder("iq").children({NodeBuilder("sync").children(std::move(collections)).build()}).build();
}
Node error_child(const Attrs& attrs) {
  NodeBuilder b("error");
  for (const auto& [k, v] : attrs) b = std::move(b).attr(k, v);
  return std::move(b).build();
}
Node patches(std::vector<Node> list) { return NodeBuilder("patches").children(std::move(list)).build(); }
// Takes raw bytes instead of a SyncdPatch, so a test can also pass content that does not decode.
Node patch_node(std::vector<std::uint8_t> bytes) { return NodeBuilder("patch").bytes(std::move(bytes)).build(); }

std::expected<PatchList, oriel_core::Error> parse(const Node& c) { return patch_decode::parse_single_collection(c); }

TEST(AppStatePatchDecode, ErrorCodesAndKinds) {
  // An error of nullopt means the stanza has no error child, while an empty Attrs gives a child
  // without a code. The two end in different texts, so they must stay apart.
  struct Case {
    Attrs collection;
    std::optional<Attrs> error;
    CollectionSyncError expected;
  };
  using E = CollectionSyncError;
  // Code 409 gives a Conflict that carries has_more_patches from the collection; 400 and 404 are
  // Fatal, 500 is Retryable. A code that is no 16-bit number, such as "abc", "70000" or "-1",
  // counts as 0 and so ends as Retryable. A leading plus is accepted: "+409" is still a Conflict.
  const std::vector<Case> cases = {
      {{{"name", "regular"}, {"type", "error"}, {"has_more_patches", "true"}}, Attrs{{"code", "409"}},
       {E::Conflict{true}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "+409"}, {"text", "x"}}, {E::Conflict{false}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "404"}, {"text", "gone"}}, {E::Fatal{404, "gone"}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "400"}}, {E::Fatal{400, ""}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "500"}, {"text", "later"}}, {E::Retryable{500, "later"}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "abc"}}, {E::Retryable{0, ""}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "70000"}}, {E::Retryable{0, ""}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{{"code", "-1"}}, {E::Retryable{0, ""}}},
      {{{"name", "regular"}, {"type", "error"}}, Attrs{}, {E::Retryable{0, ""}}},
      {{{"name", "regular"}, {"type", "error"}}, std::nullopt, {E::Retryable{0, "missing <error> child"}}},
  };
  for (const auto& c : cases) {
    std::vector<Node> children;
    if (c.error) children.push_back(error_child(*c.error));
    auto list = parse(collection(c.collection, std::move(children)));
    // A collection that reports an error is still a successful parse; the failure travels in
    // list->error, not in the expected's own error.
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_TRUE(list->error);
    EXPECT_EQ(*list->error, c.expected);
  }
  // The number must fill the whole text: "+" has no digits and "1 " ends in a space, so both give
  // 0. 65535 is the largest value the result can hold, and "+007" shows that leading zeros are
  // harmless.
  const std::pair<const char*, std::uint16_t> codes[] = {{"+", 0}, {"", 0}, {"65535", 65535}, {"+007", 7}, {"1 ", 0}};
  for (const auto& [text, code] : codes) EXPECT_EQ(patch_decode::parse_error_code(text), code) << text;
}

TEST(AppStatePatchDecode, CollectionsNamesFlagsAndFailures) {
  // Names map exactly; has_more_patches reads as a protocol boolean.
  auto regular = parse(collection({{"name", "Regular"}, {"has_more_patches", "1"}}));
  ASSERT_TRUE(regular);
  // The match is case-sensitive, so "Regular" is Unknown. An unknown name does not fail the parse;
  // the caller still gets the list and its flags.
  EXPECT_EQ(regular->name, PatchName::Unknown);
  EXPECT_TRUE(regular->has_more_patches);
  EXPECT_FALSE(regular->error);
  auto high = parse(collection({{"name", "regular_high"}, {"has_more_patches", "t"}}));
  ASSERT_TRUE(high);
  EXPECT_EQ(high->name, PatchName::RegularHigh);
  EXPECT_EQ(debug_name(high->name), "RegularHigh");
  EXPECT_EQ(as_str(high->name), "regular_high");

  EXPECT_EQ(parse(collection({})).error().message(), "collection missing 'name' attribute");
  // A present but unreadable boolean fails the collection instead of counting as false. The
  // message is only searched for the attribute's name, so its other wording may change.
  auto yes = parse(collection({{"name", "regular"}, {"has_more_patches", "yes"}}));
  ASSERT_FALSE(yes);
  EXPECT_NE(yes.error().message().find("has_more_patches"), std::string::npos) << yes.error().message();

  // An undecodable snapshot reference is dropped; an undecodable patch fails the collection.
  oriel_proto::SyncdPatch p;
  // The version is an optional submessage, so it has to be created before its number can be set.
  p.version.emplace().version = 4;
  // The single snapshot byte is a protobuf field tag with no value after it, so the reference
  // cannot decode. Among the three children of patches, only the encoded patch counts: the node
  // with another tag and the patch without bytes are passed over without an error, which leaves
  // one entry.
  auto with_blobs = parse(collection({{"name", "regular"}},
                                     {NodeBuilder("snapshot").bytes(std::vector<std::uint8_t>{0x08}).build(),
                                      patches({patch_node(oriel_proto::encode(p)), NodeBuilder("other").build(),
                                               NodeBuilder("patch").build()})}));
  ASSERT_TRUE(with_blobs) << with_blobs.error().message();
  EXPECT_FALSE(with_blobs->snapshot_ref);
  ASSERT_EQ(with_blobs->patches.size(), 1u);
  EXPECT_EQ(with_blobs->patches[0].version->version, 4u);
  // In protobuf's wire format 0x0A opens a length-delimited field and 0x05 promises five bytes,
  // none of which follow. The decoder runs off the end, and its text is appended to the parser's
  // prefix.
  auto bad = parse(collection({{"name", "regular"}}, {patches({patch_node({0x0A, 0x05})})}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to unmarshal patch: unexpected end of buffer");
  // A patches node without children is an empty list, not a malformed one.
  auto text_patches = parse(collection({{"name", "regular"}}, {NodeBuilder("patches").build()}));
  ASSERT_TRUE(text_patches);
  EXPECT_TRUE(text_patches->patches.empty());
  // The counterpart of the dropped reference above: a snapshot that decodes is kept with its path.
  oriel_proto::ExternalBlobReference ref;
  ref.direct_path = "/snap";
  auto with_ref = parse(collection({{"name", "regular"}}, {NodeBuilder("snapshot").bytes(oriel_proto::encode(ref)).build()}));
  ASSERT_TRUE(with_ref);
  EXPECT_EQ(with_ref->snapshot_ref->direct_path, "/snap");
}

TEST(AppStatePatchDecode, AnswersWithOneOrManyCollections) {
  // The foreign node between the two collections must be skipped without shifting the results, so
  // critical_block is expected at index 1 of 2.
  const Node two = response({collection({{"name", "regular"}}), NodeBuilder("other").build(),
                             collection({{"name", "critical_block"}})});
  auto lists = patch_decode::parse_patch_lists_ref(two.as_node_ref());
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[1].name, PatchName::CriticalBlock);
  // Given the same answer, the single-collection parser returns the first collection and ignores
  // the later one.
  auto first = patch_decode::parse_patch_list_ref(two.as_node_ref());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, PatchName::Regular);
  // The sync node itself is accepted by the batched parser.
  const Node& sync = (*two.children())[0];
  EXPECT_EQ(patch_decode::parse_patch_lists_ref(sync.as_node_ref())->size(), 2u);

  const Node no_sync = NodeBuilder("iq").build();
  // The parsers word a missing sync differently: the single one reports the whole path it needs,
  // the batched one only the sync node.
  EXPECT_EQ(patch_decode::parse_patch_list_ref(no_sync.as_node_ref()).error().message(), "missing sync/collection");
  EXPECT_EQ(patch_decode::parse_patch_lists_ref(no_sync.as_node_ref()).error().message(),
            "missing sync node in response");
  // With a sync that holds no collection the parsers part ways: one collection was asked for and
  // is missing, whereas a batch of zero is a valid, empty answer.
  const Node empty_sync = NodeBuilder("iq").children({NodeBuilder("sync").build()}).build();
  EXPECT_EQ(patch_decode::parse_patch_list_ref(empty_sync.as_node_ref()).error().message(), "missing sync/collection");
  EXPECT_TRUE(patch_decode::parse_patch_lists_ref(empty_sync.as_node_ref())->empty());
  // One bad collection fails the whole batch, even though the collection before it parsed well; no
  // partial list comes back.
  const Node one_bad = response({collection({{"name", "regular"}}), collection({})});
  EXPECT_EQ(patch_decode::parse_patch_lists_ref(one_bad.as_node_ref()).error().message(),
            "collection missing 'name' attribute");
}

}  // namespace
}  // namespace oriel_appstate
