// The agent's resident memory under two kinds of load, and after it:
//
//   memory_soak mixed [clients] [load s] [after s] [agent binary]
//     (default 8 300 60): clients that reconnect now and then and mix PING,
//     EXEC, READ_FILE, WRITE_FILE, LIST_DIR and a terminal; prints the
//     resident memory before, at the peak, at the end of the load and the
//     given seconds after it.
//   memory_soak http [sockets] [load s] [agent binary]
//     (default 250 60): each socket sends a request with a 1 MiB body to a
//     path other than /ws, then a small request every 10 s, opening a new
//     socket whenever the agent has closed it; prints the growth.
//
// The agent binary defaults to the one of this build tree; another one (an
// older build, to compare) is started through /bin/sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "testclient.h"

namespace {

using namespace qstest;
using clk = std::chrono::steady_clock;

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

std::string jsonQuote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// Reads frames until one with this req_id says it is the last (or is not
// an output frame); false when the connection ended or went quiet.
bool awaitReply(WSClient& c, const std::string& id) {
  for (int i = 0; i < 100000; ++i) {
    auto f = c.Recv(30s);
    if (!f) return false;
    if (jsonString(*f, "req_id") != id) continue;
    std::string type = jsonString(*f, "type");
    if (type != "EXEC_OUTPUT" || f->find(R"("done":true)") != std::string::npos) return true;
  }
  return false;
}

struct Counters {
  std::atomic<long> ops{0}, failures{0};
};

// One client: a fresh connection every 40 operations, at most ~50 frames a
// second so the limiter never cuts it.
void mixedClient(int n, unsigned short port, const std::string& home, clk::time_point end,
                 Counters& counters) {
  const std::string dir = home + "/c" + std::to_string(n);
  std::filesystem::create_directories(dir);
  const std::string readPath = home + "/read.txt";
  const std::string write = std::string(512 * 1024, 'w');
  long op = 0;
  // One PIN login (a bcrypt check, one at a time in the agent), then the
  // session token on every reconnection, as a client does.
  std::string token;
  while (token.empty() && clk::now() < end) {
    WSClient c;
    if (c.Connect(port))
      if (auto t = c.LoginPIN("1234")) token = *t;
    if (token.empty()) std::this_thread::sleep_for(200ms);
  }
  while (clk::now() < end) {
    WSClient c;
    auto authed =
        c.Connect(port)
            ? c.Request(R"({"type":"AUTH","req_id":"a","payload":{"token":")" + token + R"("}})",
                        30s)
            : std::nullopt;
    if (!authed || jsonString(*authed, "type") != "OK") {
      ++counters.failures;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    for (int k = 0; k < 40 && clk::now() < end; ++k, ++op) {
      std::string id = "r" + std::to_string(op);
      std::string req;
      switch (op % 6) {
        case 0:
          req = R"({"type":"PING","req_id":")" + id + R"("})";
          break;
        case 1:
          req =
              R"({"type":"EXEC","req_id":")" + id +
              R"(","payload":{"command":"sh","args":["-c","head -c 300000 /dev/urandom | base64"]}})";
          break;
        case 2:
          req = R"({"type":"READ_FILE","req_id":")" + id + R"(","payload":{"path":)" +
                jsonQuote(readPath) + "}}";
          break;
        case 3:
          req = R"({"type":"WRITE_FILE","req_id":")" + id + R"(","payload":{"path":)" +
                jsonQuote(dir + "/w.txt") + R"(,"content":")" + write + R"("}})";
          break;
        case 4:
          req = R"({"type":"LIST_DIR","req_id":")" + id + R"(","payload":{"path":)" +
                jsonQuote(home) + "}}";
          break;
        case 5: {
          // A terminal that prints a screenful and ends; its history stays.
          req = R"({"type":"PTY_CREATE","req_id":")" + id + R"(","payload":{"session_id":"s)" +
                std::to_string(n) + "-" + std::to_string(op) +
                R"(","cols":80,"rows":24,"command":"sh","args":["-c","seq 1 20000; exit"]}})";
          break;
        }
      }
      bool ok = c.Send(req) && awaitReply(c, id);
      if (op % 6 == 5) {
        // Stopped at once; its output comes before the reply. (A receive
        // that times out ends the test client's connection: none here.)
        std::string stopID = "x" + std::to_string(op);
        ok =
            ok &&
            c.Send(R"({"type":"PTY_STOP","req_id":")" + stopID + R"(","payload":{"session_id":"s)" +
                   std::to_string(n) + "-" + std::to_string(op) + R"("}})") &&
            awaitReply(c, stopID);
      }
      ok ? ++counters.ops : ++counters.failures;
      std::this_thread::sleep_for(20ms);
    }
  }
}

int tcpConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends all of data or gives up (closed, or the agent stopped reading).
void sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t k = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<std::size_t>(k);
  }
}

void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

bool closedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "mixed";
  if (mode != "mixed" && mode != "http") {
    std::fprintf(stderr, "usage: memory_soak mixed|http ...\n");
    return 2;
  }
  const bool mixed = mode == "mixed";
  int clients = argc > 2 ? std::atoi(argv[2]) : (mixed ? 8 : 250);
  int loadSeconds = argc > 3 ? std::atoi(argv[3]) : (mixed ? 300 : 60);
  int afterSeconds = mixed && argc > 4 ? std::atoi(argv[4]) : 60;
  int binArg = mixed ? 5 : 4;
  std::string binary = argc > binArg ? argv[binArg] : "";

  AgentEnv env = makeAgentEnv("1234");
  if (env.home.empty()) return 1;
  Agent agent(env.home, env.env());
  if (!binary.empty()) agent.setLauncher({"/bin/sh", "-c", "exec \"$0\"", binary});
  benchutil::makeTextFile(env.home + "/read.txt", 2 << 20);
  if (!agent.Start()) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
    return 1;
  }
  const pid_t pid = agent.pid();
  std::this_thread::sleep_for(1s);
  long before = statusKiB(pid, "VmRSS:");
  auto end = clk::now() + std::chrono::seconds(loadSeconds);

  if (mixed) {
    Counters counters;
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { mixedClient(i, agent.port(), env.home, end, counters); });
    threads.clear();  // joins
    long atEnd = statusKiB(pid, "VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
    long after = statusKiB(pid, "VmRSS:");
    std::printf(
        "mixed: %d clients, %d s, %ld operations (%ld failed)\n"
        "RSS before %.1f MiB, peak %.1f MiB, end of load %.1f MiB, %d s after %.1f MiB\n",
        clients, loadSeconds, counters.ops.load(), counters.failures.load(), before / 1024.0,
        statusKiB(pid, "VmHWM:") / 1024.0, atEnd / 1024.0, afterSeconds, after / 1024.0);
  } else {
    const std::string big =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(1 << 20) +
        "\r\n\r\n" + std::string(1 << 20, 'x');
    const std::string small = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> fds(static_cast<std::size_t>(clients), -1);
    long reopened = 0;
    while (clk::now() < end) {
      auto round = clk::now();
      for (int& fd : fds) {
        if (fd >= 0 && closedByPeer(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = tcpConnect(agent.port());
          if (fd < 0) continue;
          ++reopened;
          sendAll(fd, big);
        } else {
          sendAll(fd, small);
        }
        drain(fd);
      }
      std::this_thread::sleep_until(std::min(end, round + 10s));
    }
    long grown = statusKiB(pid, "VmRSS:") - before;
    std::printf(
        "http: %d sockets, %d s, %ld bodies of 1 MiB sent\n"
        "RSS before %.1f MiB, peak %.1f MiB, end %.1f MiB: grown %.1f MiB\n",
        clients, loadSeconds, reopened, before / 1024.0, statusKiB(pid, "VmHWM:") / 1024.0,
        (before + grown) / 1024.0, grown / 1024.0);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  agent.Stop();
  std::filesystem::remove_all(env.home);
  return 0;
}
