#include "crypto/replay.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string randomNonce() {
  std::string n(crypto::kNonceSize, '\0');
  randombytes_buf(n.data(), n.size());
  return n;
}

std::vector<std::string> randomNonces(std::size_t count) {
  EXPECT_GE(sodium_init(), 0);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(randomNonce());
  return out;
}

using Result = crypto::NonceSet::Result;

// Every nonce is remembered through the table's growth, also nonces that
// differ in one bit only, and only the sealed data's first 24 bytes count.
TEST(NonceSet, RemembersEveryNonceThroughGrowth) {
  crypto::NonceSet set;
  auto nonces = randomNonces(5000);
  for (const auto& n : nonces) ASSERT_EQ(set.Insert(n), Result::Fresh);
  EXPECT_EQ(set.size(), nonces.size());
  for (const auto& n : nonces) ASSERT_EQ(set.Insert(n + "box and more"), Result::Repeat);

  std::string base = randomNonce();
  ASSERT_EQ(set.Insert(base), Result::Fresh);
  for (std::size_t bit = 0; bit < 8 * crypto::kNonceSize; ++bit) {
    std::string near = base;
    near[bit / 8] = char(near[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(set.Insert(near), Result::Fresh) << bit;
  }
  EXPECT_EQ(set.size(), nonces.size() + 1 + 8 * crypto::kNonceSize);
}

TEST(NonceSet, FullSetRefusesNewNoncesAndStillKnowsOldOnes) {
  crypto::NonceSet set(100);
  auto nonces = randomNonces(101);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(set.Insert(nonces[i]), Result::Fresh);
  EXPECT_EQ(set.Insert(nonces[100]), Result::Full);
  EXPECT_EQ(set.Insert(nonces[100]), Result::Full);  // a refused nonce is not remembered
  EXPECT_EQ(set.Insert(nonces[0]), Result::Repeat);
  EXPECT_EQ(set.Insert(nonces[99]), Result::Repeat);
  EXPECT_EQ(set.size(), 100u);
}

class LoginNonceFile : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    path = root + "/state/login-nonces.json";
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  testutil::TempDir tmp{"replay_test"};
  std::string root, path;
};

// The newest logins are kept, across a restart, and no more than the bound.
TEST_F(LoginNonceFile, KeepsTheNewestAcrossARestart) {
  auto nonces = randomNonces(5);
  {
    crypto::LoginNonces store(path, 3);
    ASSERT_FALSE(store.Load());  // no file yet: empty
    for (const auto& n : nonces) {
      auto r = store.Remember(n);
      EXPECT_TRUE(r.fresh);
      EXPECT_FALSE(r.saveError) << r.saveError.message();
    }
    EXPECT_FALSE(store.Remember(nonces[4]).fresh);
    EXPECT_EQ(store.size(), 3u);
  }
  EXPECT_EQ(modeOf(root + "/state"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"nonces":[")")) << *text;
  EXPECT_EQ(text->size(), std::string(R"({"nonces":[]})").size() + 3 * 51 - 1);

  crypto::LoginNonces restarted(path, 3);
  ASSERT_FALSE(restarted.Load());
  EXPECT_FALSE(restarted.Contains(nonces[0]));
  EXPECT_FALSE(restarted.Contains(nonces[1]));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(restarted.Contains(nonces[i])) << i;
    // Sealed data's nonce is its first 24 bytes.
    EXPECT_TRUE(restarted.Contains(nonces[i] + "box")) << i;
  }
  EXPECT_FALSE(restarted.Remember(nonces[2]).fresh);
  // A smaller bound than the file was written with keeps the newest.
  crypto::LoginNonces smaller(path, 1);
  ASSERT_FALSE(smaller.Load());
  EXPECT_EQ(smaller.size(), 1u);
  EXPECT_TRUE(smaller.Contains(nonces[4]));
}

TEST_F(LoginNonceFile, BadFilesAndUnwritableDirectory) {
  fs::create_directories(root + "/state");
  for (const char* text : {"{oops", R"({"nonces":["00"]})", R"({"nonces":[5]})",
                           R"({"nonces":["ZZ0000000000000000000000000000000000000000000000"]})"}) {
    SCOPED_TRACE(text);
    std::ofstream(path) << text;
    crypto::LoginNonces store(path);
    EXPECT_EQ(store.Load(), crypto::Errc::InvalidNonceFile);
    EXPECT_EQ(store.size(), 0u);
  }

  // A store that cannot write its file (its directory would be under a
  // plain file) still remembers, and says so.
  std::ofstream(root + "/plain") << "x";
  crypto::LoginNonces store(root + "/plain/login-nonces.json");
  auto n = randomNonce();
  auto r = store.Remember(n);
  EXPECT_TRUE(r.fresh);
  EXPECT_TRUE(r.saveError);
  EXPECT_FALSE(store.Remember(n).fresh);
}

TEST(LoginNonces, MemoryOnlyStoreWritesNothing) {
  crypto::LoginNonces store("");
  EXPECT_FALSE(store.Load());
  auto n = randomNonces(1)[0];
  auto r = store.Remember(n);
  EXPECT_TRUE(r.fresh);
  EXPECT_FALSE(r.saveError);
  EXPECT_TRUE(store.Contains(n));
}

std::string randomFrame(std::size_t size = crypto::kOverhead + 20) {
  std::string f(size, '\0');
  randombytes_buf(f.data(), f.size());
  return f;
}

// Against a plain model (newest `max` frames, oldest forgotten first), with
// fresh frames and copies of any earlier frame mixed: through the index's
// growth, the ring's pieces and its wrap-around, every answer matches.
TEST(SeenFrames, ForgetsTheOldestFirstAndNothingElse) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::size_t max, steps;
  };
  for (const Case& c : {Case{1000, 20000}, Case{70000, 110000}}) {
    SCOPED_TRACE(c.max);
    crypto::SeenFrames seen(c.max);
    std::deque<std::string> order;
    std::unordered_set<std::string> known;
    std::vector<std::string> history;
    for (std::size_t i = 0; i < c.steps; ++i) {
      std::string f;
      if (!history.empty() && randombytes_uniform(3) == 0) {
        // A copy: as often of a frame still remembered as of any earlier one.
        f = randombytes_uniform(2) == 0
                ? order[randombytes_uniform(std::uint32_t(order.size()))]
                : history[randombytes_uniform(std::uint32_t(history.size()))];
      } else {
        f = randomFrame();
        history.push_back(f);
      }
      const bool fresh = !known.contains(f);
      if (fresh) {
        order.push_back(f);
        known.insert(f);
        if (order.size() > c.max) {
          known.erase(order.front());
          order.pop_front();
        }
      }
      ASSERT_EQ(seen.Remember(f), fresh) << "step " << i;
    }
    ASSERT_GT(history.size(), c.max);  // the ring went round
    EXPECT_EQ(seen.size(), c.max);
    // At most 16 bytes a frame, ring and index together.
    EXPECT_LE(seen.memoryBytes(), 16 * std::bit_ceil(c.max));
  }
}

TEST(SeenFrames, NonceAndAuthenticatorMakeTheFingerprint) {
  ASSERT_GE(sodium_init(), 0);
  crypto::SeenFrames seen;
  const std::string f = randomFrame();
  ASSERT_TRUE(seen.Remember(f));
  std::string sameHead = f;
  sameHead.back() = char(sameHead.back() ^ 1);
  EXPECT_FALSE(seen.Remember(sameHead));  // the box after them adds nothing
  for (std::size_t at :
       {std::size_t(0), crypto::kNonceSize - 1, crypto::kNonceSize, crypto::kOverhead - 1}) {
    std::string other = f;
    other[at] = char(other[at] ^ 0x80);
    EXPECT_TRUE(seen.Remember(other)) << at;  // another nonce, or another sender's authenticator
  }
  // Memory follows use: a few frames hold one piece of the ring, not the
  // whole bound.
  EXPECT_LE(seen.memoryBytes(), std::size_t(1) << 20);
}

TEST(SeenFrames, ConcurrentCopiesAreFreshOnceOnly) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::string> frames;
  for (int i = 0; i < 5000; ++i) frames.push_back(randomFrame());
  crypto::SeenFrames seen;
  std::atomic<int> fresh{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (const auto& f : frames)
          if (seen.Remember(f)) ++fresh;
      });
  }
  EXPECT_EQ(fresh.load(), 5000);
  EXPECT_EQ(seen.size(), 5000u);
}

}  // namespace
