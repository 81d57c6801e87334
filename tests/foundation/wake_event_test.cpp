// The wake-up of a waiting thread: a wake given before the wait is kept,
// several count as one, a batch gives its wakes once at its end while a
// plain wake (a stop) goes out at once, and under producers on several
// threads no wake is ever lost. Also run under ThreadSanitizer.
#include "foundation/wake_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(WakeEvent, AWakeBeforeTheWaitIsKeptAndSeveralCountAsOne) {
  qv::WakeEvent e;
  ASSERT_GE(e.Fd(), 0);
  EXPECT_FALSE(e.Wait(0));  // nothing given: the time runs out
  e.Wake();
  e.Wake();
  e.Wake_Batched();  // no batch on this thread: at once
  EXPECT_TRUE(e.Wait(-1));
  EXPECT_FALSE(e.Wait(0));  // the three were one
  e.Wake();
  EXPECT_TRUE(e.Consume());
  EXPECT_FALSE(e.Consume());
}

TEST(WakeEvent, ABatchWakesOnceAtItsEndAndAPlainWakeDoesNotWait) {
  qv::WakeEvent work, other;
  {
    qv::WakeBatch outer;
    {
      qv::WakeBatch inner;
      work.Wake_Batched();
      work.Wake_Batched();
      other.Wake_Batched();
    }
    // The inner batch has ended, the outer not yet: nothing is out.
    EXPECT_FALSE(work.Consume());
    EXPECT_FALSE(other.Consume());
    // A stop inside a pass must not wait for the pass: the owed wake goes
    // out now, and the batch does not give it a second time.
    other.Wake();
    EXPECT_TRUE(other.Consume());
  }
  EXPECT_TRUE(work.Wait(0));
  EXPECT_FALSE(work.Wait(0));
  EXPECT_FALSE(other.Wait(0));
}

// Producers queue items and wake; the consumer takes what is queued and
// waits without a limit only when it found nothing. A lost wake would leave
// it waiting with items queued: its wait has a limit of 20 s here only so a
// broken build ends, and the test counts the waits that ran out.
TEST(WakeEvent, NoWakeIsLostUnderConcurrentProducers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  qv::WakeEvent e;
  std::mutex mu;
  std::deque<int> queue;
  std::atomic<int> ran_out{0};

  std::thread consumer([&] {
    int taken = 0;
    while (taken < kProducers * kPerProducer) {
      {
        std::lock_guard<std::mutex> lock(mu);
        taken += static_cast<int>(queue.size());
        queue.clear();
      }
      if (taken == kProducers * kPerProducer) break;
      // Taken after the look at the queue: a wake given since is pending.
      if (!e.Wait(20000)) ++ran_out;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu);
          queue.push_back(i);
        }
        // Half the producers hand out their work in batches, as the main
        // loop's pass does.
        if (p % 2 == 0) {
          e.Wake();
        } else {
          qv::WakeBatch batch;
          e.Wake_Batched();
          if (i % 3 == 0) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(ran_out.load(), 0);
}

}  // namespace
