#include <gtest/gtest.h>

#include "oriel_proto/runtime.hpp"
#include "oriel_proto/sample.pb.hpp"

namespace oriel_proto {
namespace {

TEST(Wire, EmptyRoundTrip) {
  Sample s;
  EXPECT_TRUE(encode(s).empty());
}

}  // namespace
}  // namespace oriel_proto
