// The system clock's wall time: read just after the second changes, it is
// already the new second (the sleeping 100 ms tick reads it 5 ms after the
// change, and a stale read there would lose a second).
#include "foundation/clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

TEST(SystemClock, NowHasTheNewSecondAsSoonAsTheWallClockHasIt) {
  const CClock& clock = System_Clock();
  for (int change = 0; change < 3; ++change) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    const time_t before = t.tv_sec;
    // Until 2 ms before the next second, then on to the change itself: the
    // read right after it is the one a coarse clock gets wrong.
    timespec near{before, 998000000L};
    if (t.tv_nsec < near.tv_nsec) clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &near, nullptr);
    do {
      clock_gettime(CLOCK_REALTIME, &t);
    } while (t.tv_sec == before);
    const int64_t now = clock.Now();
    EXPECT_GE(now, static_cast<int64_t>(t.tv_sec)) << "change " << change;
  }
}

}  // namespace
