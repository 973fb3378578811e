// READ_FILE and WRITE_FILE of a 10 MiB text file, and GIT_DIFF of a file with
// 5,000 changed lines, each as a round trip to a logged-in client on
// loopback, beside the plain commands doing the same work in the same run:
// `cat FILE > /dev/null`, `cp FILE DST && sync`, and `git diff` of the file.
// Prints the median of each and the ratio request / command (target: <= 2).
//
//   files_bench [repetitions] [read|write|diff]   (default 5, all three)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "benchutil.h"
#include "testclient.h"

extern char** environ;

namespace {

using namespace qstest;
using clk = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 10485760;  // the largest file a request may carry
constexpr int kDiffLines = 10000;             // every second one changed: 5,000 changed lines

// Printable ASCII lines of 79 characters plus a line feed, cut at bytes.
std::string textOf(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  for (std::size_t line = 0; s.size() < bytes; ++line) {
    for (int i = 0; i < 79 && s.size() < bytes; ++i)
      s += static_cast<char>('a' + (line * 7 + i) % 26);
    if (s.size() < bytes) s += '\n';
  }
  return s;
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return bool(f);
}

// Runs argv (searched on PATH) with standard output to /dev/null; true on
// exit status 0.
bool run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, p[0], &fa, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Timing {
  double request = -1, command = -1;  // median seconds; negative: it failed
  double agentCPU = 0;                // agent CPU seconds per request
};

// One untimed warm-up of each, then reps rounds that time the request and
// the plain command one after the other, so that both see the machine in
// the same state; medians of each. The agent is idle while the command
// runs, so its CPU time over the rounds is the requests' (the clock ticks of
// /proc are too coarse to time one request alone).
Timing paired(int reps, pid_t agent, const std::function<bool()>& request,
              const std::function<bool()>& command) {
  Timing out;
  if (!request() || !command()) return out;
  std::vector<double> req, cmd;
  double cpu0 = benchutil::cpuSeconds(agent);
  for (int i = 0; i < reps; ++i) {
    auto start = clk::now();
    if (!request()) return out;
    req.push_back(std::chrono::duration<double>(clk::now() - start).count());
    start = clk::now();
    if (!command()) return out;
    cmd.push_back(std::chrono::duration<double>(clk::now() - start).count());
  }
  out.request = benchutil::median(req);
  out.command = benchutil::median(cmd);
  out.agentCPU = (benchutil::cpuSeconds(agent) - cpu0) / reps;
  return out;
}

bool isOK(const std::optional<std::string>& reply) {
  return reply && reply->starts_with(R"({"type":"OK")");
}

std::string jsonStr(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

void compare(const char* what, double request, double command, bool asRate, double agentCPU) {
  if (request < 0 || command < 0) {
    std::printf("%-10s FAILED (request %s)\n", what, request < 0 ? "failed" : "ok, command failed");
    return;
  }
  double ratio = request / command;
  if (asRate) {
    double mb = double(kFileBytes) / 1e6;
    std::printf(
        "%-10s request %8.1f MB/s (%7.1f ms)   command %8.1f MB/s (%7.1f ms)   ratio %.2f  %s\n",
        what, mb / request, request * 1e3, mb / command, command * 1e3, ratio,
        ratio <= 2 ? "target met" : "target NOT met");
    std::printf("%-10s agent CPU %.1f ms per request\n", "", agentCPU * 1e3);
  } else {
    std::printf("%-10s request %7.1f ms   command %7.1f ms   ratio %.2f  %s\n", what, request * 1e3,
                command * 1e3, ratio, ratio <= 2 ? "target met" : "target NOT met");
    std::printf("%-10s agent CPU %.1f ms per request\n", "", agentCPU * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // One request alone, for profiling the agent on it.
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* what) { return only.empty() || only == what; };
  auto env = makeAgentEnv("1234");
  if (env.home.empty()) {
    std::fprintf(stderr, "quillstar-pin failed\n");
    return 1;
  }
  const std::string root = env.home + "/data";
  std::filesystem::create_directories(root);
  const std::string src = root + "/src.txt", dst = root + "/dst.txt", cpDst = root + "/cp.txt";
  if (!writeFile(src, textOf(kFileBytes))) return 1;

  // A repository whose file has every second one of 10,000 lines changed.
  const std::string repo = root + "/repo";
  std::string before, after;
  for (int i = 0; i < kDiffLines; ++i) {
    std::string line =
        "value_" + std::to_string(i) + " = compute(" + std::to_string(i * 3) + ");\n";
    before += line;
    after += i % 2 ? "changed_" + line : line;
  }
  bool repoOK = run({"git", "init", "-q", repo}) &&
                run({"git", "-C", repo, "config", "user.email", "b@example.invalid"}) &&
                run({"git", "-C", repo, "config", "user.name", "Bench"}) &&
                writeFile(repo + "/big.c", before) && run({"git", "-C", repo, "add", "big.c"}) &&
                run({"git", "-C", repo, "commit", "-q", "-m", "base"}) &&
                writeFile(repo + "/big.c", after);
  if (!repoOK) {
    std::fprintf(stderr, "could not make the git repository\n");
    return 1;
  }

  auto agentEnv = env.env();
  agentEnv["QUILLSTAR_ALLOWED_PATHS"] = root;
  Agent agent(env.home, agentEnv);
  if (!agent.Start()) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
    return 1;
  }
  WSClient c;
  if (!c.Connect(agent.port()) || !c.LoginPIN("1234")) {
    std::fprintf(stderr, "could not log in\n");
    return 1;
  }

  // Request texts are built before timing; the client's own JSON work for
  // the write is outside the figure, its sending is inside.
  const std::string readReq =
      R"({"type":"READ_FILE","req_id":"r","payload":{"path":)" + jsonStr(src) + "}}";
  const std::string writeReq = R"({"type":"WRITE_FILE","req_id":"w","payload":{"path":)" +
                               jsonStr(dst) + R"(,"content":)" + jsonStr(textOf(kFileBytes)) + "}}";
  const std::string diffReq = R"({"type":"GIT_DIFF","req_id":"g","payload":{"repo_path":)" +
                              jsonStr(repo) + R"(,"file_path":"big.c"}})";

  std::printf("files_bench: %d repetitions, median; file %zu bytes, diff of %d changed lines\n",
              reps, kFileBytes, kDiffLines / 2);
  if (wanted("read")) {
    auto t = paired(
        reps, agent.pid(),
        [&] {
          auto r = c.Request(readReq, 60s);
          return isOK(r) && r->size() > kFileBytes;
        },
        [&] {
          return run({"cat", src});
        });
    compare("READ_FILE", t.request, t.command, true, t.agentCPU);
  }
  if (wanted("write")) {
    auto t = paired(
        reps, agent.pid(), [&] { return isOK(c.Request(writeReq, 60s)); },
        [&] {
          return run({"cp", src, cpDst}) && run({"sync"});
        });
    compare("WRITE_FILE", t.request, t.command, true, t.agentCPU);
  }
  if (wanted("diff")) {
    std::size_t diffBytes = 0;
    auto t = paired(
        reps, agent.pid(),
        [&] {
          auto r = c.Request(diffReq, 60s);
          if (r) diffBytes = r->size();
          if (!isOK(r))
            std::fprintf(stderr, "GIT_DIFF: %s\n",
                         r            ? r->substr(0, 300).c_str()
                         : c.closed() ? "connection closed"
                                      : "time-out");
          return isOK(r);
        },
        [&] {
          return run({"git", "-C", repo, "diff", "--no-color", "--no-ext-diff", "--unified=3", "--",
                      "big.c"});
        });
    compare("GIT_DIFF", t.request, t.command, false, t.agentCPU);
    std::printf("           (GIT_DIFF reply %zu bytes)\n", diffBytes);
  }

  agent.Stop();
  std::filesystem::remove_all(env.home);
  return 0;
}
