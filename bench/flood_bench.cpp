// Floods beside a client: what one logged-in connection that sends records
// of one small item as fast as it can, and 64 strangers that open the
// channel as fast as they can (a new connection for each handshake, from
// another address than the client's), cost the agent, and what they do to
// another client's PING round trip and to a token login on a fresh
// connection (connect, channel, AUTH).
//
//   flood_bench SECONDS   # of each phase: idle, records, handshakes, connections
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "channel/channel.h"
#include "crypto/crypto.h"
#include "testclient.h"

using namespace qstest;
using benchutil::clk;

namespace {

constexpr int kStrangers = 64;
// Where the strangers come from: another loopback address, standing for
// another machine than the client's (127.0.0.1).
constexpr const char* kStrangersAddress = "127.0.0.2";
// A PING every 20 ms stays well below the agent's message rate.
constexpr auto kPingGap = std::chrono::milliseconds(20);
// A token login every tenth PING.
constexpr int kPingsPerLogin = 10;

struct Figures {
  std::vector<double> pingMs, loginMs;
  int failedLogins = 0;
  double floodPerSecond = 0;
  double cpuShare = 0;  // agent CPU seconds per second of the phase
};

double msSince(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// A token login on a fresh connection on the channel: its time, or a
// negative one when it failed.
double tokenLogin(unsigned short port, const crypto::Key& agentPub, const std::string& token) {
  auto t0 = clk::now();
  WSClient c;
  if (!c.Connect(port) || !c.OpenChannel(agentPub)) return -1;
  auto r = c.Request(R"({"type":"AUTH","req_id":"t","payload":{"token":")" + token + R"("}})", 5s);
  if (!r || jsonString(*r, "type") != "OK") return -1;
  return msSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  AgentEnv env = makeAgentEnv("2468");
  benchutil::removeOnExit homeGuard{env.home};
  if (env.home.empty()) return std::fprintf(stderr, "quillstar-pin failed\n"), 1;
  Agent agent(env.home, env.env());
  if (!agent.Start()) return std::fprintf(stderr, "agent did not start\n"), 1;
  auto keys = crypto::LoadOrCreateKeyPair(env.home + "/.quillstar/keypair.json");
  if (!keys) return std::fprintf(stderr, "no agent key\n"), 1;
  const crypto::Key agentPub = keys->PublicKey;
  const unsigned short port = agent.port();

  WSClient member;
  if (!member.Connect(port) || !member.OpenChannel(agentPub))
    return std::fprintf(stderr, "member: no channel\n"), 1;
  auto token = member.LoginPIN("2468");
  if (!token) return std::fprintf(stderr, "member: login failed\n"), 1;

  const char* phases[] = {"idle", "one-item records, one logged-in connection",
                          "channel handshakes, 64 strangers",
                          "connections without a handshake, 64 strangers"};
  constexpr int kPhases = 4;
  Figures figures[kPhases];
  for (int phase = 0; phase < kPhases; ++phase) {
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::atomic<double> agentRate{0};  // records the agent read a second
    std::vector<std::jthread> flood;
    if (phase == 1) {
      flood.emplace_back([&] {
        WSClient f;
        if (!f.Connect(port) || !f.OpenChannel(agentPub) || !f.LoginPIN("2468")) return;
        std::string item;
        channel::AppendData(item, 99, channel::Part::Input, "x");
        // Each write waits while the agent is not reading: that is the pace.
        // What the kernel's buffers hold on the way is read after the
        // phase: the PING behind the last record says when it was.
        const auto t0 = clk::now();
        long sent = 0;
        for (; sent < 100'000'000 && !stop; ++sent)
          if (!f.SendMessageRaw(f.SealPlaintext(item), true)) return;
        if (!f.Request(R"({"type":"PING","req_id":"end"})", 120s)) return;
        agentRate = double(sent) / std::chrono::duration<double>(clk::now() - t0).count();
      });
    } else if (phase >= 2) {
      // Each stranger opens the channel (or, in the last phase, only its
      // WebSocket and one PING) and goes, as fast as the agent lets it.
      const bool handshake = phase == 2;
      for (int i = 0; i < kStrangers; ++i) {
        flood.emplace_back([&, handshake] {
          for (long n = 0; n < 10'000'000 && !stop; ++n) {
            WSClient s;
            s.ConnectFrom(kStrangersAddress);
            if (!s.Connect(port)) continue;
            if (handshake ? bool(s.OpenChannel(agentPub))
                          : bool(s.Request(R"({"type":"PING","req_id":"s"})", 5s)))
              ++flooded;
          }
        });
      }
    }
    std::this_thread::sleep_for(300ms);  // the flood is under way
    Figures& f = figures[phase];
    const long flood0 = flooded;
    const double cpu0 = benchutil::cpuSeconds(agent.pid());
    const auto start = clk::now(), end = start + std::chrono::seconds(seconds);
    for (int i = 0; clk::now() < end && i < 1'000'000; ++i) {
      auto t0 = clk::now();
      auto pong = member.Request(R"({"type":"PING","req_id":"p"})", 5s);
      if (!pong) return std::fprintf(stderr, "member: no PONG in phase %d\n", phase), 1;
      f.pingMs.push_back(msSince(t0));
      if (i % kPingsPerLogin == kPingsPerLogin - 1) {
        double ms = tokenLogin(port, agentPub, *token);
        if (ms < 0)
          ++f.failedLogins;
        else
          f.loginMs.push_back(ms);
      }
      std::this_thread::sleep_for(kPingGap);
    }
    const double wall = std::chrono::duration<double>(clk::now() - start).count();
    f.cpuShare = (benchutil::cpuSeconds(agent.pid()) - cpu0) / wall;
    f.floodPerSecond = double(flooded - flood0) / wall;
    stop = true;
    flood.clear();  // joined
    if (phase == 1) f.floodPerSecond = agentRate;
  }

  std::printf("| phase | flood | agent CPU | PING median / p90 | token login median / p90 |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int phase = 0; phase < kPhases; ++phase) {
    const Figures& f = figures[phase];
    std::printf("| %s | %s%.0f/s | %.0f%% | %.2f / %.2f ms | %.2f / %.2f ms%s |\n", phases[phase],
                phase == 0 ? "(none) " : "", f.floodPerSecond, 100 * f.cpuShare,
                benchutil::median(f.pingMs), benchutil::percentile(f.pingMs, 90),
                benchutil::median(f.loginMs), benchutil::percentile(f.loginMs, 90),
                f.failedLogins ? (", " + std::to_string(f.failedLogins) + " failed").c_str() : "");
  }
  const double idlePing = benchutil::median(figures[0].pingMs);
  const double idleLogin = benchutil::median(figures[0].loginMs);
  for (int phase = 1; phase < kPhases; ++phase) {
    const Figures& f = figures[phase];
    double ping = benchutil::median(f.pingMs) / idlePing;
    double login = benchutil::median(f.loginMs) / idleLogin;
    std::printf("%s: PING %.2fx idle, login %.2fx idle (target <= 2x): %s\n", phases[phase], ping,
                login, ping <= 2 && login <= 2 ? "met" : "not met");
  }
  return 0;
}
