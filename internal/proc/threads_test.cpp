#include "proc/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Starts thread 1, which runs until release is set, and thread 2, which ends
// at once; returns when thread 2's body has run (it may not have ended yet).
void startOneBlockedOneQuick(proc::ThreadOwner<int>& owner, std::promise<void>& release) {
  auto released = release.get_future().share();
  ASSERT_TRUE(owner.Start(1, [released](std::stop_token) { released.wait(); }));
  auto quickDone = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(owner.Start(2, [quickDone](std::stop_token) { *quickDone = true; }));
  ASSERT_TRUE(eventually([&] { return quickDone->load(); }));
}

TEST(ThreadOwner, EndedThreadsAreJoinedByTheNextStartAndRunningOnesKept) {
  proc::ThreadOwner<int> owner;
  std::promise<void> release;
  ASSERT_NO_FATAL_FAILURE(startOneBlockedOneQuick(owner, release));
  // The quick one may still be between its body and its flag: reap until it goes.
  ASSERT_TRUE(eventually([&] {
    owner.Reap();
    return owner.Size() == 1;
  }));
  std::vector<int> tags;
  owner.ForEach([&](int t) { tags.push_back(t); });
  EXPECT_EQ(tags, std::vector<int>{1});

  ASSERT_TRUE(owner.Start(3, [](std::stop_token) {}));
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    owner.Reap();
    return owner.Size() == 0;
  }));
}

TEST(ThreadOwner, JoinAllStopsEveryThreadAndRefusesNewOnes) {
  proc::ThreadOwner<> owner;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(owner.Start({}, [&](std::stop_token stop) {
      for (int n = 0; n < 1000 && !stop.stop_requested(); ++n) std::this_thread::sleep_for(5ms);
      if (stop.stop_requested()) ++stopped;
    }));
  }
  auto t0 = std::chrono::steady_clock::now();
  owner.JoinAll();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(owner.Size(), 0u);
  bool ran = false;
  EXPECT_FALSE(owner.Start({}, [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadOwner, CloseRefusesNewThreadsAndHandsOverEveryTagNotJoined) {
  proc::ThreadOwner<int> owner;
  std::promise<void> release;
  ASSERT_NO_FATAL_FAILURE(startOneBlockedOneQuick(owner, release));
  // Ended but not joined yet: its tag is still handed over.
  EXPECT_EQ(owner.Close(), (std::vector<int>{1, 2}));
  EXPECT_EQ(owner.Size(), 2u);  // Close joins nothing
  bool ran = false;
  EXPECT_FALSE(owner.Start(3, [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
  release.set_value();
  owner.JoinAll();
  EXPECT_EQ(owner.Size(), 0u);
}

TEST(ThreadOwner, AnExceptionEndsOnlyItsThread) {
  proc::ThreadOwner<> owner;
  ASSERT_TRUE(owner.Start({}, [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(eventually([&] {
    owner.Reap();
    return owner.Size() == 0;
  }));
}

}  // namespace
