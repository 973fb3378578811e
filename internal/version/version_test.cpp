// --version of the built programs, and the commit stamp they carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  int status = -1;  // exit status; -1 when it did not start or did not exit
  std::string out;  // standard output
};

// Runs argv (looked up in PATH) with standard input and error on the null
// device and collects standard output, at most 1 MiB of it.
Run run(std::vector<std::string> args) {
  Run r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc == 0) {
    char buf[4096];
    while (r.out.size() < (1u << 20)) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(p[0]);
  if (rc != 0) return r;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

bool haveGit() { return run({"git", "--version"}).status == 0; }

// git in repo, with an identity so that a commit needs no configuration.
Run git(const std::string& repo, std::vector<std::string> args) {
  std::vector<std::string> all{
      "git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@localhost"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Version, EveryProgramAnswersWithTheProjectVersionAndTheCommitOfItsSources) {
  std::string commit;  // what a build of these sources must report, without "-dirty"
  if (haveGit()) {
    auto top = git(QS_SOURCE_DIR, {"rev-parse", "--show-toplevel"});
    if (top.status == 0 && fs::equivalent(trimmed(top.out), QS_SOURCE_DIR))
      commit = trimmed(git(QS_SOURCE_DIR, {"rev-parse", "--short=12", "HEAD"}).out);
  }
  for (std::string name : {"quillstar", "quillstar-server", "quillstar-pin"}) {
    SCOPED_TRACE(name);
    auto r = run({std::string(QS_BUILD_DIR) + "/" + name, "--version"});
    EXPECT_EQ(r.status, 0);
    std::string want = name + " " + QS_PROJECT_VERSION;
    if (commit.empty()) {
      EXPECT_EQ(r.out, want + "\n");
    } else if (r.out != want + " (commit " + commit + "-dirty)\n") {
      EXPECT_EQ(r.out, want + " (commit " + commit + ")\n") << "rebuilt since the last commit?";
    }
  }
}

// The header the stamp writes for a source directory.
std::string stamp(const std::string& sourceDir, const std::string& out) {
  auto r = run({QS_CMAKE, "-DSOURCE_DIR=" + sourceDir, "-DOUT=" + out, "-P", QS_STAMP_SCRIPT});
  EXPECT_EQ(r.status, 0);
  return base::readFile(out).value_or("(not written)");
}

std::string header(const std::string& commit) {
  return "// Written by stamp.cmake at build time.\n#define QS_COMMIT \"" + commit + "\"\n";
}

TEST(VersionStamp, CommitOnlyForTheTopOfACheckoutAndDirtyOnlyForChangedTrackedFiles) {
  if (!haveGit()) GTEST_SKIP() << "git is not installed";
  testutil::TempDir tmp{"version_test"};
  const std::string out = tmp / "commit.h";

  // An unpacked archive: no commit.
  tmp.file("archive/CMakeLists.txt", "");
  EXPECT_EQ(stamp(tmp / "archive", out), header(""));

  const std::string repo = tmp / "repo";
  tmp.file("repo/CMakeLists.txt", "project(x)\n");
  tmp.file("repo/vendored/CMakeLists.txt", "");
  ASSERT_EQ(git(repo, {"init", "-q"}).status, 0);
  ASSERT_EQ(git(repo, {"add", "."}).status, 0);
  ASSERT_EQ(git(repo, {"commit", "-q", "-m", "first"}).status, 0);
  const std::string head = trimmed(git(repo, {"rev-parse", "HEAD"}).out);
  ASSERT_EQ(head.size(), 40u);

  // Sources inside someone else's checkout are not that checkout's commit.
  EXPECT_EQ(stamp(repo + "/vendored", out), header(""));

  EXPECT_EQ(stamp(repo, out), header(head.substr(0, 12)));
  tmp.file("repo/untracked.txt", "build output\n");
  EXPECT_EQ(stamp(repo, out), header(head.substr(0, 12)));
  tmp.file("repo/CMakeLists.txt", "project(y)\n");
  EXPECT_EQ(stamp(repo, out), header(head.substr(0, 12) + "-dirty"));
}

TEST(VersionStamp, AnUnchangedCommitLeavesTheHeaderUntouched) {
  testutil::TempDir tmp{"version_test"};
  const std::string out = tmp / "commit.h";
  tmp.file("archive/CMakeLists.txt", "");
  ASSERT_EQ(stamp(tmp / "archive", out), header(""));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(out, old);
  ASSERT_EQ(stamp(tmp / "archive", out), header(""));
  EXPECT_EQ(fs::last_write_time(out), old) << "rewritten: every build would recompile";
}

}  // namespace
