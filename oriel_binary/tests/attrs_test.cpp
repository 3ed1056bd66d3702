/*
 * Checks how attributes are read from received and owned nodes, and how the resulting errors are
 * worded. Most tests encode a built node, decode it again through Received and put an attribute
 * parser on the result. The parser has two ways to fail, and the tests keep them apart: some
 * accessors record an error that finish reports later, others return it to the caller at once. The
 * last test covers the message of each kind of BinaryError listed in its table, without any
 * parser.
 */
#include <gtest/gtest.h>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

using namespace oriel_binary;

namespace {

// A received node built from an owned one, attributes in the given order.
struct Received {
  std::vector<std::uint8_t> bytes;
  NodeRef node;
  // marshal_exact puts a flags byte in front that unmarshal_ref does not take, so it is erased
  // before decoding. The bytes stay a member so that the node decoded from them has its input
  // around as long as it lives.
  explicit Received(const Node& n) : bytes(*marshal::marshal_exact(n)) {
    bytes.erase(bytes.begin());
    node = std::move(*marshal::unmarshal_ref(bytes));
  }
};

Node with_t(std::string_view v) { return NodeBuilder("x").attr("t", std::string(v)).build(); }

}  // namespace

TEST(AttrParserRef, NodeWithoutAttributes) {
  Received r(NodeBuilder("x").build());
  AttrParserRef p(r.node);
  EXPECT_FALSE(p.optional_string("a").has_value());
  EXPECT_FALSE(p.optional_bool("a"));
  EXPECT_FALSE(p.optional_u64("a").has_value());
  EXPECT_FALSE(p.optional_jid("a").has_value());
  // Absent optional attributes are no failure, so nothing has been recorded up to here.
  EXPECT_TRUE(p.finish().has_value());
  auto req = p.required_string("id");
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().message(), "Missing required attribute: id");
  // required_string handed its error to the caller, so finish still succeeds.
  EXPECT_TRUE(p.finish().has_value());
  // unix_time has no way to return a failure. It gives 0 and records the missing key, which makes
  // finish fail from here on.
  EXPECT_EQ(p.unix_time("t"), 0);
  auto f = p.finish();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "Multiple attribute parsing errors: [AttrParse(\"Required attribute 't' not found\")]");
  EXPECT_EQ(p.jid("from"), Jid());
}

TEST(AttrParserRef, Numbers) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    const char* error;  // recorded by the failing accessor, if any
  };
  // Each text is read both as signed and as unsigned. "-5" fits only the signed type, and
  // 9223372036854775808, one above the signed maximum, only the unsigned one. A leading plus sign
  // and leading zeros are accepted, a leading space is not.
  const Case cases[] = {
      {"1700000000", 1700000000, 1700000000u, nullptr},
      {"-5", -5, std::nullopt, "Failed to parse u64 from '-5' for key 't': invalid digit found in string"},
      {"+7", 7, 7u, nullptr},
      {"007", 7, 7u, nullptr},
      {"", std::nullopt, std::nullopt, "Failed to parse i64 from '' for key 't': cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt, std::nullopt,
       "Failed to parse u64 from '18446744073709551616' for key 't': number too large to fit in target type"},
      {"9223372036854775808", std::nullopt, 9223372036854775808u,
       "Failed to parse i64 from '9223372036854775808' for key 't': number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, std::nullopt,
       "Failed to parse i64 from '-9223372036854775809' for key 't': number too small to fit in target type"},
      {" 1", std::nullopt, std::nullopt, "Failed to parse i64 from ' 1' for key 't': invalid digit found in string"},
      {"+", std::nullopt, std::nullopt, "Failed to parse i64 from '+' for key 't': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Received r(with_t(c.value));
    AttrParserRef p(r.node);
    EXPECT_EQ(p.get_i64("t", true), c.i64);
    EXPECT_EQ(p.optional_unix_time("t"), c.i64);
    // On failure unix_milli falls back to 0 where the optional accessors give no value.
    EXPECT_EQ(p.unix_milli("t"), c.i64.value_or(0));
    EXPECT_EQ(p.optional_u64("t"), c.u64);
    if (c.error) {
      bool found = false;
      // Several accessors have run on the same parser by now and may each have recorded a failure,
      // so the list is searched for the expected text instead of being compared as a whole.
      for (const auto& e : p.errors()) found |= e.text() == c.error;
      EXPECT_TRUE(found) << p.finish().error().message();
    } else {
      EXPECT_TRUE(p.finish().has_value());
    }
  }
}

TEST(AttrParserRef, Booleans) {
  for (const char* t : {"true", "True", "TRUE", "1", "t", "T"}) EXPECT_EQ(coerce_protocol_bool(t), true) << t;
  for (const char* f : {"false", "False", "FALSE", "0", "f", "F"}) EXPECT_EQ(coerce_protocol_bool(f), false) << f;
  // Only the spellings in the two lists above count: "tRUE" mixes cases in a way that is not among
  // them, and a space is not trimmed.
  for (const char* u : {"yes", "tRUE", "on", " 1", ""}) EXPECT_EQ(coerce_protocol_bool(u), std::nullopt) << u;

  Received zero(NodeBuilder("x").attr("offline", "0").build());
  AttrParserRef p0(zero.node);
  EXPECT_FALSE(p0.optional_bool("offline"));
  EXPECT_TRUE(p0.finish().has_value());

  // "yes" reads as false just like "0" above; only the recorded error tells the two apart.
  Received yes(NodeBuilder("x").attr("offline", "yes").build());
  AttrParserRef p(yes.node);
  EXPECT_FALSE(p.optional_bool("offline"));
  EXPECT_EQ(p.optional_bool_value("offline"), std::nullopt);
  // Two reads of the same bad attribute give two entries, as failures are not merged by key.
  ASSERT_EQ(p.errors().size(), 2u);
  EXPECT_EQ(p.errors()[0].text(), "Failed to parse bool from 'yes' for key 'offline'");
}

TEST(AttrParserRef, Jids) {
  Received structured(NodeBuilder("x").attr("from", Jid::lid("5").with_device(2)).build());
  AttrParserRef ps(structured.node);
  EXPECT_EQ(ps.get_jid("from", true), Jid::lid("5").with_device(2));
  // A JID value asked for as a number fails with its text form in the message.
  EXPECT_FALSE(ps.get_i64("from", true).has_value());
  EXPECT_EQ(ps.errors()[0].text(), "Failed to parse i64 from '5:2@lid' for key 'from': invalid digit found in string");

  Received bad(NodeBuilder("x").attr("from", "123@foo").build());
  AttrParserRef p(bad.node);
  EXPECT_FALSE(p.optional_jid("from").has_value());
  EXPECT_EQ(p.errors().back().text(), "Invalid JID: 123@foo");
  // This accessor returns the detailed reason, while optional_jid recorded only a short text
  // naming the value.
  auto res = p.optional_jid_result("from");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "JID parsing error: Invalid JID format: unknown server: foo");
  ASSERT_NE(res.error().jid_error(), nullptr);
  EXPECT_EQ(res.error().jid_error()->message(), "unknown server: foo");
  EXPECT_EQ(p.jid("from"), Jid());
  EXPECT_EQ(p.required_jid("to").error().message(), "Missing required attribute: to");
  // One entry is from optional_jid and one from jid.
  EXPECT_EQ(p.errors().size(), 2u);  // direct errors are not recorded

  Received text(NodeBuilder("x").attr("from", "12@broadcast").build());
  AttrParserRef pt(text.node);
  EXPECT_EQ(*pt.required_jid("from"), Jid("12", Server::Broadcast));
  EXPECT_EQ(**pt.optional_jid_result("from"), Jid("12", Server::Broadcast));
  // An absent key counts as success with an empty optional inside, hence two levels to unwrap.
  EXPECT_FALSE(pt.optional_jid_result("none")->has_value());
}

TEST(AttrParserRef, FinishListsFailuresInOrderAndFirstKeyWins) {
  // The value is x, a quote, y and a backslash. It shows that texts inside the error list are
  // quoted and escaped, so the quote and the backslash each gain a backslash in the expected
  // message.
  Received r(NodeBuilder("x").attr("count", "x\"y\\").build());
  AttrParserRef p(r.node);
  p.get_raw("id", true);
  p.optional_u64("count");
  auto f = p.finish();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), BinaryError::Kind::AttrList);
  EXPECT_EQ(f.error().message(),
            "Multiple attribute parsing errors: [AttrParse(\"Required attribute 'id' not found\"), "
            "AttrParse(\"Failed to parse u64 from 'x\\\"y\\\\' for key 'count': invalid digit found in string\")]");
  EXPECT_EQ(p.finish().error().list().size(), 2u);  // finish keeps the list

  // A payload without its flags byte: a list of 5 items, the tag 25, then key k with value 1 and
  // key k with value 2. Each 252 starts a text and is followed by its length. Writing the bytes by
  // hand puts the same key in twice.
  std::vector<std::uint8_t> dup = {248, 5, 25, 252, 1, 'k', 252, 1, '1', 252, 1, 'k', 252, 1, '2'};
  auto n = marshal::unmarshal_ref(dup);
  AttrParserRef pd(*n);
  EXPECT_EQ(pd.optional_u64("k"), 1u);
}

TEST(AttrParser, OwnedNode) {
  Node n = NodeBuilder("x").attr("a", "T").attr("to", Jid::pn("1")).attr("b", "nope").build();
  AttrParser p(n);
  EXPECT_TRUE(p.optional_bool("a"));
  // A Jid value is converted to its text form when a string is asked for.
  EXPECT_EQ(p.get_string_value("to", true), "1@s.dezuzuvu.net");
  EXPECT_EQ(p.optional_string("missing"), std::nullopt);
  EXPECT_EQ(p.get_bool("b", false), std::nullopt);
  // The second argument makes the key required, so the null result is also recorded and appears in
  // the list below.
  EXPECT_EQ(p.get_raw("zz", true), nullptr);
  auto f = p.finish();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(),
            "Multiple attribute parsing errors: [AttrParse(\"Failed to parse bool from 'nope' for key 'b'\"), "
            "AttrParse(\"Required attribute 'zz' not found\")]");
}

TEST(BinaryError, Displays) {
  struct Case {
    BinaryError e;
    std::string text;
  };
  // The attr_list row shows that nested errors are printed with their kind and quoted argument,
  // not with the sentence they give on their own. The UTF-8 row has index 3 first and length 1
  // second.
  const Case cases[] = {
      {BinaryError::io(IoError{IoError::Kind::Other, "gone"}), "I/O error: gone"},
      {BinaryError::invalid_token(241), "Invalid token read from stream: 241"},
      {BinaryError::invalid_node(), "Invalid node format"},
      {BinaryError::non_string_key(), "Attribute key was not a string"},
      {BinaryError::attr_parse("x"), "Attribute parsing failed: x"},
      {BinaryError::missing_attr("id"), "Missing required attribute: id"},
      {BinaryError::invalid_utf8(Utf8Error{3, 1}), "Data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {BinaryError::zlib("bad"), "Zlib decompression error: bad"},
      {BinaryError::jid(JidError::invalid_format("unknown server: q")), "JID parsing error: Invalid JID format: unknown server: q"},
      {BinaryError::unexpected_eof(), "Unexpected end of binary data"},
      {BinaryError::empty_data(), "Received empty data where payload was expected"},
      {BinaryError::leftover_data(3), "Leftover data after decoding: 3 bytes"},
      {BinaryError::attr_list({BinaryError::missing_attr("a"), BinaryError::missing_attr("b")}),
       "Multiple attribute parsing errors: [MissingAttr(\"a\"), MissingAttr(\"b\")]"},
      {BinaryError::max_depth_exceeded(), "Node nesting exceeded the maximum depth"},
      {BinaryError::plan_mismatch(), "Exact-marshal encode diverged from its size plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
  // Io, InvalidUtf8 and Jid carry their inner error as the cause; a copy keeps it.
  BinaryError j = cases[8].e;
  // These checks pick rows by position: 0 is the I/O error, 4 the plain attribute error, 6 the
  // UTF-8 error and 8 the JID error. A row inserted before them shifts the numbers.
  ASSERT_NE(j.jid_error(), nullptr);
  EXPECT_EQ(j.jid_error()->display(), "Invalid JID format: unknown server: q");
  EXPECT_NE(cases[0].e.io_error(), nullptr);
  EXPECT_NE(cases[6].e.utf8_error(), nullptr);
  EXPECT_EQ(cases[4].e.jid_error(), nullptr);
  // The line feed has a short escape, while the control character 1 is written as a number in
  // braces.
  EXPECT_EQ(debug_quote("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u{1}\"");
}
