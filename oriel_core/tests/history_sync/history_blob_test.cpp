/*
 * Builds history blobs field by field, compresses them and checks what the parser makes of them.
 * The walker tests pull top-level fields straight from the zlib stream; the extraction tests run
 * the whole parse, which hands message secrets to a sink and returns names, salt, mappings and
 * token candidates. Single messages also go directly through `fast_extract` and `decode_extract`,
 * which must agree where the fast scan decides. Since the sink is filled during the parse, records
 * found before an error remain in it.
 */
#include "oriel_core/history_sync/history_blob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "history_blob_builder.hpp"
#include "oriel_binary/servers.hpp"

namespace hs = oriel_core::history_sync;
using oriel::standin::history::Blob;
using oriel::standin::history::Bytes;
using oriel::standin::history::Conversation;
using oriel::standin::history::zlib_compress;
using oriel::standin::history::Pb;
using oriel::standin::history::secret;
using oriel::standin::history::StoredMessage;

namespace {

struct Collecting final : hs::HistoryMsgSecretRecordVisitor {
  std::vector<hs::HistoryMsgSecretRecord> records;
  // Keeps each hint in order of arrival, so a test can tell one call from several or none.
  std::vector<std::size_t> reserves;
  std::size_t visit(const hs::HistoryMsgSecretRecordRef& r) override {
    // Makes a record of its own from the ref, since the tests read the records after the parse has
    // ended.
    records.push_back(hs::HistoryMsgSecretRecord::from(r));
    return 1;
  }
  void reserve(std::size_t n) override { reserves.push_back(n); }
};

oriel_binary::SharedBytes shared(Bytes b) { return oriel_binary::SharedBytes::from_vector(std::move(b)); }

// The sink belongs to the caller, so a test can look at it even when the parse returns an error.
std::expected<hs::HistorySyncResult, hs::HistorySyncError> parse(const Bytes& compressed, Collecting& sink,
                                                                 std::optional<std::string_view> own = "15550001111") {
  return hs::process_history_sync_bytes_with_record_sink(shared(compressed), own, true, sink);
}

// Walks to the end or the first error. An empty text means the stream ended properly; `fields`
// gets the number of fields handed out in either case.
std::string walk_error(const Bytes& compressed, std::size_t* fields = nullptr) {
  hs::FieldWalker w(compressed, hs::kDecompressedCap);
  std::size_t n = 0;
  for (;;) {
    auto f = w.next_field();
    // There are two layers: the outer one tells failure from success, the inner one a field from
    // the end of the stream. The error has to be ruled out before the inner one is read.
    if (!f) {
      if (fields) *fields = n;
      return f.error().text;
    }
    if (!*f) {
      if (fields) *fields = n;
      return "";
    }
    ++n;
  }
}

Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

}  // namespace

TEST(HistoryFieldWalker, MalformedStreamsEndTheWalkWithTheirText) {
  const Bytes three_fields = Blob().nct_salt({1}).nct_salt({2}).nct_salt({3}).plain();
  // In these bytes a tag is the field number times 8 plus the wire type. 0x12 is field 2 with a
  // length, so 12 05 01 promises five bytes and has one; 0x13 opens a group; 0x09 and 0x0D want
  // eight and four bytes. A byte from 0x80 up, such as 0x92, says that the number goes on, so the
  // stream may not end there.
  struct Case {
    const char* name;
    Bytes compressed;
    std::string text;
  } cases[] = {
      {"empty input", {}, "zlib stream truncated (missing terminator)"},
      {"length runs past the stream", zlib_compress({0x12, 0x05, 0x01}), "length-delimited field truncated"},
      {"cut in the length prefix", zlib_compress({0x12, 0x85}), "truncated or overlong varint"},
      {"cut in the tag", zlib_compress({0x92}), "truncated or overlong varint"},
      {"group at the top", zlib_compress({0x13, 0x14}), "unknown wire type 3"},
      {"wire type 6", zlib_compress({0x16}), "unknown wire type 6"},
      {"fixed64 cut", zlib_compress({0x09, 1, 2}), "fixed64 field truncated"},
      {"fixed32 cut", zlib_compress({0x0D, 1}), "fixed32 field truncated"},
      {"bad zlib header", {0x00, 0x01, 0x02}, "incorrect header check"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_error(c.compressed), c.text) << c.name;

  // A stream cut short after its fields hands them out, then reports the missing end.
  const Bytes whole = zlib_compress(three_fields, 0);
  std::size_t fields = 0;
  // The last four bytes of a zlib stream are its checksum, so the cut leaves all the field data in
  // place and takes only the proper end.
  EXPECT_EQ(walk_error(cut(whole, whole.size() - 4), &fields), "zlib stream truncated (missing terminator)");
  EXPECT_EQ(fields, 3u);
}

TEST(HistoryFieldWalker, SpansHeadersAndCounters) {
  Bytes big(200'000, 0xAB);
  // Field 3 has a one-byte tag, and 300 takes two bytes as a varint (AC 02), hence the header of 1
  // and span of 3 below. The 200,000-byte field must come out as one unbroken payload.
  const Bytes plain = Pb().varint(3, 300).bytes(9, big).varint(4, 1).data();
  Bytes compressed = zlib_compress(plain);
  compressed.insert(compressed.end(), {0xDE, 0xAD});  // bytes after the stream are ignored
  hs::FieldWalker w(compressed, hs::kDecompressedCap);
  auto first = w.next_field();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->field_number, 3u);
  EXPECT_EQ((*first)->wire_type, 0u);
  EXPECT_EQ((*first)->header_len, 1u);
  EXPECT_EQ((*first)->span_len, 3u);
  auto second = w.next_field();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload().size(), big.size());
  EXPECT_EQ((*second)->payload()[199'999], 0xAB);
  EXPECT_TRUE(w.next_field().value().has_value());
  EXPECT_EQ(w.parsed_bytes(), plain.size());
  // Reaching the end must not move the counter, and the two stray bytes after the stream must not
  // be counted.
  EXPECT_FALSE(w.next_field().value().has_value());
  EXPECT_EQ(w.parsed_bytes(), plain.size());
}

TEST(HistoryFieldWalker, CapIsInclusive) {
  // 65,536 fields of 1,024 bytes: exactly the cap.
  Bytes plain;
  // The extra byte lets the later `push_back` go over the cap without copying the whole buffer
  // again.
  plain.reserve(hs::kDecompressedCap + 1);
  // 1,021 bytes of payload, a one-byte tag and a two-byte length make 1,024, which divides the cap
  // evenly, so the loop lands on it exactly.
  const Bytes filler = Pb().bytes(3, Bytes(1021, 0)).data();
  while (plain.size() < hs::kDecompressedCap) plain.insert(plain.end(), filler.begin(), filler.end());
  ASSERT_EQ(plain.size(), hs::kDecompressedCap);
  EXPECT_EQ(walk_error(zlib_compress(plain, 1)), "");
  // A lone tag with no value after it. One byte over, the walk must report the cap and not a
  // truncated varint.
  plain.push_back(0x08);
  const Bytes over = zlib_compress(plain, 1);
  hs::FieldWalker w(over, hs::kDecompressedCap);
  std::expected<std::optional<hs::FieldSpan>, hs::HistorySyncError> f;
  // Walks by hand because `walk_error` returns only the text and the kind is checked here too.
  do f = w.next_field(); while (f && *f);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, hs::HistorySyncError::Kind::DecompressionError);
  EXPECT_EQ(f.error().text, "decompressed payload exceeds 67108864 bytes");
}

namespace {

using oriel_binary::servers::GROUP_SERVER;
using oriel_binary::servers::USER_SERVER;
std::string at(std::string_view user, std::string_view server) { return std::string(user) + "@" + std::string(server); }
const std::string kChat = at("15550002222", USER_SERVER);

// The least a message needs to give a record: an id and a secret. Tests then change one thing
// about it.
StoredMessage with_secret(std::string id = "M1") {
  StoredMessage m;
  m.id = std::move(id);
  m.message_secret = secret(7);
  m.timestamp = 1000;
  return m;
}

// `depth` FutureProofMessage wrappers (field 40, inner 1) around `base`.
Pb wrapped(Pb base, int depth) {
  // Wraps from the inside out; depth 0 returns `base` unchanged.
  for (int i = 0; i < depth; ++i) base = Pb().msg(40, Pb().msg(1, base));
  return base;
}

std::vector<hs::HistoryMsgSecretRecord> records_of(const Conversation& c) {
  Collecting sink;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(parse(Blob().conversation(c).compressed(), sink));
  return sink.records;
}

}  // namespace

TEST(HistoryExtraction, ConversationTokensAndRecords) {
  struct Case {
    const char* name;
    Conversation conversation;
    std::size_t records;
    std::size_t candidates;
  };
  // With a secret, a token and a token time all present, only the id decides what the conversation
  // yields.
  auto conv = [](std::string id) {
    Conversation c;
    c.id = std::move(id);
    c.messages = {with_secret()};
    c.tc_token = Bytes{1, 2, 3};
    c.tc_token_timestamp = 50;
    return c;
  };
  auto without = [&](auto edit) {
    Conversation c = conv(kChat);
    edit(c);
    return c;
  };
  // Records and token candidates are judged separately: group, bot and newsletter chats keep their
  // records but give no candidate, and so does a token that is empty or has no time. An id that is
  // no JID still gives both; an empty one gives neither.
  const Case cases[] = {
      {"one-to-one chat", conv(kChat), 1, 1},
      {"no token time", without([](Conversation& c) { c.tc_token_timestamp.reset(); }), 1, 0},
      {"empty token", without([](Conversation& c) { c.tc_token = Bytes{}; }), 1, 0},
      {"group chat", conv(at("120363000000000000", GROUP_SERVER)), 1, 0},
      {"bot chat", conv("13135550000@bot"), 1, 0},
      {"newsletter", conv("120363000000000001@newsletter"), 1, 0},
      {"id not a JID", conv("not a jid"), 1, 1},
      {"empty id", conv(""), 0, 0},
  };
  for (const auto& c : cases) {
    Collecting sink;
    auto r = parse(Blob().conversation(c.conversation).compressed(), sink);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(sink.records.size(), c.records) << c.name;
    EXPECT_EQ(r->tc_token_candidates.size(), c.candidates) << c.name;
    // Counted even when the id is empty and nothing is taken from the conversation.
    EXPECT_EQ(r->conversation_count, 1u);
  }

  // Messages before the id give nothing; the sender time rides on the candidate.
  Pb early = Pb().msg(2, with_secret("EARLY").encode()).str(1, kChat).msg(2, with_secret("LATE").encode());
  // Field 21 is the token, 22 its time and 28 the sender time. The differing values 5 and 6 would
  // show the two times swapped.
  early.bytes(21, {9}).varint(22, 5).varint(28, 6);
  Collecting sink;
  auto r = parse(Blob().conversation(early).compressed(), sink);
  ASSERT_TRUE(r);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].message_id, "LATE");
  EXPECT_EQ(sink.records[0].chat_jid, kChat);
  ASSERT_EQ(r->tc_token_candidates.size(), 1u);
  EXPECT_EQ(r->tc_token_candidates[0], (hs::TcTokenCandidate{6, kChat, {9}, 5}));

  // Invalid UTF-8 in the id ends the walk; damage keeps what came before it.
  Collecting bad_id;
  Pb invalid = Pb().bytes(1, {0xFF, 0xFE}).msg(2, with_secret().encode());
  // The parse as a whole still succeeds: a fault inside one conversation ends only that
  // conversation. The same bytes at the top level of a blob make the parse fail.
  ASSERT_TRUE(parse(Blob().conversation(invalid).compressed(), bad_id));
  EXPECT_TRUE(bad_id.records.empty());
  Collecting damaged;
  Pb cut_short = conv(kChat).encode();
  cut_short.raw({0x12, 0x7F});  // a message whose length runs past the conversation
  auto d = parse(Blob().conversation(cut_short).compressed(), damaged);
  ASSERT_TRUE(d);
  EXPECT_EQ(damaged.records.size(), 1u);
  EXPECT_EQ(d->tc_token_candidates.size(), 1u);
}

TEST(HistoryExtraction, PushNameSaltAndMappings) {
  const std::string me = "15550001111";
  Blob b;
  // Another user's entry and the placeholder "-" are passed over. The third matches although it is
  // a full JID with a device, and once a name is found "Second" does not replace it.
  b.push_name("15550009999", "Other").push_name(me, "-").push_name(at(me + ":3", USER_SERVER), "First");
  b.push_name(me, "Second");
  // The empty salt must not wipe the one before it; between two that are not empty, the later
  // wins, as the second blob below shows.
  b.nct_salt({1, 1}).nct_salt({}).lid_mapping(at("15550003333", USER_SERVER), "99887766@lid");
  // A mapping whose first side is on the group server is dropped. In the others, server and device
  // are cut off on both sides, so "15550004444:2" becomes "15550004444" and "5544:1" becomes
  // "5544".
  b.lid_mapping(at("15550003333", GROUP_SERVER), "1@lid").lid_mapping(at("15550004444:2", USER_SERVER), "5544:1@lid");
  Collecting sink;
  auto r = parse(b.compressed(), sink, me);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->own_push_name, "First");
  EXPECT_EQ(r->nct_salt, (Bytes{1, 1}));
  EXPECT_EQ(r->lid_mappings, (std::vector<hs::HistoryLidMapping>{{"15550003333", "99887766"}, {"15550004444", "5544"}}));
  ASSERT_TRUE(r->compressed_payload);
  EXPECT_EQ(r->decompressed_size, b.plain().size());

  Collecting none;
  // With no own user to compare with, no push name can be chosen.
  auto no_user = parse(Blob().push_name(me, "Name").nct_salt({1}).nct_salt({2}).compressed(), none, std::nullopt);
  ASSERT_TRUE(no_user);
  EXPECT_FALSE(no_user->own_push_name);
  EXPECT_EQ(no_user->nct_salt, (Bytes{2}));
  EXPECT_EQ(hs::extract_own_pushname(Pb().str(1, me).str(2, "").data(), me), "");
  // The id field occurs twice and the last one counts, as in protobuf merging, so the entry is no
  // longer for `me`.
  EXPECT_FALSE(hs::extract_own_pushname(Pb().str(1, me).str(1, at("1", USER_SERVER)).str(2, "x").data(), me));
  // The same digits on the lid server are a different identity.
  EXPECT_FALSE(hs::extract_own_pushname(Pb().str(1, me + "@lid").str(2, "x").data(), me));
}

TEST(HistoryExtraction, StoredMessageScan) {
  auto record = [](const StoredMessage& m) { return records_of(Conversation{kChat, {m}, {}, {}, {}}); };
  StoredMessage wrapper_only;
  wrapper_only.content = Pb().msg(40, Pb().msg(1, Pb().msg(35, Pb().bytes(3, secret(1)))));
  EXPECT_TRUE(record(wrapper_only).empty()) << "a secret inside a wrapper does not count";

  StoredMessage both = with_secret();
  // With both present, the message's own secret wins over the one in its content; the latter
  // counts only when it stands alone.
  both.content_secret = secret(2);
  ASSERT_EQ(record(both).size(), 1u);
  EXPECT_EQ(record(both)[0].message_secret, secret(7));

  StoredMessage content_only;
  content_only.content_secret = secret(2, 16);
  ASSERT_EQ(record(content_only).size(), 1u);
  EXPECT_EQ(record(content_only)[0].message_secret, secret(2, 16));

  // The value 1 in field 22 of the context (17) inside field 6 marks a forwarded message, which
  // gives no record even though it carries a secret. The mark must be found through a wrapper too.
  const Pb forwarded_text = Pb().msg(6, Pb().msg(17, Pb().varint(22, 1)));
  for (int depth : {0, 1}) {
    StoredMessage fwd = with_secret();
    fwd.content = wrapped(forwarded_text, depth);
    EXPECT_TRUE(record(fwd).empty()) << "forwarded at depth " << depth;
  }
  StoredMessage unforwarded = with_secret();
  // Field 6 comes twice, and protobuf merges repeated occurrences of a single message field. The
  // later 0 overrides the 1, so a scan that stopped at the first would wrongly drop this record.
  unforwarded.content = Pb().msg(6, Pb().msg(17, Pb().varint(22, 1))).msg(6, Pb().msg(17, Pb().varint(22, 0)));
  EXPECT_EQ(record(unforwarded).size(), 1u) << "merged occurrences: the last flag wins";

  // Fields 49 and 75 set the poll flag, 111 does not, and field 7 inside 35 sets the bot flag.
  // Unlike the secret, these are also looked for inside wrappers.
  struct Flag {
    Pb content;
    bool poll;
    bool bot;
  } flags[] = {
      {Pb().msg(49, Pb()), true, false},
      {Pb().msg(111, Pb()), false, false},
      {wrapped(Pb().msg(75, Pb()), 2), true, false},
      {Pb().msg(35, Pb().msg(7, Pb())), false, true},
      {wrapped(Pb().msg(35, Pb().msg(7, Pb())), 3), false, true},
  };
  for (const auto& f : flags) {
    StoredMessage m = with_secret();
    m.content = f.content;
    auto r = record(m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].is_poll_or_event, f.poll);
    EXPECT_EQ(r[0].invokes_bot, f.bot);
  }

  struct Outcome {
    const char* name;
    Bytes bytes;
    int kind;  // 0 skip, 1 record, 2 fall back
  };
  StoredMessage deep39 = with_secret();
  // One wrapper below the limit the scan still settles the message itself; at 40 it gives up and
  // leaves the message to the full decode.
  deep39.content = wrapped(Pb().msg(49, Pb()), 39);
  StoredMessage deep40 = with_secret();
  deep40.content = wrapped(Pb().msg(49, Pb()), 40);
  StoredMessage no_id = with_secret();
  no_id.id.reset();
  // Two content fields would have to be merged, which the scan does not do in place, so it must
  // fall back and not pick one.
  const Bytes twice_message = Pb().msg(1, Pb().msg(1, Pb().str(3, "X")).msg(2, Pb()).msg(2, Pb()).bytes(49, secret(1))).data();
  // 2B and 2C open and close an empty group in field 5. The scan hands this over; the full decode
  // skips the group and still finds the id, as checked below.
  const Bytes group_in_key = Pb().msg(1, Pb().msg(1, Pb().str(3, "X").raw({0x2B, 0x2C})).bytes(49, secret(1))).data();
  const Bytes field_zero = Pb().msg(1, Pb().msg(1, Pb().str(3, "X")).raw({0x02, 0x00}).bytes(49, secret(1))).data();
  // Field number 2^30 moved up by three bits no longer fits a 32-bit tag. It must be refused, not
  // cut down to some other field.
  const Bytes tag_33_bits =
      Pb().msg(1, Pb().msg(1, Pb().str(3, "X")).tag(1ull << 30, 0).put_varint(1).bytes(49, secret(1))).data();
  const Bytes bad_utf8_id = Pb().msg(1, Pb().msg(1, Pb().bytes(3, {0xC3})).bytes(49, secret(1))).data();
  const Outcome outcomes[] = {
      {"empty", {}, 0},
      {"no id", no_id.encode().data(), 0},
      {"no secret", StoredMessage{}.encode().data(), 0},
      {"39 wrappers", deep39.encode().data(), 1},
      {"40 wrappers", deep40.encode().data(), 2},
      {"message twice", twice_message, 2},
      {"group in the key", group_in_key, 2},
      {"field 0", field_zero, 0},
      {"33-bit tag", tag_33_bits, 0},
      {"id not UTF-8", bad_utf8_id, 0},
  };
  // Compares the index of the variant, so the numbers in the table depend on the order of its
  // alternatives: skip, record, fall back.
  for (const auto& o : outcomes) EXPECT_EQ(static_cast<int>(hs::fast_extract(o.bytes).index()), o.kind) << o.name;

  // The fall-backs give what the merged message gives.
  auto deep = records_of(Conversation{kChat, {deep40}, {}, {}, {}});
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_TRUE(deep[0].is_poll_or_event);
  auto merged = hs::decode_extract(group_in_key);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->message_id, "X");
}

TEST(HistoryExtraction, ParseErrorsKeepEarlierRecordsAndHintOnce) {
  Blob many;
  for (int c = 0; c < 4; ++c) {
    Conversation conv{kChat, {}, {}, {}, {}};
    // Ids M0 to M49 repeat in each of the four conversations, which share one chat. All 4 x 50 =
    // 200 records must arrive, so repeats are not filtered out.
    for (int m = 0; m < 50; ++m) conv.messages.push_back(with_secret("M" + std::to_string(m)));
    many.conversation(conv);
  }
  Collecting sink;
  ASSERT_TRUE(parse(many.compressed(), sink));
  EXPECT_EQ(sink.records.size(), 200u);
  // One hint for the whole parse, not one per conversation; the single message below gives none.
  ASSERT_EQ(sink.reserves.size(), 1u);
  EXPECT_GT(sink.reserves[0], 0u);

  Collecting few;
  ASSERT_TRUE(parse(Blob().conversation(Conversation{kChat, {with_secret()}, {}, {}, {}}).compressed(), few));
  EXPECT_TRUE(few.reserves.empty());

  Blob damaged = many;
  // Field 2 claims 127 bytes and none follow. At the top level this fails the parse, but the 200
  // records have already reached the sink, so a caller must expect records along with an error.
  damaged.pb().raw({0x12, 0x7F});
  Collecting partial;
  auto r = parse(damaged.compressed(), partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "MalformedProtobuf(\"length-delimited field truncated\")");
  EXPECT_EQ(partial.records.size(), 200u);
}

TEST(HistoryExtraction, FastScanAgreesWithFullDecode) {
  // The fixed seed repeats the same 400 messages, so the index printed on a failure is enough to
  // find the message again.
  std::mt19937 rng(73);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Each pair is a content field and the field inside it that holds the context, so the forwarded
  // mark is tried in several kinds of message.
  const std::pair<std::uint32_t, std::uint32_t> kinds[] = {{3, 17}, {6, 17}, {9, 17}, {49, 5}, {75, 1}};
  for (int i = 0; i < 400; ++i) {
    StoredMessage m;
    m.id = pick(5) == 0 ? std::nullopt : std::optional<std::string>("ID" + std::to_string(i));
    m.from_me = pick(2) == 0;
    if (pick(2)) m.key_participant = at("1555000" + std::to_string(pick(9)), USER_SERVER);
    if (pick(2)) m.participant = "p" + std::to_string(pick(9));
    if (pick(2)) m.timestamp = static_cast<std::uint64_t>(rng());
    // Lengths run from 30 to 33 bytes, so both decoders must treat an unusual length alike.
    if (pick(2)) m.message_secret = secret(1, 30 + pick(4));
    if (pick(2)) m.content_secret = secret(2);
    Pb base;
    const auto [kind, context] = kinds[pick(5)];
    base.msg(kind, Pb().msg(context, Pb().varint(22, pick(3) == 0)));
    if (pick(3) == 0) base.msg(35, Pb().msg(7, Pb()));
    // At most three wrappers, far from the limit of 40, so depth alone never makes the scan fall
    // back.
    m.content = wrapped(base, pick(4));
    const Bytes bytes = m.encode().data();
    const auto fast = hs::fast_extract(bytes);
    const auto full = hs::decode_extract(bytes);
    // A record must match the full decode in every compared field, and a skip must mean that the
    // full decode finds nothing either. A fall-back makes no claim, so there is nothing to
    // compare.
    if (const auto* rec = std::get_if<hs::HistoryMsgSecretRecordRef>(&fast)) {
      ASSERT_TRUE(full) << i;
      EXPECT_EQ(hs::HistoryMsgSecretRecord::from(*rec), *full) << i;
    } else if (std::holds_alternative<hs::FastSkip>(fast)) {
      EXPECT_FALSE(full) << i;
    }
  }
}
