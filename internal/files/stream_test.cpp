// Files read and written in pieces: any bytes of any size, under the same
// guard as the whole-file operations, with nothing left behind by a write
// that does not end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "files/files.h"
#include "files/testutil.h"

namespace files {
namespace {

using testutil::errOf;
using testutil::errText;
using testutil::get;
using testutil::put;
using testutil::TempDir;

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t / "root/dir");
    std::filesystem::create_directories(t / "root/.state");
    std::filesystem::create_directories(t / "outside");
    std::filesystem::create_directories(t / "records");
    put(t / "outside/secret", "secret");
    testutil::link(t / "outside", t / "root/out");
    m = NewManager({t / "root"}, {t / "root/.state", t / "root/pin.hash"});
    m.SetWriteRecords(t / "records");
  }
  // Every name in dir.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string readAllOf(FileReader& r, std::size_t piece) {
    std::string out, buf(piece, '\0');
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n) << errText(n.error());
      if (!n || *n == 0) return out;
      out.append(buf, 0, *n);
    }
  }
  TempDir t;
  Manager m;
};

// Every byte value, and more than the whole-file operations take.
std::string binaryContent() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  s.resize(kMaxFileSize + 300000, '\0');
  for (std::size_t i = 256; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST_F(Streams, PiecesMakeTheExactFileOnlyAtCommit) {
  const std::string content = binaryContent();
  const std::string target = t / "root/dir/new.bin";
  mode_t old = ::umask(027);
  auto w = m.BeginWrite(target);
  ::umask(old);
  ASSERT_TRUE(w) << errText(w.error());
  for (std::size_t at = 0; at < content.size(); at += 1 << 20)
    ASSERT_FALSE(w->Append(std::string_view(content).substr(at, 1 << 20)));
  EXPECT_EQ(w->Size(), content.size());
  // Nothing at the target yet: a temporary file beside it, recorded.
  EXPECT_FALSE(std::filesystem::exists(target));
  auto during = names(t / "root/dir");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(kTempPrefix)) << during[0];
  EXPECT_EQ(names(t / "records").size(), 1u);

  ASSERT_FALSE(w->Commit());
  EXPECT_EQ(get(target), content);
  EXPECT_EQ(names(t / "root/dir"), std::vector<std::string>{"new.bin"});
  EXPECT_TRUE(names(t / "records").empty());
  // A new file: what open(2) gives with the creation mask in force.
  EXPECT_EQ(testutil::modeOf(target), 0640u);
  EXPECT_EQ(w->Commit(), Errc::WriteFailed);  // once

  for (std::size_t piece : {std::size_t(4096), std::size_t(256 * 1024), std::size_t(3 << 20)}) {
    auto r = m.OpenForReading(target);
    ASSERT_TRUE(r) << errText(r.error());
    EXPECT_EQ(readAllOf(*r, piece), content) << piece;
  }
}

TEST_F(Streams, ExistingFileKeepsItsMode) {
  const std::string target = t / "root/run.sh";
  put(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  auto w = m.BeginWrite(target);
  ASSERT_TRUE(w) << errText(w.error());
  ASSERT_FALSE(w->Append("new"));
  ASSERT_FALSE(w->Commit());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(testutil::modeOf(target), 0751u);
}

TEST_F(Streams, WriteThatDoesNotEndLeavesTheTargetAndNothingElse) {
  const std::string target = t / "root/keep";
  put(target, "old content");
  {
    auto w = m.BeginWrite(target);
    ASSERT_TRUE(w) << errText(w.error());
    ASSERT_FALSE(w->Append("half of the new"));
    auto moved = std::move(*w);               // the write follows its owner
    EXPECT_EQ(names(t / "root").size(), 5u);  // dir, .state, out, keep, the temporary file
  }
  EXPECT_EQ(get(target), "old content");
  EXPECT_EQ(names(t / "root"), (std::vector<std::string>{".state", "dir", "keep", "out"}));
  EXPECT_TRUE(names(t / "records").empty());
}

// The guard is the one of the whole-file operations, refusal for refusal.
TEST_F(Streams, RefusedAsTheWholeFileOperationsRefuse) {
  put(t / "root/.state/key", "key");
  put(t / "root/f", "f");
  put(t / "root/pin.hash", "hash");
  for (const std::string& p :
       {t / "outside/secret", t / "root/out/secret", t / "root/.state/key", t / "root/pin.hash",
        t / "root/nodir/x", t / "root/dir", t / "root/f/x", std::string("relative"), t / "root"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(errOf(m.OpenForReading(p)), errOf(m.ReadFile(p)));
    std::error_code whole = m.WriteFile(p, "x");
    EXPECT_TRUE(whole) << "the case should be refused";
    EXPECT_EQ(errOf(m.BeginWrite(p)), whole);
  }
  EXPECT_EQ(errOf(m.OpenForReading(t / "root/missing")), Errc::FileNotFound);
  EXPECT_EQ(errOf(m.BeginWrite(t / "root/pin.hash")), Errc::PathDenied);
  EXPECT_EQ(errOf(m.OpenForReading(t / "root/.state/key")), Errc::PathDenied);
  EXPECT_EQ(get(t / "root/.state/key"), "key");
  EXPECT_EQ(get(t / "root/pin.hash"), "hash");
  EXPECT_TRUE(names(t / "records").empty());
}

}  // namespace
}  // namespace files
