// The bounds of output streams, each and all together.
#include "framework/flow_control.h"

#include <gtest/gtest.h>

namespace plovrin {
namespace {

constexpr size_t MiB = size_t{1} << 20;

struct Streams {
  FlowControl flows;
  std::vector<FlowControl::Key> keys;
  std::vector<int> resumed;
  explicit Streams(int n) {
    resumed.assign(n, 0);
    for (int i = 0; i < n; ++i) keys.push_back(flows.open([this, i] { ++resumed[i]; }));
  }
};

TEST(FlowControlTest, OneStreamPausesPastItsBoundAndResumesWhenDrained) {
  Streams s(1);
  EXPECT_TRUE(s.flows.sent(s.keys[0], 4 * MiB).under);
  EXPECT_FALSE(s.flows.sent(s.keys[0], 1).under);
  s.flows.taken(s.keys[0], 2 * MiB);  // 2 MiB left: above the stream's low mark
  EXPECT_EQ(s.resumed[0], 0);
  s.flows.taken(s.keys[0], MiB + 1);
  EXPECT_EQ(s.resumed[0], 1);
  EXPECT_TRUE(s.flows.sent(s.keys[0], 1).under);
}

// Many streams, each far under its own bound, together pause at the total:
// what waits behind them all stays bounded.
TEST(FlowControlTest, StreamsTogetherPauseAtTheTotal) {
  Streams s(20);
  size_t crossed = 0;
  for (int i = 0; i < 20; ++i)
    if (!s.flows.sent(s.keys[i], 256 << 10).under) ++crossed;
  EXPECT_EQ(crossed, 20u - 16u);  // 16 × 256 KiB fill the total; the rest pause
  EXPECT_EQ(s.flows.total(), 5 * MiB);
  // A stream not paused yet pauses at its next event while the total is over.
  EXPECT_FALSE(s.flows.sent(s.keys[0], 1).under);
  // Taking the output of a few streams brings the total down to its low
  // mark: then, and only then, every paused stream goes on.
  for (int i = 0; i < 12; ++i) s.flows.taken(s.keys[i], 256 << 10);
  EXPECT_EQ(s.resumed[0] + s.resumed[16], 0);
  s.flows.taken(s.keys[12], 256 << 10);
  EXPECT_LE(s.flows.total(), 2 * MiB);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.resumed[i], i == 0 || i >= 16 ? 1 : 0) << i;
}

TEST(FlowControlTest, ClosingAStreamFreesItsShareAndOldGenerationsAreIgnored) {
  Streams s(2);
  EXPECT_FALSE(s.flows.sent(s.keys[0], 5 * MiB).under);
  EXPECT_FALSE(s.flows.sent(s.keys[1], 1).under);  // held by the total
  s.flows.close(s.keys[0]);
  EXPECT_EQ(s.resumed[1], 1);
  EXPECT_EQ(s.flows.total(), 1u);

  auto sent = s.flows.sent(s.keys[1], 5 * MiB);
  EXPECT_FALSE(sent.under);
  s.flows.reset();  // a new page: nothing pending, the paused stream goes on
  EXPECT_EQ(s.resumed[1], 2);
  EXPECT_EQ(s.flows.total(), 0u);
  auto again = s.flows.sent(s.keys[1], MiB);
  EXPECT_NE(again.generation, sent.generation);
  s.flows.taken(s.keys[1], MiB, sent.generation);  // the old page's acknowledgement
  EXPECT_EQ(s.flows.total(), MiB);
  s.flows.taken(s.keys[1], MiB, again.generation);
  EXPECT_EQ(s.flows.total(), 0u);
}

}  // namespace
}  // namespace plovrin
