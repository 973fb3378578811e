// Runs the built quillstar-pin binary with the PIN on a pipe.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string err;
};

class PinTool : public testing::Test {
 protected:
  void SetUp() override { home = tmp.path(); }

  // Runs the tool with input on a pipe as standard input and env as its
  // whole environment; standard error goes to a file.
  Result run(const std::string& input, std::vector<std::string> env) {
    Result r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    const std::string errPath = home + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string bin = std::string(QS_BUILD_DIR) + "/quillstar-pin";
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    if (rc == 0) (void)base::writeAll(p[1], input);  // small: fits the pipe buffer
    ::close(p[1]);
    if (rc != 0) return r;
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.err = base::readFile(errPath).value_or("");
    fs::remove(errPath);
    return r;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static bool accepts(const std::string& hash, const std::string& pin) {
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(pin.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    return out && hash == out;
  }

  testutil::TempDir tmp{"pin_test"};
  std::string home;
};

TEST_F(PinTool, WritesPrivateBcryptHashOfTheTrimmedPIN) {
  auto r = run("  2468 \n", {"HOME=" + home});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = home + "/.quillstar", path = dir + "/pin.hash";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->starts_with("$2b$12$")) << *text;
  const std::string hash = text->substr(0, text->find('\n'));
  EXPECT_TRUE(accepts(hash, "2468"));
  EXPECT_FALSE(accepts(hash, "2469"));
  EXPECT_NE(r.err.find("restart"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("2468"), std::string::npos);  // the PIN is never echoed
  EXPECT_EQ(r.err.find(hash), std::string::npos);

  // Running again replaces the hash and tightens a widened directory.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(run("1357", {"HOME=" + home}).status, 0);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(accepts(base::readFile(path).value_or("").substr(0, hash.size()), "1357"));
}

TEST_F(PinTool, HonoursQuillstarPinHashFile) {
  const std::string path = home + "/custom/dir/pin.hash";
  auto r = run("9999\n", {"HOME=" + home + "/unused", "QUILLSTAR_PIN_HASH_FILE=" + path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(home + "/custom/dir"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(home + "/unused"));
}

TEST_F(PinTool, RefusesEmptyPIN) {
  for (std::string in : {"", "\n", "  \t \n"}) {
    SCOPED_TRACE(in);
    auto r = run(in, {"HOME=" + home});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must not be empty"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home + "/.quillstar"));
  }
}

// On a terminal the PIN is asked twice with echo off.
class PinOnTerminal : public PinTool {
 protected:
  // Reads the terminal until want appears (or the deadline passes).
  bool waitFor(int master, std::string& seen, std::string_view want) {
    for (int i = 0; i < 100 && seen.find(want) == std::string::npos; ++i) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, std::size_t(n));
    }
    return seen.find(want) != std::string::npos;
  }

  Result runOnTerminal(const std::string& first, const std::string& second, std::string& screen) {
    Result r;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    const std::string bin = std::string(QS_BUILD_DIR) + "/quillstar-pin";
    std::string env = "HOME=" + home;
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    char* envp[] = {env.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave);
    if (rc == 0) {
      // Type each line only once its prompt is shown (echo is off by then).
      if (waitFor(master, screen, "New PIN: ")) (void)base::writeAll(master, first + "\n");
      if (waitFor(master, screen, "Repeat the PIN: ")) (void)base::writeAll(master, second + "\n");
      waitFor(master, screen, "\x04");  // drain output until the tool exits (EOF) or the deadline
      // Hanging up the terminal ends a tool still waiting for input, so the wait below ends.
      ::close(master);
      master = -1;
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    if (master >= 0) ::close(master);
    return r;
  }
};

TEST_F(PinOnTerminal, AsksTwiceWithoutEcho) {
  std::string screen;
  auto r = runOnTerminal("4321", "4321", screen);
  EXPECT_EQ(r.status, 0) << screen;
  EXPECT_EQ(screen.find("4321"), std::string::npos) << screen;
  EXPECT_TRUE(accepts(base::readFile(home + "/.quillstar/pin.hash").value_or("").substr(0, 60), "4321"));
}

TEST_F(PinOnTerminal, MismatchChangesNothing) {
  std::string screen;
  auto r = runOnTerminal("4321", "4322", screen);
  EXPECT_EQ(r.status, 1) << screen;
  EXPECT_NE(screen.find("do not match"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(home + "/.quillstar"));
}

}  // namespace
