// Fuzzes frame reassembly: FrameDecoder fed a byte stream in arbitrary chunks, the way the
// transport hands reads to the handshake and the message loop.
//
// Input: byte 0 = mode: bits 0-3 the number k of schedule bytes that follow, bits 4-6 how
// many frames the caller keeps (and rewrites in place) while decoding goes on, bit 7 picks
// how the stream is made. Then k schedule bytes, each a chunk length used in turn (b below
// 0xC0 is b bytes, 0 an empty read; b from 0xC0 is (b - 0xBF) * 4 KiB); k = 0 feeds the
// whole stream at once, and after 4096 reads the rest comes in one. The rest is the stream:
// as is (bit 7 clear) or, so that large frames fit in a short input, records of a 3-byte
// length and a fill byte, each giving that frame header and the payload fill, fill + 1, ...
// (the stream is cut at 160 KiB, so a frame may stay incomplete).
//
// Properties:
// - every frame is the payload the stream holds at its place: same length and bytes as an
//   independent parse of the whole stream, and frames handed out never overlap;
// - a frame the caller keeps and rewrites stays as written while the decoder goes on;
// - the frames from the chunked feeding equal those from feeding the stream at once, and
//   what is left buffered is exactly the incomplete tail;
// - with fewer than 3 bytes buffered decode_frame reserves nothing; the capacity never exceeds
//   the most bytes ever buffered plus 64 KiB, whatever length a header announces; once a frame
//   leaves at most 1 KiB pending the buffer is back within 64 KiB and not marked oversized;
// - growth is stepwise, not per read: the pending bytes moved by all buffer changes stay within
//   a small multiple of the stream (a large frame in tiny reads must not be copied per read);
// - each of the first 64 frames' lengths frames again to the header it came with, and a
//   length at or above the 2^24 bound is refused with the buffer untouched and nothing
//   reserved.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "oriel_noise/framing.hpp"

namespace {

using oriel_noise::Bytes;
using oriel_noise::ByteView;
using oriel_noise::framing::Frame;
using oriel_noise::framing::FrameDecoder;
namespace framing = oriel_noise::framing;

constexpr std::size_t kMaxSynthesised = 160 * 1024;
constexpr std::size_t kMaxReads = 4096;
constexpr std::size_t kReframed = 64;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Span {
  std::size_t offset;  // of the payload in the stream
  std::size_t size;
};

// The frames of the whole stream by plain offset arithmetic, and where the incomplete tail starts.
std::vector<Span> reference_parse(const Bytes& stream, std::size_t& tail) {
  std::vector<Span> out;
  std::size_t at = 0;
  while (stream.size() - at >= 3) {
    const std::size_t len = (std::size_t{stream[at]} << 16) | (std::size_t{stream[at + 1]} << 8) | stream[at + 2];
    if (stream.size() - at - 3 < len) break;
    out.push_back({at + 3, len});
    at += 3 + len;
  }
  tail = at;
  return out;
}

Bytes synthesise(const std::uint8_t* p, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i + 4 <= n && out.size() < kMaxSynthesised; i += 4) {
    const std::size_t len = (std::size_t{p[i]} << 16) | (std::size_t{p[i + 1]} << 8) | p[i + 2];
    out.insert(out.end(), p + i, p + i + 3);
    const std::size_t at = out.size();
    out.resize(at + std::min(len, kMaxSynthesised - std::min(at, kMaxSynthesised)));
    for (std::size_t j = at; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(p[i + 3] + (j - at));
  }
  if (out.size() > kMaxSynthesised) out.resize(kMaxSynthesised);
  return out;
}

struct Kept {
  Frame frame;
  std::uint8_t mark;
};

void check_header_framing(std::size_t len, const std::uint8_t* header) {
  Bytes buffer = {0x5A};
  require(framing::append_frame_header_into(len, buffer).has_value());
  require(buffer.size() == 4 && std::memcmp(buffer.data() + 1, header, 3) == 0);
  require(buffer.capacity() >= 4 + len);

  Bytes untouched = {0x5A};
  untouched.shrink_to_fit();
  const std::size_t cap = untouched.capacity();
  require(!framing::append_frame_header_into(len + framing::kMaxFrameSize, untouched).has_value());
  require(untouched.size() == 1 && untouched[0] == 0x5A && untouched.capacity() == cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t k = std::min<std::size_t>(mode & 0x0F, size - 1);
  const std::size_t keep = (mode >> 4) & 0x07;
  std::vector<std::size_t> schedule;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t b = data[1 + i];
    schedule.push_back(b < 0xC0 ? b : std::size_t{b - 0xBFu} * 4096);
  }
  const std::uint8_t* rest = data + 1 + k;
  const std::size_t rest_len = size - 1 - k;
  const Bytes stream = (mode & 0x80) ? synthesise(rest, rest_len) : Bytes(rest, rest + rest_len);

  std::size_t tail = 0;
  const std::vector<Span> expected = reference_parse(stream, tail);

  FrameDecoder decoder;
  std::deque<Kept> kept;
  std::size_t fed = 0;
  std::size_t next = 0;  // index of the next expected frame
  std::size_t peak = 0;   // most bytes ever buffered
  std::size_t moved = 0;  // pending bytes present whenever the buffer changed under them
  std::uint8_t mark = 0xA5;

  auto let_go = [&](Kept& k) {
    for (std::size_t i = 0; i < k.frame.size(); ++i) require(k.frame.data()[i] == k.mark);
  };

  auto drain = [&] {
    for (;;) {
      const std::size_t before_cap = decoder.capacity();
      const std::size_t before_len = decoder.buffered();
      auto frame = decoder.decode_frame();
      require(decoder.capacity() >= decoder.buffered());
      require(decoder.capacity() <= std::max(peak, FrameDecoder::kInitialCapacity) + FrameDecoder::kLargeCapacity);
      if (!frame) {
        require(decoder.buffered() == before_len);
        if (decoder.capacity() != before_cap) moved += before_len;
        if (before_len < 3) require(decoder.capacity() == before_cap);
        return;
      }
      require(next < expected.size());
      const Span want = expected[next++];
      require(frame->size() == want.size);
      require(decoder.buffered() == before_len - 3 - want.size);
      require(frame->bytes().size() == want.size);
      if (want.size != 0) require(std::memcmp(frame->data(), stream.data() + want.offset, want.size) == 0);
      if (next <= kReframed) check_header_framing(want.size, stream.data() + want.offset - 3);
      if (decoder.buffered() <= FrameDecoder::kInitialCapacity) {
        require(decoder.capacity() <= FrameDecoder::kLargeCapacity && !decoder.buffer_oversized());
      }
      if (keep == 0) continue;
      for (const Kept& other : kept) {
        if (other.frame.empty() || frame->empty()) continue;
        const std::uint8_t* a = frame->data();
        const std::uint8_t* b = other.frame.data();
        require(a + frame->size() <= b || b + other.frame.size() <= a);
      }
      // The caller owns the frame: rewrite it and check later that the decoder left it alone.
      if (!frame->empty()) std::memset(frame->data(), mark, frame->size());
      kept.push_back({std::move(*frame), mark});
      mark = static_cast<std::uint8_t>(mark + 0x3B);
      if (kept.size() > keep) {
        let_go(kept.front());
        kept.pop_front();
      }
    }
  };

  std::size_t turn = 0;
  while (fed < stream.size() || (turn == 0 && stream.empty())) {
    std::size_t n = schedule.empty() || turn >= kMaxReads ? stream.size() : schedule[turn % schedule.size()];
    ++turn;
    n = std::min(n, stream.size() - fed);
    const std::size_t before = decoder.buffered();
    const std::size_t before_cap = decoder.capacity();
    decoder.feed(ByteView(stream.data() + fed, n));
    if (decoder.capacity() != before_cap) moved += before;
    fed += n;
    require(decoder.buffered() == before + n);
    peak = std::max(peak, decoder.buffered());
    require(decoder.capacity() >= decoder.buffered());
    drain();
    if (stream.empty()) break;
  }
  for (Kept& k : kept) let_go(k);
  kept.clear();
  require(next == expected.size());
  require(moved <= 8 * stream.size() + FrameDecoder::kLargeCapacity);
  require(decoder.buffered() == stream.size() - tail);

  // The same stream in one read gives the same frames.
  FrameDecoder whole;
  whole.feed(stream);
  for (const Span& want : expected) {
    auto frame = whole.decode_frame();
    require(frame && frame->size() == want.size);
    if (want.size != 0) require(std::memcmp(frame->data(), stream.data() + want.offset, want.size) == 0);
  }
  require(!whole.decode_frame());
  require(whole.buffered() == stream.size() - tail);
  return 0;
}
