// PING round trips per second on one connection, and resident memory per
// idle logged-in connection, for the agent and for a bare Beast echo server
// in the same run.
//
// The per-connection limiter allows 120 frames a second, far below what a
// PING loop sends, so the PING rate is taken from the same server code run
// in-process with the limiter switched off, beside the echo server run
// in-process the same way; the memory figures come from the real binary with
// its normal limits and from the echo server as its own process.
//
// Usage: build/ws_bench [seconds=5] [connections=1000]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "echo_server.h"
#include "server/desktop_server.h"
#include "testclient.h"

using namespace std::chrono;
using namespace qstest;

namespace {


double pingRate(WSClient& c, const std::string& frame, double seconds) {
  auto end = steady_clock::now() + duration<double>(seconds);
  long n = 0;
  while (steady_clock::now() < end) {
    if (!c.Send(frame) || !c.Recv(2s)) return -1;
    ++n;
  }
  return double(n) / seconds;
}

pid_t spawnEcho(unsigned short port) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string p = std::to_string(port);
    execl(binPath("ws_echo_server").c_str(), "ws_echo_server", p.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int conns = argc > 2 ? std::atoi(argv[2]) : 1000;
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const std::string ping = R"({"type":"PING","req_id":"1"})";

  // The PING rates: the bare echo server and the agent's session code, both
  // in-process on one I/O thread, measured in alternating rounds (the
  // machine's noise drifts) and compared by their medians.
  constexpr int kRounds = 5;
  std::vector<double> echoRates, agentRates;
  {
    boost::asio::io_context ioc(1);
    echo::tcp::acceptor a(ioc, echo::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    echo::accept(a);
    std::jthread io([&ioc] { ioc.run(); });
    server::ServerOptions o;
    o.cfg.DeviceID = "bench";
    o.auth = std::shared_ptr<auth::Auth>(auth::New("bench-secret", "bench").value());
    o.limits = server::DefaultLimits();
    o.limits.MessagesPerSecond = -1;  // no limiter
    auto srv = server::NewDesktopServer(std::move(o)).value();
    unsigned short port = srv->Listen("127.0.0.1", "0").value();
    WSClient e, p;
    if (!e.Connect(a.local_endpoint().port())) return std::fprintf(stderr, "echo server did not start\n"), 1;
    if (!p.Connect(port)) return std::fprintf(stderr, "in-process server did not start\n"), 1;
    for (int round = 0; round < kRounds; ++round) {
      echoRates.push_back(pingRate(e, ping, seconds / kRounds));
      agentRates.push_back(pingRate(p, ping, seconds / kRounds));
    }
    e.Close();
    p.Close();
    srv->Stop();
    ioc.stop();
  }
  double echoRate = benchutil::median(echoRates), agentRate = benchutil::median(agentRates);
  // As its own process for the memory.
  unsigned short echoPort = freePort();
  pid_t echo = spawnEcho(echoPort);
  std::this_thread::sleep_for(300ms);
  long echoBase, echoLoaded;
  {
    WSClient c;
    if (!c.Connect(echoPort)) return std::fprintf(stderr, "echo server did not start\n"), 1;
    if (!c.Request(ping)) return 1;
    echoBase = benchutil::rssKiB(echo);
    std::vector<std::unique_ptr<WSClient>> idle;
    for (int i = 0; i < conns; ++i) {
      idle.push_back(std::make_unique<WSClient>());
      if (!idle.back()->Connect(echoPort) || !idle.back()->Request(ping)) return 1;
    }
    std::this_thread::sleep_for(500ms);
    echoLoaded = benchutil::rssKiB(echo);
  }
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);

  // The agent, logged in: one PIN login, then token logins.
  AgentEnv env = makeAgentEnv("2468");
  Agent agent(env.home, env.env());
  if (!agent.Start()) return std::fprintf(stderr, "agent did not start\n"), 1;
  long agentBase, agentLoaded;
  {
    WSClient c;
    c.Connect(agent.port());
    auto token = c.LoginPIN("2468");
    if (!token) return std::fprintf(stderr, "login failed\n"), 1;
    agentBase = benchutil::rssKiB(agent.pid());
    std::vector<std::unique_ptr<WSClient>> idle;
    const std::string auth = R"({"type":"AUTH","req_id":"t","payload":{"token":")" + *token + R"("}})";
    for (int i = 0; i < conns; ++i) {
      idle.push_back(std::make_unique<WSClient>());
      auto r = idle.back()->Connect(agent.port()) ? idle.back()->Request(auth) : std::nullopt;
      if (!r || r->find(R"("status":"ok")") == std::string::npos)
        return std::fprintf(stderr, "token login %d failed\n", i), 1;
    }
    std::this_thread::sleep_for(500ms);
    agentLoaded = benchutil::rssKiB(agent.pid());
  }
  agent.Stop();
  std::filesystem::remove_all(env.home);

  std::printf("PING round trips/s, one connection (median of %d rounds of %.1f s each):\n", kRounds,
              seconds / kRounds);
  std::printf("  bare echo server   %10.0f  (in-process)\n", echoRate);
  std::printf("  agent session      %10.0f  (%.0f%% of echo; in-process, limiter off)\n", agentRate,
              100 * agentRate / echoRate);
  std::printf("Resident memory per idle connection (%d connections):\n", conns);
  std::printf("  bare echo server   %10.1f KiB\n", double(echoLoaded - echoBase) / conns);
  std::printf("  quillstar-server   %10.1f KiB  (logged in)\n", double(agentLoaded - agentBase) / conns);
  return 0;
}
