// The join with a deadline: it returns at once when nothing runs, gives up
// after its time while a thread still runs, and wakes every waiter, early or
// late, when the last counted thread leaves, also across rounds of starts
// and ends on several threads, and may be freed once it has returned. Also
// run under ThreadSanitizer.
#include "foundation/thread_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>


namespace {

TEST(ThreadEnd, ReturnsAtOnceWhenIdleAndGivesUpWhileAThreadRuns) {
  qv::ThreadEnd end;
  EXPECT_TRUE(end.Join(0));
  EXPECT_TRUE(end.Join(-1));
  end.Begin();
  end.Begin();
  EXPECT_EQ(end.Running(), 2);
  EXPECT_FALSE(end.Join(0));
  EXPECT_FALSE(end.Join(20));
  end.Leave();
  EXPECT_FALSE(end.Join(0));  // one still runs
  end.Leave();
  EXPECT_TRUE(end.Join(0));
  EXPECT_TRUE(end.Join(0));  // the end stays seen for a late waiter
}

TEST(ThreadEnd, TheLastLeaveWakesEveryWaiter) {
  qv::ThreadEnd end;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    end.Begin();
    workers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      end.Leave();
    });
  }
  std::atomic<int> joined{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (end.Join(-1)) joined.fetch_add(1);
    });
  EXPECT_EQ(joined.load(), 0);
  go = true;
  for (auto& t : waiters) t.join();
  for (auto& t : workers) t.join();
  EXPECT_EQ(joined.load(), 4);
}

TEST(ThreadEnd, NoEndIsLostAcrossRounds) {
  qv::ThreadEnd end;
  for (int round = 0; round < 200; ++round) {
    end.Begin();
    std::thread worker([&] { end.Leave(); });
    ASSERT_TRUE(end.Join(-1)) << "round " << round;
    worker.join();
    // A new start hides the old end until it leaves as well.
    end.Begin();
    EXPECT_FALSE(end.Join(0));
    end.Leave();
  }
}

// The owner of detached threads frees the count as soon as the join says
// they have left: the last Leave is done with it by then.
TEST(ThreadEnd, TheOwnerMayFreeItRightAfterTheJoin) {
  for (int round = 0; round < 200; ++round) {
    auto* end = new qv::ThreadEnd;
    end->Begin();
    std::thread([end] { end->Leave(); }).detach();
    ASSERT_TRUE(end->Join(-1)) << "round " << round;
    delete end;
  }
}

}  // namespace
