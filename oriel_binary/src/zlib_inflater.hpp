// A zlib inflater (zlib header, 15-bit window) owned as one object.
#pragma once

#include <zlib.h>

#include <cstring>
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
  std::string message(int code) const {
    if (z.msg) return z.msg;
    return "zlib error " + std::to_string(code);
  }
};

}  // namespace oriel_binary::zlib_pool
