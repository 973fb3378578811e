// Exact bytes through the client beside scp and ssh to a loopback sshd.
//
// Files of random bytes, alternated round by round, each whole command timed
// from start to exit (connection set-up included):
//   quillstar get REMOTE LOCAL        against  scp remote:REMOTE LOCAL
//   quillstar put LOCAL REMOTE        against  scp LOCAL remote:REMOTE
//   quillstar exec -- cat REMOTE      against  ssh ... cat REMOTE      (stdout to /dev/null)
//   quillstar exec -- cat < LOCAL     against  ssh ... cat < LOCAL     (the input stream)
// Before the timed rounds every path is run once and its bytes compared
// with the source. Then one large get and one large put, with the peak
// resident memory of the client (wait4's rusage) and of the agent (its
// VmRSS sampled every 5 ms during the transfer).
//
//   transfer_bench [MiB] [rounds] [large MiB]     (defaults 256 5 1024)
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "clientrig.h"
#include "testclient.h"

namespace {

using namespace qstest;
using namespace benchutil;
namespace fs = std::filesystem;

bool makeRandomFile(const std::string& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 15);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min(bytes - done, block.size() * sizeof(std::uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return bool(f.flush());
}

bool sameFile(const std::string& a, const std::string& b) {
  return runProgram({"/usr/bin/cmp", "-s", a, b}, {}).status == 0;
}

// The largest resident size of a process while it is sampled.
class PeakRSS {
 public:
  explicit PeakRSS(pid_t pid) : pid_(pid) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        long now = rssKiB(pid_);
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  long Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

struct path {
  std::string name;
  std::function<Timed()> quillstar, plain;
  std::function<bool()> intact;  // after one run of each: both delivered the bytes
  std::vector<double> q, p;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::size_t largeMiB = argc > 3 ? std::stoul(argv[3]) : 1024;
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-transferbench");
  if (dir.empty()) return 1;
  removeOnExit dirGuard{dir};
  ClientAndSSHD rig;
  if (!rig.Start(dir)) return 1;
  auto& agent = *rig.agent;
  auto* client = &rig.client;
  auto& sshd = *rig.sshd;
  const AgentEnv& ae = rig.ae;

  // The agent's side lives in its home (inside the folders it allows).
  std::string remote = ae.home + "/remote.bin", local = dir + "/local.bin";
  if (!makeRandomFile(remote, mib << 20, 1) || !makeRandomFile(local, mib << 20, 2)) return 1;
  std::string errLog = dir + "/stderr.log", got = dir + "/got.bin", put = ae.home + "/put.bin",
              out = dir + "/out.bin";
  auto q = [&](std::vector<std::string> rest, const std::string& outPath = "/dev/null",
               const std::string& inPath = "/dev/null") {
    return timeCommand(client->argv(std::move(rest)), client->env, errLog, outPath, inPath);
  };
  auto plain = [&](std::vector<std::string> cmd, const std::string& outPath = "/dev/null",
                   const std::string& inPath = "/dev/null") {
    return timeCommand(std::move(cmd), {}, errLog, outPath, inPath);
  };
  std::vector<path> paths;
  paths.push_back({"get",
                   [&] {
                     return q({"get", remote, got});
                   },
                   [&] { return plain(sshd.ScpArgv("remote:" + remote, got)); },
                   [&] { return sameFile(remote, got); }});
  paths.push_back({"put",
                   [&] {
                     return q({"put", local, put});
                   },
                   [&] { return plain(sshd.ScpArgv(local, "remote:" + put)); },
                   [&] { return sameFile(local, put); }});
  paths.push_back({"exec cat FILE",
                   [&] {
                     return q({"exec", "--", "cat", remote}, out);
                   },
                   [&] {
                     return plain(sshd.Argv({"cat", remote}), out);
                   },
                   [&] { return sameFile(remote, out); }});
  paths.push_back({"exec cat < FILE",
                   [&] {
                     return q({"exec", "--", "cat"}, out, local);
                   },
                   [&] { return plain(sshd.Argv({"cat"}), out, local); },
                   [&] { return sameFile(local, out); }});

  // Each path must deliver the exact bytes before its speed means anything;
  // the untimed pass also warms the page cache.
  for (auto& p : paths) {
    for (int which = 0; which < 2; ++which) {
      Timed t = which == 0 ? p.quillstar() : p.plain();
      bool ok = t.status == 0 && p.intact();
      fs::remove(got);
      fs::remove(put);
      fs::remove(out);
      if (!ok) {
        std::ifstream f(errLog);
        std::fprintf(stderr, "%s: %s did not deliver the bytes intact (status %d): %s\n",
                     p.name.c_str(), which == 0 ? "quillstar" : "ssh/scp", t.status,
                     std::string(std::istreambuf_iterator<char>(f), {}).c_str());
        return 1;
      }
    }
  }

  std::printf("%zu MiB of random bytes, loopback, %d round(s), alternating\n", mib, rounds);
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d:", round);
    for (auto& p : paths) {
      // The first of the pair changes from round to round.
      Timed a, b;
      if (round % 2) {
        a = p.quillstar();
        b = p.plain();
      } else {
        b = p.plain();
        a = p.quillstar();
      }
      fs::remove(got);
      fs::remove(put);
      if (a.status != 0 || b.status != 0) {
        std::fprintf(stderr, "\n%s failed (status %d / %d)\n", p.name.c_str(), a.status, b.status);
        return 1;
      }
      p.q.push_back(a.seconds);
      p.p.push_back(b.seconds);
      std::printf("  %s %.3f/%.3f s", p.name.c_str(), a.seconds, b.seconds);
    }
    std::printf("\n");
  }
  double mb = double(mib << 20) / 1e6;
  std::printf("medians (quillstar / %s):\n", "scp or ssh");
  for (const auto& p : paths) {
    double a = median(p.q), b = median(p.p);
    std::printf(
        "  %-16s %.3f s (%.1f MB/s) / %.3f s (%.1f MB/s): %4.0f%% of the rate (target >= "
        "100%%: %s)\n",
        p.name.c_str(), a, mb / a, b, mb / b, 100 * b / a, verdict(a <= b));
  }

  // Memory while a large file goes each way.
  fs::remove(remote);
  fs::remove(local);
  std::string large = ae.home + "/large.bin", largeLocal = dir + "/large-local.bin";
  if (!makeRandomFile(large, largeMiB << 20, 3)) return 1;
  std::printf("peak resident memory, %zu MiB each way (target < 64 MiB each):\n", largeMiB);
  for (bool get : {true, false}) {
    PeakRSS agentPeak(agent.pid());
    Timed t = get ? q({"get", large, largeLocal}) : q({"put", largeLocal, put});
    long agentKiB = agentPeak.Stop();
    bool ok = t.status == 0 && sameFile(large, get ? largeLocal : put);
    fs::remove(put);
    std::printf("  %s: %.2f s, client %ld KiB, agent %ld KiB%s (%s)\n", get ? "get" : "put",
                t.seconds, t.maxRSSKiB, agentKiB, ok ? "" : ", BYTES DIFFER",
                verdict(ok && t.maxRSSKiB < 65536 && agentKiB < 65536));
  }
  return 0;
}
