#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/files.h"
#include "files/testutil.h"
#include "jsoncodec/writer.h"

namespace files {
namespace {

using testutil::errText;
using testutil::put;
using testutil::TempDir;

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

// A real repository inside the allowed root, with one change of each kind
// in its working tree, and a way in and out through links.
class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = t / "root/repo";
    put(repo + "/file.txt", numbered(1, 20));
    put(repo + "/sub/gone.txt", "x\ny\n");
    put(repo + "/staged.txt", "s\n");
    put(repo + "/same.txt", "same\n");
    put(repo + "/b.txt", "b\n");
    put(t / "outside/secret.txt", "secret\n");
    testutil::link(t / "outside/secret.txt", repo + "/esc");
    git("init -q");
    git("config user.email test@example.invalid");
    git("config user.name Test");
    git("add -A");
    git("commit -q -m init");

    // Line 10 replaced, a line inserted after line 12.
    std::string edited = numbered(1, 9) + "changed\n" + numbered(11, 12) + "inserted\n" +
                         numbered(13, 20);
    put(repo + "/file.txt", edited);
    put(repo + "/b.txt", "b2\n");
    std::filesystem::remove(repo + "/sub/gone.txt");
    put(repo + "/staged.txt", "s2\n");
    git("add staged.txt");
    put(repo + "/untracked.txt", "u\n");
    std::filesystem::create_directories(t / "root/plain");
    testutil::link(repo, t / "root/repolink");
    m = NewManager({t / "root"});
  }
  void git(const std::string& args) {
    std::string cmd = "git -C '" + repo + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  TempDir t;
  std::string repo;
  Manager m;
};

std::string json(const FileDiff& d) {
  jsoncodec::Writer w;
  WriteJSON(w, d);
  return w.Take();
}

TEST_F(GitRepo, ModifiedFileIsNumbered) {
  auto d = m.GitDiff(repo, "file.txt");
  ASSERT_TRUE(d) << errText(d.error());
  EXPECT_EQ(d->File, "file.txt");
  EXPECT_EQ(d->OldFile, "file.txt");
  EXPECT_EQ(d->NewFile, "file.txt");
  ASSERT_EQ(d->Hunks.size(), 1u);
  auto find = [&](std::string_view type, std::string_view content) -> const DiffLine* {
    for (const auto& l : d->Hunks[0].Lines)
      if (l.Type == type && l.Content == content) return &l;
    return nullptr;
  };
  const DiffLine* removed = find("remove", "l10");
  const DiffLine* added = find("add", "changed");
  const DiffLine* inserted = find("add", "inserted");
  const DiffLine* after = find("context", "l13");
  ASSERT_TRUE(removed && added && inserted && after);
  EXPECT_EQ((std::array{removed->LineNo, removed->OldLine, removed->NewLine}),
            (std::array<std::int64_t, 3>{10, 10, 0}));
  EXPECT_EQ((std::array{added->LineNo, added->OldLine, added->NewLine}),
            (std::array<std::int64_t, 3>{10, 0, 10}));
  EXPECT_EQ(inserted->LineNo, 13);
  EXPECT_EQ((std::array{after->LineNo, after->OldLine, after->NewLine}),
            (std::array<std::int64_t, 3>{14, 13, 14}));
}

TEST_F(GitRepo, DeletedFileChecksItsParent) {
  auto d = m.GitDiff(repo, "sub/gone.txt");
  ASSERT_TRUE(d) << errText(d.error());
  EXPECT_EQ(d->NewFile, "/dev/null");
  ASSERT_EQ(d->Hunks.size(), 1u);
  ASSERT_EQ(d->Hunks[0].Lines.size(), 2u);
  for (const auto& l : d->Hunks[0].Lines) EXPECT_EQ(l.Type, "remove");
}

TEST_F(GitRepo, AbsolutePathThroughTheRepositoryLink) {
  auto d = m.GitDiff(t / "root/repolink", t / "root/repolink/b.txt");
  ASSERT_TRUE(d) << errText(d.error());
  EXPECT_EQ(json(*d).substr(0, 54), R"({"file":"b.txt","old_file":"b.txt","new_file":"b.txt",)");
  auto direct = m.GitDiff(t / "root/repolink", repo + "/b.txt");
  ASSERT_TRUE(direct) << errText(direct.error());
  EXPECT_EQ(direct->File, "b.txt");
}

TEST_F(GitRepo, NoChangesGiveNullHunks) {
  // "*.txt" is one literal name, not a pattern over the changed files.
  for (std::string f : {"same.txt", "staged.txt", "untracked.txt", "*.txt", ":(top)b.txt"}) {
    auto d = m.GitDiff(repo, f);
    ASSERT_TRUE(d) << f << " " << errText(d.error());
    EXPECT_EQ(json(*d), R"({"file":")" + f + R"(","hunks":null})");
  }
}

TEST_F(GitRepo, RefusedRequests) {
  struct Case {
    std::string name, repo, file;
    Errc want;
  };
  for (const Case& c : {
           Case{"dot", repo, ".", Errc::PathDenied},
           Case{"dotdot", repo, "..", Errc::PathDenied},
           Case{"climbing", repo, "../plain/x", Errc::PathDenied},
           Case{"climbing after cleaning", repo, "sub/../../x", Errc::PathDenied},
           Case{"empty file", repo, "", Errc::InvalidPath},
           Case{"nul", repo, std::string("a\0b", 3), Errc::InvalidPath},
           Case{"absolute outside the repo", repo, t / "root/plain/x", Errc::PathDenied},
           Case{"absolute outside the roots", repo, t / "outside/secret.txt", Errc::PathDenied},
           Case{"link escaping", repo, "esc", Errc::PathDenied},
           Case{"missing directory", repo, "nodir/x", Errc::FileNotFound},
           Case{"repository outside", t / "outside", "secret.txt", Errc::PathDenied},
           Case{"repository missing", t / "root/nope", "x", Errc::FileNotFound},
           Case{"repository is a file", repo + "/b.txt", "x", Errc::NotDirectory},
           Case{"not a repository", t / "root/plain", "x", Errc::GitDiffFailed},
       }) {
    auto d = m.GitDiff(c.repo, c.file);
    EXPECT_EQ(testutil::errOf(d), c.want) << c.name << ": " << errText(testutil::errOf(d));
  }
}

TEST_F(GitRepo, OverlongOutputLineFails) {
  put(repo + "/b.txt", std::string(kMaxDiffLine + 16, 'z') + "\n");
  auto d = m.GitDiff(repo, "b.txt");
  EXPECT_EQ(testutil::errOf(d), Errc::DiffParseFailed);
}

// A stand-in git first on the search path: a shell script that records
// what it was started with and then does what the test asks.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    put(t / "root/repo/f.txt", "x\n");
    std::filesystem::create_directories(t / "bin");
    const char* path = std::getenv("PATH");
    oldPath = path ? path : "";
    ::setenv("PATH", (t / "bin" + ":" + oldPath).c_str(), 1);
    m = NewManager({t / "root"});
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
  void script(const std::string& body) {
    std::string p = t / "bin/git";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string record(const std::string& name) {
    std::ifstream f(t / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir t;
  std::string oldPath;
  Manager m;
};

TEST_F(FakeGit, GitStartsWithOnlyTheStandardDescriptorsAndNoSecret) {
  // Descriptors opened without close-on-exec, as a library or an accepted
  // socket may be, and a secret in the agent's environment.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  ::setenv("QUILLSTAR_JWT_SECRET", "s3cret-value", 1);
  ::setenv("QUILLSTAR_RELAY_SERVER_TOKEN", "s3cret-value", 1);
  script("ls /proc/self/fd > '" + (t / "fds") + "'; env > '" + (t / "env") + "'");
  auto d = m.GitDiff(t / "root/repo", "f.txt");
  ::unsetenv("QUILLSTAR_JWT_SECRET");
  ::unsetenv("QUILLSTAR_RELAY_SERVER_TOKEN");
  ::close(file);
  ::close(sock);
  ASSERT_TRUE(d) << errText(d.error());
  // ls opens the directory it lists as the lowest free descriptor: 3.
  EXPECT_EQ(record("fds"), "0\n1\n2\n3\n");
  std::string env = record("env");
  EXPECT_EQ(env.find("s3cret-value"), std::string::npos) << env;
  EXPECT_NE(env.find("GIT_LITERAL_PATHSPECS=1"), std::string::npos) << env;
}

TEST_F(FakeGit, GitThatRunsPastTheTimeLimitIsKilledWithWhatItStarted) {
  m.SetGitLimits({.timeout = std::chrono::milliseconds(300)});
  script("sleep 30 & echo $! > '" + (t / "child") + "'; wait");
  auto t0 = std::chrono::steady_clock::now();
  auto d = m.GitDiff(t / "root/repo", "f.txt");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(testutil::errOf(d), Errc::GitDiffFailed);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The sleep git started is killed with it (gone, or a zombie awaiting its reaper).
  pid_t child = std::atoi(record("child").c_str());
  ASSERT_GT(child, 0);
  std::string state;
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm;
    state.clear();
    stat >> pid >> comm >> state;
    if (state.empty() || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "sleep still in state " << state;
}

TEST_F(FakeGit, OutputBeyondTheBoundIsTooLarge) {
  m.SetGitLimits({.maxOutput = 1000});
  struct Case {
    int bytes;
    std::error_code want;
  };
  for (const Case& c : {Case{1000, {}}, Case{1001, Errc::FileTooLarge},
                        Case{1 << 20, Errc::FileTooLarge}}) {
    SCOPED_TRACE(c.bytes);
    // Text without line ends: the parser skips it, so within the bound the
    // diff is empty.
    script("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x");
    auto d = m.GitDiff(t / "root/repo", "f.txt");
    EXPECT_EQ(testutil::errOf(d), c.want);
  }
}

}  // namespace
}  // namespace files
