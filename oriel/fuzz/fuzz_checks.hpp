// Checks shared by the client's fuzz targets: a broken property aborts, so libFuzzer
// records the input as a crash.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace oriel_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A reader never reserves more elements than its input has bytes.
template <class V>
void bounded(const V& v, std::size_t input_size) {
  check(v.capacity() <= input_size);
}

}  // namespace oriel_fuzz
