// The "encrypt" stanzas: request shapes, the direct upload encoding, key nodes, the count
// and digest answers, the local digest and the stored-record key reader.

#include <gtest/gtest.h>

#include "prekeys/key_bundle_digest.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "prekeys/prekey_specs.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/text/hex.hpp"
#include "prekeys_test_support.hpp"

namespace oriel::prekeys::prekeys_stanzas_test {
namespace {

using namespace test;
using oriel_binary::NodeRef;

// Checks the "encrypt" requests and answers in both directions. Specs are built with recognisable
// fill bytes, turned into nodes by build_iq or into bytes by prepare_iq, and compared child by
// child or byte by byte. Answers are put together as nodes and read through node references, with
// malformed ones matched against their exact error texts. The last two tests leave the nodes aside
// and try the digest, the varint decoder and the stored-record reader on plain bytes. These
// asserts stop the build if a spec no longer meets IqSpec.
static_assert(request::IqSpec<PreKeyUploadSpec>);
static_assert(request::IqSpec<PreKeyCountSpec>);
static_assert(request::IqSpec<DigestKeyBundleSpec>);
static_assert(request::IqSpec<RotateSignedPreKeySpec>);

PublicKeyBytes key_of(std::uint8_t v) {
  PublicKeyBytes k{};
  k.fill(v);
  return k;
}

// Ids count up from `first_id`. Each key is filled with its index cut to one byte, so with 812
// keys number 256 has the same bytes as number 0 and only the ids tell them apart.
PreKeyUploadSpec upload_with(std::size_t keys, std::uint32_t first_id = 1) {
  PreKeyUploadSpec s;
  s.signed_pre_key_signature = filled(64, 0x5A);
  for (std::size_t i = 0; i < keys; ++i) {
    s.pre_keys.push_back({static_cast<std::uint32_t>(first_id + i), key_of(static_cast<std::uint8_t>(i))});
  }
  s.identity_key = key_of(0xA1);
  s.signed_pre_key_public = key_of(0xB2);
  // Each byte differs, so a wrong byte order would show: this goes out as 1, 2, 3, 4.
  s.registration_id = 0x01020304;
  s.signed_pre_key_id = 0xABCDEF;
  return s;
}

// The node must have content, and it must be bytes; a child list or text makes std::get throw.
const Bytes& content(const oriel_binary::Node& n) { return std::get<Bytes>(*n.content); }

std::vector<std::string> child_tags(const oriel_binary::Node& n) {
  std::vector<std::string> out;
  for (const auto& k : *n.children()) out.emplace_back(k.tag.view());
  return out;
}

TEST(PreKeyStanzas, UploadHasFiveChildrenInOrder) {
  auto q = upload_with(2, 16'777'221).build_iq();  // 2^24 + 5 goes out as its low 24 bits
  EXPECT_EQ(q.namespace_, "encrypt");
  EXPECT_EQ(q.query_type, request::InfoQueryType::Set);
  EXPECT_EQ(q.to, user_server_jid());
  EXPECT_TRUE(q.to.user_view().empty());
  // The query holds only the content, so it is wrapped in a node for the child helpers to work on.
  oriel_binary::Node root = NodeBuilder("iq").apply_content(q.content).build();
  EXPECT_EQ(child_tags(root), (std::vector<std::string>{"registration", "type", "identity", "list", "skey"}));
  const auto& kids = *root.children();
  EXPECT_EQ(content(kids[0]), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(content(kids[1]), Bytes{5});
  EXPECT_EQ(content(kids[2]), filled(32, 0xA1));
  ASSERT_EQ(kids[3].children()->size(), 2u);
  const auto& first = (*kids[3].children())[0];
  EXPECT_EQ(child_tags(first), (std::vector<std::string>{"id", "value"}));
  // 16,777,221 is 0x1000005, and its low three bytes, highest first, are 0, 0, 5.
  EXPECT_EQ(content((*first.children())[0]), (Bytes{0, 0, 5}));
  EXPECT_EQ(child_tags(kids[4]), (std::vector<std::string>{"id", "value", "signature"}));
  EXPECT_EQ(content((*kids[4].children())[0]), (Bytes{0xAB, 0xCD, 0xEF}));

  auto empty = upload_with(0).build_iq();
  // Index 3 is the list, which comes fourth of the five children.
  const auto& list = std::get<std::vector<oriel_binary::Node>>(*empty.content)[3];
  ASSERT_NE(list.children(), nullptr);  // an empty child list, not no content
  EXPECT_TRUE(list.children()->empty());
}

TEST(PreKeyStanzas, DirectUploadEqualsTheNodePath) {
  request::RequestUtils utils("11.22", request::RequestUtils::new_counter());
  // Covers an empty list, a single key and a count above 255, which no longer fits in one byte.
  for (std::size_t keys : {0u, 1u, 812u}) {
    const PreKeyUploadSpec spec = upload_with(keys);
    auto prepared = request::prepare_iq(spec, "11.22-7");
    ASSERT_TRUE(prepared) << keys;
    // Makes sure the direct encoding was really used; otherwise there would be no direct bytes to
    // compare.
    ASSERT_TRUE(prepared->is_direct()) << keys;
    // The id must be the one given to prepare_iq, because it is part of the compared bytes.
    const auto node = utils.build_iq_node(spec.build_iq(), std::string("11.22-7"));
    auto via_node = oriel_binary::marshal::marshal(node);
    auto via_exact = oriel_binary::marshal::marshal_exact(node);
    ASSERT_TRUE(via_node && via_exact);
    EXPECT_EQ(*prepared->as_direct(), *via_node) << keys;
    EXPECT_EQ(*prepared->as_direct(), *via_exact) << keys;
  }
}

TEST(PreKeyStanzas, SmallRequestShapes) {
  auto rotate = RotateSignedPreKeySpec{filled(64, 9), key_of(3), 0x010203}.build_iq();
  EXPECT_EQ(rotate.query_type, request::InfoQueryType::Set);
  const auto& r = std::get<std::vector<oriel_binary::Node>>(*rotate.content);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag.view(), "rotate");
  ASSERT_EQ(r[0].children()->size(), 1u);
  const auto& skey = (*r[0].children())[0];
  // Reads the built node back with the parser, so the writer and the reader are held to the same
  // layout.
  auto parsed = SignedPreKeyNode::try_from_node_ref(skey.as_node_ref());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->id, 0x010203u);
  EXPECT_EQ(parsed->public_key, filled(32, 3));
  EXPECT_EQ(parsed->signature, filled(64, 9));

  for (auto [q, tag] : {std::pair{PreKeyCountSpec{}.build_iq(), "count"}, {DigestKeyBundleSpec{}.build_iq(), "digest"}}) {
    EXPECT_EQ(q.query_type, request::InfoQueryType::Get);
    const auto& kids = std::get<std::vector<oriel_binary::Node>>(*q.content);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].tag.view(), tag);
    // No content at all, unlike the upload's list, which keeps an empty child list.
    EXPECT_FALSE(kids[0].content.has_value());
  }
}

TEST(PreKeyStanzas, KeyNodeChecks) {
  struct Case {
    const char* name;
    Node node;
    bool signed_key;
    const char* error;
  };
  // `signed_key` picks the reader. The wrong-tag node has no signature either, so its expected
  // text also shows that the tag is checked before the children.
  const Case cases[] = {
      {"wrong tag", key_node("key", {0, 0, 1}, filled(32, 1)), true, "expected <skey>, got <key>"},
      {"no id", parent("key", {bytes_node("value", filled(32, 1))}), false, "<id> child not found"},
      {"text id", parent("key", {text_node("id", "abc"), bytes_node("value", filled(32, 1))}), false,
       "missing bytes in <id>"},
      {"2-byte id", key_node("key", {0, 1}, filled(32, 1)), false, "Expected 3 bytes for ID, got 2"},
      {"31-byte value", key_node("key", {0, 0, 1}, filled(31, 1)), false, "one-time prekey public key must be 32 bytes"},
      {"33-byte signed value", skey_node({0, 0, 1}, filled(33, 1), filled(64, 1)), true,
       "signed prekey public key must be 32 bytes"},
      {"no signature", key_node("skey", {0, 0, 1}, filled(32, 1)), true, "<signature> child not found"},
      {"63-byte signature", skey_node({0, 0, 1}, filled(32, 1), filled(63, 1)), true,
       "signed prekey signature must be 64 bytes"},
  };
  for (const Case& c : cases) {
    const NodeRef ref = c.node.as_node_ref();
    // A case added to the table must fail to parse, because error() is read without asking first.
    std::string got = c.signed_key ? SignedPreKeyNode::try_from_node_ref(ref).error().message()
                                   : OneTimePreKeyNode::try_from_node_ref(ref).error().message();
    EXPECT_EQ(got, c.error) << c.name;
  }
  // Three different bytes in the id, so one that is lost or swapped on the way there and back
  // would show.
  const auto round = OneTimePreKeyNode::try_from_node_ref(OneTimePreKeyNode{filled(32, 7), 0xABCDEF}.into_node().as_node_ref());
  ASSERT_TRUE(round);
  EXPECT_EQ(round->id, 0xABCDEFu);
}

Node digest_answer(std::vector<Node> kids) { return answer({parent("digest", std::move(kids))}); }

TEST(PreKeyStanzas, DigestAnswer) {
  const Node full = digest_answer({
      bytes_node("registration", {1, 2, 3}),
      bytes_node("identity", filled(32, 1)),
      skey_node({0, 0, 9}, filled(32, 2), filled(64, 3)),
      parent("list", {bytes_node("id", {0, 0, 4}), bytes_node("other", {0, 0, 4}), text_node("id", "x")}),
      bytes_node("hash", filled(20, 7)),
  });
  auto r = DigestKeyBundleSpec{}.parse_response(full.as_node_ref());
  ASSERT_TRUE(r) << r.error().message();
  // Three bytes are accepted and read highest first: 1 * 65,536 + 2 * 256 + 3 = 66,051.
  EXPECT_EQ(r->registration_id, 66'051u);
  EXPECT_EQ(r->signed_pre_key_id, 9u);
  EXPECT_EQ(r->signed_pre_key_public, filled(32, 2));
  EXPECT_EQ(r->signed_pre_key_signature, filled(64, 3));
  // The child with text in place of bytes is not skipped; it counts as id 0.
  EXPECT_EQ(r->pre_key_ids, (std::vector<std::uint32_t>{4, 4, 0}));  // any tag, duplicates kept
  EXPECT_EQ(r->hash, filled(20, 7));

  // The signed key and the list may be absent and then read as 0 and empty, while the failures
  // below show that the other three children are required.
  const Node bare = digest_answer(
      {bytes_node("registration", {1}), bytes_node("identity", filled(32, 1)), bytes_node("hash", {1})});
  auto b = DigestKeyBundleSpec{}.parse_response(bare.as_node_ref());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->signed_pre_key_id, 0u);
  EXPECT_TRUE(b->signed_pre_key_public.empty());
  EXPECT_TRUE(b->pre_key_ids.empty());

  struct Case {
    Node answer;
    const char* error;
  };
  // Bytes that are present but empty are refused like missing ones. A one-byte identity gets past
  // its own check, so the last two cases fail on the hash.
  const Case failures[] = {
      {answer({}), "missing <digest> child in response"},
      {digest_answer({bytes_node("identity", filled(32, 1)), bytes_node("hash", {1})}), "<registration> child not found"},
      {digest_answer({bytes_node("registration", {1}), bytes_node("identity", {}), bytes_node("hash", {1})}),
       "missing or empty bytes in <identity>"},
      {digest_answer({bytes_node("registration", {1}), bytes_node("identity", {1})}), "<hash> child not found"},
      {digest_answer({bytes_node("registration", {1}), bytes_node("identity", {1}), bytes_node("hash", {})}),
       "missing or empty bytes in <hash>"},
  };
  for (const Case& c : failures) {
    auto got = DigestKeyBundleSpec{}.parse_response(c.answer.as_node_ref());
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(PreKeyStanzas, KeyBundleDigestKnownAnswers) {
  // The expected digests are fixed values, so a change in what is hashed or in which order fails
  // here even if the rest of the code still agrees with itself.
  const Bytes identity = filled(32, 1), spk = filled(32, 2), sig = filled(64, 3), otk = filled(32, 4);
  EXPECT_EQ(oriel_core::text::hex_lower(compute_key_bundle_digest(identity, spk, sig, {})),
            "d3cbdce98e6f71fc557487685a17f13a4524861f");
  // The spans only point at `otk`, which has to stay alive during the call.
  const std::span<const std::uint8_t> keys[] = {otk};
  EXPECT_EQ(oriel_core::text::hex_lower(compute_key_bundle_digest(identity, spk, sig, keys)),
            "ab30b35e7d0e1861a57c6c4ce83f6732962dfc45");
}

TEST(PreKeyStanzas, VarintAndStoredPublicKey) {
  // Nine bytes of 7 bits fill 63 bits, so the tenth has room for one more: 0x01 gives the largest
  // 64-bit value, and 0x02 would need a 65th bit and is refused.
  Bytes max(9, 0xFF);
  max.push_back(0x01);
  EXPECT_EQ(decode_varint(max), (std::pair<std::uint64_t, std::size_t>{~std::uint64_t{0}, 10}));
  max.back() = 0x02;
  EXPECT_FALSE(decode_varint(max));
  EXPECT_FALSE(decode_varint(Bytes{}));
  // The high bit promises another byte, and none follows.
  EXPECT_FALSE(decode_varint(Bytes{0x80}));
  // 0xAC gives 44 and 0x02 adds 2 * 128, which makes 300 from two bytes; the third byte is left
  // alone.
  EXPECT_EQ(decode_varint(Bytes{0xAC, 0x02, 0x99}), (std::pair<std::uint64_t, std::size_t>{300, 2}));

  // id 1, field 2 "ab", fixed64 field 4, fixed32 field 5, field 2 "cde".
  const Bytes two = {0x08, 0x01, 0x12, 2, 'a', 'b', 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x2D, 1, 2, 3, 4, 0x12, 3, 'c', 'd', 'e'};
  // The reader has to step over 8 bytes for field 4 and 4 bytes for field 5 to reach the second
  // field 2, whose value replaces "ab".
  auto got = extract_prekey_public_key(two);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), text_bytes("cde"));
  // The reader gives up at a group and does not try to skip it, even though a well-formed field 2
  // comes next.
  EXPECT_FALSE(extract_prekey_public_key(Bytes{0x0B, 0x12, 1, 'a'}));       // group start before field 2
  EXPECT_FALSE(extract_prekey_public_key(Bytes{0x12, 5, 'a'}));             // runs past the end
  EXPECT_FALSE(extract_prekey_public_key(Bytes{0x08, 0x01}));               // no field 2
  EXPECT_FALSE(extract_prekey_public_key(Bytes{}));
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_stanzas_test
