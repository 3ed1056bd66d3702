// Server answers that are malformed or out of range, read by every "encrypt" parser: one
// table, each answer with what the client makes of it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "oriel/prekeys/prekey_fetch.hpp"
#include "prekeys/prekey_specs.hpp"
#include "prekeys_test_support.hpp"

namespace oriel::prekeys::prekeys_bad_input_test {
namespace {

using namespace test;
using oriel_binary::Jid;
using oriel_binary::NodeRef;

// Names the parser a table row is meant for, so rows for five different parsers can share one
// table and one loop. A new enumerator needs its own case in read(), because without one the row
// would compare against an empty string.
enum class Reader { Count, Digest, KeyRef, SignedKey, Fetch };

// What a parser made of an answer, as one line.
std::string read(Reader reader, const NodeRef& n) {
  // Each branch folds success and failure into one string. A success starts with a fixed word such
  // as "count" or "id", while a failure is the parser's own error message, so changing that
  // wording breaks the rows that expect it.
  switch (reader) {
    case Reader::Count: {
      auto r = PreKeyCountSpec{}.parse_response(n);
      return r ? fmt::format("count {}", *r) : r.error().message();
    }
    case Reader::Digest: {
      auto r = DigestKeyBundleSpec{}.parse_response(n);
      return r ? fmt::format("registration {}", r->registration_id) : r.error().message();
    }
    // This parser has three outcomes: an error, a success holding no key, and a key. An unusable
    // id gives "nothing", whereas a missing or wrongly sized value is an error.
    case Reader::KeyRef: {
      auto r = PreKeyUtils::node_to_pre_key_ref(n);
      if (!r) return r.error().message();
      return *r ? fmt::format("id {}", (*r)->id) : "nothing";
    }
    case Reader::SignedKey: {
      auto r = SignedPreKeyNode::try_from_node_ref(n);
      return r ? fmt::format("id {}", r->id) : r.error().message();
    }
    // Both headings are printed even when their lists are empty, so "rejected bundles" means the
    // user was dropped from both. With at most one user per answer, the order of the bundles
    // cannot affect the string.
    case Reader::Fetch: {
      auto r = PreKeyUtils::parse_prekeys_response(n, {});
      if (!r) return r.error().message();
      std::string out = "rejected";
      for (const auto& d : r->rejected) out += fmt::format(" {}/{}", d.jid.to_string(), d.code);
      out += " bundles";
      for (const auto& [jid, b] : r->bundles) out += fmt::format(" {}:{}", jid.user_view(), jid.device);
      return out;
    }
  }
  // Reached only by a value outside the enumerators, since every case returns.
  return {};
}

// nullopt leaves the attribute out, while "" sends it present but empty; the table checks both.
Node count(std::optional<std::string_view> value) {
  auto b = NodeBuilder("count");
  if (value) b = std::move(b).attr("value", *value);
  return answer({std::move(b).build()});
}

// Identity and hash keep fixed contents, so only the registration bytes vary between rows.
Node digest_with_registration(Bytes reg) {
  return answer({parent("digest", {bytes_node("registration", std::move(reg)), bytes_node("identity", filled(32, 1)),
                                   bytes_node("hash", filled(20, 2))})});
}

// A user entry holding an error child instead of key material; only the code varies.
Node fetch_error(std::string_view code) {
  return answer({parent("list", {NodeBuilder("user")
                                     .attr("jid", Jid::pn("5"))
                                     .children({NodeBuilder("error").attr("code", code).build()})
                                     .build()})});
}

// The user text goes to Jid::pn with its colon. The entry carries a signed key but no one-time
// key, and still yields a bundle.
Node fetch_user(std::string_view user) {
  return answer({parent("list", {NodeBuilder("user")
                                     .attr("jid", Jid::pn(user))
                                     .children({bytes_node("registration", {0, 0, 0, 1}), bytes_node("identity", filled(32, 1)),
                                                skey_node({0, 0, 1}, filled(32, 2), filled(64, 3))})
                                     .build()})});
}

TEST(PreKeyBadInput, ServerAnswers) {
  struct Case {
    const char* name;
    Reader reader;
    Node answer;
    std::string expected;
  };
  // Binary numbers are big-endian: {1, 2, 3} is 0x010203 = 66051, and of five bytes only the first
  // four count, 0x01020304 = 16909060. A key id of exactly three bytes is read as binary, so "xyz"
  // is 0x78797a = 7895418; other lengths here are trimmed and read as hex text, so " 1a2b " is
  // 6699, and "100000000" is 2^32, one past the 32-bit range. A device suffix is split off only if
  // numeric: "123:7" is user 123, device 7, but "123:x" stays whole with device 0, printed
  // "123:x:0".
  const Case cases[] = {
      {"count absent", Reader::Count, count(std::nullopt), "count 0"},
      {"count empty", Reader::Count, count(""), "count 0"},
      {"count abc", Reader::Count, count("abc"), "count 0"},
      {"count -3", Reader::Count, count("-3"), "count 0"},
      {"count lone sign", Reader::Count, count("+"), "count 0"},
      {"count 2^64", Reader::Count, count("18446744073709551616"), "count 0"},
      {"count +7", Reader::Count, count("+7"), "count 7"},
      {"count 007", Reader::Count, count("007"), "count 7"},
      {"no count", Reader::Count, answer({}), "Missing <count> node in response"},
      {"registration 3 bytes", Reader::Digest, digest_with_registration({1, 2, 3}), "registration 66051"},
      {"registration 5 bytes", Reader::Digest, digest_with_registration({1, 2, 3, 4, 5}), "registration 16909060"},
      {"registration text", Reader::Digest,
       answer({parent("digest", {text_node("registration", "7"), bytes_node("identity", {1}), bytes_node("hash", {1})})}),
       "registration 0"},
      {"key id with blanks", Reader::KeyRef, key_node("key", text_bytes(" 1a2b "), filled(32, 1)), "id 6699"},
      {"key id 3-byte text is binary", Reader::KeyRef, key_node("key", text_bytes("xyz"), filled(32, 1)), "id 7895418"},
      {"key id zz", Reader::KeyRef, key_node("key", text_bytes("zz"), filled(32, 1)), "nothing"},
      {"key id blanks only", Reader::KeyRef, key_node("key", text_bytes("    "), filled(32, 1)), "nothing"},
      {"key id beyond 32 bits", Reader::KeyRef, key_node("key", text_bytes("100000000"), filled(32, 1)), "nothing"},
      {"key id not utf-8", Reader::KeyRef, key_node("key", {0xFF, 0xFE}, filled(32, 1)), "nothing"},
      {"key id empty, value bad", Reader::KeyRef, key_node("key", {}, filled(3, 1)), "nothing"},
      {"key value missing", Reader::KeyRef, parent("key", {bytes_node("id", {0, 0, 1})}), "Missing pre-key value"},
      {"key value 31 bytes", Reader::KeyRef, key_node("key", {0, 0, 1}, filled(31, 1)), "Invalid pre-key value length"},
      {"signature 63 bytes", Reader::SignedKey, skey_node({0, 0, 1}, filled(32, 1), filled(63, 1)),
       "signed prekey signature must be 64 bytes"},
      {"code 406", Reader::Fetch, fetch_error("406"), "rejected 5@s.dezuzuvu.net/406 bundles"},
      {"code 70000", Reader::Fetch, fetch_error("70000"), "rejected bundles"},
      {"code x", Reader::Fetch, fetch_error("x"), "rejected bundles"},
      {"user 123:7", Reader::Fetch, fetch_user("123:7"), "rejected bundles 123:7"},
      {"user 123:x", Reader::Fetch, fetch_user("123:x"), "rejected bundles 123:x:0"},
      {"user 123:", Reader::Fetch, fetch_user("123:"), "rejected bundles 123::0"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // identifies which one failed.
  for (const Case& c : cases) EXPECT_EQ(read(c.reader, c.answer.as_node_ref()), c.expected) << c.name;
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_bad_input_test
