// The fixture of the client's integration tests: the agent binary on a
// loopback port with a temporary HOME, the client run against it, and what
// the tests drive it with (a pseudo-terminal, a relay the test can cut).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testclient.h"

namespace clienttest {

using namespace qstest;
namespace fs = std::filesystem;

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What a write left half-made in dir: the agent's temporary files and
// those of an atomic replace.
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".quillstar-write-") || name.find(".tmp-") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ae_ = makeAgentEnv("1234");
    ASSERT_FALSE(ae_.home.empty());
    agentEnv_ = ae_.env();
    agentEnv_["QUILLSTAR_RELAY_CLIENT_TOKEN"] = "relay-token";
    agent_ = std::make_unique<Agent>(ae_.home, agentEnv_);
    ASSERT_TRUE(agent_->Start());
    cfg_ = ae_.home + "/cfg";
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(ae_.home);
  }

  std::map<std::string, std::string> clientEnv(unsigned short port = 0) const {
    return {{"HOME", ae_.home},
            {"XDG_CONFIG_HOME", cfg_},
            {"QUILLSTAR_URL",
             "ws://127.0.0.1:" + std::to_string(port ? port : agent_->port()) + "/ws"}};
  }
  // Through port, with keep-alive and reconnect timing short enough for
  // outages of a second or two.
  std::map<std::string, std::string> quickReconnectEnv(unsigned short port) const {
    auto env = clientEnv(port);
    env["QUILLSTAR_PING_MS"] = "200";
    env["QUILLSTAR_BACKOFF_MAX_MS"] = "300";
    return env;
  }
  RunResult q(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), binPath("quillstar"));
    return runProgram(args, clientEnv(), in);
  }
  // What the agent's binary prints for flag (--print-pairing, --print-qr)
  // with this test's HOME and port; it must succeed.
  std::string agentPrints(const std::string& flag) {
    auto env = agentEnv_;
    env["HOME"] = ae_.home;
    env["QUILLSTAR_PORT"] = std::to_string(agent_->port());
    auto r = runProgram({binPath("quillstar-server"), flag}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string printPairing() { return agentPrints("--print-pairing"); }
  void pairAndLogin() {
    auto p = q({"pair", printPairing()});
    ASSERT_EQ(p.status, 0) << p.err;
    auto l = q({"login"}, "1234\n");
    ASSERT_EQ(l.status, 0) << l.err;
  }
  // Pairs under name from the QR code in image, logs in and runs a command
  // through that name.
  void pairFromImageAndLogin(const std::string& image, const std::string& name) {
    auto r = q({"pair", "--name", name, "--image", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("paired with " + name), std::string::npos) << r.out;
    r = q({"login"}, "1234\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(q({"-a", name, "exec", "echo", "paired"}).out, "paired\n");
  }

  AgentEnv ae_;
  std::map<std::string, std::string> agentEnv_;
  std::unique_ptr<Agent> agent_;
  std::string cfg_;
};

inline pid_t spawnClient(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> argv = args, envs = childEnv(env);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline int waitExit(pid_t pid, std::chrono::milliseconds limit = 10000ms) {
  int st = 0;
  bool done = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A field of /proc/PID/status or /proc/PID/fdinfo/N, as a number (-1 when absent).
inline long long procField(const std::string& path, const std::string& field) {
  std::istringstream in(readAll(path));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  return -1;
}

// The client with stdin from a file and stdout into a pipe the test reads
// (or does not); stderr to outErr.
inline pid_t spawnPiped(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& inPath,
                        const std::string& errPath, int* outRead) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = args, envs = childEnv(env);
  auto a = cstrs(argv), e = cstrs(envs);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *outRead = p[0];
  return pid;
}

// The client attached to a pseudo-terminal made by the test.
class ptyClient {
 public:
  // A terminal of cols x rows; 0 x 0 is one that reports no size.
  ptyClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            unsigned short cols = 80, unsigned short rows = 24) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    std::vector<std::string> argv = args, envs = childEnv(env);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // Held open so that the terminal and its settings outlive the client.
    if (pid_ > 0) slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~ptyClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  pid_t pid() const { return pid_; }
  // The terminal's current settings (as the client left them).
  termios attrs() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void type(const std::string& s) {
    [[maybe_unused]] auto n = ::write(master_, s.data(), s.size());
  }
  void resize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Reads until pred holds on everything read so far, or the deadline.
  bool readUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump(50);
      if (pred(out_)) return true;
    }
    return pred(out_);
  }
  bool sawText(const std::string& s, std::chrono::milliseconds limit = 15000ms) {
    return readUntil([&](const std::string& o) { return o.find(s) != std::string::npos; }, limit);
  }
  int wait(std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      pump(20);
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        pump(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  const std::string& out() const { return out_; }
  // Reads and throws away output at most 4 KiB every 10 ms (a terminal much
  // slower than a flood) until done() holds; false at the deadline.
  bool discardSlowly(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char buf[4096];
      [[maybe_unused]] auto n = ::read(master_, buf, sizeof buf);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Reads and throws away output (none of it kept in out()) until at least
  // minBytes came and needle showed up after them; false at the deadline.
  bool discardUntil(const std::string& needle, std::size_t minBytes,
                    std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string window;
    std::size_t total = 0;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      total += static_cast<std::size_t>(n);
      window.append(buf, static_cast<std::size_t>(n));
      if (total >= minBytes && window.find(needle) != std::string::npos) return true;
      if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
    return false;
  }

 private:
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[8192];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

inline bool shellPrompt(const std::string& out) {
  return out.find("# ") != std::string::npos || out.find("$ ") != std::string::npos;
}

// Each "lineN" of a counter, in the order seen.
inline std::vector<int> counterLines(const std::string& out) {
  std::vector<int> seen;
  static const std::regex re("line([0-9]+)\r?\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    seen.push_back(std::stoi((*it)[1]));
  return seen;
}

// 1..n, each once and in order.
inline ::testing::AssertionResult isCount(const std::vector<int>& seen, int n) {
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] != int(i) + 1)
      return ::testing::AssertionFailure()
             << "at " << i << " saw line" << seen[i] << " (of " << seen.size() << ")";
  if (int(seen.size()) != n)
    return ::testing::AssertionFailure() << "saw " << seen.size() << " lines of " << n;
  return ::testing::AssertionSuccess();
}

// A loopback TCP relay that the test can cut (every connection closed, no
// new ones accepted) and restore on the same port.
class relay {
 public:
  explicit relay(unsigned short target) : target_(target) {
    listen();
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  unsigned short port() const { return port_; }
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }
  // A frozen relay keeps its connections, and accepts new ones, but passes
  // nothing on: a link gone silent.
  void freeze(bool on) { frozen_ = on; }

 private:
  void listen() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
  }
  void loop(std::stop_token st) {
    std::vector<std::pair<int, int>> pairs;
    bool wasCut = false;
    while (!st.stop_requested()) {
      if (cut_ && !wasCut) {
        for (auto [a, b] : pairs) ::close(a), ::close(b);
        pairs.clear();
        ::close(lfd_);
        lfd_ = -1;
        wasCut = true;
      } else if (!cut_ && wasCut) {
        listen();
        wasCut = false;
      }
      std::vector<pollfd> fds;
      if (lfd_ >= 0) fds.push_back({lfd_, POLLIN, 0});
      short watch = frozen_ ? 0 : POLLIN;
      for (auto [a, b] : pairs) fds.push_back({a, watch, 0}), fds.push_back({b, watch, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (lfd_ >= 0 && (fds[0].revents & POLLIN)) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_);
          if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            pairs.push_back({c, t});
          else
            ::close(c), ::close(t);
        }
      }
      std::size_t base = lfd_ >= 0 ? 1 : 0;
      std::vector<std::pair<int, int>> keep;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [a, b] = pairs[i];
        bool polled = base + 2 * i + 1 < fds.size();  // a pair accepted just now was not
        bool ok =
            !polled || watch == 0 ||
            (pipe(a, b, fds[base + 2 * i].revents) && pipe(b, a, fds[base + 2 * i + 1].revents));
        if (ok)
          keep.push_back(pairs[i]);
        else
          ::close(a), ::close(b);
      }
      pairs = std::move(keep);
    }
    for (auto [a, b] : pairs) ::close(a), ::close(b);
    if (lfd_ >= 0) ::close(lfd_);
  }
  static bool pipe(int from, int to, short revents) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  unsigned short target_;
  unsigned short port_ = 0;
  int lfd_ = -1;
  std::atomic<bool> cut_{false}, frozen_{false};
  std::jthread thread_;
};

}  // namespace clienttest
