// What `listen` gives back once it has been quiet: when it releases, and that the release
// drops mapped image pages while everything the program wrote keeps its value.
#include "idle_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace dezuzuvu {
namespace {

// Polls as letters: 'R' connected and quiet, 'A' connected with something received, '-'
// not connected. `releases` marks the polls that release with 'X'.
struct PollCase {
  const char* polls;
  const char* releases;
};

TEST(ListenIdleMemory, ReleasesOnceAfterTheQuietPollsAndAgainOnlyAfterSomethingHappened) {
  const PollCase cases[] = {
      {"RRRRRR", "..X..."},
      {"RRARRRR", ".....X."},
      {"RRRARRRRR", "..X...X.."},
      {"RRRRR-RRRR", "..X.....X."},
      {"RR-RRR", ".....X"},
      {"---AA-", "......"},
      {"AAAAAA", "......"},
  };
  for (const auto& c : cases) {
    IdleRelease idle(3);
    std::string got;
    for (const char* p = c.polls; *p; ++p) got += idle.poll(*p != '-', *p == 'A') ? 'X' : '.';
    EXPECT_EQ(got, c.releases) << c.polls;
  }
}

long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// A table of pointers is relocated at start, a global is written, a heap block is live:
// the release must leave all three as they are.
const char* const kRelocated[] = {"alpha", "beta", "gamma"};
int g_written = 0;

TEST(ListenIdleMemory, ReleaseDropsMappedImagePagesAndKeepsRelocatedWrittenAndLiveData) {
  g_written = 41;
  auto live = std::make_unique<char[]>(1 << 20);
  std::memset(live.get(), 0x5a, 1 << 20);
  {
    // Freed blocks the trim may give back.
    std::vector<std::unique_ptr<char[]>> freed;
    for (int i = 0; i < 64; ++i) freed.push_back(std::make_unique<char[]>(64 << 10));
  }
  // Released twice, as `listen` does after a later burst; the first drops what the test
  // program's start and its earlier tests mapped.
  for (int round = 0; round < 2; ++round) {
    const long before = status_kib("RssFile");
    ASSERT_GT(before, 0);
    release_idle_memory();
    if (round == 0) EXPECT_LT(status_kib("RssFile"), before);
    volatile std::size_t at = 1;
    EXPECT_STREQ(kRelocated[at], "beta");
    EXPECT_EQ(++g_written, 42 + round);
    EXPECT_EQ(live[0], 0x5a);
    EXPECT_EQ(live[(1 << 20) - 1], 0x5a);
  }
}

}  // namespace
}  // namespace dezuzuvu
