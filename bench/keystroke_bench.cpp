// Keystroke echo: a byte typed into `cat` in a raw terminal, timed from the
// write of the byte until its echo is read back, through an agent terminal
// and through `ssh -tt` to a loopback sshd, side by side in one run.
//
// Agent: a logged-in plaintext WebSocket connection opens the terminal with
// PTY_CREATE and types with PTY_INPUT; the echo is the PTY_OUTPUT frame that
// carries the byte. ssh: `ssh -tt` runs on a pseudo-terminal of the
// benchmark, which types into it and reads the echo back from it. Each round
// types one byte on each path, the order alternating from round to round,
// with a pause before each key: 20 ms keeps one connection at about 50
// messages a second, well below the agent's limit of 120 a second.
//
//   keystroke_bench [keys] [gap-ms]     (defaults 500 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "testclient.h"

namespace {

using namespace qstest;
using namespace benchutil;

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  int keys = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  auto gap = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 20);
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-keybench");
  if (dir.empty()) return 1;
  AgentEnv ae = makeAgentEnv("1234");
  if (ae.home.empty()) return 1;
  int status = 1;
  {
    Agent agent(ae.home, ae.env());
    std::filesystem::create_directories(dir + "/ssh");
    SSHD sshd(dir + "/ssh");
    if (!agent.Start()) {
      std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
    } else if (!sshd.Start()) {
      std::fprintf(stderr, "sshd did not start: %s\n", sshd.logText().c_str());
    } else {
      AgentTerminal a;
      Terminal s(sshd.Argv({kRawCat}, {"-tt"}), {});
      if (!a.Start(agent, "bench-keys", "1234") ||
          !s.readUntil("READY", std::chrono::seconds(15))) {
        std::fprintf(stderr, "a terminal did not become ready (ssh: %s)\n", s.pending().c_str());
      } else {
        std::vector<double> agentEcho, sshEcho;
        bool ok = true;
        // Warm both paths before timing.
        for (int i = 0; i < 20 && ok; ++i) {
          ok = a.echoMicros('w') >= 0 && echoMicros(s, 'w') >= 0;
          std::this_thread::sleep_for(gap);
        }
        double cpu0 = cpuSeconds(agent.pid());
        for (int i = 0; i < keys && ok; ++i) {
          char c = char('a' + i % 26);
          double first, second;
          std::this_thread::sleep_for(gap);
          if (i % 2 == 0) {
            first = a.echoMicros(c);
            std::this_thread::sleep_for(gap);
            second = echoMicros(s, c);
            agentEcho.push_back(first);
            sshEcho.push_back(second);
          } else {
            first = echoMicros(s, c);
            std::this_thread::sleep_for(gap);
            second = a.echoMicros(c);
            sshEcho.push_back(first);
            agentEcho.push_back(second);
          }
          ok = first >= 0 && second >= 0;
          if (!ok) std::fprintf(stderr, "an echo did not come back (key %d)\n", i);
        }
        double agentCPU = cpuSeconds(agent.pid()) - cpu0;
        a.Stop();
        if (ok) {
          double am = median(agentEcho), a99 = percentile(agentEcho, 99);
          double sm = median(sshEcho), s99 = percentile(sshEcho, 99);
          std::printf(
              "keystroke echo: %d keys on each path, alternating, %lld ms before each key\n", keys,
              static_cast<long long>(gap.count()));
          std::printf("  agent terminal (plaintext WebSocket)  median %6.0f us  p99 %6.0f us\n", am,
                      a99);
          std::printf("  ssh -tt, loopback sshd                median %6.0f us  p99 %6.0f us\n", sm,
                      s99);
          std::printf("  agent CPU per key %.0f us (the agent's clock ticks over the timed keys)\n",
                      agentCPU / keys * 1e6);
          std::printf(
              "  median %.0f%% of ssh's (target <= 100%%: %s); p99 %.0f%% of ssh's (target <= "
              "100%%: %s)\n",
              100 * am / sm, verdict(am <= sm), 100 * a99 / s99, verdict(a99 <= s99));
          status = 0;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(ae.home);
  return status;
}
