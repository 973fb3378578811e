// The connection session in-process: deadlines and limits set short.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "server/desktop_server.h"
#include "testclient.h"

namespace {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  void start(server::ConnectionLimits limits,
             std::chrono::milliseconds headerTimeout = std::chrono::milliseconds(5000),
             unsigned long pinCost = 4) {
    server::ServerOptions o;
    o.cfg.DeviceID = "dev-1";
    o.cfg.AllowedPaths = {"/tmp"};
    o.auth = std::shared_ptr<auth::Auth>(auth::New("secret", "dev-1").value());
    o.pinHash = qstest::bcryptHash("1357", pinCost);
    o.limits = limits;
    auto s = server::NewDesktopServer(std::move(o));
    ASSERT_TRUE(s);
    srv_ = *s;
    srv_->headerTimeout = headerTimeout;
    auto port = srv_->Listen("127.0.0.1", "0", 1);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }
  std::shared_ptr<server::DesktopServer> srv_;
  unsigned short port_ = 0;
};

TEST_F(SessionTest, LoginDeadlineIsNotExtendedByPingAndClearedByLogin) {
  server::ConnectionLimits l = server::DefaultLimits();
  l.UnauthIdleTimeout = 600ms;
  start(l);
  qstest::WSClient pinger, idle, authed;
  ASSERT_TRUE(pinger.Connect(port_));
  ASSERT_TRUE(idle.Connect(port_));
  ASSERT_TRUE(authed.Connect(port_));
  ASSERT_TRUE(authed.LoginPIN("1357"));
  auto t0 = std::chrono::steady_clock::now();
  bool pingerClosed = false;
  for (int i = 0; i < 20 && !pingerClosed; ++i) {  // about 2 s
    pinger.Send(R"({"type":"PING"})");
    if (!pinger.Recv(100ms) && pinger.closed()) pingerClosed = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(pingerClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_FALSE(idle.Recv(500ms));
  EXPECT_TRUE(idle.closed());
  // The logged-in connection outlives the deadline.
  EXPECT_EQ(authed.Request(R"({"type":"PING","req_id":"1"})").value_or(""),
            R"({"type":"PONG","device_id":"dev-1","req_id":"1"})");
}

// A PING is answered on the I/O thread only while nothing else is being
// handled; replies never overtake each other.
TEST_F(SessionTest, RepliesKeepTheOrderOfRequests) {
  server::ConnectionLimits l = server::DefaultLimits();
  l.MessagesPerSecond = -1;  // the flood below is far over the normal rate
  start(l, std::chrono::milliseconds(5000), 12);  // a PIN check that takes a while
  qstest::WSClient c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send(R"({"type":"AUTH","req_id":"a","payload":{"pin":"1357"}})"));
  ASSERT_TRUE(c.Send(R"({"type":"PING","req_id":"p"})"));
  auto first = c.Recv(10s), second = c.Recv(10s);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find(R"("req_id":"a")"), std::string::npos) << *first;
  EXPECT_EQ(*second, R"({"type":"PONG","device_id":"dev-1","req_id":"p"})");

  // A burst of requests, some answered on the connection's thread (LIST_DIR)
  // and PINGs in between: every reply comes back in request order.
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    std::string id = std::to_string(i);
    ASSERT_TRUE(c.Send(i % 10 == 0
                           ? R"({"type":"LIST_DIR","req_id":")" + id + R"(","payload":{"path":"/tmp"}})"
                           : R"({"type":"PING","req_id":")" + id + R"("})"));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto f = c.Recv(10s);
    ASSERT_TRUE(f) << "reply " << i << " missing";
    ASSERT_NE(f->find(R"("req_id":")" + std::to_string(i) + R"(")"), std::string::npos)
        << "reply " << i << ": " << f->substr(0, 120);
  }
}

TEST_F(SessionTest, SilentHTTPConnectionIsClosedAfterTheHeaderTimeout) {
  start(server::DefaultLimits(), std::chrono::milliseconds(300));
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  s.write_some(boost::asio::buffer(std::string("GET /healthz HTTP/1.1\r\n")));  // never finished
  auto t0 = std::chrono::steady_clock::now();
  char buf[64];
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(buf), ec);  // returns when the server closes
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(MessageLimiter, BucketRefillsAtRate) {
  auto t = std::chrono::steady_clock::now();
  auto lim = server::newMessageLimiter(120, 240);
  ASSERT_TRUE(lim);
  int allowed = 0;
  for (int i = 0; i < 300; ++i) allowed += lim->allow(t);
  EXPECT_EQ(allowed, 240);
  EXPECT_FALSE(lim->allow(t + 5ms));  // less than one token back
  allowed = 0;
  for (int i = 0; i < 200; ++i) allowed += lim->allow(t + 1s);
  EXPECT_EQ(allowed, 120);
  EXPECT_FALSE(lim->allow(t));  // a clock going back adds nothing
  EXPECT_EQ(server::newMessageLimiter(0, 240), nullptr);
  EXPECT_EQ(server::newMessageLimiter(120, 0), nullptr);
}

TEST(NewDesktopServer, DefaultsAndErrors) {
  server::ServerOptions o;
  o.cfg.DeviceID = "d";
  EXPECT_EQ(server::NewDesktopServer(o).error(), server::Errc::AuthRequired);
  EXPECT_EQ(server::NewDesktopServer(o).error().message(), "auth is required");
  o.auth = std::shared_ptr<auth::Auth>(auth::New("s", "d").value());
  o.cfg.DeviceID = "  ";
  EXPECT_EQ(server::NewDesktopServer(o).error().message(), "device id is required");
  o.cfg.DeviceID = "d";
  o.limits.MessageBurst = -1;  // negative values are kept
  auto s = server::NewDesktopServer(o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->limits.UnauthIdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ((*s)->limits.MessagesPerSecond, 120);
  EXPECT_EQ((*s)->limits.MessageBurst, -1);
  EXPECT_EQ((*s)->limits.MaxConcurrentExec, 2);
  EXPECT_TRUE((*s)->rateLimiter && (*s)->files && (*s)->runner && (*s)->pty);
  EXPECT_FALSE((*s)->keyPair);
}

}  // namespace
