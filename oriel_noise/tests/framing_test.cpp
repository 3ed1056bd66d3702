#include <gtest/gtest.h>

#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/framing.hpp"

namespace oriel_noise {
namespace {

using framing::FrameDecoder;

TEST(ConnectionHeader, Forms) {
  const Bytes routing = {0xAA, 0xBB, 0xCC};
  const Bytes empty;
  struct Case {
    std::optional<ByteView> routing;
    Bytes header;
    bool used;
  } cases[] = {
      {ByteView(routing), {0x45, 0x44, 0x00, 0x01, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x57, 0x41, 0x06, 0x03}, true},
      {ByteView(empty), {0x45, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x57, 0x41, 0x06, 0x03}, true},
      {std::nullopt, {0x57, 0x41, 0x06, 0x03}, false},
  };
  for (const auto& c : cases) {
    auto h = edge_routing::build_handshake_header(c.routing);
    EXPECT_EQ(h.header, c.header);
    EXPECT_EQ(h.routing_used, c.used);
  }
  const Bytes huge(framing::kMaxFrameSize, 1);
  auto h = edge_routing::build_handshake_header(ByteView(huge));
  EXPECT_EQ(h.header, (Bytes{0x57, 0x41, 0x06, 0x03}));
  EXPECT_FALSE(h.routing_used);
}

TEST(EncodeFrame, LengthPrefixHeaderAndLimits) {
  const Bytes payload = {1, 2, 3, 4, 5};
  EXPECT_EQ(*framing::encode_frame(payload, std::nullopt), (Bytes{0, 0, 5, 1, 2, 3, 4, 5}));
  const Bytes header = {0x57, 0x41, 0x06, 0x03};
  auto with_header = *framing::encode_frame(payload, ByteView(header));
  EXPECT_EQ(with_header, (Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(*framing::encode_frame({}, std::nullopt), (Bytes{0, 0, 0}));

  const Bytes largest(framing::kMaxFrameSize - 1, 0);
  auto framed = framing::encode_frame(largest, std::nullopt);
  ASSERT_TRUE(framed);
  EXPECT_EQ((Bytes(framed->begin(), framed->begin() + 3)), (Bytes{0xFF, 0xFF, 0xFF}));
  const Bytes too_large(framing::kMaxFrameSize, 0);
  auto refused = framing::encode_frame(too_large, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Frame is too large (max: 16777216, got: 16777216)");

  Bytes buffer = {9};
  ASSERT_FALSE(framing::append_frame_header_into(framing::kMaxFrameSize, buffer));
  EXPECT_EQ(buffer, Bytes{9});
  ASSERT_TRUE(framing::append_frame_header_into(300, buffer));
  EXPECT_EQ(buffer, (Bytes{9, 0x00, 0x01, 0x2C}));
  EXPECT_GE(buffer.capacity(), 1u + 3 + 300);
}

TEST(FrameDecoder, SplitsFramesFromOneRead) {
  FrameDecoder d;
  const Bytes input = {0, 0, 2, 0xAB, 0xCD, 0, 0, 1, 0xEF, 0, 0, 0};
  d.feed(input);
  EXPECT_EQ(d.decode_frame()->to_vec(), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(d.decode_frame()->to_vec(), Bytes{0xEF});
  auto empty = d.decode_frame();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(d.decode_frame());
}

TEST(FrameDecoder, ByteAtATime) {
  FrameDecoder d;
  const Bytes input = {0, 0, 4, 1, 2, 3, 4};
  for (std::size_t i = 0; i + 1 < input.size(); ++i) {
    d.feed(ByteView(&input[i], 1));
    EXPECT_FALSE(d.decode_frame()) << i;
  }
  d.feed(ByteView(&input.back(), 1));
  EXPECT_EQ(d.decode_frame()->to_vec(), (Bytes{1, 2, 3, 4}));
}

TEST(FrameDecoder, ReservationIsBoundedByWhatArrived) {
  FrameDecoder d;
  const Bytes two = {0, 0};
  d.feed(two);
  const auto before = d.capacity();
  EXPECT_FALSE(d.decode_frame());
  EXPECT_EQ(d.capacity(), before);

  FrameDecoder big;
  Bytes start = {0x0F, 0x42, 0x40};  // 1,000,000
  start.resize(13, 0);
  big.feed(start);
  EXPECT_FALSE(big.decode_frame());
  EXPECT_LE(big.capacity(), 13u + 65'536u);
}

TEST(FrameDecoder, LargeFrameInSmallReadsGrowsInSteps) {
  // 1,000,000 bytes announced, 200,000 arriving 16 at a time: the buffer grows a 64 KiB
  // step at a time, not on every read, and never more than 64 KiB ahead.
  FrameDecoder d;
  Bytes start = {0x0F, 0x42, 0x40};
  d.feed(start);
  EXPECT_FALSE(d.decode_frame());
  const Bytes read(16, 0x33);
  std::size_t growths = 0;
  for (int i = 0; i < 200'000 / 16; ++i) {
    const std::size_t before = d.capacity();
    d.feed(read);
    ASSERT_FALSE(d.decode_frame());
    if (d.capacity() != before) ++growths;
    ASSERT_LE(d.capacity(), d.buffered() + FrameDecoder::kLargeCapacity);
  }
  EXPECT_EQ(d.buffered(), 3u + 200'000u);
  EXPECT_LE(growths, 200'000u / (FrameDecoder::kLargeCapacity - FrameDecoder::kInitialCapacity) + 1);
}

TEST(FrameDecoder, GivesBackALargeBufferOnceLittleIsPending) {
  for (std::size_t remaining : {std::size_t{500}, std::size_t{2000}}) {
    FrameDecoder d;
    Bytes input = {0x01, 0x86, 0xA0};  // 100,000
    input.resize(3 + 100'000, 0x11);
    Bytes rest(remaining, 0x22);
    rest[0] = 0;
    rest[1] = static_cast<std::uint8_t>((remaining - 3) >> 8);
    rest[2] = static_cast<std::uint8_t>(remaining - 3);
    input.insert(input.end(), rest.begin(), rest.end());
    d.feed(input);
    auto frame = d.decode_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 100'000u);
    EXPECT_EQ(frame->bytes()[99'999], 0x11);
    if (remaining <= FrameDecoder::kInitialCapacity) {
      EXPECT_EQ(d.capacity(), FrameDecoder::kInitialCapacity);
      EXPECT_FALSE(d.buffer_oversized());
    } else {
      // More than 1 KiB pending: the large buffer stays in use.
      EXPECT_TRUE(d.buffer_oversized());
      EXPECT_EQ(d.capacity(), remaining);
    }
    auto next = d.decode_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), remaining - 3);
    EXPECT_EQ(next->bytes()[0], 0x22);
    EXPECT_FALSE(d.buffer_oversized());
    // The first frame is still intact after the decoder moved on.
    EXPECT_EQ(frame->bytes()[0], 0x11);
  }
}

TEST(FrameDecoder, FramesStayValidWhileMoreArrives) {
  FrameDecoder d;
  const Bytes first = {0, 0, 3, 7, 8, 9};
  d.feed(first);
  auto frame = d.decode_frame();
  ASSERT_TRUE(frame);
  frame->bytes()[0] = 42;  // the caller may rewrite its frame in place
  Bytes more(5000, 5);
  more[0] = 0;
  more[1] = static_cast<std::uint8_t>(4997 >> 8);
  more[2] = static_cast<std::uint8_t>(4997 & 0xFF);
  d.feed(more);
  auto second = d.decode_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 4997u);
  EXPECT_EQ(frame->to_vec(), (Bytes{42, 8, 9}));
}

}  // namespace
}  // namespace oriel_noise
