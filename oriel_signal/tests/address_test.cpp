// Protocol addresses: text forms, the inline/heap buffer switch, in-place rewrites and
// equality.

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <unordered_set>

#include "oriel_signal/core/address.hpp"

namespace oriel_signal {
namespace {

// An empty address still stores the separator and the device number, so its text is ".0" while
// name() is the empty part before the dot. 4294967295 is the largest 32-bit id and must come out
// unsigned, with all ten digits.
TEST(ProtocolAddress, EmptyAddresses) {
  const auto zero = ProtocolAddress::empty(DeviceId{0});
  EXPECT_EQ(zero.as_str(), ".0");
  EXPECT_EQ(zero.name(), "");
  EXPECT_EQ(zero.device_id(), DeviceId{0});
  EXPECT_EQ(ProtocolAddress::empty(DeviceId{7}).as_str(), ".7");
  EXPECT_EQ(ProtocolAddress::empty(DeviceId{4294967295u}).as_str(), ".4294967295");
}

TEST(ProtocolAddress, BuiltLikeTheJidCodeDoes) {
  // user ":" device "@" server, then ".0".
  auto a = ProtocolAddress::empty(DeviceId{0});
  // empty() has already written ".0" into the buffer. Without this clear the user part would
  // follow it.
  a.buf_mut().clear();
  a.buf_mut().push_str("15551234567");
  a.buf_mut().push_char(U':');
  a.buf_mut().push_str("3");
  a.buf_mut().push_char(U'@');
  a.buf_mut().push_str("c.dezuzuvu.net");
  // The name length has to be taken before the suffix goes in. Here the buffer holds just the 28
  // bytes of the name; measured after the suffix it would be 30, and name() would end in ".0".
  a.set_name_len(a.buf_mut().len());
  a.push_device_suffix();
  EXPECT_EQ(a.as_str(), "15551234567:3@c.dezuzuvu.net.0");
  EXPECT_EQ(a.name(), "15551234567:3@c.dezuzuvu.net");
  EXPECT_EQ(a.device_id(), DeviceId{0});
  EXPECT_EQ(a, ProtocolAddress("15551234567:3@c.dezuzuvu.net", DeviceId{0}));
}

TEST(ProtocolAddress, InlineUpTo47BytesThenHeap) {
  struct Case {
    std::size_t name_len;
    // The suffix counts towards the limit: 45 name bytes plus ".0" make 47 and stay inline, while
    // 46 plus 2 make 48 and go to the heap.
    bool is_inline;
  } cases[] = {{0, true}, {45, true}, {46, false}, {100, false}};
  for (const auto& c : cases) {
    const std::string name(c.name_len, 'n');
    const ProtocolAddress a(name, DeviceId{0});
    EXPECT_EQ(a.as_str(), name + ".0");
    EXPECT_EQ(a.name(), name);
    EXPECT_EQ(a.buf().is_inline(), c.is_inline) << c.name_len;
  }
}

TEST(AddressBuf, SwitchToHeapAllocatesExactlyAndStaysThere) {
  AddressBuf b;
  b.push_str(std::string(46, 'x'));
  EXPECT_TRUE(b.is_inline());
  b.push_str(".0");
  EXPECT_FALSE(b.is_inline());
  // The capacity is the 46 old bytes plus the 2 new ones, with no spare room for growth.
  EXPECT_EQ(b.capacity(), 48u);
  EXPECT_EQ(b.as_str(), std::string(46, 'x') + ".0");
  // Clearing empties the text but keeps the allocation, so a later short string is written to the
  // heap buffer and does not return to the inline form.
  b.clear();
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(b.capacity(), 48u);
  b.push_str("short");
  EXPECT_EQ(b.as_str(), "short");
  EXPECT_FALSE(b.is_inline());
}

TEST(AddressBuf, CharsAndFormattingSink) {
  AddressBuf b;
  // These characters take 1, 2, 3 and 4 bytes in UTF-8, so each encoded length is used once and
  // the buffer ends up with 10 bytes.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) b.push_char(c);
  EXPECT_EQ(b.as_str(), "a\u00e9\u20ac\U0001F600");
  const std::string more = "!";
  std::copy(more.begin(), more.end(), std::back_inserter(b));
  EXPECT_EQ(b.as_str(), "a\u00e9\u20ac\U0001F600!");
}

TEST(ProtocolAddress, RewriteInPlaceKeepsHeapAndDeviceId) {
  ProtocolAddress a(std::string(60, 'l'), DeviceId{5});
  ASSERT_FALSE(a.buf().is_inline());
  // The rewrite gets a name without a suffix and must add ".5" again from the stored device id.
  // The new text has 22 bytes and would fit inline, yet the heap buffer is kept.
  a.rewrite("short@s.dezuzuvu.net");
  EXPECT_EQ(a.as_str(), "short@s.dezuzuvu.net.5");
  EXPECT_EQ(a.name(), "short@s.dezuzuvu.net");
  EXPECT_FALSE(a.buf().is_inline());
  EXPECT_EQ(a, ProtocolAddress("short@s.dezuzuvu.net", DeviceId{5}));
}

TEST(ProtocolAddress, EqualityIsOnTheTextWhateverTheForm) {
  ProtocolAddress heap(std::string(60, 'l'), DeviceId{0});
  heap.rewrite("u@s.dezuzuvu.net");
  const ProtocolAddress inline_form("u@s.dezuzuvu.net", DeviceId{0});
  EXPECT_EQ(heap, inline_form);
  EXPECT_NE(inline_form, ProtocolAddress("u@s.dezuzuvu.net", DeviceId{1}));
  std::unordered_set<ProtocolAddress> set{heap};
  // The lookup finds the inline address through the heap one only if both hash alike, so the hash
  // must depend on the text as equality does, not on the buffer form.
  EXPECT_TRUE(set.contains(inline_form));
}

TEST(ProtocolAddress, DisplayAndDebugForms) {
  const ProtocolAddress a("u\"1@s.dezuzuvu.net", DeviceId{2});
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "u\"1@s.dezuzuvu.net.2");
  // The debug form escapes the quote, but name_len counts the raw bytes: 4 for the user part and
  // the @, plus 14 for the server, give 18.
  EXPECT_EQ(a.debug(),
            "ProtocolAddress { buf: \"u\\\"1@s.dezuzuvu.net.2\", name_len: 18, device_id: DeviceId(2) }");
}

}  // namespace
}  // namespace oriel_signal
