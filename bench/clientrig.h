// What the benchmarks of the command-line client share: the client paired
// with a running agent and logged in through the client's own library, and
// the rig of agent, client and a private sshd that the comparisons with ssh
// start.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "benchutil.h"
#include "client/session.h"
#include "client/store.h"
#include "testclient.h"

namespace benchutil {

// The command-line client, paired with a running agent and logged in, with
// its own configuration directory under home.
struct PairedClient {
  std::string url;
  std::map<std::string, std::string> env;  // HOME, XDG_CONFIG_HOME
  std::vector<std::string> argv(std::vector<std::string> rest) const {
    std::vector<std::string> a{qstest::binPath("quillstar"), "--url", url};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
};

// Pairs the client with the agent (whose environment agentEnv started it)
// and logs in with the PIN; none, with the reason on stderr, on failure.
inline std::optional<PairedClient> pairAndLogin(const qstest::Agent& agent,
                                                std::map<std::string, std::string> agentEnv,
                                                const std::string& home,
                                                const std::string& pin = "1234") {
  agentEnv["HOME"] = home;
  agentEnv["QUILLSTAR_PORT"] = std::to_string(agent.port());
  auto payload =
      qstest::runProgram({qstest::binPath("quillstar-server"), "--print-pairing"}, agentEnv);
  if (payload.status != 0) {
    std::fprintf(stderr, "--print-pairing failed: %s\n", payload.err.c_str());
    return std::nullopt;
  }
  PairedClient c;
  c.url = "ws://127.0.0.1:" + std::to_string(agent.port()) + "/ws";
  c.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/cfg"}};
  // The client's own pairing and login, into the store that the program
  // reads with that environment.
  auto fail = [](const char* what, std::error_code ec) -> std::optional<PairedClient> {
    std::fprintf(stderr, "%s failed: %s\n", what, ec.message().c_str());
    return std::nullopt;
  };
  client::Store store(home + "/cfg/quillstar");
  auto parsed = client::ParsePairingPayload(payload.out);
  if (!parsed) return fail("pairing", parsed.error());
  auto paired = client::Pair(store, *parsed, std::nullopt, false, std::chrono::system_clock::now());
  if (!paired) return fail("pairing", paired.error());
  auto target = client::ResolveTarget(store, paired->Name, c.url);
  if (!target) return fail("pairing", target.error());
  client::Session s(store, *target);
  if (auto ec = s.LoginWithPIN(pin)) return fail("login", ec);
  return c;
}

// What the benchmarks that compare the client with ssh start: the agent on a
// loopback port with a temporary home and PIN 1234, the client paired with
// it and logged in, and a private sshd under dir/ssh. Stopped (sshd first,
// the agent's home removed last) when the rig goes.
struct ClientAndSSHD {
  removeOnExit homeGuard;  // declared first: removed after the agent stops
  qstest::AgentEnv ae;
  std::map<std::string, std::string> agentEnv;
  std::unique_ptr<qstest::Agent> agent;
  PairedClient client;
  std::unique_ptr<SSHD> sshd;

  // False, with the reason on stderr, when any of them did not start.
  bool Start(const std::string& dir) {
    ae = qstest::makeAgentEnv("1234");
    if (ae.home.empty()) return false;
    homeGuard.path = ae.home;
    agentEnv = ae.env();
    agentEnv["QUILLSTAR_RELAY_CLIENT_TOKEN"] = "bench-relay-token";
    agent = std::make_unique<qstest::Agent>(ae.home, agentEnv);
    if (!agent->Start()) {
      std::fprintf(stderr, "agent did not start: %s\n", agent->stderrText().c_str());
      return false;
    }
    auto paired = pairAndLogin(*agent, agentEnv, ae.home);
    if (!paired) return false;
    client = std::move(*paired);
    std::filesystem::create_directories(dir + "/ssh");
    sshd = std::make_unique<SSHD>(dir + "/ssh");
    if (!sshd->Start()) {
      std::fprintf(stderr, "sshd did not start: %s\n", sshd->logText().c_str());
      return false;
    }
    return true;
  }
};

}  // namespace benchutil
