// Terminal output and terminal history.
//
// Output: `cat` of a large printable file inside a terminal (raw mode), as
// received by one attached client and by three attached at once, beside the
// same file read from a pseudo-terminal directly (the ceiling) and through
// `ssh -tt` to a loopback sshd. Every path is timed from its first byte of
// output to its last (connection set-up is not part of the stream). Prints
// payload MB/s and the agent's CPU seconds per GB.
// History: PTY_LIST over 1,000 stored sessions of 64 KiB, PTY_HISTORY of a
// 16 MiB history, and the store's output append rate.
//
//   pty_bench [MiB]     (default 256)
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sessionhistory/store.h"
#include "benchutil.h"
#include "testclient.h"

extern char** environ;

namespace {

using namespace qstest;
using clk = std::chrono::steady_clock;
namespace json = boost::json;

// Printable text: base64 of random bytes, 76 characters a line.


struct Result {
  std::size_t bytes = 0;
  double seconds = 0;
  double agentCPU = 0;
  std::size_t messages = 0;  // output frames received by the (first) client
};

void report(const std::string& name, const Result& r) {
  if (r.seconds <= 0) {
    std::printf("%-34s failed\n", name.c_str());
    return;
  }
  double mb = double(r.bytes) / 1e6;
  std::printf("%-34s %8.1f MB/s", name.c_str(), mb / r.seconds);
  if (r.agentCPU > 0) std::printf("   agent CPU %.2f s/GB", r.agentCPU / (double(r.bytes) / 1e9));
  std::printf("   (%zu bytes in %.2f s", r.bytes, r.seconds);
  if (r.messages > 0) std::printf(", %zu messages", r.messages);
  std::printf(")\n");
}

// The ceiling: cat on a raw pseudo-terminal of our own, read 4096 bytes at a
// time as the agent's reader does.
Result directPTY(const std::string& file) {
  Result r;
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) return r;
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) return r;
  winsize ws{24, 80, 0, 0};
  ::ioctl(m, TIOCSWINSZ, &ws);
  clk::time_point start;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int s = ::open(name, O_RDWR);
    if (s < 0) ::_exit(127);
    ::ioctl(s, TIOCSCTTY, 0);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::dup2(s, 0);
    ::dup2(s, 1);
    ::dup2(s, 2);
    if (s > 2) ::close(s);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return r;
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::read(m, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once cat has gone
    if (r.bytes == 0) start = clk::now();
    r.bytes += std::size_t(n);
  }
  r.seconds = std::chrono::duration<double>(clk::now() - start).count();
  ::close(m);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return r;
}

std::size_t outputBytes(const std::string& frame) {
  return benchutil::scanOutput(frame, "PTY_OUTPUT").bytes;
}

std::string envelope(const std::string& type, const std::string& reqID, json::object payload) {
  return json::serialize(json::object{{"type", type}, {"req_id", reqID}, {"payload", std::move(payload)}});
}

// cat inside an agent terminal, received by `clients` attached connections.
// Returns the slowest client's figures; each client's rate is printed.
Result throughAgent(const Agent& agent, const std::string& file, std::size_t size, int clients,
                    const std::string& id) {
  Result r;
  std::vector<std::unique_ptr<WSClient>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(std::make_unique<WSClient>());
    if (!cs.back()->Connect(agent.port()) || !cs.back()->LoginPIN("1234")) return r;
  }
  std::string script = "stty raw -echo; printf R; read x; cat " + file + "; sleep 600";
  for (int i = 0; i < clients; ++i) {
    std::string req = envelope("PTY_CREATE", "c", {{"session_id", id}, {"cols", 80}, {"rows", 24},
                                                   {"command", "/bin/sh"}, {"args", json::array{"-c", script}}});
    if (!cs[std::size_t(i)]->Send(req)) return r;
    // The OK, and for the creator the ready mark (in either order).
    bool ok = false, ready = i != 0;
    while (!ok || !ready) {
      auto f = cs[std::size_t(i)]->Recv(10s);
      if (!f) return r;
      if (f->find(R"("type":"OK")") != std::string::npos) ok = true;
      if (outputBytes(*f) > 0) ready = true;
    }
  }
  double cpu0 = benchutil::cpuSeconds(agent.pid());
  if (!cs[0]->Send(envelope("PTY_INPUT", "i", {{"session_id", id}, {"data", "go\n"}}))) return r;
  std::vector<double> seconds(std::size_t(clients), 0);
  std::vector<std::size_t> messages(std::size_t(clients), 0);
  std::vector<std::jthread> readers;
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&, i] {
      std::size_t got = 0;
      clk::time_point start;
      while (got < size) {
        auto f = cs[std::size_t(i)]->Recv(30s);
        if (!f) return;
        std::size_t n = outputBytes(*f);
        if (got == 0 && n > 0) start = clk::now();
        got += n;
        ++messages[std::size_t(i)];
      }
      seconds[std::size_t(i)] = std::chrono::duration<double>(clk::now() - start).count();
    });
  }
  readers.clear();
  r.agentCPU = benchutil::cpuSeconds(agent.pid()) - cpu0;
  r.bytes = size;
  r.messages = messages[0];
  for (int i = 0; i < clients; ++i) {
    double s = seconds[std::size_t(i)];
    if (s <= 0) return {};
    if (clients > 1)
      std::printf("    client %d: %8.1f MB/s\n", i + 1, double(size) / 1e6 / s);
    r.seconds = std::max(r.seconds, s);
  }
  cs[0]->Send(envelope("PTY_STOP", "s", {{"session_id", id}}));
  cs[0]->Recv(10s);
  return r;
}

// ssh -tt to a loopback sshd running cat in raw mode; stdout drained here.
Result throughSSH(const std::string& dir, const std::string& file) {
  Result r;
  if (!std::filesystem::exists("/usr/sbin/sshd")) return r;
  std::string key = dir + "/id_ed25519", host = dir + "/host_ed25519";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " && ssh-keygen -q -t ed25519 -N '' -f " +
                   host + " && cp " + key + ".pub " + dir + "/authorized_keys")
                      .c_str()) != 0)
    return r;
  unsigned short port = freePort();
  {
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host << "\nPidFile " << dir
        << "/sshd.pid\nAuthorizedKeysFile " << dir
        << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n";
  }
  std::filesystem::create_directories("/run/sshd");
  const char* sshdArgv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", nullptr, nullptr};
  std::string cfgPath = dir + "/sshd_config";
  sshdArgv[4] = cfgPath.c_str();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t sshd;
  if (posix_spawn(&sshd, sshdArgv[0], &quiet, nullptr, const_cast<char**>(sshdArgv), environ) != 0) return r;
  std::this_thread::sleep_for(500ms);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string portArg = std::to_string(port), remote = "stty raw -echo; cat " + file;
  const char* argv[] = {"/usr/bin/ssh", "-tt", "-i", key.c_str(), "-p", portArg.c_str(),
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "BatchMode=yes", "127.0.0.1", remote.c_str(), nullptr};
  clk::time_point start;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    ::close(p[1]);
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(p[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (r.bytes == 0) start = clk::now();
      r.bytes += std::size_t(n);
    }
    r.seconds = std::chrono::duration<double>(clk::now() - start).count();
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  } else {
    ::close(p[1]);
  }
  ::close(p[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawn_file_actions_destroy(&quiet);
  ::kill(sshd, SIGTERM);
  int st;
  while (::waitpid(sshd, &st, 0) < 0 && errno == EINTR) {
  }
  return r;
}

void historyBench() {
  AgentEnv env = makeAgentEnv("1234");
  if (env.home.empty()) return;
  std::string histDir = env.home + "/.quillstar/pty-history";
  auto store = sessionhistory::NewStore(histDir);
  if (!store) return;
  // Append rate: 64 MiB in 4 KiB pieces into one session.
  std::string piece(4096, 'x');
  auto t0 = clk::now();
  std::size_t appended = 0;
  for (; appended < (64u << 20); appended += piece.size())
    if ((*store)->AppendOutput("append-rate", piece)) return;
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  std::printf("%-34s %8.1f MB/s   (%.1f pieces of 4 KiB per ms)\n", "history append (store)",
              double(appended) / 1e6 / s, double(appended / piece.size()) / (s * 1000));
  (void)(*store)->Delete("append-rate");

  // 1,000 sessions of about 64 KiB, and one 16 MiB history.
  std::string chunk(16 * 1024 - 200, 'y');
  for (int i = 0; i < 1000; ++i) {
    std::string id = "s" + std::to_string(i);
    (void)(*store)->AppendStart(id, "/bin/sh", "", 80, 24);
    for (int k = 0; k < 4; ++k) (void)(*store)->AppendOutput(id, chunk);
  }
  std::string big(4096, 'z');
  for (std::size_t n = 0; n < (16u << 20); n += big.size()) (void)(*store)->AppendOutput("big", big);

  Agent agent(env.home, env.env());
  if (!agent.Start()) return;
  WSClient c;
  if (!c.Connect(agent.port()) || !c.LoginPIN("1234")) return;
  std::vector<double> list, hist;
  std::size_t listBytes = 0, histBytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto a = clk::now();
    auto reply = c.Request(R"({"type":"PTY_LIST","req_id":"l"})", 60s);
    list.push_back(std::chrono::duration<double, std::milli>(clk::now() - a).count());
    if (!reply || reply->find(R"("type":"PTY_LIST")") == std::string::npos) return;
    listBytes = reply->size();
    a = clk::now();
    reply = c.Request(R"({"type":"PTY_HISTORY","req_id":"h","payload":{"session_id":"big"}})", 60s);
    hist.push_back(std::chrono::duration<double, std::milli>(clk::now() - a).count());
    if (!reply || reply->find(R"("type":"PTY_HISTORY")") == std::string::npos) return;
    histBytes = reply->size();
  }
  std::printf("%-34s %8.1f ms    (reply %zu bytes, median of 5)\n", "PTY_LIST, 1001 sessions",
              benchutil::median(list), listBytes);
  double hm = benchutil::median(hist);
  std::printf("%-34s %8.1f ms    (%.1f MB/s, reply %zu bytes, median of 5)\n", "PTY_HISTORY, 16 MiB",
              hm, double(histBytes) / 1e6 / (hm / 1000), histBytes);
  agent.Stop();
  std::filesystem::remove_all(env.home);
}

double rateOf(const Result& r) { return r.seconds > 0 ? double(r.bytes) / 1e6 / r.seconds : 0; }

}  // namespace

// pty_bench [MiB] [rounds]: the output measurements run `rounds` times in
// turn (the machine's noise drifts, so each round measures every path), and
// the medians are compared with the targets.
int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-ptybench");
  std::string file = dir + "/text.b64";
  std::size_t size = mib << 20;
  if (!benchutil::makeTextFile(file, size)) return 1;

  std::printf("terminal output: %zu MiB of base64 text, loopback, %d round(s)\n", mib, rounds);
  std::vector<double> direct, ssh, one, three;
  {
    AgentEnv env = makeAgentEnv("1234");
    if (env.home.empty()) return 1;
    Agent agent(env.home, env.env());
    if (!agent.Start()) {
      std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
      return 1;
    }
    for (int round = 1; round <= rounds; ++round) {
      if (rounds > 1) std::printf("round %d\n", round);
      std::string sshDir = dir + "/ssh" + std::to_string(round);
      std::filesystem::create_directories(sshDir);
      Result d = directPTY(file), s = throughSSH(sshDir, file);
      std::string suffix = "-" + std::to_string(round);
      Result a1 = throughAgent(agent, file, size, 1, "one" + suffix);
      Result a3 = throughAgent(agent, file, size, 3, "three" + suffix);
      report("pseudo-terminal read (ceiling)", d);
      report("ssh -tt, loopback sshd", s);
      report("agent terminal, 1 client", a1);
      report("agent terminal, 3 clients (slowest)", a3);
      direct.push_back(rateOf(d));
      ssh.push_back(rateOf(s));
      one.push_back(rateOf(a1));
      three.push_back(rateOf(a3));
    }
    agent.Stop();
    std::filesystem::remove_all(env.home);
  }
  double md = benchutil::median(direct), ms = benchutil::median(ssh), m1 = benchutil::median(one), m3 = benchutil::median(three);
  std::printf("medians: direct %.1f, ssh -tt %.1f, 1 client %.1f, 3 clients %.1f MB/s\n", md, ms, m1, m3);
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("  1 client / direct read  %5.0f%%  (target >= 60%%: %s)\n", md > 0 ? 100 * m1 / md : 0,
              verdict(m1 >= 0.6 * md));
  std::printf("  1 client / ssh -tt      %5.0f%%  (target >= 100%%: %s)\n", ms > 0 ? 100 * m1 / ms : 0,
              verdict(m1 >= ms));
  std::printf("  3 clients / 1 client    %5.0f%%  (target >= 50%%: %s)\n", m1 > 0 ? 100 * m3 / m1 : 0,
              verdict(m3 >= 0.5 * m1));
  std::printf("terminal history\n");
  historyBench();
  std::filesystem::remove_all(dir);
  return 0;
}
