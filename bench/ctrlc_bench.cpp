// Ctrl-C under a flood of output: `yes` runs in a shell on a terminal, its
// output read as fast as it comes (or at a given rate, like a slow terminal
// emulator); after some seconds a Ctrl-C is typed, and the time until the
// shell's prompt shows again is measured. `quillstar attach` against
// `ssh -tt` to a private loopback sshd, in turn, round after round, each
// on a pseudo-terminal of the benchmark.
//
//   ctrlc_bench [rounds] [flood-seconds] [read-MB/s, 0 = as fast as it comes]
//                                                        (defaults 10 2 0)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "clientrig.h"
#include "testclient.h"

namespace {

using namespace qstest;
using namespace benchutil;
namespace fs = std::filesystem;

const std::string kPrompt = "ready> ";
const std::string kShell = "export PS1='" + kPrompt + "'; exec /bin/sh -i";

// A program on a pseudo-terminal of ours whose output is read and thrown
// away, at most at a given rate.
class floodTerminal {
 public:
  floodTerminal(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                double bytesPerSecond)
      : rate_(bytesPerSecond) {
    winsize ws{24, 80, 0, 0};
    auto envs = childEnv(env);
    envs.push_back("TERM=xterm");
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      auto a = cstrs(argv), e = cstrs(envs);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~floodTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_);
    }
    if (master_ >= 0) ::close(master_);
  }
  floodTerminal(const floodTerminal&) = delete;

  bool type(std::string_view s) {
    return ::write(master_, s.data(), s.size()) == ssize_t(s.size());
  }

  // Reads until `want` shows up after at least minBytes (or, with an empty
  // want, for `limit`); false on a deadline or the program's end.
  bool readUntil(const std::string& want, std::size_t minBytes, std::chrono::milliseconds limit) {
    auto start = clk::now(), end = start + limit;
    std::string window;
    std::size_t got = 0;
    while (clk::now() < end) {
      pollfd p{master_, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      char buf[65536];
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += std::size_t(r);
      last_ += std::size_t(r);
      if (!want.empty()) {
        window.append(buf, std::size_t(r));
        if (got >= minBytes && window.find(want) != std::string::npos) return true;
        if (window.size() > want.size()) window.erase(0, window.size() - want.size());
      }
      if (rate_ > 0) {  // a slow terminal: no faster than the rate
        auto due = start + std::chrono::duration_cast<clk::duration>(
                               std::chrono::duration<double>(double(got) / rate_));
        if (due > clk::now()) std::this_thread::sleep_until(due);
      }
    }
    return want.empty();
  }
  // Bytes read since the last call.
  std::size_t TakeCount() { return std::exchange(last_, 0); }

 private:
  double rate_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::size_t last_ = 0;
};

struct sample {
  double ms = -1;
  double mbAfter = 0;    // output read between the Ctrl-C and the prompt
  double floodMBps = 0;  // the rate output was read at before the Ctrl-C
};

// One flood and its Ctrl-C; ms < 0 on failure.
sample floodAndInterrupt(floodTerminal& t, std::chrono::milliseconds flood) {
  sample s;
  if (!t.type("yes\r") || !t.readUntil("y\r\n", 1 << 20, std::chrono::seconds(30))) return s;
  t.TakeCount();
  t.readUntil("", 0, flood);
  s.floodMBps = double(t.TakeCount()) / 1e6 / std::chrono::duration<double>(flood).count();
  auto start = clk::now();
  if (!t.type("\x03") || !t.readUntil(kPrompt, 0, std::chrono::seconds(120))) return s;
  s.ms = std::chrono::duration<double, std::milli>(clk::now() - start).count();
  s.mbAfter = double(t.TakeCount()) / 1e6;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto flood = std::chrono::milliseconds(
      static_cast<long long>((argc > 2 ? std::atof(argv[2]) : 2.0) * 1000));
  double rate = (argc > 3 ? std::atof(argv[3]) : 0.0) * 1e6;
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-ctrlcbench");
  if (dir.empty()) return 1;
  removeOnExit dirGuard{dir};

  ClientAndSSHD rig;
  if (!rig.Start(dir)) return 1;
  auto* client = &rig.client;
  auto& sshd = *rig.sshd;

  floodTerminal q(client->argv({"attach", "bench-flood", "--", "/bin/sh", "-c", kShell}),
                  client->env, rate);
  floodTerminal s(sshd.Argv({kShell}, {"-tt"}), {}, rate);
  if (!q.readUntil(kPrompt, 0, std::chrono::seconds(15)) ||
      !s.readUntil(kPrompt, 0, std::chrono::seconds(15))) {
    std::fprintf(stderr, "a shell did not show its prompt\n");
    return 1;
  }
  std::printf(
      "Ctrl-C after %.1f s of `yes`, output read %s, %d round(s), alternating\n",
      double(flood.count()) / 1000,
      rate > 0 ? (std::to_string(rate / 1e6) + " MB/s at most").c_str() : "as fast as it comes",
      rounds);
  std::vector<double> qMs, sMs, qMB, sMB;
  for (int round = 1; round <= rounds; ++round) {
    sample a, b;
    if (round % 2) {
      a = floodAndInterrupt(q, flood);
      b = floodAndInterrupt(s, flood);
    } else {
      b = floodAndInterrupt(s, flood);
      a = floodAndInterrupt(q, flood);
    }
    if (a.ms < 0 || b.ms < 0) {
      std::fprintf(stderr,
                   "round %d: a prompt did not come back (quillstar %.0f ms, ssh %.0f ms)\n", round,
                   a.ms, b.ms);
      return 1;
    }
    std::printf(
        "round %2d: quillstar attach %7.1f ms (flood %.1f MB/s, %.2f MB after the Ctrl-C)   ssh "
        "-tt "
        "%7.1f ms (flood %.1f MB/s, %.2f MB after)\n",
        round, a.ms, a.floodMBps, a.mbAfter, b.ms, b.floodMBps, b.mbAfter);
    std::fflush(stdout);
    qMs.push_back(a.ms);
    sMs.push_back(b.ms);
    qMB.push_back(a.mbAfter);
    sMB.push_back(b.mbAfter);
  }
  runProgram(client->argv({"stop", "bench-flood"}), client->env);
  double qm = median(qMs), sm = median(sMs);
  std::printf(
      "medians: quillstar attach %.1f ms (%.2f MB after), ssh -tt %.1f ms (%.2f MB after)\n", qm,
      median(qMB), sm, median(sMB));
  std::printf("  quillstar / ssh %.0f%% (target <= 100%%: %s)\n", 100 * qm / sm,
              qm <= sm ? "met" : "NOT met");
  return 0;
}
