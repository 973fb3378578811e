// Streams a large text file through EXEC `cat` to a logged-in client on
// loopback, in plaintext and encrypted, and compares with websocketd, with
// ssh exec against an sshd of the benchmark's own, and with reading the same
// file through a pipe. Every path is timed from its first byte of output to
// its last (connection set-up is not part of the stream). Prints payload
// MB/s and the server's CPU seconds per GB over the same span: the agent's,
// and that of the sshd processes serving the run.
//
//   exec_stream [MiB] [rounds]     (default 256 1)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "crypto/crypto.h"
#include "testclient.h"

extern char** environ;

namespace {

using namespace qstest;
using clk = std::chrono::steady_clock;

// Printable text: base64 of random bytes, 76 characters a line.


struct Result {
  std::size_t bytes = 0;
  std::size_t messages = 0;  // WebSocket messages received, when over WebSocket
  double seconds = 0;        // first byte of output to the last
  double serverCPU = 0;      // the agent's or sshd's CPU seconds over that span
};

double cpuPerGB(const Result& r) { return r.bytes > 0 ? r.serverCPU / (double(r.bytes) / 1e9) : 0; }

void report(const char* name, const Result& r) {
  double mb = double(r.bytes) / 1e6;
  std::printf("%-28s %10.1f MB/s", name, mb / r.seconds);
  if (r.serverCPU > 0) std::printf("   server CPU %.2f s/GB", cpuPerGB(r));
  std::printf("   (%zu bytes in %.2f s", r.bytes, r.seconds);
  if (r.messages > 0) std::printf(", %zu messages", r.messages);
  std::printf(")\n");
}

// Spawns argv with standard output into a pipe drained here (standard input
// and error on the null device); bytes read and seconds from the first byte
// to the end. onFirstByte runs when the first byte has come.
Result drainProgram(const std::vector<std::string>& args,
                    const std::function<void()>& onFirstByte = {}) {
  Result r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  clk::time_point start;
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc == 0) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(p[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (r.bytes == 0) {
        start = clk::now();
        if (onFirstByte) onFirstByte();
      }
      r.bytes += std::size_t(n);
    }
    r.seconds = std::chrono::duration<double>(clk::now() - start).count();
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(p[0]);
  return r;
}

// Waits up to 5 s until something accepts connections on the loopback port.
bool waitForPort(unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The same file sent by websocketd (--binary=true) running cat, read by the
// same client until websocketd closes the connection.
Result throughWebsocketd(const std::string& file) {
  Result r;
  if (!std::filesystem::exists("/usr/bin/websocketd")) return r;
  unsigned short port = freePort();
  std::vector<std::string> args{"/usr/bin/websocketd", "--port=" + std::to_string(port), "--address=127.0.0.1",
                                "--binary=true", "--loglevel=error", "/bin/cat", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return r;
  if (waitForPort(port)) {
    WSClient c;
    clk::time_point start;
    if (c.Connect(port)) {
      while (auto frame = c.Recv(30s)) {
        if (r.messages == 0) start = clk::now();
        r.bytes += frame->size();
        ++r.messages;
      }
      r.seconds = std::chrono::duration<double>(clk::now() - start).count();
    }
  }
  ::kill(pid, SIGTERM);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// ssh exec (`ssh -p PORT 127.0.0.1 cat FILE`) against an sshd of our own on a
// loopback port with its own host key and configuration.
Result throughSSH(const std::string& dir, const std::string& file) {
  Result r;
  if (!std::filesystem::exists("/usr/sbin/sshd")) return r;
  std::string sdir = dir + "/ssh";
  std::filesystem::create_directories(sdir);
  std::string key = sdir + "/id_ed25519", host = sdir + "/host_ed25519";
  for (const auto& k : {key, host}) {
    drainProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k});
    if (!std::filesystem::exists(k)) return r;
  }
  std::filesystem::copy_file(key + ".pub", sdir + "/authorized_keys");
  unsigned short port = freePort();
  std::string cfgPath = sdir + "/sshd_config";
  {
    std::ofstream cfg(cfgPath);
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host << "\nPidFile " << sdir
        << "/sshd.pid\nAuthorizedKeysFile " << sdir
        << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "StrictModes no\nUsePAM no\n";
  }
  std::filesystem::create_directories("/run/sshd");  // sshd's privilege-separation directory
  std::vector<std::string> sshdArgs{"/usr/sbin/sshd", "-D", "-e", "-f", cfgPath};
  std::vector<char*> sargv;
  for (auto& a : sshdArgs) sargv.push_back(a.data());
  sargv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t sshd;
  int rc = posix_spawn(&sshd, sargv[0], &quiet, nullptr, sargv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return r;
  waitForPort(port);
  {
    // The listener and the processes it forks for the connection; the
    // time of `cat` itself is not counted, as it is not for the agent.
    benchutil::CPUSampler sshdCPU(sshd, "sshd");
    r = drainProgram(
        {"/usr/bin/ssh", "-i", key, "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "127.0.0.1", "cat " + file},
        [&] { sshdCPU.Mark(); });
    // The connection's processes end with it; give them a moment to be
    // sampled once more before they go.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sshdCPU.Stop();
    r.serverCPU = sshdCPU.Used();
  }
  ::kill(sshd, SIGTERM);
  int st;
  while (::waitpid(sshd, &st, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// EXEC cat over the agent; frames opened with box when encrypted.
Result throughAgent(const Agent& agent, const std::string& file, const crypto::KeyPair* client,
                    const crypto::Key& agentPub) {
  Result r;
  WSClient c;
  if (!c.Connect(agent.port())) return r;
  std::optional<crypto::BoxKey> box;
  std::string execReq = boost::json::serialize(boost::json::object{
      {"type", "EXEC"},
      {"req_id", "b"},
      {"payload", boost::json::object{{"command", "cat"}, {"args", boost::json::array{file}}}}});
  if (client) {
    c.EnableE2E(*client, agentPub);
    if (!c.SendEncrypted(R"({"type":"AUTH","req_id":"a","payload":{"pin":"1234"}})") || !c.RecvDecrypted(10s))
      return r;
    auto k = crypto::BoxKey::Precompute(agentPub, client->PrivateKey);
    if (!k) return r;
    box = *k;
  } else if (!c.LoginPIN("1234")) {
    return r;
  }
  double cpu0 = 0;
  clk::time_point start;
  if (client ? !c.SendEncrypted(execReq, false) : !c.Send(execReq)) return r;
  for (;;) {
    auto frame = c.Recv(30s);
    if (!frame) {
      std::fprintf(stderr, "stream broke off\n");
      return {};
    }
    if (++r.messages == 1) {
      start = clk::now();
      cpu0 = benchutil::cpuSeconds(agent.pid());
    }
    std::optional<std::string> opened;
    if (box) {
      opened = box->OpenBase64(benchutil::sealedData(*frame));
      if (!opened) {
        std::fprintf(stderr, "a frame did not open\n");
        return {};
      }
    }
    auto out = benchutil::scanOutput(box ? *opened : *frame, "EXEC_OUTPUT");
    if (!out.ok) {
      std::fprintf(stderr, "not an output frame\n");
      return {};
    }
    r.bytes += out.bytes;
    if (out.done) break;
  }
  r.seconds = std::chrono::duration<double>(clk::now() - start).count();
  r.serverCPU = benchutil::cpuSeconds(agent.pid()) - cpu0;
  return r;
}

double rateOf(const Result& r) { return r.seconds > 0 ? double(r.bytes) / 1e6 / r.seconds : 0; }

}  // namespace

// exec_stream [MiB] [rounds]: every path is measured once per round, in
// turn, and the medians are compared with the targets.
int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (sodium_init() < 0) return 1;
  std::string dir = makeTempDir("qs-bench");
  std::string file = dir + "/text.b64";
  if (!benchutil::makeTextFile(file, mib << 20)) return 1;

  AgentEnv env = makeAgentEnv("1234");
  if (env.home.empty()) return 1;
  Agent agent(env.home, env.env());
  if (!agent.Start()) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
    return 1;
  }
  auto agentKeys = crypto::LoadOrCreateKeyPair(env.home + "/.quillstar/keypair.json");
  auto clientKeys = crypto::LoadOrCreateKeyPair(dir + "/client.json");
  if (!agentKeys || !clientKeys) return 1;

  std::printf("%zu MiB of base64 text, loopback, one client, %d round(s)\n", mib, rounds);
  std::vector<double> plain, sealed, wsdRates, sshRates, plainCPU, sealedCPU, sshCPU;
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("round %d\n", round);
    report("cat file | pipe (ceiling)", drainProgram({"/bin/cat", file}));
    Result p = throughAgent(agent, file, nullptr, agentKeys->PublicKey);
    report("EXEC cat, plaintext", p);
    Result e = throughAgent(agent, file, &*clientKeys, agentKeys->PublicKey);
    report("EXEC cat, encrypted", e);
    Result wsd = throughWebsocketd(file);
    if (wsd.bytes > 0)
      report("websocketd --binary cat", wsd);
    else
      std::printf("websocketd: not measured (not installed or no connection)\n");
    std::string sshDir = dir + "/ssh" + std::to_string(round);
    std::filesystem::create_directories(sshDir);
    Result ssh = throughSSH(sshDir, file);
    if (ssh.bytes > 0)
      report("ssh exec cat (sshd, loopback)", ssh);
    else
      std::printf("ssh exec: not measured (no sshd or it did not answer)\n");
    plain.push_back(rateOf(p));
    sealed.push_back(rateOf(e));
    wsdRates.push_back(rateOf(wsd));
    sshRates.push_back(rateOf(ssh));
    plainCPU.push_back(cpuPerGB(p));
    sealedCPU.push_back(cpuPerGB(e));
    sshCPU.push_back(cpuPerGB(ssh));
  }
  double mp = benchutil::median(plain), me = benchutil::median(sealed), mw = benchutil::median(wsdRates), ms = benchutil::median(sshRates);
  double cp = benchutil::median(plainCPU), ce = benchutil::median(sealedCPU),
         cs = benchutil::median(sshCPU);
  std::printf("medians: plaintext %.1f, encrypted %.1f, websocketd %.1f, ssh %.1f MB/s\n", mp, me, mw, ms);
  std::printf("server CPU, medians: agent plaintext %.2f, agent encrypted %.2f, sshd %.2f s/GB\n",
              cp, ce, cs);
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("  plaintext / ssh exec    %5.0f%%  (target >= 100%%: %s)\n", ms > 0 ? 100 * mp / ms : 0,
              verdict(ms > 0 && mp >= ms));
  std::printf("  plaintext / websocketd  %5.0f%%  (target >= 50%%: %s)\n", mw > 0 ? 100 * mp / mw : 0,
              verdict(mw > 0 && mp >= 0.5 * mw));
  std::printf("  encrypted / plaintext   %5.0f%%  (target >= 80%%: %s)\n", mp > 0 ? 100 * me / mp : 0,
              verdict(me >= 0.8 * mp));
  std::printf(
      "  agent CPU / sshd CPU    %5.2fx plaintext, %.2fx encrypted  (target <= 2x: %s, %s)\n",
      cs > 0 ? cp / cs : 0, cs > 0 ? ce / cs : 0, verdict(cs > 0 && cp <= 2 * cs),
      verdict(cs > 0 && ce <= 2 * cs));

  agent.Stop();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(env.home);
  return 0;
}
