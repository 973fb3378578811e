// Terminals in an in-process server: set-ups the agent binary never runs
// with (no history store), and stopping the server while terminals run.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "inprocess.h"
#include "server/desktop_server.h"
#include "server/pty_registry.h"
#include "testclient.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

class PTYServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qstest::makeTempDir("qs-ptysrv");
    ASSERT_FALSE(dir_.empty());
    server::ServerOptions o;
    o.audit = std::make_shared<audit::Logger>();
    o.audit->path = dir_ + "/audit.log";
    // No history store: nothing is recorded.
    unsigned short port = 0;
    srv_ = qstest::StartInProcess(dir_, std::move(o), port);
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(ws_.Connect(port));
    ASSERT_TRUE(ws_.LoginPIN("1357"));
  }
  void TearDown() override {
    ws_.Close();
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(dir_);
  }
  // Sends a request and returns the first frame that is not terminal output.
  std::string request(const std::string& json) {
    if (!ws_.Send(json)) return "<send failed>";
    for (int i = 0; i < 1000; ++i) {
      auto f = ws_.Recv(5s);
      if (!f) return "<no reply>";
      if (f->find(R"("type":"PTY_OUTPUT")") == std::string::npos) return *f;
      output_ += qstest::jsonPayloadMember(*f, "data");
    }
    return "<too many frames>";
  }
  bool waitOutput(const std::string& needle) {
    for (int i = 0; i < 1000 && output_.find(needle) == std::string::npos; ++i) {
      auto f = ws_.Recv(5s);
      if (!f) return false;
      output_ += qstest::jsonPayloadMember(*f, "data");
    }
    return output_.find(needle) != std::string::npos;
  }

  std::string dir_;
  std::shared_ptr<server::DesktopServer> srv_;
  qstest::WSClient ws_;
  std::string output_;
};

TEST_F(PTYServerTest, WithoutAHistoryStoreRequestsSucceedEmptyAndUnaudited) {
  EXPECT_EQ(request(R"({"type":"PTY_CREATE","req_id":"c","payload":{"session_id":"t","cols":80,"rows":24,"command":"/bin/sh","args":["-c","printf live; sleep 30"]}})"),
            R"({"type":"OK","device_id":"","req_id":"c","payload":{"status":"ok"}})");
  EXPECT_TRUE(waitOutput("live"));
  EXPECT_EQ(request(R"({"type":"PTY_LIST","req_id":"l"})"),
            R"({"type":"PTY_LIST","device_id":"","req_id":"l","payload":{"sessions":[]}})");
  EXPECT_EQ(request(R"({"type":"PTY_HISTORY","req_id":"h","payload":{"session_id":"t"}})"),
            R"({"type":"PTY_HISTORY","device_id":"","req_id":"h","payload":{"session_id":"t","data":""}})");
  EXPECT_EQ(request(R"({"type":"PTY_DELETE","req_id":"d","payload":{}})"),
            R"({"type":"OK","device_id":"","req_id":"d","payload":{"status":"ok"}})");
  // Without a store the id is still required for a replay.
  EXPECT_EQ(qstest::jsonPayloadMember(
                request(R"({"type":"PTY_HISTORY","req_id":"h2","payload":{"session_id":" "}})"), "message"),
            "session_id is required");
  std::string log = qstest::readAll(dir_ + "/audit.log");
  EXPECT_NE(log.find(R"("type":"pty_start")"), std::string::npos) << log;
  for (const char* t : {"pty_list", "pty_history", "pty_delete"})
    EXPECT_EQ(log.find(t), std::string::npos) << t << " in " << log;
}

TEST_F(PTYServerTest, StopEndsRunningTerminalsAndJoinsEveryReader) {
  EXPECT_EQ(qstest::jsonString(
                request(R"({"type":"PTY_CREATE","req_id":"c1","payload":{"session_id":"ended","cols":80,"rows":24,"command":"/bin/sh","args":["-c","echo bye"]}})"),
                "type"),
            "OK");
  ASSERT_TRUE(waitOutput("bye"));
  // Once its shell has ended, input finds the id gone from the registry.
  std::string got;
  for (int i = 0; i < 100 && got.find("ERR_PTY_NOT_FOUND") == std::string::npos; ++i) {
    ASSERT_TRUE(ws_.Send(R"({"type":"PTY_INPUT","req_id":"i","payload":{"session_id":"ended","data":" "}})"));
    got = request(R"({"type":"PING","req_id":"p"})");
    if (got.find("ERR_PTY_NOT_FOUND") != std::string::npos) {
      auto pong = ws_.Recv(5s);  // the PING's reply follows the refusal
      ASSERT_TRUE(pong && pong->find("PONG") != std::string::npos);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_NE(got.find("ERR_PTY_NOT_FOUND"), std::string::npos) << got;
  EXPECT_EQ(qstest::jsonString(
                request(R"({"type":"PTY_CREATE","req_id":"c2","payload":{"session_id":"run","cols":80,"rows":24,"command":"/bin/sleep","args":["30"]}})"),
                "type"),
            "OK");
  ws_.Close();
  // A reader left running would keep Stop waiting for "sleep 30".
  auto stopped = std::async(std::launch::async, [this] { srv_->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.wait();
  EXPECT_EQ(srv_->terminals->liveCount(), 0u);
  EXPECT_EQ(srv_->terminals->readerCount(), 0u);
}

}  // namespace
