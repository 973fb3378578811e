#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/utf8.h"

namespace {

TEST(UTF8, SanitizeReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"abc", "abc"}, Case{"\xff", "\xEF\xBF\xBD"},
                        Case{"a\xC3", "a\xEF\xBF\xBD"},
                        Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
                        Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
                        Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::sanitizeUTF8(c.in), c.want);
  }
}

// ASCII runs are skipped in words; an invalid byte or a character must be
// seen at every offset of a word and across word edges.
TEST(UTF8, InvalidByteFoundAtEveryOffsetOfALongRun) {
  const std::string run = "abcdefghijklmnopqrstuvwxyz0123";
  for (std::size_t at = 0; at <= 24; ++at) {
    SCOPED_TRACE(at);
    std::string bad = run.substr(0, at) + "\xff" + run.substr(at);
    EXPECT_EQ(base::sanitizeUTF8(bad), run.substr(0, at) + "\xEF\xBF\xBD" + run.substr(at));
    EXPECT_FALSE(base::validUTF8(bad));
    std::string good = run.substr(0, at) + "\xF0\x9F\x98\x80" + run.substr(at);
    EXPECT_EQ(base::sanitizeUTF8(good), good);
    EXPECT_TRUE(base::validUTF8(good));
  }
}

// Every split point of a 2-, 3- and 4-byte character arrives whole, and
// pieces never exceed the buffer's capacity.
TEST(UTF8Pieces, CharacterCutByReadBoundaryArrivesWhole) {
  for (std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << ch.size() << "-byte cut at " << cut);
      const std::size_t cap = 8;
      std::string stream = std::string(cap - cut, 'x') + ch + "yz";
      base::UTF8Pieces r(cap);
      std::string got;
      std::size_t pos = 0;
      for (int guard = 0; pos < stream.size() && guard < 100; ++guard) {
        auto span = r.Writable();
        std::size_t n = std::min(span.size(), stream.size() - pos);
        std::memcpy(span.data(), stream.data() + pos, n);
        pos += n;
        auto piece = r.Commit(n);
        EXPECT_LE(piece.size(), cap);
        EXPECT_TRUE(base::validUTF8(piece));
        got += piece;
      }
      got += r.Flush();
      EXPECT_EQ(got, stream);
    }
  }
}

TEST(UTF8Pieces, UnfinishedCharacterAtEndGoesOutAsItIs) {
  base::UTF8Pieces r(16);
  auto span = r.Writable();
  std::memcpy(span.data(), "ab\xE2\x82", 4);
  EXPECT_EQ(r.Commit(4), "ab");
  EXPECT_EQ(r.Flush(), "\xE2\x82");
  EXPECT_EQ(base::incompleteUTF8Tail("a\xFF"), 0u);     // never valid: not held back
  EXPECT_EQ(base::incompleteUTF8Tail("a\xE0\x80"), 0u);  // overlong prefix
}

TEST(Context, CancelReachesChildrenWithReason) {
  auto root = base::Context::Background();
  auto child = root->Child();
  auto grand = child->Child();
  bool called = false;
  std::stop_callback cb(grand->Token(), [&] { called = true; });
  EXPECT_FALSE(grand->Cancelled());
  root->Cancel(base::CtxErrc::DeadlineExceeded);
  EXPECT_TRUE(called);
  EXPECT_EQ(grand->Err(), base::CtxErrc::DeadlineExceeded);
  auto late = root->Child();  // a child of a cancelled context starts cancelled
  EXPECT_TRUE(late->Cancelled());
  // Cancelling a child leaves the parent running.
  auto r2 = base::Context::Background();
  r2->Child()->Cancel();
  EXPECT_FALSE(r2->Cancelled());
}

TEST(FS, CleanPath) {
  struct Case {
    const char *in, *want;
  };
  for (auto c : {Case{"", "."}, Case{"/a//b/../c/", "/a/c"}, Case{"/..", "/"},
                 Case{"a/../../b", "../b"}, Case{".quillstar/x", ".quillstar/x"}}) {
    EXPECT_EQ(base::cleanPath(c.in), c.want) << c.in;
  }
}

TEST(FS, AtomicWriteReplacesAndAppliesModes) {
  auto dir = std::filesystem::temp_directory_path() / ("qs-base-" + base::randomHex(4));
  ASSERT_FALSE(base::ensureDirMode((dir / "sub").string(), 0700));
  ::chmod((dir / "sub").c_str(), 0755);
  ASSERT_FALSE(base::ensureDirMode((dir / "sub").string(), 0700));
  struct stat st;
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string f = (dir / "sub" / "state.json").string();
  ASSERT_FALSE(base::atomicWriteFile(f, "one", 0600));
  ASSERT_FALSE(base::atomicWriteFile(f, "two", 0600));
  EXPECT_EQ(base::readFile(f).value(), "two");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failed write (directory missing) leaves nothing behind.
  EXPECT_TRUE(base::atomicWriteFile((dir / "missing" / "x").string(), "x", 0600));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
  std::filesystem::remove_all(dir);
}

// What a process killed inside atomicWriteFile leaves is removed; nothing
// else is, not even a look-alike.
TEST(FS, AtomicWriteLeftoversAreRemoved) {
  auto dir = std::filesystem::temp_directory_path() / ("qs-base-" + base::randomHex(4));
  ASSERT_FALSE(base::ensureDirMode(dir.string(), 0700));
  auto put = [](const std::string& path) { std::ofstream(path) << "{\"partial"; };
  auto name = [](const std::string& path) {
    return std::filesystem::path(path).filename().string();
  };
  // Left by writes of the agent's state files, killed after the create.
  std::vector<std::string> leftovers;
  for (const char* target : {"lockout.json", "keypair.json", "a.tmp-0123456789abcdef"}) {
    std::string tmp = base::atomicWriteTempPath((dir / target).string());
    put(tmp);
    leftovers.push_back(name(tmp));
  }
  // Another program's, a directory and a link of the same form, and names
  // that only look alike.
  put(base::atomicWriteTempPath((dir / "pin.hash").string()));
  std::filesystem::create_directory(base::atomicWriteTempPath((dir / "d").string()));
  std::filesystem::create_symlink(dir / "x", base::atomicWriteTempPath((dir / "l").string()));
  for (const char* look :
       {".x.tmp-0123456789ABCDEF", ".x.tmp-0123456789abcde", "x.tmp-0123456789abcdef",
        "..tmp-0123456789abcdef", ".x.tmp0123456789abcdef", "lockout.json"})
    put((dir / look).string());
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (std::find(leftovers.begin(), leftovers.end(), e.path().filename()) == leftovers.end())
      kept.push_back(e.path().filename());
  ASSERT_EQ(kept.size(), 9u);

  auto removed = base::removeAtomicWriteLeftovers(dir.string(), {"pin.hash"});
  std::sort(removed.begin(), removed.end());
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(removed, leftovers);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(base::removeAtomicWriteLeftovers((dir / "missing").string(), {}).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
