// Resource limits of the content decode: every allocated record draws on the element
// budget (so small input cannot inflate memory without bound), the depth limit bounds the
// recursion through quoted messages, and deep input decodes on a small thread stack.
#include <pthread.h>

#include "message_content_test_support.hpp"
#include "oriel_proto/history.pb.hpp"
#include "oriel_proto/message.pb.hpp"

namespace {

using namespace content_test;
using namespace oriel_proto;

void append_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// `tag` (one or two bytes) and a length prefix around `body`.
Bytes field(std::initializer_list<std::uint8_t> tag, const Bytes& body) {
  Bytes out(tag);
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A contacts array whose contacts each hold an empty context: five input bytes per
// contact, each costing a contact record and a whole context record in memory.
Bytes contacts_with_empty_contexts(std::size_t n) {
  Bytes contacts;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t one[] = {0x12, 0x03, 0x8A, 0x01, 0x00};
    contacts.insert(contacts.end(), std::begin(one), std::end(one));
  }
  return field({0x6A}, contacts);
}

TEST(ContentDecodeLimits, EmptyNestedRecordsDrawOnTheElementBudget) {
  std::size_t per_contact = sizeof(ContactMessage) + sizeof(ContextInfo);
  std::size_t n = 2 * wire::kElementBudget / per_contact + 1;
  Bytes in = contacts_with_empty_contexts(n);
  ASSERT_LT(in.size(), 1'000'000u) << "a few hundred kilobytes of input";
  auto m = decode<Message>(std::span<const std::uint8_t>(in));
  ASSERT_FALSE(m.has_value()) << n << " contacts would hold " << n * per_contact << " bytes";
  EXPECT_EQ(m.error().message(), "element memory limit exceeded");

  // Well below the budget the same shape decodes and re-encodes unchanged.
  Bytes small = contacts_with_empty_contexts(1000);
  auto ok = decode<Message>(std::span<const std::uint8_t>(small));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->contacts_array_message->contact_message.size(), 1000u);
  EXPECT_EQ(encode(*ok), small);
}

// Siblings of empty records of several kinds: the budget covers them all alike.
TEST(ContentDecodeLimits, EveryKindOfEmptyRecordIsCharged) {
  struct Case {
    const char* what;
    Bytes one;  // one occurrence inside a context
    std::size_t cost;
  };
  const Case cases[] = {
      {"quoted messages", hex("1A 00"), sizeof(Message)},
      {"status attributions", hex("8A 04 00"), sizeof(StatusAttribution)},
      {"group mentions", hex("C2 02 00"), sizeof(GroupMention)},
  };
  for (const Case& c : cases) {
    // One context per occurrence so that singular records are allocated afresh.
    Bytes carriers;
    std::size_t n = wire::kElementBudget / (c.cost + sizeof(ContextInfo) + sizeof(ContactMessage)) + 1;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes contact = field({0x8A, 0x01}, c.one);
      Bytes element = field({0x12}, contact);
      carriers.insert(carriers.end(), element.begin(), element.end());
    }
    Bytes in = field({0x6A}, carriers);
    auto m = decode<Message>(std::span<const std::uint8_t>(in));
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().message(), "element memory limit exceeded") << c.what;
  }
}

// Message -> extended text -> context -> quoted message, `hops` times.
Bytes quote_chain(int hops) {
  Bytes inner;
  for (int i = 0; i < hops; ++i) {
    Bytes ctx = field({0x1A}, inner);            // ContextInfo.message
    Bytes text = field({0x8A, 0x01}, ctx);       // ExtendedTextMessage.context_info
    inner = field({0x32}, text);                 // Message.extended_text_message
  }
  return inner;
}

TEST(ContentDecodeLimits, QuoteChainsStopAtTheDepthLimit) {
  // Each hop takes three levels of the 100 below the top-level envelope.
  Bytes fits = quote_chain(33);
  auto ok = decode<Message>(std::span<const std::uint8_t>(fits));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(encode(*ok), fits);
  Bytes deep = quote_chain(34);
  auto bad = decode<Message>(std::span<const std::uint8_t>(deep));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "recursion limit exceeded");
}

TEST(ContentDecodeLimits, AnnotationEmbeddingStopsAtTheDepthLimit) {
  // Message -> image -> annotation -> embedded content -> embedded message -> Message.
  auto chain = [](int hops) {
    Bytes inner;
    for (int i = 0; i < hops; ++i) {
      Bytes embedded_message = field({0x12}, inner);
      Bytes content = field({0x0A}, embedded_message);
      Bytes annotation = field({0x2A}, content);
      Bytes image = field({0x52}, annotation);
      inner = field({0x1A}, image);
    }
    return inner;
  };
  EXPECT_TRUE(decode<Message>(std::span<const std::uint8_t>(chain(20))).has_value());
  auto bad = decode<Message>(std::span<const std::uint8_t>(chain(21)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "recursion limit exceeded");
}

// Decoding and encoding the deepest accepted chain must fit a 512 KiB thread stack, the
// default of secondary threads on some platforms.
TEST(ContentDecodeLimits, DeepestChainFitsASmallThreadStack) {
  struct Job {
    Bytes in;
    bool decoded = false;
    bool same = false;
  } job{quote_chain(33)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    auto m = decode<Message>(std::span<const std::uint8_t>(j->in));
    j->decoded = m.has_value();
    if (m) j->same = encode(*m) == j->in;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.decoded);
  EXPECT_TRUE(job.same);
}

// Small budgets show what is charged and when: list elements and allocated records are,
// scalar lists are not; a merge keeps the elements appended before the failure.
template <class T>
std::string with_budget(std::string_view in, std::size_t budget) {
  Bytes bytes = hex(in);
  auto v = decode<T>(std::span<const std::uint8_t>(bytes), {wire::kMaxDepth, budget});
  return v ? "ok" : v.error().message();
}

TEST(ContentDecodeLimits, WhatTheElementBudgetCharges) {
  struct Case {
    const char* what;
    std::string (*run)(std::string_view, std::size_t);
    const char* in;
    std::size_t budget;
    const char* result;
  };
  const Case cases[] = {
      {"two key ids fit two", &with_budget<AppStateSyncKeyRequest>, "0A 00 0A 00", 2 * sizeof(AppStateSyncKeyId), "ok"},
      {"the second key id does not fit one", &with_budget<AppStateSyncKeyRequest>, "0A 00 0A 00",
       sizeof(AppStateSyncKeyId), "element memory limit exceeded"},
      {"a fingerprint's scalar list draws nothing", &with_budget<AppStateSyncKeyFingerprint>,
       "1A 03 01 02 03 18 04", 0, "ok"},
      {"a string list element is charged", &with_budget<WebMessageInfo>, "D2 01 01 61 D2 01 01 62",
       sizeof(std::string), "element memory limit exceeded"},
      {"a present empty record is charged", &with_budget<ContextInfo>, "1A 00", sizeof(Message) - 1,
       "element memory limit exceeded"},
      {"and fits when covered", &with_budget<ContextInfo>, "1A 00", sizeof(Message), "ok"},
      {"a record merged again is charged once", &with_budget<ContextInfo>, "1A 00 1A 00", sizeof(Message), "ok"},
      {"peer-data resend elements", &with_budget<PeerDataOperationRequestMessage>, "2A 00 2A 00 2A 00",
       2 * sizeof(PeerDataOperationRequestMessage::PlaceholderMessageResendRequest), "element memory limit exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.in, c.budget), c.result) << c.what;
}

TEST(ContentDecodeLimits, MergeKeepsElementsBeforeTheBudgetFailure) {
  MessageContextInfo ctx;
  Bytes in = hex("7A 00 7A 00 7A 00");
  auto r = merge_from(ctx, std::span<const std::uint8_t>(in), {wire::kMaxDepth, 2 * sizeof(ThreadID)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "element memory limit exceeded");
  EXPECT_EQ(ctx.thread_id.size(), 2u);
}

}  // namespace
