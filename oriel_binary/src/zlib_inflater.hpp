// A zlib inflater (zlib header, 15-bit window) owned as one object.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace oriel_binary::zlib_pool {

struct Inflater {
  z_stream z;
  Inflater() {
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  void reset() { inflateReset(&z); }
  struct Step {
    int rc;
    std::size_t consumed;
    std::size_t produced;
    // Any result but progress, stream end or "no room/input" is an inflater error.
    bool failed() const { return rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR; }
  };
  // One inflate call over in[0, in_len) into out[0, out_len).
  Step step(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out, std::size_t out_len, int flush) {
    std::size_t ai = std::min<std::size_t>(in_len, std::numeric_limits<uInt>::max());
    std::size_t ao = std::min<std::size_t>(out_len, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(ai);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(ao);
    int rc = inflate(&z, flush);
    return Step{rc, ai - z.avail_in, ao - z.avail_out};
  }
  std::string message(int code) const {
    if (z.msg) return z.msg;
    return "zlib error " + std::to_string(code);
  }
};

}  // namespace oriel_binary::zlib_pool
