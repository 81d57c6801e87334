// The one shape of every driver's reopen: a try at once after a start, the
// pause after each try (doubling where the shape says so), and the short
// first try after a loss.
#include "foundation/reopen_back_off.h"

#include <gtest/gtest.h>

namespace {

TEST(ReopenBackOff, ATryAtOnceAfterAStartThenOnePauseAfterEachTry) {
  qv::ReopenBackOff plain;
  int64_t now = 1000;
  EXPECT_TRUE(plain.Due(now));
  plain.Tried(now);
  EXPECT_FALSE(plain.Due(now + qv::ReopenBackOff::kReopenMs - 1));
  EXPECT_EQ(plain.Wait_Ms(now + 4000), qv::ReopenBackOff::kReopenMs - 4000);
  now += qv::ReopenBackOff::kReopenMs;
  EXPECT_TRUE(plain.Due(now));
  plain.Tried(now);  // the pause does not grow
  EXPECT_EQ(plain.Wait_Ms(now), qv::ReopenBackOff::kReopenMs);
  plain.Reset();
  EXPECT_TRUE(plain.Due(now));
  EXPECT_EQ(plain.Wait_Ms(now), 0);

  // A line lost under its reader: the first try soon, the others apart.
  qv::ReopenBackOff line({200, 5000});
  line.Lost(now);
  EXPECT_FALSE(line.Due(now + 199));
  EXPECT_TRUE(line.Due(now + 200));
  line.Tried(now + 200);
  EXPECT_EQ(line.Wait_Ms(now + 200), 5000);

  // A link whose tries fail one after the other backs off to its most.
  const qv::ReopenBackOff::Shape growing{0, 1000, 60000};
  const int64_t pauses[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int tries = 1; tries <= 8; ++tries)
    EXPECT_EQ(qv::ReopenBackOff::Pause_Ms(growing, tries), pauses[tries - 1]) << tries;
  EXPECT_EQ(qv::ReopenBackOff::Pause_Ms(growing, 1 << 30), 60000);
}

}  // namespace
