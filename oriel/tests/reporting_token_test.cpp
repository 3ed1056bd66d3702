#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reporting_token/reporting_token.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace reporting_token_test {
namespace {

namespace rt = oriel::reporting_token;
using Bytes = std::vector<std::uint8_t>;
using oriel_binary::Jid;
using oriel_proto::Message;

Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::array<std::uint8_t, 32> fixed_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

// The token computed independently: HKDF (library form) then HMAC over `hmac_input`.
std::array<std::uint8_t, 16> expected_token(std::span<const std::uint8_t> secret, std::string_view id,
                                            const Jid& a, const Jid& b, std::span<const std::uint8_t> hmac_input) {
  std::string info(id);
  info += a.to_string();
  info += b.to_string();
  info += "Report Token";
  std::array<std::uint8_t, 32> key{};
  EXPECT_TRUE(oriel_signal::crypto::hkdf_sha256_into(
      secret, std::nullopt, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), key));
  const std::span<const std::uint8_t> parts[] = {hmac_input};
  const auto mac = oriel_signal::crypto::hmac_sha256_parts(key, parts);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

Message text_message(std::string t) {
  Message m;
  m.text = std::move(t);
  return m;
}

TEST(ReportingToken, PlainTextMacsExactlyTheEncodedBodyUnderTheDerivedKey) {
  const auto secret = fixed_secret();
  const Jid own = Jid::pn("15550001111");
  const Jid to = Jid::lid("98765");
  const Message m = text_message("hi there");
  const auto tok = rt::generate_reporting_token(m, "3EB0ABC", own, to, std::span<const std::uint8_t>(secret));
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->message_secret, secret);
  EXPECT_EQ(tok->version, 2u);
  Bytes field1 = b({0x0A, 8});
  const Bytes body = text_bytes("hi there");
  field1.insert(field1.end(), body.begin(), body.end());
  EXPECT_EQ(tok->token, expected_token(secret, "3EB0ABC", own, to, field1));
  // Same inputs, same token; the message-level context (field 35) does not count.
  Message with_ctx = m;
  with_ctx.message_context_info = rt::reporting_context_info(secret);
  EXPECT_EQ(rt::generate_reporting_token(with_ctx, "3EB0ABC", own, to, std::span<const std::uint8_t>(secret)), tok);
  // A group message names the group twice.
  const Jid group = Jid::group("120363000000000001");
  const auto g = rt::generate_reporting_token(m, "ID2", group, group, std::span<const std::uint8_t>(secret));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->token, expected_token(secret, "ID2", group, group, field1));
}

TEST(ReportingToken, ExcludedOrUnselectedContentGivesNoToken) {
  std::vector<std::pair<const char*, Message>> cases;
  Message m;
  m.text = "x";
  m.reaction_message.emplace();
  cases.emplace_back("reaction", m);
  m = text_message("x");
  m.enc_reaction_message.emplace();
  cases.emplace_back("enc reaction", m);
  m = text_message("x");
  m.poll_update_message.emplace();
  cases.emplace_back("poll update", m);
  m = text_message("x");
  m.keep_in_chat_message.emplace();
  cases.emplace_back("keep in chat", m);
  cases.emplace_back("empty", Message{});
  m = Message{};
  m.message_context_info = rt::reporting_context_info(fixed_secret());
  cases.emplace_back("only field 35", m);
  for (const auto& [name, msg] : cases) {
    EXPECT_FALSE(rt::generate_reporting_token(msg, "id", Jid::pn("1"), Jid::pn("2"), std::nullopt)) << name;
  }
}

TEST(ReportingToken, CollectionFiltersNestsAndSortsEachLevel) {
  // Field 6 (extended text) holding field 1 "ab" and field 5 (not selected), then field 1.
  const Bytes ext = b({0x32, 6, 0x0A, 2, 'a', 'b', 0x28, 0x01, 0x0A, 1, 'z'});
  const auto out = rt::extract_reporting_token_content(ext, rt::REPORTING_TOKEN_FIELDS);
  ASSERT_TRUE(out);
  // Field 1 first (sorted), then field 6 rebuilt around its field 1 only.
  EXPECT_EQ(*out, b({0x0A, 1, 'z', 0x32, 4, 0x0A, 2, 'a', 'b'}));

  // Two occurrences of one field keep their input order; unknown fields are skipped.
  const Bytes dup = b({0x0A, 1, 'b', 0x98, 0x01, 0x00, 0x0A, 1, 'a'});
  EXPECT_EQ(rt::extract_reporting_token_content(dup, rt::REPORTING_TOKEN_FIELDS),
            b({0x0A, 1, 'b', 0x0A, 1, 'a'}));

  // Field 37 wraps a Message in its field 1: both levels are rebuilt.
  const Bytes fp = b({0xAA, 0x02, 7, 0x0A, 5, 0x0A, 1, 'q', 0x10, 0x01});
  EXPECT_EQ(rt::extract_reporting_token_content(fp, rt::REPORTING_TOKEN_FIELDS),
            b({0xAA, 0x02, 5, 0x0A, 3, 0x0A, 1, 'q'}));

  // An image whose context has neither 21 nor 22: the context drops, field 2 stays.
  const Bytes img = b({0x1A, 8, 0x12, 1, 'u', 0x8A, 0x01, 2, 0x08, 0x01});
  EXPECT_EQ(rt::extract_reporting_token_content(img, rt::REPORTING_TOKEN_FIELDS), b({0x1A, 3, 0x12, 1, 'u'}));

  // A field running past the end stops the walk; what came before still counts.
  EXPECT_EQ(rt::extract_reporting_token_content(b({0x0A, 1, 'a', 0x0A, 9, 'b'}), rt::REPORTING_TOKEN_FIELDS),
            b({0x0A, 1, 'a'}));
  // Group wire types and unreadable keys fail the level.
  EXPECT_FALSE(rt::collect_reporting_token_pieces(b({0x0A, 1, 'a', 0x0B}), rt::REPORTING_TOKEN_FIELDS));
  EXPECT_FALSE(rt::collect_reporting_token_pieces(b({0x0A, 1, 'a', 0x80}), rt::REPORTING_TOKEN_FIELDS));
  EXPECT_FALSE(rt::collect_reporting_token_pieces(Bytes{}, rt::REPORTING_TOKEN_FIELDS));
  EXPECT_EQ(rt::REPORTING_TOKEN_FIELDS.size(), 27u);
}

TEST(ReportingToken, HostileNestingSelectsNothingInsteadOfRecursingWithoutBound) {
  auto wrap = [](const Bytes& inner, Bytes key) {
    Bytes out = std::move(key);
    for (std::size_t v = inner.size(); ; v >>= 7) {
      out.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      if (v <= 0x7F) break;
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  Bytes deep = b({0x0A, 1, 'a'});
  for (int i = 0; i < 300; ++i) deep = wrap(wrap(deep, b({0x0A})), b({0xAA, 0x02}));
  EXPECT_FALSE(rt::collect_reporting_token_pieces(deep, rt::REPORTING_TOKEN_FIELDS));
}

TEST(ReportingToken, OutOfOrderFieldsGiveTheSameTokenAsSortedOnes) {
  const auto secret = fixed_secret();
  Message m = text_message("t");
  m.image_message.emplace();
  m.image_message->field_2 = "u";
  const Bytes sorted = oriel_core::codec::message_to_vec(m);
  // Image (field 3) before text (field 1).
  const Bytes swapped = b({0x1A, 3, 0x12, 1, 'u', 0x0A, 1, 't'});
  const auto s = std::span<const std::uint8_t>(secret);
  EXPECT_EQ(rt::generate_reporting_token_from_encoded(m, sorted, "i", Jid::pn("1"), Jid::pn("2"), s),
            rt::generate_reporting_token_from_encoded(m, swapped, "i", Jid::pn("1"), Jid::pn("2"), s));
}

TEST(ReportingToken, ShortExistingSecretIsReplacedWithAWarning) {
  oriel::testing::LogCapture log("oriel::reporting_token");
  const Bytes short_secret(31, 0x11);
  const Message m = text_message("hello");
  const auto tok = rt::generate_reporting_token(m, "id", Jid::pn("1"), Jid::pn("2"), std::span(short_secret));
  ASSERT_TRUE(tok);
  EXPECT_TRUE(log.has("warning Invalid existing secret size, generating new one"));
  Bytes field1 = b({0x0A, 5});
  const Bytes body = text_bytes("hello");
  field1.insert(field1.end(), body.begin(), body.end());
  EXPECT_EQ(tok->token, expected_token(tok->message_secret, "id", Jid::pn("1"), Jid::pn("2"), field1));
  const auto again = rt::generate_reporting_token(m, "id", Jid::pn("1"), Jid::pn("2"), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->message_secret, tok->message_secret);
}

TEST(ReportingToken, LongMessageIdStillDerivesTheKey) {
  const std::string id(300, 'A');
  const auto secret = fixed_secret();
  const auto tok = rt::generate_reporting_token(text_message("x"), id, Jid::pn("1"), Jid::pn("2"),
                                                std::span<const std::uint8_t>(secret));
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->token, expected_token(secret, id, Jid::pn("1"), Jid::pn("2"), b({0x0A, 1, 'x'})));
}

TEST(ReportingToken, DecodeVarintBounds) {
  struct Case {
    Bytes in;
    std::optional<std::pair<std::uint64_t, std::size_t>> out;
  };
  const Case cases[] = {
      {b({0x00}), std::pair{0ull, 1ul}},
      {b({0xAC, 0x02}), std::pair{300ull, 2ul}},
      {b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::pair{~0ull, 10ul}},
      {b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), std::pair{~0ull, 10ul}},
      {b({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt},
      {b({0x80}), std::nullopt},
      {Bytes{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rt::decode_varint(cases[i].in), cases[i].out) << i;
}

TEST(ReportingToken, NodeAndContextCarryTokenAndSecret) {
  rt::ReportingToken tok;
  tok.token.fill(0x5A);
  const auto node = rt::build_reporting_node(tok);
  EXPECT_EQ(node.tag.view(), "reporting");
  EXPECT_TRUE(node.attrs.empty());
  const auto* child = node.get_optional_child("reporting_token");
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->attrs.get("v"), nullptr);
  EXPECT_EQ(oriel_binary::node_value_to_string(*child->attrs.get("v")), "2");
  const auto* content = std::get_if<0>(&*child->content);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(*content, Bytes(16, 0x5A));

  const auto secret = fixed_secret();
  const auto ctx = rt::reporting_context_info(secret);
  oriel_proto::MessageContextInfo want;
  want.message_secret = Bytes(secret.begin(), secret.end());
  want.field_8 = 2;
  EXPECT_EQ(oriel_core::codec::message_context_info_to_vec(ctx), oriel_core::codec::message_context_info_to_vec(want));
}

}  // namespace
}  // namespace reporting_token_test
