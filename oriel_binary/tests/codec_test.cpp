/*
 * Tests the codec in both directions: exact bytes for the encoder, accepted and rejected bytes for
 * the decoder, and generated trees that must survive a round trip. Encoded payloads begin with a
 * flags byte, but unmarshal_ref takes what follows it, so body strips that byte and the
 * hand-written decoder inputs leave it out. Later tests cover the classification of texts, on
 * which the choice of written form rests, and random damage to valid payloads. The random parts
 * draw from generators with fixed seeds.
 */
#include <gtest/gtest.h>

#include <random>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/encoder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "test_util.hpp"

using namespace oriel_binary;

namespace {

// A failure is reported but does not stop the test, and the caller receives an empty payload.
// ByteVectors checks for that before it reads the first byte.
Bytes encode(const Node& n) {
  auto r = marshal::marshal_exact(n);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

// The payload without its flags byte.
Bytes body(const Node& n) {
  Bytes b = encode(n);
  return Bytes(b.begin() + 1, b.end());
}

// The encoded body starts with 248, 3, 25, 8: a list of three items, the tokens for the tag and
// the key, then the value under test.
Node with_attr(NodeValue v) {
  Node n(CompactString::from_static("iq"));
  n.attrs.insert(CompactString::from_static("id"), std::move(v));
  return n;
}

// Content adds a single item to the tag, so the body starts with 248, 2, 25 and the content
// follows.
Node with_content(NodeContent c) {
  Node n(CompactString::from_static("iq"));
  n.content = std::move(c);
  return n;
}

// Success becomes the text "ok", so a table can hold either outcome in one string field.
std::string decode_error(const Bytes& b) {
  auto r = marshal::unmarshal_ref(b);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

// ---- encoder byte vectors ----

TEST(Encoder, ByteVectors) {
  const Bytes digits200(200, '7');
  const Bytes bytes300(300, 0xAB);
  struct Case {
    const char* name;
    Node node;
    Bytes expect;  // without the flags byte
  };
  std::vector<Case> cases;
  // The number after 248 counts items, not attributes: the tag is one, each attribute adds two and
  // content adds one. The next row therefore has 1 + 2 + 1 = 4.
  cases.push_back({"bare tag", NodeBuilder("iq").build(), B({248, 1, 25})});
  cases.push_back({"attr and content", NodeBuilder("iq").attr("id", "1").bytes(Bytes{}).build(),
                   B({248, 4, 25, 8, 85, 252, 0})});
  cases.push_back({"empty text value", with_attr(NodeValue(CompactString(""))), B({248, 3, 25, 8, 252, 0})});
  cases.push_back({"empty child list", with_content(std::vector<Node>{}), B({248, 2, 25, 0})});
  // 130 is 2 with the high bit set: two packed bytes whose last half is filler, shown as the F in
  // 0x3F. An even number of characters leaves the bit clear, and the next row shows '-' packed as
  // A and '.' as B.
  cases.push_back({"nibble", with_content(CompactString("123")), B({248, 2, 25, 255, 130, 0x12, 0x3F})});
  cases.push_back({"nibble even", with_content(CompactString("12-3.4")), B({248, 2, 25, 255, 3, 0x12, 0xA3, 0xB4})});
  cases.push_back({"hex", with_content(CompactString("1A2B")), B({248, 2, 25, 251, 2, 0x1A, 0x2B})});
  // classify_string_hint calls digits nibble whatever their number, so this row shows that the
  // writer has a size limit of its own and falls back to raw text.
  cases.push_back({"200 digits are raw", with_content(CompactString(std::string(200, '7'))),
                   cat({B({248, 2, 25, 252, 200}), digits200})});
  // The three bytes after 253 are the length with the high byte first: 1 * 256 + 44 = 300.
  cases.push_back({"300 bytes", with_content(bytes300), cat({B({248, 2, 25, 253, 0, 1, 44}), bytes300})});
  // 247 is followed by the domain byte, the device byte and the user. Domain 1 is what
  // ad_domain_of gives for "lid".
  cases.push_back({"lid device 5", with_attr(Jid::lid("123").with_device(5)),
                   B({248, 3, 25, 8, 247, 1, 5, 255, 130, 0x12, 0x3F})});
  cases.push_back({"lid device 255", with_attr(Jid::lid("123").with_device(255)),
                   B({248, 3, 25, 8, 247, 1, 255, 255, 130, 0x12, 0x3F})});
  // Without a device the pair form is used: 250, the user, then the server as token 118.
  cases.push_back({"lid no device", with_attr(Jid::lid("123")), B({248, 3, 25, 8, 250, 255, 130, 0x12, 0x3F, 118})});
  // An absent user is written as a single 0 where the text would stand.
  cases.push_back({"empty pn", with_attr(Jid::pn("")), B({248, 3, 25, 8, 250, 0, 3})});
  cases.push_back({"hosted lid device", with_attr(Jid("123", Server::HostedLid).with_device(2)),
                   B({248, 3, 25, 8, 247, 129, 2, 255, 130, 0x12, 0x3F})});
  cases.push_back({"group agent never written", with_attr(Jid(CompactString("123"), Server::Group, 7, 3, 0)),
                   B({248, 3, 25, 8, 250, 255, 130, 0x12, 0x3F, 28})});
  cases.push_back({"interop integrator 0", with_attr(Jid("123", Server::Interop)),
                   cat({B({248, 3, 25, 8, 250, 255, 130, 0x12, 0x3F}), raw_text("interop")})});
  // After 245 and the user come device 2 and integrator 5, each as two bytes with the high one
  // first, and then the server text. With integrator 0, in the row above, the plain pair is
  // written.
  cases.push_back({"interop integrator 5", with_attr(Jid(CompactString("123"), Server::Interop, 0, 2, 5)),
                   cat({B({248, 3, 25, 8, 245, 255, 130, 0x12, 0x3F, 0, 2, 0, 5}), raw_text("interop")})});
  // A text that looks like a JID yields the same bytes as the structured Jid in the "lid device 5"
  // row.
  cases.push_back({"text in AD form", with_attr(NodeValue(CompactString("123:5@lid"))),
                   B({248, 3, 25, 8, 247, 1, 5, 255, 130, 0x12, 0x3F})});
  cases.push_back({"text as pair", with_attr(NodeValue(CompactString("123@g.dz"))),
                   B({248, 3, 25, 8, 250, 255, 130, 0x12, 0x3F, 28})});
  cases.push_back({"unknown server stays raw", with_attr(NodeValue(CompactString("a@b"))),
                   cat({B({248, 3, 25, 8}), raw_text("a@b")})});
  cases.push_back({"11 letters", with_content(CompactString("hello world")),
                   cat({B({248, 2, 25}), raw_text("hello world")})});
  // 236 selects dictionary 0 and the next byte is the index in it; the single-byte table ends at
  // index 235.
  cases.push_back({"double token", with_attr(NodeValue(CompactString("read-self"))), B({248, 3, 25, 8, 236, 0})});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = encode(c.node);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), c.expect);
    // The growable writer gives the same payload.
    auto grown = marshal::marshal(c.node);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(*grown, got);
  }
}

TEST(Encoder, ItemCountHeaders) {
  Node n(CompactString::from_static("iq"));
  // One tag, 127 pairs and the content make 256 items, the first count that no longer fits one
  // byte. The header becomes 249 with the two bytes 1 and 0.
  for (int i = 0; i < 127; ++i) n.attrs.push_back(CompactString("k" + std::to_string(i)), CompactString("v"));
  n.content = Bytes{1};
  Bytes b = body(n);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), B({249, 1, 0}));

  Node m(CompactString::from_static("iq"));
  // The same switch to 249, this time for the child list; the node around it still has just two
  // items.
  std::vector<Node> kids(256, NodeBuilder("a").build());
  m.content = std::move(kids);
  Bytes c = body(m);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 5), B({248, 2, 25, 249, 1}));
}

TEST(Encoder, FormatLimitsFail) {
  struct Case {
    const char* name;
    Node node;
    std::string message;
  };
  std::vector<Case> cases;
  // The AD form has one byte for the device, so 300 is an error and is not cut down.
  cases.push_back({"AD device above 255", with_attr(Jid::lid("123").with_device(300)),
                   "Attribute parsing failed: AD_JID device id out of range: 300"});
  Node many(CompactString::from_static("iq"));
  // One child more than a two-byte count can express.
  many.content = std::vector<Node>(65536, NodeBuilder("a").build());
  cases.push_back({"65536 children", std::move(many), "Invalid node format"});
  Node wide(CompactString::from_static("iq"));
  // 1 + 2 * 32768 gives 65537 items. push_back keeps all of these attributes although their keys
  // are equal.
  for (int i = 0; i < 32768; ++i) wide.attrs.push_back(CompactString("k"), CompactString("v"));
  cases.push_back({"65537 items", std::move(wide), "Invalid node format"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exact = marshal::marshal_exact(c.node);
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().message(), c.message);
    auto grown = marshal::marshal(c.node);
    ASSERT_FALSE(grown.has_value());
    EXPECT_EQ(grown.error().message(), c.message);
  }
}

TEST(Encoder, ExactPathPlansBeyondInlineHints) {
  Node n(CompactString::from_static("message"));
  for (int i = 0; i < 20; ++i) n.attrs.push_back(CompactString("key" + std::to_string(i)), CompactString(std::to_string(i * 7)));
  SizePlan plan;
  std::size_t size = encoder::node_encoded_size_with_cache(n, plan);
  // One entry for the tag and two for each of the 20 attributes, enough to move the plan to the
  // heap.
  EXPECT_EQ(plan.size(), 41u);
  EXPECT_TRUE(plan.on_heap());
  auto exact = marshal::marshal_exact(n);
  ASSERT_TRUE(exact.has_value());
  // The planned size leaves out the flags byte, which accounts for the 1.
  EXPECT_EQ(exact->size(), size + 1);
  EXPECT_EQ(*exact, *marshal::marshal(n));
}

TEST(Encoder, ShortSliceFailsWithEof) {
  // List marker, item count and tag need at least these three bytes, so no room is left for the
  // attribute.
  std::uint8_t buf[3];
  SliceByteWriter w(buf, sizeof buf, 0);
  Encoder e(w);
  auto r = e.write_node(NodeBuilder("message").attr("id", "x").build());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BinaryError::Kind::UnexpectedEof);
}

// A type written through the EncodeNode interface without building a Node.
TEST(Encoder, EncodeNodeInterfaceAndEchoedValues) {
  auto src = marshal::unmarshal_ref(body(NodeBuilder("message").attr("to", Jid::lid("5").with_device(1)).attr("t", "17").build()));
  ASSERT_TRUE(src.has_value());
  struct Ack : EncodeNode {
    const NodeRef& stanza;
    explicit Ack(const NodeRef& s) : stanza(s) {}
    std::string_view tag() const override { return "ack"; }
    // Counts pairs, not items, and has to match the two keys that encode_attrs writes.
    std::size_t attrs_len() const override { return 2; }
    bool has_content() const override { return false; }
    BinaryResult<void> encode_attrs(Encoder& e) const override {
      for (const char* k : {"to", "t"}) {
        if (auto r = e.write_string(k); !r) return r;
        if (auto r = e.encode_value(*stanza.get_attr(k)); !r) return r;
      }
      return {};
    }
    BinaryResult<void> encode_content(Encoder&) const override { return {}; }
  };
  // The two 9s must be gone afterwards: the final comparison with a complete payload fails if old
  // content stays in front.
  std::vector<std::uint8_t> out{9, 9};
  Encoder e = Encoder::new_vec(out);
  ASSERT_TRUE(e.write_node(Ack(*src)).has_value());
  Node expect = NodeBuilder("ack").attr("to", Jid::lid("5").with_device(1)).attr("t", "17").build();
  EXPECT_EQ(out, encode(expect));
}

// ---- decoder ----

TEST(Decoder, Vectors) {
  struct Case {
    const char* name;
    Bytes in;
    std::string result;  // "ok" or the error display
  };
  // Where a token is invalid, the message carries the byte or half byte that was refused: 0xC0
  // fails at its first half, 12, and 0x1D at its second, 13. Bad UTF-8 is an error in an attribute
  // value, but content that is not valid text is kept as bytes. The 32-bit length row claims over
  // four billion bytes and has one, so it must end as a plain end of data.
  const Case cases[] = {
      {"iq", B({248, 1, 25}), "ok"},
      {"leftover", B({248, 1, 25, 7}), "Leftover data after decoding: 1 bytes"},
      {"zero count", B({248, 0}), "Invalid node format"},
      {"empty marker as node", B({0}), "Invalid node format"},
      {"pair as node", B({250}), "Invalid token read from stream: 250"},
      {"empty", B({}), "Unexpected end of binary data"},
      {"absent tag", B({248, 1, 0}), "Invalid node format"},
      {"attr key 0", B({248, 3, 25, 0, 85}), "Attribute key was not a string"},
      {"reserved byte in tag", B({248, 1, 240}), "Invalid token read from stream: 240"},
      {"list in string position", B({248, 1, 248}), "Invalid token read from stream: 248"},
      {"bad utf8 value", B({248, 3, 25, 8, 252, 1, 0xFF}), "Data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut utf8 value", B({248, 3, 25, 8, 252, 2, 'a', 0xE2}), "Data is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"bad utf8 content is bytes", B({248, 2, 25, 252, 1, 0xFF}), "ok"},
      {"AD domain 2", B({248, 3, 25, 8, 247, 2, 5, 85}), "Attribute parsing failed: read_ad_jid - Invalid domain type encoding 2"},
      {"AD domain 131", B({248, 3, 25, 8, 247, 131, 5, 85}), "Attribute parsing failed: read_ad_jid - Invalid domain type encoding 131"},
      {"AD without user", B({248, 3, 25, 8, 247, 1, 5, 0}), "Invalid node format"},
      {"pair unknown server", cat({B({248, 3, 25, 8, 250, 85}), raw_text("b")}), "Attribute parsing failed: JID_PAIR unknown server: b"},
      {"pair empty server", B({248, 3, 25, 8, 250, 85, 0}), "Attribute parsing failed: JID_PAIR unknown server: "},
      {"interop as it was once written", B({248, 3, 25, 8, 245, 85, 0, 1, 0, 5}), "Unexpected end of binary data"},
      {"interop wrong server", cat({B({248, 3, 25, 8, 245, 85, 0, 1, 0, 5}), raw_text("msgr")}), "Invalid node format"},
      {"messenger wrong server", cat({B({248, 3, 25, 8, 246, 85, 0, 1}), raw_text("interop")}), "Invalid node format"},
      {"nibble 0xC0", B({248, 2, 25, 255, 1, 0xC0}), "Invalid token read from stream: 12"},
      {"nibble 0x1D", B({248, 2, 25, 255, 1, 0x1D}), "Invalid token read from stream: 13"},
      {"cut packed", B({248, 2, 25, 255, 3, 0x12}), "Unexpected end of binary data"},
      {"cut double token", B({248, 1, 236}), "Unexpected end of binary data"},
      {"cut 20-bit length", B({248, 2, 25, 253, 0}), "Unexpected end of binary data"},
      {"overlong 32-bit length", B({248, 2, 25, 254, 0xFF, 0xFF, 0xFF, 0xFF, 1}), "Unexpected end of binary data"},
      {"children cut short", B({248, 2, 25, 248, 2, 248, 1, 25}), "Unexpected end of binary data"},
      {"child list of 0 is a list", B({248, 2, 25, 248, 0}), "ok"},
      {"reserved byte as content", B({248, 2, 25, 244}), "Invalid token read from stream: 244"},
      {"253 ignores top bits", B({248, 2, 25, 253, 0xF0, 0, 3, 'a', 'b', 'c'}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.in), c.result);
  }
}

// The header says 14 items: the tag, six attributes of two items each and the content. Domain 130
// reads as Hosted although ad_domain_of writes that server as 128, so what the decoder accepts is
// wider than what the encoder emits.
TEST(Decoder, ReadsEveryForm) {
  // <iq a="" b=lid-jid c=hosted d=pair e=interop f=msgr>"123\0"</iq>
  Bytes in = cat({B({248, 14, 25}),
                  cat({raw_text("a"), B({0})}),
                  cat({raw_text("b"), B({247, 1, 5, 255, 130, 0x12, 0x3F})}),
                  cat({raw_text("c"), B({247, 130, 2, 85})}),
                  cat({raw_text("d"), B({250, 0, 3})}),
                  cat({raw_text("e"), B({245, 85, 0, 1, 0, 5}), raw_text("interop")}),
                  cat({raw_text("f"), B({246, 85, 0, 9}), B({204})}),
                  B({255, 2, 0x12, 0x3F})});
  auto r = marshal::unmarshal_ref(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const NodeRef& n = *r;
  EXPECT_EQ(n.tag, "iq");
  ASSERT_EQ(n.attrs.size(), 6u);
  EXPECT_EQ(*n.get_attr("a")->str(), "");
  struct J {
    const char* key;
    Server server;
    const char* user;
    std::uint16_t device, integrator;
  };
  const J jids[] = {{"b", Server::Lid, "123", 5, 0},
                    {"c", Server::Hosted, "1", 2, 0},
                    {"d", Server::Pn, "", 0, 0},
                    {"e", Server::Interop, "1", 1, 5},
                    {"f", Server::Messenger, "1", 9, 0}};
  for (const auto& j : jids) {
    SCOPED_TRACE(j.key);
    const JidRef* got = n.get_attr(j.key)->jid();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->server, j.server);
    EXPECT_EQ(got->user, j.user);
    EXPECT_EQ(got->device, j.device);
    EXPECT_EQ(got->integrator, j.integrator);
  }
  // With an empty user the text form is the server alone, without an '@'.
  EXPECT_EQ(n.get_attr("d")->to_string(), "s.dezuzuvu.net");
  ASSERT_TRUE(n.content_str().has_value());
  // The length byte is 2 and not 130, so the last half byte is no filler: F is read as a zero
  // character and the text has four characters.
  EXPECT_EQ(*n.content_str(), std::string_view("123\0", 4));
}

TEST(Decoder, JidFormsInStringPositionsReadAsText) {
  // A JID as the tag, as a key and as content.
  Bytes in = B({248, 4, 247, 1, 5, 255, 130, 0x12, 0x3F, 250, 85, 28, 85, 250, 0, 118});
  // The four items are the tag in AD form, the key as a pair, the value "1" from token 85, and the
  // content as a pair with an empty user.
  auto r = marshal::unmarshal_ref(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->tag, "123:5@lid");
  EXPECT_EQ(r->attrs[0].key, "1@g.dz");
  EXPECT_EQ(*r->content_str(), "lid");
}

TEST(Decoder, NestingLimit) {
  auto nested = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels - 1; ++i) b.insert(b.end(), {248, 2, 25});
    b.insert(b.end(), {248, 1, 25});
    return b;
  };
  // Child lists: each inner level is a one-element list of the next node.
  auto deep = [](int levels) {
    // Each outer level adds five bytes, a node of two items whose content is a list of one.
    // deep(1) is the bare inner node.
    Bytes b;
    for (int i = 0; i < levels - 1; ++i) b.insert(b.end(), {248, 2, 25, 248, 1});
    b.insert(b.end(), {248, 1, 25});
    return b;
  };
  (void)nested;
  // The innermost node counts as a level, so 128 nodes inside each other are the most that decode.
  EXPECT_EQ(decode_error(deep(128)), "ok");
  EXPECT_EQ(decode_error(deep(129)), "Node nesting exceeded the maximum depth");
  // Nested JID markers in a string position are bounded too, not recursed without limit.
  Bytes jids = B({248, 2, 25});
  // The user of a pair may itself be a JID, so each 250 asks for another one inside.
  for (int i = 0; i < 100000; ++i) jids.push_back(250);
  EXPECT_EQ(decode_error(jids), "Node nesting exceeded the maximum depth");
}

TEST(Decoder, ForgedCountsDoNotReserveBeyondTheInput) {
  // 128 levels of "a node with 65,535 items" headers, a few hundred bytes in all.
  Bytes in;
  for (int i = 0; i < 127; ++i) in.insert(in.end(), {249, 0xFF, 0xFE, 25, 85, 85});
  CountingResource mr;
  auto r = marshal::unmarshal_ref(in, &mr);
  ASSERT_FALSE(r.has_value());
  // Space for the 32766 pairs that one such header claims would already exceed this bound, while
  // the whole input is 127 * 6 = 762 bytes.
  EXPECT_LT(mr.total, 64u * 1024);
  // The child list claims 65535 entries and holds one.
  Bytes kids = B({248, 2, 25, 249, 0xFF, 0xFF, 248, 1, 25});
  CountingResource mr2;
  EXPECT_FALSE(marshal::unmarshal_ref(kids, &mr2).has_value());
  EXPECT_LT(mr2.total, 4096u);
}

// Hostile frames whose list headers claim far more children than they hold, nested so
// that every level claims at once. What the decoder holds at its peak stays a small
// multiple of the decoded size (the nodes actually read take 128 bytes each for the six
// bytes of one level here), instead of growing with the claimed counts.
TEST(Decoder, ClaimedCountsAtEveryLevelStayWithinOneBudget) {
  auto levels = [](int n) {
    Bytes b;
    // Six bytes per level: a node of two items, then the header of a child list claiming 65535
    // entries. The next level is the first of them.
    for (int i = 0; i < n; ++i) b.insert(b.end(), {248, 2, 25, 249, 0xFF, 0xFF});
    return b;
  };
  Bytes compressed_body = levels(129);
  // Zeros compress very well, so a small frame inflates to the full size that unpack_bytes allows.
  // The decoder still stops at the nesting limit, before it gets to the padding.
  compressed_body.resize(util::kMaxDecompressedSize, 0);
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  // The leading 0 and 2 are flags bytes. Bit 0x02 sends the second payload through the inflater,
  // the first is passed on as it is.
  const Case cases[] = {
      {"600 bytes of list headers", cat({B({0}), levels(100)}), "Unexpected end of binary data"},
      {"16 KiB frame inflating to 129 levels", cat({B({2}), deflate_bytes(compressed_body)}),
       "Node nesting exceeded the maximum depth"},
  };
  for (const auto& c : cases) {
    auto body = util::unpack_bytes(Bytes(c.payload));
    ASSERT_TRUE(body.has_value()) << c.name;
    CountingResource mr;
    auto r = marshal::unmarshal_ref(body->span(), &mr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // For the first case the bound is 32 * 600 = 19200 bytes; 100 nodes of 128 bytes take 12800 of
    // it.
    EXPECT_LE(mr.peak, 32 * body->size()) << c.name << ": " << mr.peak << " bytes held for "
                                          << body->size() << " decoded (" << c.payload.size()
                                          << " received)";
  }
}

TEST(Decoder, EveryTruncationFailsCleanly) {
  Node n = NodeBuilder("message")
               .attr("to", Jid::lid("123456").with_device(3))
               .attr("id", "3EB0ABCDEF0123456789")
               .attr("type", "text")
               .children(std::array<Node, 2>{
                   NodeBuilder("enc").attr("v", "2").bytes(Bytes(300, 7)).build(),
                   NodeBuilder("device-identity").bytes(Bytes{1, 2, 3}).build()})
               .build();
  Bytes b = body(n);
  // Stops one byte short of the full payload, since each proper prefix must fail; the complete
  // body is checked after the loop to show that the input itself was valid.
  for (std::size_t len = 0; len < b.size(); ++len) {
    Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
    auto r = marshal::unmarshal_ref(cut);
    ASSERT_FALSE(r.has_value()) << len;
  }
  EXPECT_TRUE(marshal::unmarshal_ref(b).has_value());
}

// ---- round trips ----

namespace {

// Builds random trees from one seed. The generated values keep to what can be encoded and read
// back unchanged, because the round-trip test compares results with the tree it started from.
struct TreeGen {
  std::mt19937 rng;
  explicit TreeGen(unsigned seed) : rng(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string text() {
    // The samples cover the different written forms: tokens, packed digits, hex, JID texts, empty
    // and raw text.
    static const char* kSamples[] = {"iq", "message", "xyz", "123", "1A2B", "12-3.4", "", "hello world",
                                     "read-self", "123:5@lid", "77@g.dz", "9@s.dezuzuvu.net", "a@b", "ñandú",
                                     "Tq8Vn3Wc5Xe7Rb2Md9Kf4Hj6Ls1Gp0Zy3Ua8Nw5", "0", "1"};
    if (pick(4) == 0) {
      std::string s(static_cast<std::size_t>(pick(300)), 'x');
      // Digits and separators are mixed so that some texts come close to a JID or to packed digits
      // without being one. The 23 is the number of characters in the literal.
      for (auto& c : s) c = "0123456789abcdefXYZ.-:@"[pick(23)];
      return s;
    }
    return kSamples[pick(sizeof kSamples / sizeof *kSamples)];
  }
  Jid jid() {
    static const Server kServers[] = {Server::Pn, Server::Lid, Server::Group, Server::Broadcast,
                                      Server::Hosted, Server::HostedLid, Server::Interop, Server::Newsletter};
    Server s = kServers[pick(8)];
    Jid j(std::to_string(pick(100000)), s);
    // Only these servers have a domain byte in ad_domain_of. A device on one of the others would
    // be lost in the pair form and the comparison would fail.
    bool ad = s == Server::Pn || s == Server::Lid || s == Server::Hosted || s == Server::HostedLid;
    // Stays within 1 to 255, since the AD form has a single device byte.
    if (ad && pick(2)) j.device = static_cast<std::uint16_t>(1 + pick(255));
    // Device and integrator are set together, because an interop JID with integrator 0 is expected
    // as a plain pair, which has no field for a device.
    if (s == Server::Interop && pick(2)) {
      j.integrator = static_cast<std::uint16_t>(1 + pick(65535));
      j.device = static_cast<std::uint16_t>(pick(65536));
    }
    return j;
  }
  Node node(int depth) {
    // The added "t" keeps the tag from being empty, which the decoder would refuse.
    Node n(CompactString(pick(2) ? std::string("iq") : text() + "t"));
    int attrs = pick(5);
    for (int i = 0; i < attrs; ++i) {
      CompactString key("k" + std::to_string(i));
      if (pick(3) == 0) {
        n.attrs.insert(key, jid());
      } else {
        n.attrs.insert(key, CompactString(text()));
      }
    }
    // From depth 4 on only the first two cases can be drawn, so no further children are made and
    // the recursion ends.
    switch (depth > 3 ? pick(2) : pick(4)) {
      case 0:
        break;
      case 1: {
        // 70000 bytes need a length above 16 bits, which the short sizes would not exercise.
        Bytes b(static_cast<std::size_t>(pick(3) == 0 ? 70000 : pick(100)));
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(256));
        n.content = std::move(b);
        break;
      }
      case 2: {
        std::vector<Node> kids;
        // At least one child, because an empty list is written as a lone 0 and not as a list
        // header.
        int k = 1 + pick(4);
        for (int i = 0; i < k; ++i) kids.push_back(node(depth + 1));
        n.content = std::move(kids);
        break;
      }
      default:
        n.content = CompactString(pick(2) ? "123" : "read-self");
    }
    return n;
  }
};

// Tags, attribute texts and the content, with texts and bytes both shown as their bytes
// (raw string content is read back as bytes).
std::string shape(const Node& n) {
  std::string out = "<" + n.tag.str();
  for (const AttrPair& p : n.attrs) out += " " + p.key.str() + "=" + node_value_to_string(p.value);
  out += ">";
  if (n.content) {
    if (auto b = std::get_if<Bytes>(&*n.content)) out += std::string(b->begin(), b->end());
    if (auto t = std::get_if<CompactString>(&*n.content)) out += t->str();
    if (auto k = std::get_if<std::vector<Node>>(&*n.content)) {
      for (const Node& c : *k) out += shape(c);
    }
  }
  return out + "</>";
}

}  // namespace

TEST(RoundTrip, GeneratedTreesComeBackUnchanged) {
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    TreeGen g(seed);
    Node n = g.node(0);
    Bytes payload = encode(n);
    auto unpacked = util::unpack_bytes(Bytes(payload));
    ASSERT_TRUE(unpacked.has_value());
    auto owned = OwnedNodeRef::decode(*unpacked);
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    Node back = owned->root().to_owned();
    // Encoding the decoded tree gives the same bytes.
    EXPECT_EQ(encode(back), payload);
    // Jid values come back structured and equal; texts come back as texts.
    for (std::size_t i = 0; i < n.attrs.size(); ++i) {
      const NodeValue& a = n.attrs[i].value;
      const NodeValue& b = back.attrs[i].value;
      // The check runs in one direction only. A text such as "123:5@lid" is written in AD form and
      // may come back as a Jid; shape compares such values by their text.
      if (auto j = std::get_if<Jid>(&a)) {
        ASSERT_TRUE(std::holds_alternative<Jid>(b));
        EXPECT_EQ(std::get<Jid>(b), *j);
      }
    }
    EXPECT_EQ(shape(back), shape(n));
  }
}

// ---- string classification ----

TEST(Classify, Hints) {
  struct Case {
    std::string text;
    StringHint hint;
  };
  // The rows pin down the order of the checks. "0" and "1" are tokens although they are digits as
  // well, and 60 digits are nibble although they are too long for a token. Case matters: "1a2b" is
  // no hex and "1@LID" names no known server.
  const Case cases[] = {
      {"", StringHint::empty()},
      {"0", StringHint::token(45)},
      {"1", StringHint::token(85)},
      {"iq", StringHint::token(25)},
      {"read-self", StringHint::double_token(0, 0)},
      {"123", StringHint::nibble()},
      {"12-3.4", StringHint::nibble()},
      {std::string(60, '5'), StringHint::nibble()},
      {"1A2B", StringHint::hex()},
      {"1a2b", StringHint::raw()},
      {"abc", StringHint::raw()},
      {std::string(45, 'a') + "@lid", StringHint::raw()},  // 49 bytes: no JID check
      {"123:5@lid", StringHint::jid_shape(JidMeta::ad(1, 5, 3, 6))},
      {"5@g.dz", StringHint::jid_shape(JidMeta::pair(1, 2))},
      {"@lid", StringHint::jid_shape(JidMeta::pair(0, 1))},
      {"a@b", StringHint::raw()},     // server names no server kind
      {"abc@", StringHint::raw()},    // empty server text
      {"1@LID", StringHint::raw()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoder::classify_string_hint(c.text), c.hint);
  }
}

TEST(Classify, JidShapes) {
  struct Case {
    std::string text;
    std::optional<JidMeta> meta;
  };
  // The arguments of ad are domain, device, end of user and start of server: in "123:5@lid" the
  // user ends at 3 and the server starts at 6. In "123_7:5@lid" both suffixes are cut, while
  // "123_x" keeps its tail because x is no number. "abc@" has a shape here even though
  // classify_string_hint turns it down for its empty server.
  const Case cases[] = {
      {"123:5@lid", JidMeta::ad(1, 5, 3, 6)},
      {"123_7:5@lid", JidMeta::ad(1, 5, 3, 8)},
      {"123.4:5@lid", JidMeta::ad(1, 5, 5, 8)},
      {"123:300@lid", JidMeta::pair(7, 8)},
      {"123:5@broadcast", JidMeta::pair(3, 6)},
      {"123_x@lid", JidMeta::pair(5, 6)},
      {"9:2@hosted", JidMeta::ad(128, 2, 1, 4)},
      {"9:2@hosted.lid", JidMeta::ad(129, 2, 1, 4)},
      {"9:+2@s.dezuzuvu.net", JidMeta::ad(0, 2, 1, 5)},
      {"@lid", JidMeta::pair(0, 1)},
      {"abc@", JidMeta::pair(3, 4)},
      {"abc", std::nullopt},
      {std::string(255, 'u') + "@lid", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoder::parse_jid_meta(c.text), c.meta);
  }
}

TEST(ValueRef, ToJid) {
  // The numbers after the server are agent 0, device 2 and integrator 0; the device appears in the
  // text form below.
  ValueRef j = JidRef{NodeStr::borrowed("5"), Server::Lid, 0, 2, 0};
  EXPECT_EQ(j.to_jid(), Jid::lid("5").with_device(2));
  EXPECT_EQ(j.to_string(), "5:2@lid");
  EXPECT_TRUE(std::holds_alternative<Jid>(j.to_node_value()));
  ValueRef t = NodeStr::borrowed("7@g.dz");
  EXPECT_EQ(t.to_jid(), Jid::group("7"));
  ValueRef bad = NodeStr::borrowed("7@nowhere");
  // An unknown server gives no value here, not an error.
  EXPECT_EQ(bad.to_jid(), std::nullopt);
}

// Random damage to valid payloads gives a tree or a codec error, and any tree decoded
// from damaged bytes encodes again and reads back.
TEST(Decoder, DamagedPayloadsNeverCrash) {
  std::mt19937 rng(11);
  std::vector<Bytes> seeds;
  for (unsigned s = 1; s <= 8; ++s) {
    TreeGen g(s);
    // Starting at depth 2 leaves fewer levels below and keeps the seeds small.
    Node n = g.node(2);
    seeds.push_back(body(n));
  }
  std::size_t decoded = 0;
  for (int round = 0; round < 8000; ++round) {
    Bytes b = seeds[static_cast<std::size_t>(round) % seeds.size()];
    // Cutting a long seed is damage in itself, and it raises the chance that an edit hits
    // structure and not a long run of content bytes.
    if (b.size() > 2000) b.resize(2000);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = rng() % b.size();
      // One to four edits per round overwrite, remove or insert a byte. The last two shift what
      // follows, so counts and lengths no longer match the data.
      switch (rng() % 3) {
        case 0:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
      }
    }
    auto r = marshal::unmarshal_ref(b);
    // An error is a valid outcome; only trees that decode go through the second half.
    if (!r) continue;
    ++decoded;
    // Damage can produce values the generator never makes, so this checks that what the decoder
    // accepts the encoder can write.
    auto again = marshal::marshal_exact(r->to_owned());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // The offset of 1 skips the flags byte that marshal_exact adds.
    ASSERT_TRUE(marshal::unmarshal_ref(std::span<const std::uint8_t>(again->data() + 1, again->size() - 1)).has_value());
  }
  // Without this, the test would also pass if no damaged payload ever decoded and the re-encoding
  // part never ran.
  EXPECT_GT(decoded, 0u);
}
