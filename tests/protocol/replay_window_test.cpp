/*
 * Checks ReplayWindow. It accepts a 32-bit counter once if it is no more than 255 below the
 * highest accepted. next() is one past that highest. Fixed step lists cover replays, the window
 * edge, forward moves by odd and whole-word amounts, and the top of the counter range. A random
 * run compares every answer and every next() with a set of all accepted counters.
 */
#include "protocol/replay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace sondaline {
namespace {

constexpr uint32_t kMax = UINT32_MAX;

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheLast256) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, bool>> steps;  // counter, accepted
  };
  // At 355, counter 100 is exactly 255 behind, the oldest still tracked, so it is still refused.
  // After 0 and 256, counter 1 is 255 behind and never seen, so it is accepted, while 0 is now too
  // old.
  const Case cases[] = {
      {"exact replay", {{0, true}, {0, false}, {5, true}, {5, false}, {4, true}, {4, false}}},
      {"late but new, up to 255 behind",
       {{1000, true}, {745, true}, {744, false}, {999, true}, {999, false}, {745, false}}},
      // Moves by whole words and by odd amounts must carry each mark to its new age.
      {"moving forward keeps what is still inside",
       {{100, true},
        {101, true},
        {164, true},
        {100, false},
        {228, true},
        {100, false},
        {101, false},
        {102, true},
        {298, true},
        {101, false},
        {102, false},
        {103, true},
        {355, true},
        {100, false},
        {101, false}}},
      {"a jump of a whole window or more forgets everything",
       {{0, true},
        {256, true},
        {1, true},
        {0, false},
        {10000, true},
        {9745, true},
        {9744, false},
        {257, false},
        {10000, false}}},
      {"the first counter may be anywhere", {{300, true}, {45, true}, {44, false}, {300, false}}},
      {"near the end of the counter range",
       {{kMax - 1, true},
        {kMax, true},
        {kMax, false},
        {kMax - 1, false},
        {kMax - 255, true},
        {kMax - 256, false},
        {0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayWindow window;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto [counter, accepted] = c.steps[i];
      EXPECT_EQ(window.accept(counter), accepted) << "step " << i << ", counter " << counter;
    }
  }
}

TEST(ReplayWindow, NextIsOnePastTheHighestAccepted) {
  ReplayWindow window;
  EXPECT_EQ(window.next(), 0u);
  ASSERT_TRUE(window.accept(70));
  ASSERT_TRUE(window.accept(20));
  EXPECT_EQ(window.next(), 71u);
  ASSERT_TRUE(window.accept(kMax));
  // next() is 64-bit, so after kMax it is 2^32 rather than 0.
  EXPECT_EQ(window.next(), uint64_t{kMax} + 1);

  // reset(500) acts as if 499 were the highest. 244 is the oldest counter taken, and a newer one
  // such as kMax is accepted.
  window.reset(500);
  EXPECT_EQ(window.next(), 500u);
  EXPECT_TRUE(window.accept(499 - 255));
  EXPECT_FALSE(window.accept(499 - 256));
  EXPECT_TRUE(window.accept(kMax));
}

// Against a plain model: a counter is new when it was never accepted and is not more
// than 255 below the highest accepted so far.
TEST(ReplayWindow, MatchesASetOfEverythingSeenUnderRandomTraffic) {
  std::mt19937 rng(77);
  for (const int64_t start : {int64_t{0}, int64_t{65000}, int64_t{kMax} - 4000000}) {
    SCOPED_TRACE(start);
    ReplayWindow window;
    std::set<uint32_t> seen;
    int64_t highest = -1;
    int64_t cursor = start;
    int accepted = 0;
    for (int i = 0; i < 40000; ++i) {
      const int roll = std::uniform_int_distribution<>(0, 99)(rng);
      int64_t counter = cursor + std::uniform_int_distribution<int64_t>(-300, 300)(rng);
      // Two rolls in a hundred jump 256 to 5000 ahead, past the window. The rest land within 300
      // of the cursor either way, mixing late, replayed and new counters.
      if (roll < 2) counter = cursor + std::uniform_int_distribution<int64_t>(256, 5000)(rng);
      // Clamping keeps counters in range; from the start near the top, many land on kMax and test
      // replays there.
      counter = std::clamp<int64_t>(counter, 0, kMax);
      cursor = std::max(cursor, counter);

      const bool fresh = !seen.contains(static_cast<uint32_t>(counter)) &&
                         (highest < 0 || counter > highest - 256);
      ASSERT_EQ(window.accept(static_cast<uint32_t>(counter)), fresh)
          << "step " << i << ", counter " << counter << ", highest " << highest;
      if (fresh) {
        seen.insert(static_cast<uint32_t>(counter));
        highest = std::max(highest, counter);
        ++accepted;
      }
      ASSERT_EQ(window.next(), static_cast<uint64_t>(highest + 1));
    }
    // The traffic really mixed new, late and replayed counters.
    EXPECT_GT(accepted, 1000);
    EXPECT_LT(accepted, 39000);
  }
}

}  // namespace
}  // namespace sondaline
