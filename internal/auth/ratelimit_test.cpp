#include "auth/ratelimit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "jsoncodec/reader.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using auth::RateLimiter;

// A clock the test moves by hand; wall and monotonic parts move separately.
struct FakeClock {
  jsoncodec::Time wall = jsoncodec::Time(sys_days(2024y / 3 / 5) + 7h + 8min + 9s);
  steady_clock::time_point mono = steady_clock::time_point(1000h);
  void advance(nanoseconds d) {
    wall += d;
    mono += d;
  }
};

class Lockout : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    path = root + "/state/lockout.json";
  }

  std::unique_ptr<RateLimiter> limiter(std::string p) {
    return std::make_unique<RateLimiter>(std::move(p), RateLimiter::kDefaultWindow, [c = clock] {
      return auth::ClockReading{c->wall, c->mono};
    });
  }
  void fail(RateLimiter& rl, int n, const std::string& key = "dev") {
    for (int i = 0; i < n; ++i) rl.RecordFailure(key);
  }
  std::string file() { return base::readFile(path).value_or("<missing>"); }
  void writeFile(const std::string& text) {
    fs::create_directories(root + "/state");
    std::ofstream(path) << text;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  testutil::TempDir tmp{"lockout_test"};
  std::string root, path;
};

TEST_F(Lockout, FourFailuresThenSuccessClearsTheCount) {
  auto rl = limiter(path);
  fail(*rl, 4);
  EXPECT_FALSE(rl->IsLocked("dev"));
  EXPECT_NE(file().find(R"("dev":{"failures":4,)"), std::string::npos) << file();
  rl->RecordSuccess("dev");
  EXPECT_EQ(file(), "{}");
  fail(*rl, 4);
  EXPECT_FALSE(rl->IsLocked("dev"));  // counting started again from zero
}

TEST_F(Lockout, FifthFailureLocksForTheWindowFromThatMoment) {
  auto rl = limiter(path);
  fail(*rl, 5);
  EXPECT_TRUE(rl->IsLocked("dev"));
  EXPECT_FALSE(rl->IsLocked("other"));
  EXPECT_NE(file().find(R"("failures":5)"), std::string::npos);
  EXPECT_EQ(file().find(jsoncodec::kZeroTimeText), std::string::npos) << file();

  clock->advance(10min);
  fail(*rl, 3);  // later failures do not move the lock time
  clock->advance(5min - 1ns);
  EXPECT_TRUE(rl->IsLocked("dev"));
  clock->advance(1ns);
  EXPECT_FALSE(rl->IsLocked("dev"));
  EXPECT_EQ(file(), "{}");  // the lifted lock is gone from the file too
  fail(*rl, 4);
  EXPECT_FALSE(rl->IsLocked("dev"));
  fail(*rl, 1);
  EXPECT_TRUE(rl->IsLocked("dev"));
}

TEST_F(Lockout, LockOfThisRunIsAgedOnTheMonotonicClock) {
  auto rl = limiter("");
  fail(*rl, 5);
  clock->wall += 24h;  // wall clock jumps forward: still locked
  clock->mono += 1min;
  EXPECT_TRUE(rl->IsLocked("dev"));
  clock->wall -= 48h;  // and back: the lock still ends on time
  clock->mono += 14min;
  EXPECT_FALSE(rl->IsLocked("dev"));
}

TEST_F(Lockout, LoadedLockIsAgedOnTheWallClock) {
  {
    auto rl = limiter(path);
    fail(*rl, 5);
  }
  const auto lockedAt = clock->wall;
  // A new run: a different monotonic origin, the wall clock set back.
  clock->mono = steady_clock::time_point(5h);
  clock->wall = lockedAt - 1h;
  auto rl = limiter(path);
  ASSERT_FALSE(rl->Load());
  EXPECT_TRUE(rl->IsLocked("dev"));
  clock->mono += 20min;
  clock->wall = lockedAt + 15min - 1s;
  EXPECT_TRUE(rl->IsLocked("dev"));
  clock->wall = lockedAt + 15min;
  EXPECT_FALSE(rl->IsLocked("dev"));
}

TEST_F(Lockout, FileFormatModesAndRoundTrip) {
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  ::setenv("TZ", "<+02>-2", 1);
  ::tzset();
  clock->wall += 500ms;
  auto rl = limiter(path);
  fail(*rl, 1, "b");
  fail(*rl, 5, "a");
  EXPECT_EQ(file(),
            R"({"a":{"failures":5,"locked_at":"2024-03-05T09:08:09.5+02:00"},)"
            R"("b":{"failures":1,"locked_at":"0001-01-01T00:00:00Z"}})");
  if (oldTZ) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod((root + "/state").c_str(), 0755), 0);
  rl->RecordSuccess("b");
  ASSERT_EQ(::stat((root + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = limiter(path);
  ASSERT_FALSE(again->Load());
  EXPECT_TRUE(again->IsLocked("a"));
  clock->advance(15min);
  EXPECT_FALSE(again->IsLocked("a"));
}

TEST_F(Lockout, LoadKeepsCountersOnBadFiles) {
  for (std::string bad : {"{oops", "[1]", "7", R"({"dev":{"failures":"5"}})", R"({"dev":[]})",
                          R"({"dev":{"failures":5,"locked_at":"yesterday"}})",
                          R"({"dev":{"failures":5,"locked_at":"0001-01-01T00:00:01Z"}})",
                          R"({"dev":{"failures":5,"locked_at":"9999-12-31T23:59:59Z"}})"}) {
    SCOPED_TRACE(bad);
    auto rl = limiter(path);
    fail(*rl, 5);
    writeFile(bad);
    auto ec = rl->Load();
    EXPECT_EQ(ec, auth::Errc::BadLockoutFile);
    EXPECT_TRUE(rl->IsLocked("dev"));
  }
  // A file that cannot be read at all: the error is returned as it is.
  fs::remove(path);
  fs::create_directories(path);
  auto rl = limiter(path);
  fail(*rl, 5);
  EXPECT_EQ(rl->Load(), std::errc::is_a_directory);
  EXPECT_TRUE(rl->IsLocked("dev"));
}

TEST_F(Lockout, LoadAcceptsNullMissingAndHandWrittenEntries) {
  auto rl = limiter(path);
  EXPECT_FALSE(rl->Load());  // missing file: the normal first start
  EXPECT_FALSE(fs::exists(path));

  fail(*rl, 5);
  writeFile("null");
  ASSERT_FALSE(rl->Load());
  EXPECT_FALSE(rl->IsLocked("dev"));

  // Five failures with the zero time stay locked; entries below the
  // threshold are kept and keep counting; key case and unknown keys.
  writeFile(R"({"z":{"failures":5,"locked_at":"0001-01-01T00:00:00Z"},)"
            R"("y":{"FAILURES":4,"extra":true},"x":null})");
  ASSERT_FALSE(rl->Load());
  clock->advance(24h * 365);
  EXPECT_TRUE(rl->IsLocked("z"));
  EXPECT_FALSE(rl->IsLocked("y"));
  fail(*rl, 1, "y");
  EXPECT_TRUE(rl->IsLocked("y"));
}

TEST_F(Lockout, EmptyPathCountsInMemoryOnly) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto rl = limiter("");
  fail(*rl, 5);
  EXPECT_TRUE(rl->IsLocked("dev"));
  EXPECT_FALSE(rl->Save());
  EXPECT_FALSE(rl->Load());
  EXPECT_TRUE(rl->IsLocked("dev"));
  EXPECT_TRUE(fs::is_empty(root));
  fs::current_path(cwd);
}

// Saves from many threads end with the newest snapshot on disk.
TEST_F(Lockout, ConcurrentSavesLeaveTheLatestWholeSnapshot) {
  auto rl = limiter(path);
  constexpr int kThreads = 6, kEach = 3;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { fail(*rl, kEach, "dev-" + std::to_string(t)); });
  }
  auto doc = jsoncodec::Parse(file());
  ASSERT_TRUE(doc && doc->is_object()) << file();
  ASSERT_EQ(doc->get_object().size(), std::size_t(kThreads));
  for (const auto& kv : doc->get_object()) EXPECT_EQ(kv.value().at("failures").as_int64(), kEach);
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root + "/state")) ++entries;
  EXPECT_EQ(entries, 1);
}

// Parallel guesses all passed the lock check before any failure was counted,
// so twenty at once were all verified.
TEST_F(Lockout, ParallelAttemptsVerifyAtMostFiveBeforeTheLock) {
  auto rl = limiter(path);
  constexpr int kAttempts = 20;
  std::atomic<int> verified{0};
  std::array<std::atomic<int>, 3> outcomes{};
  std::latch start(kAttempts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto r = rl->Attempt("dev", [&] {
          ++verified;
          std::this_thread::sleep_for(20ms);  // a bcrypt check takes long enough for others to arrive
          return false;
        });
        ++outcomes[std::size_t(r)];
      });
    }
  }
  EXPECT_EQ(verified.load(), 5);
  EXPECT_EQ(outcomes[std::size_t(RateLimiter::AttemptResult::Failed)].load(), 5);
  EXPECT_EQ(outcomes[std::size_t(RateLimiter::AttemptResult::Locked)].load(), kAttempts - 5);
  EXPECT_EQ(outcomes[std::size_t(RateLimiter::AttemptResult::Succeeded)].load(), 0);
  EXPECT_TRUE(rl->IsLocked("dev"));
  EXPECT_NE(file().find(R"({"dev":{"failures":5,)"), std::string::npos) << file();
}

// A slow correct PIN, checked before the lock was set, used to clear the lock
// that faster wrong guesses set while it was being verified.
TEST_F(Lockout, SlowSuccessNeverClearsALockSetMeanwhile) {
  auto rl = limiter(path);
  constexpr int kAttempts = 12;
  std::atomic<int> verified{0};
  std::latch start(kAttempts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        rl->Attempt("dev", [&] {
          ++verified;
          std::this_thread::sleep_for(i == 0 ? 200ms : 5ms);
          return i == 0;
        });
      });
    }
  }
  // In whatever order the attempts ran, the last five wrong ones locked the
  // device: a success either came first and was followed by them, or was
  // refused as locked.
  EXPECT_TRUE(rl->IsLocked("dev"));
  EXPECT_NE(file().find(R"({"dev":{"failures":5,)"), std::string::npos) << file();
  EXPECT_LE(verified.load(), 10);  // at most 4 failures, the success, then 5 more
}

TEST_F(Lockout, AttemptsForOtherKeysDoNotWait) {
  auto rl = limiter("");
  std::atomic<bool> firstInFlight{false}, otherDone{false};
  std::jthread first([&] {
    rl->Attempt("a", [&] {
      firstInFlight = true;
      // Holds "a"'s attempt until "b"'s has run (or gives up after 5 s).
      for (int i = 0; i < 500 && !otherDone; ++i) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  for (int i = 0; i < 500 && !firstInFlight; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(firstInFlight);
  auto start = steady_clock::now();
  EXPECT_EQ(rl->Attempt("b", [] { return true; }), RateLimiter::AttemptResult::Succeeded);
  otherDone = true;
  EXPECT_LT(steady_clock::now() - start, 2s);
  first.join();
  EXPECT_FALSE(rl->IsLocked("a"));
}

}  // namespace
