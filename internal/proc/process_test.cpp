#include "proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

proc::Spec shell(std::string script) {
  proc::Spec s;
  s.program = "/bin/sh";
  s.argv = {"sh", "-c", std::move(script)};
  s.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  return s;
}

// Reads fd to its end, or until the deadline passes. ended is false when the
// deadline came first.
std::string readAll(int fd, std::chrono::milliseconds limit, bool* ended = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
      if (ended) *ended = false;
      return out;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  if (ended) *ended = true;
  return out;
}

// Starts spec with its standard output on a pipe; returns the reading end.
std::pair<proc::Process, proc::Fd> startWithOutput(proc::Spec spec) {
  auto pipe = proc::MakePipe();
  EXPECT_TRUE(pipe);
  spec.stdio[1] = pipe->write.get();
  auto p = proc::Start(spec);
  EXPECT_TRUE(p) << (p ? "" : p.error().code.message());
  return {p ? std::move(*p) : proc::Process(), std::move(pipe->read)};
}

TEST(Start, FailedStepsAreReportedApart) {
  struct Case {
    std::string name;
    std::string program, dir;
    bool searchPath;
    proc::Step step;
    std::errc code;
  };
  for (const Case& c : {
           Case{"missing program", "/nonexistent/prog", "", false, proc::Step::Exec,
                std::errc::no_such_file_or_directory},
           Case{"missing in PATH", "no-such-program-quillstar", "", true, proc::Step::Exec,
                std::errc::no_such_file_or_directory},
           Case{"bad directory", "/bin/true", "/nonexistent/dir", false, proc::Step::Chdir,
                std::errc::no_such_file_or_directory},
           Case{"directory is a file", "/bin/true", "/etc/hostname", false, proc::Step::Chdir,
                std::errc::not_a_directory},
       }) {
    SCOPED_TRACE(c.name);
    proc::Spec s;
    s.program = c.program;
    s.searchPath = c.searchPath;
    s.dir = c.dir;
    auto p = proc::Start(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().step, c.step);
    EXPECT_EQ(p.error().code, c.code);
  }
}

TEST(Start, PathSearchPassesOverFilesItCannotRun) {
  char tmpl[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path root(tmpl);
  auto script = [&](const std::string& dir, int mode) {
    std::filesystem::create_directories(root / dir);
    auto path = root / dir / "qs-prog";
    std::ofstream(path) << "#!/bin/sh\necho " << dir << "\n";
    ::chmod(path.c_str(), mode);
  };
  script("noexec", 0644);
  script("exec", 0755);
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  struct Case {
    std::string name, path, out;
    std::errc code;  // when nothing runs
  };
  for (const Case& c : {
           Case{"later directory",
                (root / "noexec").string() + ":" + (root / "exec").string(),
                "exec\n",
                {}},
           Case{"only a file without permission", (root / "noexec").string() + ":/nonexistent", "",
                std::errc::permission_denied},
       }) {
    SCOPED_TRACE(c.name);
    ::setenv("PATH", c.path.c_str(), 1);
    proc::Spec s;
    s.program = "qs-prog";
    s.searchPath = true;
    s.env = {"PATH=/usr/bin:/bin"};
    auto pipe = proc::MakePipe();
    ASSERT_TRUE(pipe);
    s.stdio[1] = pipe->write.get();
    auto p = proc::Start(s);
    ::setenv("PATH", savedPath.c_str(), 1);
    pipe->write.reset();
    if (c.out.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().step, proc::Step::Exec);
      EXPECT_EQ(p.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(p) << p.error().code.message();
    EXPECT_EQ(readAll(pipe->read.get(), 5s), c.out);
    EXPECT_EQ(p->Wait(), 0);
  }
  std::filesystem::remove_all(root);
}

TEST(Start, ProgramGetsOnlyItsStandardDescriptors) {
  // A descriptor the agent left inheritable, far from the standard ones.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 77), 77);
  ::close(leaky);

  // ls holds its own directory open as 3 while it lists.
  auto [p, out] = startWithOutput(shell("ls /proc/self/fd | tr '\\n' ' '"));
  std::string listed = readAll(out.get(), 10s);
  ::close(77);
  EXPECT_EQ(listed, "0 1 2 3 ");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Start, StandardDescriptorsGoWhereTheyAreGiven) {
  auto in = proc::MakePipe();
  ASSERT_TRUE(in);
  ASSERT_EQ(::write(in->write.get(), "abc", 3), 3);
  in->write.reset();
  auto spec = shell("cat; echo err >&2");
  spec.stdio[0] = in->read.get();
  auto errPipe = proc::MakePipe();
  ASSERT_TRUE(errPipe);
  spec.stdio[2] = errPipe->write.get();
  auto [p, out] = startWithOutput(spec);
  errPipe->write.reset();
  EXPECT_EQ(readAll(out.get(), 10s), "abc");
  EXPECT_EQ(readAll(errPipe->read.get(), 10s), "err\n");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Start, StandardDescriptorGivenAsZeroIsNotOverwritten) {
  // An agent started with its standard input closed gets pipes at 0: the
  // output pipe given for 1 must not be replaced by the null device put at 0.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  auto pipe = proc::MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::dup3(pipe->write.get(), 0, O_CLOEXEC), 0);
  pipe->write.reset();
  auto spec = shell("echo hi");
  spec.stdio = {proc::kNullDevice, 0, proc::kNullDevice};
  auto p = proc::Start(spec);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(pipe->read.get(), 10s), "hi\n");
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Process, WaitReapsOnceAndNoSignalFollowsTheReap) {
  // sh leads a group and leaves a sleeping child in it: the group outlives
  // the reaped leader, so a signal sent after the reap would reach it.
  auto spec = shell("sleep 30 & exit 3");
  spec.newGroup = true;
  auto [p, out] = startWithOutput(spec);
  pid_t group = p.Pid();
  auto status = p.Wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  auto again = p.Wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), proc::Errc::AlreadyReaped);
  EXPECT_FALSE(p.Kill());
  EXPECT_FALSE(p.KillGroup());
  EXPECT_TRUE(p.WaitUntil(std::chrono::steady_clock::now()));

  // The sleeper still holds the output open: nothing reached it.
  bool ended = true;
  readAll(out.get(), 300ms, &ended);
  EXPECT_FALSE(ended) << "a signal sent after the reap ended the group's other process";
  ::kill(-group, SIGKILL);
  readAll(out.get(), 10s);
}

TEST(Process, GroupKillEndsWhatTheChildStarted) {
  auto spec = shell("sleep 30 & wait");
  spec.newGroup = true;
  auto [p, out] = startWithOutput(spec);
  EXPECT_FALSE(p.WaitUntil(std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(p.KillGroup());
  // The output ends only when sh and its sleeping child have both gone.
  bool ended = false;
  readAll(out.get(), 10s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(p.WaitUntil(std::chrono::steady_clock::now() + 10s));
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Process, DroppingARunningProcessKillsAndReapsIt) {
  pid_t pid;
  {
    auto [p, out] = startWithOutput(shell("sleep 30"));
    pid = p.Pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the pid is no longer a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LookPath, OnlyAbsoluteDirectoriesAndExecutableFiles) {
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ".:/nonexistent:/bin", 1);
  auto sh = proc::LookPath("sh");
  auto missing = proc::LookPath("no-such-program-quillstar");
  auto slash = proc::LookPath("./x");
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, "/bin/sh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), proc::Errc::NotInPath);
  EXPECT_EQ(missing.error().message(), "executable file not found in PATH");
  EXPECT_EQ(slash, "./x");
}

}  // namespace
