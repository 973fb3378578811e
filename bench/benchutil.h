// Small helpers shared by the benchmarks: test data, process accounting,
// and the private sshd and terminals of the comparison rows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testclient.h"

extern char** environ;

namespace benchutil {

using clk = std::chrono::steady_clock;

// A file of printable text: base64 of seeded random bytes, 76 characters a
// line, exactly `bytes` long.
inline bool makeTextFile(const std::string& path, std::size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(42);
  unsigned char raw[57];
  char line[80];
  std::size_t written = 0;
  while (written < bytes) {
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    sodium_bin2base64(line, sizeof line, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    std::size_t n = std::strlen(line);
    line[n++] = '\n';
    n = std::min(n, bytes - written);
    f.write(line, static_cast<std::streamsize>(n));
    written += n;
  }
  return bool(f);
}

// An output frame (EXEC_OUTPUT or PTY_OUTPUT) read without a full parse, so
// the client's share of the two cores stays small next to the agent's: the
// data string of base64 text holds no escape but \n, and the flags follow it.
struct OutputFrame {
  bool ok = false;        // of the given type, with a data string
  std::size_t bytes = 0;  // payload bytes of the data string
  bool done = false;
};

inline OutputFrame scanOutput(std::string_view frame, std::string_view type) {
  OutputFrame out;
  constexpr std::string_view typeKey = "\"type\":\"", dataKey = "\"data\":\"";
  auto t = frame.find(typeKey);
  if (t == std::string_view::npos || frame.substr(t + typeKey.size(), type.size()) != type ||
      frame.substr(t + typeKey.size() + type.size(), 1) != "\"")
    return out;
  auto p = frame.find(dataKey);
  if (p == std::string_view::npos) return out;
  // From escape to escape with memchr; each escape stands for one byte, or
  // for the UTF-8 length of its code point.
  std::size_t pos = p + dataKey.size();
  for (;;) {
    auto q = frame.find('"', pos), b = frame.find('\\', pos);
    if (q == std::string_view::npos) return out;
    if (b == std::string_view::npos || b > q) {
      out.bytes += q - pos;
      pos = q + 1;
      break;
    }
    out.bytes += b - pos;
    if (b + 1 >= frame.size()) return out;
    if (frame[b + 1] != 'u') {
      out.bytes += 1;
      pos = b + 2;
      continue;
    }
    if (b + 6 > frame.size()) return out;
    unsigned cp = std::stoul(std::string(frame.substr(b + 2, 4)), nullptr, 16);
    bool pair = cp >= 0xD800 && cp <= 0xDBFF;
    out.bytes += pair ? 4 : cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    pos = b + (pair ? 12 : 6);
  }
  out.ok = true;
  out.done = frame.find("\"done\":true", pos) != std::string_view::npos;
  return out;
}

// The data string of a sealed envelope: base64, so it needs no unescaping.
inline std::string_view sealedData(std::string_view frame) {
  constexpr std::string_view key = "\"data\":\"";
  auto p = frame.find(key);
  if (p == std::string_view::npos || frame.find("\"encrypted\":true") == std::string_view::npos)
    return {};
  auto start = p + key.size();
  auto end = frame.find('"', start);
  if (end == std::string_view::npos) return {};
  return frame.substr(start, end - start);
}

// The whole of a /proc file; empty when the process has gone (a read of
// the file of a process that ended meanwhile fails, and the stream throws).
inline std::string readProcFile(const std::string& path) {
  try {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// CPU seconds (user + system) the process has used so far; 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of every process named `name` below `root` (root itself
// included when it has that name), keyed by pid, read from /proc.
inline std::map<pid_t, double> descendantCPU(pid_t root, std::string_view name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& e = *it;
    const std::string base = e.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readProcFile((e.path() / "stat").string());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    pid_t pid = std::stoi(base);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    parent[pid] = ppid;
  }
  std::map<pid_t, double> out;
  for (const auto& [pid, n] : comm) {
    if (n != name) continue;
    // Bounded walk up the tree: pids form no cycles, but the table is a snapshot.
    pid_t p = pid;
    for (int depth = 0; depth < 64 && p > 1 && p != root; ++depth) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p == root) out[pid] = cpuSeconds(pid);
  }
  return out;
}

// Follows the CPU time of a server's processes (an sshd and the children it
// forks per connection) while a transfer runs: children end with the
// connection, and their time ends in nobody's rusage that we can read, so
// they are sampled every few milliseconds and the last sample of each
// counts. Mark() notes the time used so far (at the first byte of a
// stream); Used() is the time used since the mark, up to the last sample.
class CPUSampler {
 public:
  CPUSampler(pid_t root, std::string name) : root_(root), name_(std::move(name)) {
    // The tree is walked every 100 ms (a walk of /proc costs about a
    // millisecond); the processes found are read every 5 ms.
    thread_ = std::jthread([this](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        sample(i % 20 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~CPUSampler() { Stop(); }
  void Mark() {
    sample();
    std::scoped_lock lock(mu_);
    mark_ = total();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    sample();
  }
  double Used() {
    std::scoped_lock lock(mu_);
    return total() - mark_;
  }

 private:
  void sample(bool walk = true) {
    std::map<pid_t, double> now;
    if (walk) {
      now = descendantCPU(root_, name_);
    } else {
      std::vector<pid_t> known;
      {
        std::scoped_lock lock(mu_);
        for (const auto& [pid, s] : last_) known.push_back(pid);
      }
      // A process that has ended reads as 0 and keeps its last sample.
      for (pid_t pid : known) now[pid] = cpuSeconds(pid);
    }
    std::scoped_lock lock(mu_);
    for (const auto& [pid, s] : now) last_[pid] = std::max(last_[pid], s);
  }
  double total() const {  // mu_ held
    double t = 0;
    for (const auto& [pid, s] : last_) t += s;
    return t;
  }
  pid_t root_;
  std::string name_;
  std::mutex mu_;  // guards last_ and mark_
  std::map<pid_t, double> last_;
  double mark_ = 0;
  std::jthread thread_;
};

// Resident memory of the process in KiB, or -1.
inline long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The median of a set of measurements (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Programs of the comparison rows: processes, ssh and terminals.

// The remote program of the keystroke tests: a raw terminal without echo, so
// each byte comes back once, from cat; READY marks the moment cat can read.
inline const std::string kRawCat = "stty raw -echo; printf READY; cat";

inline void reap(pid_t pid, int* status = nullptr, rusage* ru = nullptr) {
  int st = 0;
  rusage r{};
  while (::wait4(pid, &st, 0, &r) < 0 && errno == EINTR) {
  }
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (ru) *ru = r;
}

// One whole command, stdin and stdout on /dev/null (or the files given),
// stderr to errPath.
struct Timed {
  int status = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system of the command itself
  long maxRSSKiB = 0;
};

inline Timed timeCommand(std::vector<std::string> argv,
                         const std::map<std::string, std::string>& env, const std::string& errPath,
                         const std::string& outPath = "/dev/null",
                         const std::string& inPath = "/dev/null") {
  Timed t;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto argvp = qstest::cstrs(argv);
  auto envs = qstest::childEnv(env);
  auto envp = qstest::cstrs(envs);
  pid_t pid;
  auto start = clk::now();
  int rc = posix_spawn(&pid, argvp[0], &fa, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return t;
  rusage ru{};
  reap(pid, &t.status, &ru);
  t.seconds = std::chrono::duration<double>(clk::now() - start).count();
  t.maxRSSKiB = ru.ru_maxrss;
  auto secs = [](timeval tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  t.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  return t;
}

// A private sshd on a loopback port: its own host key, key-only login for
// the user running the benchmark with a key made for this run.
class SSHD {
 public:
  explicit SSHD(std::string dir) : dir_(std::move(dir)) {}
  ~SSHD() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_);
    }
  }
  SSHD(const SSHD&) = delete;

  bool Start() {
    std::string host = dir_ + "/host_ed25519";
    key_ = dir_ + "/id_ed25519";
    for (const auto& k : {host, key_})
      if (qstest::runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k}, {})
              .status != 0)
        return false;
    std::filesystem::copy_file(key_ + ".pub", dir_ + "/authorized_keys");
    std::string cfgPath = dir_ + "/sshd_config";
    {
      std::ofstream cfg(cfgPath);
      cfg << "ListenAddress 127.0.0.1\nHostKey " << host << "\nPidFile " << dir_
          << "/sshd.pid\nAuthorizedKeysFile " << dir_
          << "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
             "StrictModes no\nUsePAM no\n"
             "Subsystem sftp /usr/lib/openssh/sftp-server\n"
             // The remote shell gets a home without start-up files: the
             // agent starts commands without a shell, and a user's own
             // ~/.bashrc (which bash reads under sshd) is no cost of ssh.
             "SetEnv HOME="
          << dir_ << "/home\n";
    }
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories("/run/sshd");  // its privilege-separation directory
    port_ = qstest::freePort();
    std::vector<std::string> argv{"/usr/sbin/sshd",     "-D", "-e", "-f", cfgPath, "-p",
                                  std::to_string(port_)};
    auto argvp = qstest::cstrs(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir_ + "/sshd.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid_, argvp[0], &fa, nullptr, argvp.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 100; ++i) {  // up to about 10 s
      if (timeCommand(Argv({"true"}), {}, "/dev/null").status == 0) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The listening sshd; the processes serving a connection are its children.
  pid_t Pid() const { return pid_; }

  // ssh to it, with the given options before the destination and the remote
  // command after it. No user configuration, no connection sharing.
  std::vector<std::string> Argv(std::vector<std::string> remote,
                                std::vector<std::string> opts = {}) const {
    const passwd* pw = ::getpwuid(::getuid());
    std::vector<std::string> a{"/usr/bin/ssh",
                               "-F",
                               "/dev/null",
                               "-p",
                               std::to_string(port_),
                               "-i",
                               key_,
                               "-o",
                               "StrictHostKeyChecking=no",
                               "-o",
                               "UserKnownHostsFile=/dev/null",
                               "-o",
                               "BatchMode=yes",
                               "-o",
                               "LogLevel=ERROR"};
    a.insert(a.end(), opts.begin(), opts.end());
    a.push_back(std::string(pw ? pw->pw_name : "root") + "@127.0.0.1");
    a.insert(a.end(), remote.begin(), remote.end());
    return a;
  }
  // scp between this machine and the sshd, with ssh's options; a remote
  // path is written "remote:PATH".
  std::vector<std::string> ScpArgv(const std::string& from, const std::string& to) const {
    const passwd* pw = ::getpwuid(::getuid());
    std::string user = std::string(pw ? pw->pw_name : "root") + "@127.0.0.1:";
    auto place = [&](const std::string& p) {
      return p.starts_with("remote:") ? user + p.substr(7) : p;
    };
    return {"/usr/bin/scp", "-q",
            "-F",           "/dev/null",
            "-P",           std::to_string(port_),
            "-i",           key_,
            "-o",           "StrictHostKeyChecking=no",
            "-o",           "UserKnownHostsFile=/dev/null",
            "-o",           "BatchMode=yes",
            "-o",           "LogLevel=ERROR",
            place(from),    place(to)};
  }
  std::string logText() const {
    std::ifstream f(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string dir_, key_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// A program on a pseudo-terminal of ours, as if a user had typed the command.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    winsize ws{24, 80, 0, 0};
    auto envs = qstest::childEnv(env);
    envs.push_back("TERM=xterm");
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      auto a = qstest::cstrs(argv), e = qstest::cstrs(envs);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;

  // Reads until `want` is in what arrived since the last call, or the
  // deadline; returns false on a deadline, an error or the program's end.
  bool readUntil(std::string_view want, std::chrono::milliseconds limit) {
    auto end = clk::now() + limit;
    for (;;) {
      if (auto p = seen_.find(want); p != std::string::npos) {
        seen_.erase(0, p + want.size());
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      int n = ::poll(&p, 1, int(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buf[4096];
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      seen_.append(buf, std::size_t(got));
    }
  }
  bool type(char c) { return ::write(master_, &c, 1) == 1; }
  const std::string& pending() const { return seen_; }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

// Microseconds from typing c until its echo is read back; < 0 on failure.
inline double echoMicros(Terminal& t, char c) {
  auto start = clk::now();
  if (!t.type(c) || !t.readUntil(std::string_view(&c, 1), std::chrono::seconds(5))) return -1;
  return std::chrono::duration<double, std::micro>(clk::now() - start).count();
}

// The agent's terminal as the protocol carries it, on a bare logged-in
// connection in plaintext: kRawCat started with PTY_CREATE, typed into with
// PTY_INPUT, the echo read from PTY_OUTPUT frames.
class AgentTerminal {
 public:
  bool Start(const qstest::Agent& agent, const std::string& session, const std::string& pin) {
    if (!c_.Connect(agent.port()) || !c_.LoginPIN(pin)) return false;
    session_ = session;
    if (!c_.Send(R"({"type":"PTY_CREATE","req_id":"c","payload":{"session_id":")" + session +
                 R"(","cols":80,"rows":24,"command":"/bin/sh","args":["-c",")" + kRawCat +
                 R"("]}})"))
      return false;
    return waitFor("READY");
  }
  // Microseconds from sending c until the frame that echoes it; < 0 on failure.
  double echoMicros(char c) {
    std::string frame = R"({"type":"PTY_INPUT","req_id":"i","payload":{"session_id":")" + session_ +
                        R"(","data":")" + std::string(1, c) + R"("}})";
    auto start = clk::now();
    if (!c_.Send(frame) || !waitFor(std::string(1, c))) return -1;
    return std::chrono::duration<double, std::micro>(clk::now() - start).count();
  }
  void Stop() {
    c_.Send(R"({"type":"PTY_STOP","req_id":"k","payload":{"session_id":")" + session_ + R"("}})");
  }

 private:
  // Output frames until one whose data holds `want`: a look for the data
  // member, not a full parse, so the client's own share stays small.
  bool waitFor(const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      auto f = c_.Recv(std::chrono::seconds(5));
      if (!f) return false;
      if (f->find(R"("type":"PTY_OUTPUT")") == std::string::npos) continue;
      auto d = f->find(R"("data":")");
      if (d == std::string::npos) continue;
      auto end = f->find('"', d + 8);
      if (end != std::string::npos && f->substr(d + 8, end - d - 8).find(want) != std::string::npos)
        return true;
    }
    return false;
  }
  qstest::WSClient c_;
  std::string session_;
};

// The p-th percentile (0 to 100) of a set of measurements, nearest rank.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = std::size_t(p / 100 * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Removes a temporary directory however the run ends; declared before the
// processes that use it, so they are stopped first.
struct removeOnExit {
  std::string path;
  ~removeOnExit() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

}  // namespace benchutil
