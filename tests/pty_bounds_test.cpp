// Terminals in an in-process server with short time bounds: input to a
// terminal that does not read, and the slot limit against programs that end
// while a background job keeps their terminal open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "inprocess.h"
#include "server/desktop_server.h"
#include "testclient.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Descriptors of this process open on a terminal's master side.
int openMasters() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    n += !ec && target == "/dev/ptmx";
  }
  return n;
}

class PTYBoundsTest : public ::testing::Test {
 protected:
  void start(pty::Timing timing) {
    dir_ = qstest::makeTempDir("qs-ptybounds");
    ASSERT_FALSE(dir_.empty());
    server::ServerOptions o;
    o.pty = std::make_shared<pty::Manager>(4, timing);
    unsigned short port = 0;
    srv_ = qstest::StartInProcess(dir_, std::move(o), port);
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(ws_.Connect(port));
    ASSERT_TRUE(ws_.LoginPIN("1357"));
  }
  void TearDown() override {
    ws_.Close();
    if (srv_) srv_->Stop();
    for (pid_t p : jobs_) ::kill(p, SIGKILL);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The next frame with reqID, skipping terminal output (kept in
  // outputSeen_: a program may print before the reply to its PTY_CREATE
  // comes); "" after timeout.
  std::string reply(const std::string& reqID, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = ws_.Recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f) return "";
      if (qstest::jsonString(*f, "req_id") == reqID) return *f;
      if (qstest::jsonString(*f, "type") == "PTY_OUTPUT")
        outputSeen_ += qstest::jsonPayloadMember(*f, "data");
    }
    return "";
  }
  std::string request(const std::string& type, const std::string& reqID, const json::value& payload) {
    json::object o{{"type", type}, {"req_id", reqID}, {"payload", payload}};
    if (!ws_.Send(json::serialize(o))) return "<send failed>";
    return reply(reqID);
  }
  // "OK", or the ERROR's "code: message".
  static std::string outcome(const std::string& frame) {
    if (frame.empty()) return "<no reply>";
    std::string type = qstest::jsonString(frame, "type");
    if (type != "ERROR") return type;
    auto v = json::parse(frame);
    const auto& p = v.at("payload");
    return std::string(p.at("code").as_string()) + ": " + std::string(p.at("message").as_string());
  }
  static json::value create(const std::string& id, const std::string& script) {
    return json::object{{"session_id", id},
                        {"cols", 80},
                        {"rows", 24},
                        {"command", "/bin/sh"},
                        {"args", json::array{"-c", script}}};
  }

  std::string dir_;
  std::shared_ptr<server::DesktopServer> srv_;
  qstest::WSClient ws_;
  std::string outputSeen_;  // terminal output that reply() passed over
  std::vector<pid_t> jobs_;
};

TEST_F(PTYBoundsTest, InputToATerminalThatDoesNotReadIsRefusedAndTheConnectionStaysResponsive) {
  start({.inputTimeout = 500ms});
  ASSERT_EQ(outcome(request("PTY_CREATE", "c", create("t", "stty raw -echo; exec sleep 600"))), "OK");
  // Whole lines, so that even a terminal in line mode fills up.
  const std::string line = std::string(4095, 'x') + "\n";
  std::string refused;
  int sent = 0;
  for (; sent < 200 && refused.empty(); ++sent) {
    std::string id = "i" + std::to_string(sent);
    ASSERT_TRUE(ws_.Send(json::serialize(json::object{
        {"type", "PTY_INPUT"}, {"req_id", id}, {"payload", {{"session_id", "t"}, {"data", line}}}})));
    // Handlers answer in order: an input that gets a reply has it before the PONG.
    ASSERT_TRUE(ws_.Send(R"({"type":"PING","req_id":"p"})"));
    for (int i = 0; i < 100; ++i) {
      auto f = ws_.Recv(10s);
      ASSERT_TRUE(f) << "no PONG after input " << sent;
      std::string rid = qstest::jsonString(*f, "req_id");
      if (rid == id) refused = *f;
      if (rid == "p") break;
    }
  }
  ASSERT_FALSE(refused.empty()) << sent << " inputs all taken";
  EXPECT_EQ(outcome(refused), "ERR_PTY_INPUT: pty input not accepted: the terminal is not reading");
  // The connection answers at once, and the terminal still runs.
  auto t0 = Clock::now();
  EXPECT_EQ(outcome(request("PING", "p2", nullptr)), "PONG");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(outcome(request("PTY_STOP", "s", json::object{{"session_id", "t"}})), "OK");
}

// Small inputs are typed as soon as they arrive while the terminal has room;
// when it takes only part of one, the rest waits its turn. Nothing may be
// typed twice, lost or reordered on the way from one to the other.
TEST_F(PTYBoundsTest, KeysArriveOnceAndInOrderWhenTheTerminalTakesOnlyPartOfThem) {
  start({.inputTimeout = 10s});
  // Reads nothing for two seconds, then gives back every byte it is typed.
  ASSERT_EQ(outcome(request("PTY_CREATE", "c",
                            create("t", "stty raw -echo; printf R; sleep 2; exec cat"))),
            "OK");
  std::string output = outputSeen_;
  auto collect = [&](std::chrono::milliseconds timeout) {
    auto f = ws_.Recv(timeout);
    if (!f) return false;
    EXPECT_NE(qstest::jsonString(*f, "type"), "ERROR") << *f;
    if (qstest::jsonString(*f, "type") == "PTY_OUTPUT")
      output += qstest::jsonPayloadMember(*f, "data");
    return true;
  };
  for (int i = 0; i < 100 && output.find('R') == std::string::npos; ++i) ASSERT_TRUE(collect(10s));
  output.clear();

  // 200 small frames of 400 bytes, more than the terminal holds while its
  // program sleeps; paced below the connection's message rate.
  std::string typed;
  for (int i = 0; i < 200; ++i) {
    std::string data;
    for (int k = 0; k < 400; ++k) data += char('a' + (i * 7 + k) % 26);
    data.replace(0, std::to_string(i).size(), std::to_string(i));
    typed += data;
    ASSERT_TRUE(ws_.Send(
        json::serialize(json::object{{"type", "PTY_INPUT"},
                                     {"req_id", "k"},
                                     {"payload", {{"session_id", "t"}, {"data", data}}}})));
    std::this_thread::sleep_for(10ms);
  }
  const auto deadline = Clock::now() + 20s;
  while (output.size() < typed.size() && Clock::now() < deadline && collect(5s)) {
  }
  ASSERT_EQ(output.size(), typed.size());
  EXPECT_TRUE(output == typed) << "first difference at byte "
                               << std::mismatch(output.begin(), output.end(), typed.begin()).first -
                                      output.begin();
  EXPECT_EQ(outcome(request("PTY_STOP", "s", json::object{{"session_id", "t"}})), "OK");
}

// A program that ends while a background job keeps its terminal open: its
// terminal is closed after the exit drain, and only then is its slot free.
TEST_F(PTYBoundsTest, SlotsAreHeldUntilTheTerminalIsClosedAfterTheDrain) {
  start({.exitDrain = 4s});
  const int mastersBefore = openMasters();
  for (int i = 0; i < 4; ++i) {
    std::string pidFile = dir_ + "/job" + std::to_string(i);
    ASSERT_EQ(outcome(request("PTY_CREATE", "c" + std::to_string(i),
                              create("t" + std::to_string(i),
                                     "trap '' HUP; sleep 60 & echo $! > " + pidFile + "; exit 0"))),
              "OK");
  }
  // Every program has ended: its id is gone for input.
  for (int i = 0; i < 4; ++i) {
    std::string got;
    for (int n = 0; n < 100 && got.find("ERR_PTY_NOT_FOUND") == std::string::npos; ++n) {
      std::string id = "in" + std::to_string(i) + "-" + std::to_string(n);
      ASSERT_TRUE(ws_.Send(json::serialize(json::object{
          {"type", "PTY_INPUT"},
          {"req_id", id},
          {"payload", {{"session_id", "t" + std::to_string(i)}, {"data", " "}}}})));
      ASSERT_TRUE(ws_.Send(R"({"type":"PING","req_id":"p"})"));
      for (int k = 0; k < 100; ++k) {
        auto f = ws_.Recv(10s);
        ASSERT_TRUE(f);
        std::string rid = qstest::jsonString(*f, "req_id");
        if (rid == id) got = *f;
        if (rid == "p") break;
      }
      if (got.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(got.find("ERR_PTY_NOT_FOUND"), std::string::npos) << "t" << i;
  }
  for (int i = 0; i < 4; ++i) {
    std::ifstream f(dir_ + "/job" + std::to_string(i));
    pid_t p = 0;
    f >> p;
    if (p > 0) jobs_.push_back(p);
  }
  ASSERT_EQ(jobs_.size(), 4u);
  // Their jobs still hold the terminals: no slot is free yet.
  EXPECT_EQ(outcome(request("PTY_CREATE", "c4", create("t4", "exec sleep 60"))),
            "ERR_PTY_CREATE: maximum pty sessions reached");

  // After the drain every terminal is closed and every slot is back.
  auto t0 = Clock::now();
  for (int i = 4; i < 8; ++i) {
    std::string id = "t" + std::to_string(i), got;
    for (int n = 0; n < 200 && got != "OK"; ++n) {
      got = outcome(request("PTY_CREATE", id + "-" + std::to_string(n), create(id, "exec sleep 60")));
      if (got != "OK") std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(got, "OK") << id;
  }
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(openMasters() - mastersBefore, 4);  // the four live terminals only
  for (pid_t p : jobs_) EXPECT_EQ(::kill(p, 0), 0) << p;  // the jobs themselves run on
}

}  // namespace
