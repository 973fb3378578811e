// The command-line client as a user meets it, beside ssh to a loopback sshd.
//
// Output: `quillstar exec cat FILE > /dev/null` against
// `ssh ... cat FILE > /dev/null`, whole commands timed from start to exit
// (connection set-up included), alternated round by round; `exec true` and
// `ssh ... true` give each side's set-up alone. The client's peak resident
// memory comes from wait4's rusage.
// Keystrokes: `quillstar attach` and `ssh -tt`, each on a pseudo-terminal of
// the benchmark, both running `cat` in a raw terminal; one byte is typed at
// a time and timed until its echo is read back, alternating between the two,
// with a pause between keys: 20 ms gives 50 keys a second on each path,
// faster than anyone types; 0 types back to back, which meets the client's
// own pacing of 100 frames a second (the agent allows 120).
//
//   client_bench [MiB] [rounds] [keystrokes] [gap-ms]     (defaults 256 5 500 20)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "clientrig.h"
#include "testclient.h"

extern char** environ;

namespace {

using namespace qstest;
using namespace benchutil;
using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Microseconds of a round trip between two threads through eventfds, each
// waiting in poll as the client's threads do, with `gap` of idleness before
// each: two hand-offs between threads, the unit of the client's own share.
std::vector<double> handOffMicros(int samples, std::chrono::milliseconds gap) {
  int ping = ::eventfd(0, EFD_CLOEXEC), pong = ::eventfd(0, EFD_CLOEXEC);
  std::vector<double> out;
  if (ping < 0 || pong < 0) return out;
  auto waitRead = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    std::uint64_t v;
    return ::read(fd, &v, sizeof v) == sizeof v;
  };
  auto post = [](int fd) {
    std::uint64_t one = 1;
    return ::write(fd, &one, sizeof one) == sizeof one;
  };
  {
    std::jthread echo([&] {
      for (int i = 0; i < samples; ++i)
        if (!waitRead(ping) || !post(pong)) return;
    });
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(gap);
      auto start = clk::now();
      if (!post(ping) || !waitRead(pong)) break;
      out.push_back(std::chrono::duration<double, std::micro>(clk::now() - start).count());
    }
  }
  ::close(ping);
  ::close(pong);
  return out;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int keystrokes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 500;
  auto gap = std::chrono::milliseconds(argc > 4 ? std::max(0, std::atoi(argv[4])) : 20);
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-clientbench");
  if (dir.empty()) return 1;
  removeOnExit dirGuard{dir};
  std::string file = dir + "/text.b64", errLog = dir + "/stderr.log";
  std::size_t size = mib << 20;
  if (!benchutil::makeTextFile(file, size)) return 1;

  ClientAndSSHD rig;
  if (!rig.Start(dir)) return 1;
  auto& agent = *rig.agent;
  auto* client = &rig.client;
  auto& sshd = *rig.sshd;

  // Each path must deliver the whole file before its speed means anything;
  // this untimed pass also warms the page cache for both.
  for (const auto& args : {client->argv({"exec", "cat", file}), sshd.Argv({"cat", file})}) {
    std::string copy = dir + "/copy";
    Timed t = timeCommand(
        args, args[0] == "/usr/bin/ssh" ? std::map<std::string, std::string>{} : client->env,
        errLog, copy);
    bool same = t.status == 0 && runProgram({"/usr/bin/cmp", "-s", file, copy}, {}).status == 0;
    fs::remove(copy);
    if (!same) {
      std::fprintf(stderr, "%s did not deliver the file intact (status %d)\n", args[0].c_str(),
                   t.status);
      return 1;
    }
  }

  // Output: every round runs each command once, in turn.
  std::printf("command output: %zu MiB of base64 text, loopback, %d round(s)\n", mib, rounds);
  std::vector<double> qCat, sCat, qTrue, sTrue, qRSS, sRSS, qTrueRSS, qCPU, sCPU, agentCPU, sshdCPU;
  for (int round = 1; round <= rounds; ++round) {
    Timed qt = timeCommand(client->argv({"exec", "true"}), client->env, errLog);
    Timed st = timeCommand(sshd.Argv({"true"}), {}, errLog);
    double agent0 = benchutil::cpuSeconds(agent.pid());
    Timed qc = timeCommand(client->argv({"exec", "cat", file}), client->env, errLog);
    double agentUsed = benchutil::cpuSeconds(agent.pid()) - agent0;
    Timed sc;
    {
      // The listener and the processes it forks for the connection; `cat`
      // is counted for neither server.
      CPUSampler sampler(sshd.Pid(), "sshd");
      sampler.Mark();
      sc = timeCommand(sshd.Argv({"cat", file}), {}, errLog);
      // The connection's processes end with it: give the sampler a moment
      // to see their last figures.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sampler.Stop();
      sshdCPU.push_back(sampler.Used());
    }
    for (const Timed* t : {&qt, &st, &qc, &sc})
      if (t->status != 0) {
        std::ifstream f(errLog);
        std::fprintf(stderr, "a command failed (status %d): %s\n", t->status,
                     std::string(std::istreambuf_iterator<char>(f), {}).c_str());
        return 1;
      }
    std::printf(
        "round %d: quillstar exec cat %.3f s (true %.3f s, peak RSS %ld KiB, CPU client %.2f s, "
        "agent %.2f s)"
        "   ssh cat %.3f s (true %.3f s, peak RSS %ld KiB, CPU client %.2f s, sshd %.2f s)\n",
        round, qc.seconds, qt.seconds, qc.maxRSSKiB, qc.cpuSeconds, agentUsed, sc.seconds,
        st.seconds, sc.maxRSSKiB, sc.cpuSeconds, sshdCPU.back());
    qCPU.push_back(qc.cpuSeconds);
    sCPU.push_back(sc.cpuSeconds);
    agentCPU.push_back(agentUsed);
    qCat.push_back(qc.seconds);
    sCat.push_back(sc.seconds);
    qTrue.push_back(qt.seconds);
    sTrue.push_back(st.seconds);
    qRSS.push_back(double(qc.maxRSSKiB));
    sRSS.push_back(double(sc.maxRSSKiB));
    qTrueRSS.push_back(double(qt.maxRSSKiB));
  }
  using benchutil::median;
  double mb = double(size) / 1e6;
  double qc = median(qCat), sc = median(sCat), qt = median(qTrue), st = median(sTrue);
  std::printf(
      "medians: quillstar exec cat %.3f s = %.1f MB/s (set-up %.3f s, stream %.3f s = %.1f MB/s)\n",
      qc, mb / qc, qt, qc - qt, mb / (qc - qt));
  std::printf(
      "         ssh cat            %.3f s = %.1f MB/s (set-up %.3f s, stream %.3f s = %.1f MB/s)\n",
      sc, mb / sc, st, sc - st, mb / (sc - st));
  std::printf("  quillstar / ssh, whole command  %5.0f%% of ssh's rate  (target >= 100%%: %s)\n",
              100 * sc / qc, verdict(qc <= sc));
  std::printf("  quillstar / ssh, stream alone   %5.0f%% of ssh's rate\n",
              100 * (sc - st) / (qc - qt));
  double gb = double(size) / 1e9;
  double qGB = median(qCPU) / gb, aGB = median(agentCPU) / gb, sGB = median(sCPU) / gb,
         dGB = median(sshdCPU) / gb;
  std::printf(
      "  CPU per GB: quillstar client %.2f s, agent %.2f s; ssh client %.2f s, sshd %.2f s\n", qGB,
      aGB, sGB, dGB);
  std::printf(
      "  client / ssh client %.2fx (target <= 1.5x: %s); agent / sshd %.2fx (target <= 1.5x: %s)\n",
      qGB / sGB, verdict(qGB <= 1.5 * sGB), aGB / dGB, verdict(aGB <= 1.5 * dGB));
  std::printf("  quillstar exec true %.3f s (target <= 0.100 s: %s)\n", qt, verdict(qt <= 0.1));
  std::printf(
      "  peak RSS: quillstar exec cat max %.0f KiB, median %.0f KiB (exec true %.0f KiB); ssh cat "
      "%.0f KiB\n",
      *std::max_element(qRSS.begin(), qRSS.end()), median(qRSS), median(qTrueRSS), median(sRSS));

  // Keystrokes: both sessions open side by side, one byte each in turn.
  std::printf("keystroke echo: %d bytes each, alternating, %lld ms before each key\n", keystrokes,
              static_cast<long long>(gap.count()));
  std::string session = "bench-echo";
  std::vector<double> qEcho, sEcho, bEcho;
  double qKeyCPU = 0, sKeyCPU = 0, agentKeyCPU = 0;  // CPU seconds over the timed keys
  {
    // The same echo through the agent's terminal without the client: the
    // agent's and the network's share of the client's figure.
    AgentTerminal bare;
    if (!bare.Start(agent, session + "-bare", "1234")) {
      std::fprintf(stderr, "the bare terminal did not become ready\n");
      return 1;
    }
    Terminal q(client->argv({"attach", session, "--", "/bin/sh", "-c", kRawCat}), client->env);
    Terminal s(sshd.Argv({kRawCat}, {"-tt"}), {});
    if (!q.readUntil("READY", std::chrono::seconds(15)) ||
        !s.readUntil("READY", std::chrono::seconds(15))) {
      std::fprintf(stderr, "a terminal did not become ready:\nquillstar: %s\nssh: %s\n",
                   q.pending().c_str(), s.pending().c_str());
      return 1;
    }
    // Warm both paths before timing.
    for (int i = 0; i < 20; ++i) {
      if (echoMicros(q, 'w') < 0 || echoMicros(s, 'w') < 0 || bare.echoMicros('w') < 0) return 1;
      std::this_thread::sleep_for(gap);
    }
    double q0 = benchutil::cpuSeconds(q.pid()), s0 = benchutil::cpuSeconds(s.pid()),
           a0 = benchutil::cpuSeconds(agent.pid());
    for (int i = 0; i < keystrokes; ++i) {
      char c = char('a' + i % 26);
      // Each path is timed after the same idle gap, and the first after the
      // gap changes from key to key: a path timed right behind another finds
      // the cores already awake and would look faster than it is.
      double a = 0, b = 0, p = 0;
      const std::function<void()> paths[] = {[&] { a = echoMicros(q, c); },
                                             [&] { b = echoMicros(s, c); },
                                             [&] { p = bare.echoMicros(c); }};
      for (int k = 0; k < 3; ++k) {
        std::this_thread::sleep_for(gap);
        paths[(i + k) % 3]();
      }
      if (a < 0 || b < 0 || p < 0) {
        std::fprintf(stderr, "an echo did not come back (byte %d)\n", i);
        return 1;
      }
      qEcho.push_back(a);
      sEcho.push_back(b);
      bEcho.push_back(p);
    }
    qKeyCPU = benchutil::cpuSeconds(q.pid()) - q0;
    sKeyCPU = benchutil::cpuSeconds(s.pid()) - s0;
    agentKeyCPU = benchutil::cpuSeconds(agent.pid()) - a0;
  }
  runProgram(client->argv({"stop", session}), client->env);
  runProgram(client->argv({"stop", session + "-bare"}), client->env);
  double qm = median(qEcho), q99 = percentile(qEcho, 99), sm = median(sEcho),
         s99 = percentile(sEcho, 99);
  std::printf("  quillstar attach  median %.0f us, p99 %.0f us\n", qm, q99);
  std::printf("  ssh -tt           median %.0f us, p99 %.0f us\n", sm, s99);
  std::printf("  (agent alone, bare protocol connection: median %.0f us, p99 %.0f us)\n",
              median(bEcho), percentile(bEcho, 99));
  std::printf(
      "  (CPU per key: quillstar attach %.0f us, ssh client %.0f us, agent for both of its paths "
      "%.0f us)\n",
      qKeyCPU / keystrokes * 1e6, sKeyCPU / keystrokes * 1e6, agentKeyCPU / keystrokes * 1e6);
  auto handOff = handOffMicros(200, gap);
  std::printf("  (two thread hand-offs through eventfd and poll: median %.0f us, p99 %.0f us)\n",
              median(handOff), percentile(handOff, 99));
  std::printf(
      "  median %.0f%% of ssh's (target <= 100%%: %s); p99 %.0f%% of ssh's (target <= 100%%: %s)\n",
      100 * qm / sm, verdict(qm <= sm), 100 * q99 / s99, verdict(q99 <= s99));

  return 0;
}
