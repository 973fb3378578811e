// EXEC and EXEC_CANCEL against the real agent binary: the frames a client
// sees, the per-connection command limit, cancellation, the audit trail, and
// what started programs can (not) reach of the agent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <tuple>

#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;
namespace fs = std::filesystem;

std::string execReq(const std::string& reqID, const std::string& payload) {
  return R"({"type":"EXEC","req_id":")" + reqID + R"(","payload":)" + payload + "}";
}
std::string cancelReq(const std::string& reqID) {
  return R"({"type":"EXEC_CANCEL","req_id":")" + reqID + R"("})";
}
std::string outFrame(const std::string& reqID, const std::string& payload) {
  return R"({"type":"EXEC_OUTPUT","device_id":"","req_id":")" + reqID + R"(","payload":)" +
         payload + "}";
}
std::string errFrame(const std::string& reqID, const std::string& code, const std::string& msg) {
  return R"({"type":"ERROR","device_id":"","req_id":")" + reqID +
         R"(","payload":{"code":")" + code + R"(","message":")" + msg + R"("}})";
}
std::string jsonStr(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits until cond() holds; false after the deadline.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The pid a command wrote into file, once it is there.
pid_t waitPidFile(const std::string& file) {
  pid_t pid = 0;
  eventually([&] {
    std::string s = readAll(file);
    if (s.empty() || s.back() != '\n') return false;
    pid = std::stoi(s);
    return true;
  });
  return pid;
}

// Children of pid, from /proc, with their state letter.
std::vector<std::pair<pid_t, char>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readAll("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == parent) out.push_back({std::stoi(name), state});
  }
  return out;
}

class ExecTest : public AgentFixture {
 protected:
  void TearDown() override {
    // Commands still running would outlive the killed agent.
    if (agent_ && agent_->pid() > 0)
      for (auto [pid, state] : childrenOf(agent_->pid())) ::kill(pid, SIGKILL);
    // Sanitizer builds of the agent report into its standard error.
    if (agent_) {
      std::string err = agent_->stderrText();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    agent_.reset();
    for (pid_t p : strays_) ::kill(p, SIGKILL);  // commands outliving a killed agent
    AgentFixture::TearDown();
  }
  std::unique_ptr<WSClient> login() {
    auto c = std::make_unique<WSClient>();
    EXPECT_TRUE(c->Connect(agent_->port()));
    EXPECT_TRUE(c->LoginPIN("2468"));
    return c;
  }
  // Frames until the one that ends reqID's command (its done frame or an
  // ERROR for it), at most limit.
  static std::vector<std::string> untilEnd(WSClient& c, const std::string& reqID, int limit = 1000) {
    std::vector<std::string> frames;
    for (int i = 0; i < limit; ++i) {
      auto f = c.Recv(10s);
      if (!f) break;
      frames.push_back(*f);
      auto v = boost::json::parse(*f);
      const auto& o = v.as_object();
      if (o.at("req_id") != reqID.c_str()) continue;
      if (o.at("type") == "ERROR") break;
      if (o.at("type") == "EXEC_OUTPUT" && o.at("payload").at("done").as_bool()) break;
    }
    return frames;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> auditOf(
      const std::set<std::string>& reqIDs) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    std::istringstream in(readAll(env_.home + "/.quillstar/audit.log"));
    for (std::string line; std::getline(in, line);) {
      auto o = boost::json::parse(line).as_object();
      auto* id = o.if_contains("req_id");
      if (!id || !reqIDs.contains(std::string(id->as_string()))) continue;
      out.emplace_back(std::string(o.at("type").as_string()), std::string(id->as_string()),
                       std::string(o.at("result").as_string()));
    }
    return out;
  }

  std::vector<pid_t> strays_;
};

TEST_F(ExecTest, OutputFramesByteForByte) {
  auto c = login();
  const std::string done0 = R"({"data":"","is_tty":false,"done":true})";

  // Standard output, escaped as the agent escapes, then the final frame.
  ASSERT_TRUE(c->Send(execReq("r1", R"({"command":"printf","args":["a<b&c\n"]})")));
  EXPECT_EQ(untilEnd(*c, "r1"),
            (std::vector<std::string>{
                outFrame("r1", R"({"data":"a\u003cb\u0026c\n","is_tty":false,"done":false})"),
                outFrame("r1", done0)}));

  // Standard error arrives in the same stream; a control sequence marks the
  // piece; a non-zero status is in the final frame.
  ASSERT_TRUE(c->Send(execReq("r2", R"({"command":"sh","args":["-c","printf '\\033[31mred' >&2; exit 3"]})")));
  EXPECT_EQ(untilEnd(*c, "r2"),
            (std::vector<std::string>{
                outFrame("r2", R"({"data":"\u001b[31mred","is_tty":true,"done":false})"),
                outFrame("r2", R"({"data":"","is_tty":false,"done":true,"exit_code":3})")}));

  // input feeds standard input; dir sets the working directory; null args.
  ASSERT_TRUE(c->Send(execReq("r3", R"({"command":"cat","input":"hello"})")));
  EXPECT_EQ(untilEnd(*c, "r3"), (std::vector<std::string>{
                                    outFrame("r3", R"({"data":"hello","is_tty":false,"done":false})"),
                                    outFrame("r3", done0)}));
  ASSERT_TRUE(c->Send(execReq("r4", R"({"command":"pwd","args":null,"dir":)" + jsonStr(env_.home) + "}")));
  EXPECT_EQ(untilEnd(*c, "r4"),
            (std::vector<std::string>{
                outFrame("r4", R"({"data":)" + jsonStr(env_.home + "\n") + R"(,"is_tty":false,"done":false})"),
                outFrame("r4", done0)}));

  // A request without req_id runs; its frames carry none.
  ASSERT_TRUE(c->Send(R"({"type":"EXEC","payload":{"command":"true"}})"));
  EXPECT_EQ(c->Recv(10s).value_or(""),
            R"({"type":"EXEC_OUTPUT","device_id":"","payload":{"data":"","is_tty":false,"done":true}})");

  // Large output comes whole and in order, in pieces of at most 4096 bytes.
  ASSERT_TRUE(c->Send(execReq("r5", R"({"command":"seq","args":["1","20000"]})")));
  auto frames = untilEnd(*c, "r5");
  ASSERT_GE(frames.size(), 2u);
  std::string all;
  for (const auto& f : frames) {
    auto v = boost::json::parse(f);
    std::string data(v.at("payload").at("data").as_string());
    EXPECT_LE(data.size(), 4096u);
    all += data;
  }
  EXPECT_EQ(frames.back(), outFrame("r5", done0));
  EXPECT_EQ(all, runProgram({"/usr/bin/seq", "1", "20000"}, {}).out);
}

// Both streams of a command at full speed while the client sends PINGs:
// every byte arrives, every PING gets its PONG, and the final frame comes
// once, after the last piece, and nothing of the command after it.
TEST_F(ExecTest, FinalFrameOnceAndLastUnderLoad) {
  auto c = login();
  const std::string seq = runProgram({"/usr/bin/seq", "1", "300000"}, {}).out;
  ASSERT_TRUE(c->Send(
      execReq("L", R"({"command":"sh","args":["-c","seq 1 300000 >&2 & seq 1 300000; wait"]})")));
  std::size_t bytes = 0, frames = 0;
  int finals = 0, pingsSent = 0, pongs = 0;
  bool afterFinal = false;  // a piece of the command came after its final frame
  for (int i = 0; i < 100000; ++i) {
    // A PING every 64 frames: well inside the message rate, and each one
    // lands among queued output frames.
    if (finals == 0 && frames % 64 == 0 && pingsSent < 60) {
      ASSERT_TRUE(c->Send(R"({"type":"PING","req_id":"p)" + std::to_string(pingsSent) + R"("})"));
      ++pingsSent;
    }
    auto f = c->Recv(10s);
    ASSERT_TRUE(f) << "stream broke off after " << bytes << " bytes";
    auto v = boost::json::parse(*f).as_object();
    if (v.at("type") == "PONG") {
      EXPECT_EQ(v.at("req_id"), ("p" + std::to_string(pongs)).c_str());  // in order
      ++pongs;
      if (finals > 0 && pongs == pingsSent) break;
      continue;
    }
    ASSERT_EQ(v.at("type"), "EXEC_OUTPUT") << *f;
    ++frames;
    const auto& p = v.at("payload").as_object();
    if (finals > 0) afterFinal = true;
    if (p.at("done").as_bool()) {
      ++finals;
      EXPECT_EQ(p.at("data"), "");
      // One more PING after the final frame: its PONG shows nothing of the
      // command follows.
      ASSERT_TRUE(c->Send(R"({"type":"PING","req_id":"p)" + std::to_string(pingsSent) + R"("})"));
      ++pingsSent;
      continue;
    }
    bytes += p.at("data").as_string().size();
  }
  EXPECT_EQ(finals, 1);
  EXPECT_FALSE(afterFinal);
  EXPECT_EQ(pongs, pingsSent);
  EXPECT_EQ(bytes, 2 * seq.size());
}

// Output reaches the client while the command still runs: the pieces cut
// from one read go out together, the last of them included, and nothing
// waits for the command's next output or its end.
TEST_F(ExecTest, OutputOfARunningCommandArrivesAtOnce) {
  auto c = login();
  for (std::size_t bytes : {std::size_t(5), std::size_t(10000), std::size_t(20000)}) {
    std::string id = "w" + std::to_string(bytes);
    ASSERT_TRUE(
        c->Send(execReq(id, R"({"command":"sh","args":["-c","head -c )" + std::to_string(bytes) +
                                R"( /dev/zero | tr '\\0' a; exec sleep 30"]})")));
    std::size_t got = 0;
    while (got < bytes) {
      auto f = c->Recv(5s);
      ASSERT_TRUE(f) << id << ": " << got << " bytes came while the command ran";
      got += std::string(boost::json::parse(*f).at("payload").at("data").as_string()).size();
    }
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(c->Send(cancelReq(id)));
    EXPECT_EQ(c->Recv(10s).value_or(""),
              outFrame(id, R"({"data":"","is_tty":false,"done":true,"exit_code":-1})"));
  }
}

TEST_F(ExecTest, OutputIsSealedForAnEncryptedPeer) {
  auto agentKeys = crypto::LoadOrCreateKeyPair(env_.home + "/.quillstar/keypair.json");
  ASSERT_TRUE(agentKeys);
  auto clientKeys = crypto::LoadOrCreateKeyPair(env_.home + "/client-key.json");
  ASSERT_TRUE(clientKeys);
  WSClient c;
  ASSERT_TRUE(c.Connect(agent_->port()));
  c.EnableE2E(*clientKeys, agentKeys->PublicKey);
  ASSERT_TRUE(c.SendEncrypted(R"({"type":"AUTH","req_id":"a","payload":{"pin":"2468"}})"));
  ASSERT_TRUE(c.RecvDecrypted(10s));
  // Frames written by the command's own thread are sealed like every reply.
  ASSERT_TRUE(c.SendEncrypted(execReq("x", R"({"command":"echo","args":["sealed"]})"), false));
  EXPECT_EQ(c.RecvDecrypted(10s).value_or(""),
            outFrame("x", R"({"data":"sealed\n","is_tty":false,"done":false})"));
  EXPECT_EQ(c.RecvDecrypted(10s).value_or(""), outFrame("x", R"({"data":"","is_tty":false,"done":true})"));
}

TEST_F(ExecTest, FailuresAnswerWithTheCodeAsMessage) {
  auto c = login();
  struct Case {
    std::string payload, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"command":"  ","args":["x"]})", "ERR_EMPTY_COMMAND", "ERR_EMPTY_COMMAND"},
      {R"({"command":")" + std::string(4000, 'x') + R"(","input":")" + std::string(97, 'y') + R"("})",
       "ERR_CMD_TOO_LARGE", "ERR_CMD_TOO_LARGE"},
      {R"({"command":"ls","dir":"/no/such/dir"})", "ERR_INVALID_CWD", "ERR_INVALID_CWD"},
      {R"({"command":"ls","dir":"/etc/hostname"})", "ERR_INVALID_CWD", "ERR_INVALID_CWD"},
      {R"({"command":"/no/such/program"})", "ERR_EXEC", "ERR_EXEC"},
      {R"({"command":" ls"})", "ERR_EXEC", "ERR_EXEC"},
      // Payloads that do not decode into the request.
      {R"("ls")", "ERR_BAD_PAYLOAD", "invalid payload"},
      {R"([1,2])", "ERR_BAD_PAYLOAD", "invalid payload"},
      {R"({"command":5})", "ERR_BAD_PAYLOAD", "invalid payload"},
      {R"({"command":"ls","args":"-l"})", "ERR_BAD_PAYLOAD", "invalid payload"},
      {R"({"command":"ls","args":[1]})", "ERR_BAD_PAYLOAD", "invalid payload"},
      {R"({"command":"ls","input":false})", "ERR_BAD_PAYLOAD", "invalid payload"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c->Request(execReq("e", k.payload), 10s).value_or("<none>"), errFrame("e", k.code, k.message))
        << k.payload.substr(0, 80);
  }
  EXPECT_EQ(c->Request(R"({"type":"EXEC","req_id":"e"})").value_or("<none>"),
            errFrame("e", "ERR_BAD_PAYLOAD", "invalid payload"));
  // Nothing else was sent for any of them, and the connection still serves.
  EXPECT_EQ(c->Request(R"({"type":"PING","req_id":"p"})").value_or(""),
            R"({"type":"PONG","device_id":"dev-1","req_id":"p"})");
}

TEST_F(ExecTest, SlotsCancelAndNotFound) {
  auto c = login();
  const std::string cancelled = R"({"data":"","is_tty":false,"done":true,"exit_code":-1})";
  ASSERT_TRUE(c->Send(execReq("s1", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(c->Send(execReq("s2", R"({"command":"sleep","args":["30"]})")));
  EXPECT_EQ(c->Request(execReq("s3", R"({"command":"true"})")).value_or(""),
            errFrame("s3", "ERR_TOO_MANY_EXEC", "too many concurrent commands"));

  // Cancelling sends nothing itself: the command's stream ends with -1.
  ASSERT_TRUE(c->Send(cancelReq("s1")));
  EXPECT_EQ(c->Recv(10s).value_or(""), outFrame("s1", cancelled));
  // Once its last frame is seen, the slot is free and the id unknown.
  ASSERT_TRUE(c->Send(execReq("s4", R"({"command":"true"})")));
  EXPECT_EQ(c->Recv(10s).value_or(""), outFrame("s4", R"({"data":"","is_tty":false,"done":true})"));
  EXPECT_EQ(c->Request(cancelReq("s1")).value_or(""),
            errFrame("s1", "ERR_EXEC_NOT_FOUND", "exec request not running"));
  EXPECT_EQ(c->Request(cancelReq("s4")).value_or(""),
            errFrame("s4", "ERR_EXEC_NOT_FOUND", "exec request not running"));
  EXPECT_EQ(c->Request(cancelReq("never")).value_or(""),
            errFrame("never", "ERR_EXEC_NOT_FOUND", "exec request not running"));

  // A slot freed by a command that ended on its own is taken again at once,
  // many times over (s2 keeps the other slot).
  for (int i = 0; i < 20; ++i) {
    std::string id = "n" + std::to_string(i);
    ASSERT_TRUE(c->Send(execReq(id, R"({"command":"true"})")));
    ASSERT_EQ(c->Recv(10s).value_or(""), outFrame(id, R"({"data":"","is_tty":false,"done":true})"));
  }
  // A cancel right behind its EXEC still ends the stream with its final frame.
  ASSERT_TRUE(c->Send(execReq("q", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(c->Send(cancelReq("q")));
  EXPECT_EQ(c->Recv(10s).value_or(""), outFrame("q", cancelled));

  ASSERT_TRUE(c->Send(cancelReq("s2")));
  EXPECT_EQ(c->Recv(10s).value_or(""), outFrame("s2", cancelled));
  // Other connections have slots of their own.
  auto d = login();
  ASSERT_TRUE(c->Send(execReq("c1", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(c->Send(execReq("c2", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(d->Send(execReq("d1", R"({"command":"echo","args":["d"]})")));
  EXPECT_EQ(d->Recv(10s).value_or(""), outFrame("d1", R"({"data":"d\n","is_tty":false,"done":false})"));
}

TEST_F(ExecTest, AuditTrail) {
  auto c = login();
  ASSERT_TRUE(c->Send(execReq("ok", R"({"command":"false"})")));
  ASSERT_FALSE(untilEnd(*c, "ok").empty());
  ASSERT_TRUE(c->Send(execReq("bad", R"({"command":""})")));
  ASSERT_FALSE(untilEnd(*c, "bad").empty());
  ASSERT_TRUE(c->Send(execReq("cx", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(c->Send(cancelReq("cx")));
  ASSERT_FALSE(untilEnd(*c, "cx").empty());
  EXPECT_EQ(c->Request(execReq("junk", "7")).value_or(""),
            errFrame("junk", "ERR_BAD_PAYLOAD", "invalid payload"));
  EXPECT_EQ(c->Request(cancelReq("none")).value_or(""),
            errFrame("none", "ERR_EXEC_NOT_FOUND", "exec request not running"));

  using E = std::tuple<std::string, std::string, std::string>;
  const std::vector<E> want = {
      {"exec_start", "ok", "started"},  {"exec_finish", "ok", "ok"},
      {"exec_start", "bad", "started"}, {"exec_finish", "bad", "error"},
      {"exec_start", "cx", "started"},  {"exec_cancel", "cx", "ok"},
      {"exec_finish", "cx", "ok"},
  };
  EXPECT_EQ(auditOf({"ok", "bad", "cx", "junk", "none"}), want);
}

TEST_F(ExecTest, ClosedConnectionKillsAndReapsItsCommands) {
  std::string dir = env_.home;
  auto c = login();
  ASSERT_TRUE(c->Send(execReq(
      "k", R"({"command":"sh","args":["-c","echo $$ > pid1; exec sleep 30"],"dir":)" + jsonStr(dir) + "}")));
  ASSERT_TRUE(c->Send(execReq(
      "k2", R"({"command":"sh","args":["-c","echo $$ > pid2; exec yes"],"dir":)" + jsonStr(dir) + "}")));
  pid_t p1 = waitPidFile(dir + "/pid1"), p2 = waitPidFile(dir + "/pid2");
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_TRUE(alive(p1));
  c->Close();  // mid-stream for k2, whose output nobody reads any more
  EXPECT_TRUE(eventually([&] { return !alive(p1) && !alive(p2); })) << "command outlived its connection";

  // Many short commands, cancels and dropped connections leave no children,
  // zombies included.
  for (int round = 0; round < 5; ++round) {
    auto d = login();
    for (int i = 0; i < 10; ++i) {
      std::string id = "z" + std::to_string(i);
      ASSERT_TRUE(d->Send(execReq(id, R"({"command":"true"})")));
      ASSERT_FALSE(untilEnd(*d, id).empty());
    }
    ASSERT_TRUE(d->Send(execReq("zc", R"({"command":"sleep","args":["30"]})")));
    ASSERT_TRUE(d->Send(cancelReq("zc")));
    ASSERT_FALSE(untilEnd(*d, "zc").empty());
    ASSERT_TRUE(d->Send(execReq("zl", R"({"command":"sleep","args":["30"]})")));
  }  // each d closes with zl running
  EXPECT_TRUE(eventually([&] { return childrenOf(agent_->pid()).empty(); }))
      << "children left: " << childrenOf(agent_->pid()).size();

  auto events = auditOf({"k", "k2"});
  EXPECT_EQ(std::count(events.begin(), events.end(), std::tuple<std::string, std::string, std::string>(
                                                         "exec_finish", "k", "ok")),
            1);
}

// A process that has not ended; a zombie waiting for its reaper has.
bool running(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A pipeline's members, not only the shell that started them, end with a
// cancel and with the connection; the cancelled stream still ends with its
// final frame.
TEST_F(ExecTest, CancelAndDisconnectEndTheWholeCommand) {
  const std::string cancelled = R"({"data":"","is_tty":false,"done":true,"exit_code":-1})";
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "connection's end" : "cancel");
    auto c = login();
    ASSERT_TRUE(
        c->Send(execReq("p", R"({"command":"sh","args":["-c","echo $$; sleep 300 | cat"]})")));
    auto first = c->Recv(10s);
    ASSERT_TRUE(first);
    pid_t shell = std::atoi(
        std::string(boost::json::parse(*first).at("payload").at("data").as_string()).c_str());
    ASSERT_GT(shell, 0) << *first;
    pid_t sleeper = 0;
    const std::string sleepCmdline = std::string("sleep") + '\0' + "300" + '\0';
    ASSERT_TRUE(eventually([&] {
      for (auto [pid, state] : childrenOf(shell))
        if (readAll("/proc/" + std::to_string(pid) + "/cmdline") == sleepCmdline) sleeper = pid;
      return sleeper > 0;
    }));
    if (disconnect) {
      c->Close();
    } else {
      ASSERT_TRUE(c->Send(cancelReq("p")));
      auto frames = untilEnd(*c, "p");
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), outFrame("p", cancelled)) << "no final frame after the cancel";
    }
    EXPECT_TRUE(eventually([&] { return !running(sleeper); })) << "sleep outlived its command";
    if (running(sleeper)) strays_.push_back(sleeper);
  }
}

// Resident memory of a process in KiB, from /proc.
long rssKiB(pid_t pid) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(ExecTest, OutputNobodyReadsIsNotAccumulated) {
  auto c = login();
  long before = rssKiB(agent_->pid());
  ASSERT_GT(before, 0);
  // yes writes gigabytes a second; a client that does not read must hold it
  // back through the socket and the pipe instead of the agent's memory.
  ASSERT_TRUE(c->Send(execReq("y", R"({"command":"yes"})")));
  std::this_thread::sleep_for(2s);
  long after = rssKiB(agent_->pid());
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB -> " << after << " KiB";
  auto f = c->Recv(10s);
  ASSERT_TRUE(f);
  EXPECT_NE(f->find(R"("data":"y\ny\n)"), std::string::npos);
  ASSERT_TRUE(c->Send(cancelReq("y")));
  auto frames = untilEnd(*c, "y", 1'000'000);  // what the socket buffers still hold
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), outFrame("y", R"({"data":"","is_tty":false,"done":true,"exit_code":-1})"));
}

TEST_F(ExecTest, CommandsSeeNoDescriptorOfTheAgent) {
  auto a = login();
  auto b = login();
  // Another command's pipes are open meanwhile.
  ASSERT_TRUE(a->Send(execReq("long", R"({"command":"sleep","args":["30"]})")));
  ASSERT_TRUE(b->Send(execReq("fd", R"({"command":"ls","args":["/proc/self/fd"]})")));
  EXPECT_EQ(untilEnd(*b, "fd"),
            (std::vector<std::string>{
                outFrame("fd", R"({"data":"0\n1\n2\n3\n","is_tty":false,"done":false})"),
                outFrame("fd", R"({"data":"","is_tty":false,"done":true})")}));
}

TEST_F(ExecTest, CommandLeftRunningHoldsNeitherPortNorConnections) {
  std::string dir = env_.home;
  auto a = login();
  auto b = login();
  ASSERT_TRUE(a->Send(execReq(
      "left", R"({"command":"sh","args":["-c","echo $$ > pidL; exec sleep 30"],"dir":)" + jsonStr(dir) + "}")));
  pid_t pid = waitPidFile(dir + "/pidL");
  ASSERT_GT(pid, 0);
  strays_.push_back(pid);
  unsigned short port = agent_->port();

  agent_->Stop();  // SIGKILL: no clean-up runs, the command lives on
  ASSERT_TRUE(alive(pid));
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // The other client's connection ends with the agent.
  EXPECT_FALSE(b->Recv(5s));
  EXPECT_TRUE(b->closed());
  // And the port can be bound and listened on again.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(s, 1), 0) << std::strerror(errno);
  ::close(s);
}

TEST_F(ExecTest, CommandsSeeNoSecretOfTheAgent) {
  auto c = login();
  ASSERT_TRUE(c->Send(execReq("env", R"({"command":"env"})")));
  std::string all;
  for (const auto& f : untilEnd(*c, "env")) all += f;
  EXPECT_NE(all.find("QUILLSTAR_DEVICE_ID=dev-1"), std::string::npos) << all;  // the rest is there
  EXPECT_EQ(all.find("QUILLSTAR_JWT_SECRET"), std::string::npos) << all;
  EXPECT_EQ(all.find(env_.secret), std::string::npos) << all;
}

}  // namespace
