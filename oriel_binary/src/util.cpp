/*
 * Strips the flags byte from a payload and, when bit 0x02 is set in it, inflates the rest under a
 * size limit. The vector overload of unpack_bytes wraps its storage and hands over to the
 * SharedBytes one, which calls decompress_zlib for compressed data. Inflater and output buffer are
 * kept per thread, so the stream must be reset before each use.
 */
#include "oriel_binary/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zlib_inflater.hpp"

namespace oriel_binary::util {

namespace {

constexpr std::size_t kFirstRoom = 4096;

struct Decompressor {
  zlib_pool::Inflater inflater;
  std::vector<std::uint8_t> out;
  Decompressor() { out.reserve(kFirstRoom); }
};

Decompressor& thread_decompressor() {
  thread_local Decompressor d;
  return d;
}

BinaryError zlib_error(std::string text) { return BinaryError::zlib(std::move(text)); }

}  // namespace

BinaryResult<std::vector<std::uint8_t>> decompress_zlib(std::span<const std::uint8_t> in, std::size_t limit) {
  Decompressor& d = thread_decompressor();
  d.inflater.reset();
  std::vector<std::uint8_t>& out = d.out;
  std::size_t len = 0;
  // Room goes one byte past the limit, so that output which is too long shows up as len > limit
  // and not merely as a full buffer.
  std::size_t room = std::min(std::max(2 * in.size(), kFirstRoom), limit + 1);
  out.resize(room);
  std::size_t in_pos = 0;
  const auto exceeds = [&] { return zlib_error(fmt::format("decompressed payload exceeds {} bytes", limit)); };
  for (;;) {
    // With Z_FINISH, zlib returns Z_BUF_ERROR when the output fills up early; failed() lets that
    // pass so the loop can grow the buffer.
    auto st = d.inflater.step(in.data() + in_pos, in.size() - in_pos, out.data() + len, out.size() - len, Z_FINISH);
    int rc = st.rc;
    std::size_t consumed = st.consumed;
    std::size_t produced = st.produced;
    if (st.failed()) return Unexpected(zlib_error(d.inflater.message(rc)));
    in_pos += consumed;
    len += produced;
    if (len > limit) return Unexpected(exceeds());
    if (rc == Z_STREAM_END) {
      out.resize(len);
      // The caller gets the buffer itself without a copy, so the thread needs a new one.
      std::vector<std::uint8_t> result = std::move(out);
      out = std::vector<std::uint8_t>();
      out.reserve(kFirstRoom);
      return result;
    }
    if (consumed == 0 && produced == 0) return Unexpected(zlib_error("zlib stream truncated (no progress)"));
    std::size_t estimate = 0;
    std::size_t rest = in.size() - in_pos;
    if (len != 0 && rest != 0 && in_pos != 0) {
      // Projects the ratio so far onto the remaining input and adds an eighth: 8000 bytes from
      // 1000, with 500 left, give 4500.
      estimate = static_cast<std::size_t>(static_cast<double>(len) * static_cast<double>(rest) /
                                          static_cast<double>(in_pos) * 9.0 / 8.0);
    }
    if (len >= limit + 1) return Unexpected(exceeds());
    std::size_t extra = std::max({estimate, out.size(), kFirstRoom});
    extra = std::min(extra, limit + 1 - len);
    out.resize(len + extra);
  }
}

BinaryResult<SharedBytes> unpack_bytes(SharedBytes payload) {
  if (payload.empty()) return Unexpected(BinaryError::empty_data());
  if ((payload.data()[0] & 0x02) == 0) return payload.slice(1, payload.size() - 1);
  auto r = decompress_zlib(payload.span().subspan(1), kMaxDecompressedSize);
  if (!r) return Unexpected(std::move(r).error());
  return SharedBytes::from_vector(std::move(*r));
}

BinaryResult<SharedBytes> unpack_bytes(std::vector<std::uint8_t>&& payload) {
  if (payload.empty()) return Unexpected(BinaryError::empty_data());
  return unpack_bytes(SharedBytes::from_vector(std::move(payload)));
}

}  // namespace oriel_binary::util
