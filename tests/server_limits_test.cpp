// What one peer can do to the others: a terminal watcher that stops reading,
// a peer that vanishes, strangers that open connections and send large
// frames before logging in, and a process limit that leaves no thread for a
// new connection. Each test shows that the others keep being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "channel/channel.h"
#include "crypto/crypto.h"
#include "inprocess.h"
#include "server/desktop_server.h"
#include "testclient.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uintmax_t treeSize(const std::string& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// A plain TCP connection to the loopback port; -1 when refused.
int tcpConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Opens a WebSocket by hand and returns the socket with the HTTP status of
// the answer (101 when upgraded), or {-1, 0}. The socket stays open and
// silent: a stranger that never logs in.
std::pair<int, int> rawUpgrade(unsigned short port) {
  int fd = tcpConnect(port);
  if (fd < 0) return {-1, 0};
  const std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {-1, 0};
  }
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  if (n < 12) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, std::atoi(buf + 9)};  // "HTTP/1.1 101 ..."
}

// A WebSocket text frame as a client sends it (masked).
std::string clientFrame(const std::string& text) {
  std::string f;
  f += char(0x81);
  if (text.size() < 126) {
    f += char(0x80 | text.size());
  } else {
    f += char(0x80 | 126);
    f += char((text.size() >> 8) & 0xff);
    f += char(text.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += char(text[i] ^ mask[i % 4]);
  return f;
}

// A member logged in by token over a hand-made socket: its descriptor, or
// -1 when the agent did not take it within the socket's time-out.
int rawLogin(unsigned short port, const std::string& token) {
  auto [fd, status] = rawUpgrade(port);
  if (status != 101) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string f = clientFrame(R"({"type":"AUTH","req_id":"t","payload":{"token":")" + token + R"("}})");
  char reply[256];
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()) ||
      ::recv(fd, reply, sizeof reply, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the agent has closed fd, waiting up to about timeout for it;
// whatever arrives before the close is passed over.
bool closedByAgent(int fd, std::chrono::seconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// Without waiting: the agent has closed fd (what arrived before is dropped).
bool closedNow(int fd) {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return false;
}

// A PING message over a hand-made socket; true when its PONG comes back.
bool rawPing(int fd) {
  std::string f = clientFrame(R"({"type":"PING","req_id":"p"})");
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return false;
  std::string got;
  char buf[4096];
  // Pong control frames may come first, each in a read of its own.
  for (int i = 0; i < 1024 && got.find("PONG") == std::string::npos; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the socket's 5 s time-out bounds it
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.find("PONG") != std::string::npos;
}

bool healthy(unsigned short port) {
  auto r = qstest::httpRequest(port, "GET", "/healthz");
  return r && r->status == 200;
}

// Sends a PING and returns the type of its answer, passing over terminal
// output that arrives first.
std::string ping(qstest::WSClient& ws, const std::string& id) {
  if (!ws.Send(R"({"type":"PING","req_id":")" + id + R"("})")) return "<send failed>";
  for (int i = 0; i < 100000; ++i) {
    auto r = ws.Recv(5s);
    if (!r) return "<none>";
    if (qstest::jsonString(*r, "req_id") == id) return qstest::jsonString(*r, "type");
  }
  return "<too many frames>";
}

// A terminal that writes without pause, about 5 MB/s: more than a stalled
// peer's buffers hold within a few seconds, and slow enough for a reading
// client, sanitizers and all.
const std::string kFloodCreate =
    R"({"type":"PTY_CREATE","req_id":"c","payload":{"session_id":"flood","cols":80,"rows":24,"command":"sh","args":["-c","l=$(head -c 65535 /dev/zero | tr '\\0' a); while :; do echo \"$l\"; sleep 0.01; done"]}})";

class ServerLimitsTest : public ::testing::Test {
 protected:
  // withKeys: the agent has a key pair, and so offers the channel.
  void start(server::ConnectionLimits limits, bool withKeys = false) {
    dir_ = qstest::makeTempDir("qs-limits");
    ASSERT_FALSE(dir_.empty());
    server::ServerOptions o;
    if (withKeys) {
      auto keys = crypto::LoadOrCreateKeyPair(dir_ + "/agent-key.json");
      ASSERT_TRUE(keys);
      o.keyPair = *keys;
    }
    auto store = sessionhistory::NewStore(dir_ + "/pty-history");
    ASSERT_TRUE(store);
    o.ptyHistory = std::shared_ptr<sessionhistory::Store>(std::move(*store));
    o.limits = limits;
    srv_ = qstest::StartInProcess(dir_, std::move(o), port_);
    ASSERT_TRUE(srv_);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A client on the channel of an agent started withKeys, logged in.
  std::unique_ptr<qstest::WSClient> onChannel() {
    auto c = std::make_unique<qstest::WSClient>();
    auto keys = crypto::LoadOrCreateKeyPair(dir_ + "/agent-key.json");
    EXPECT_TRUE(keys && c->Connect(port_) && c->OpenChannel(keys->PublicKey) &&
                c->LoginPIN("1357"));
    return c;
  }

  std::string dir_;
  std::shared_ptr<server::DesktopServer> srv_;
  unsigned short port_ = 0;
};

// A FILE_PUT of path with stream id stream.
std::string filePut(const std::string& reqID, int stream, const std::string& path) {
  return boost::json::serialize(
      boost::json::object{{"type", "FILE_PUT"},
                          {"req_id", reqID},
                          {"payload", boost::json::object{{"stream", stream}, {"path", path}}}});
}

// A record of one Data item of the input of stream (empty bytes: its end).
std::string inputRecord(qstest::WSClient& c, std::uint32_t stream, const std::string& bytes) {
  std::string plain;
  channel::AppendData(plain, stream, channel::Part::Input, bytes);
  return c.SealPlaintext(plain);
}

// Temporary files of writes in flight in dir.
std::vector<std::string> writesInFlight(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".quillstar-write-"))
      out.push_back(e.path().filename());
  return out;
}

// Each bound alone cuts the stalled peer, and neither lets it hold up the
// terminal meanwhile (with the time bound far off, a terminal that waited
// for it would stop for a minute).
class StalledSubscriberTest
    : public ServerLimitsTest,
      public ::testing::WithParamInterface<std::pair<std::size_t, std::chrono::seconds>> {};

INSTANTIATE_TEST_SUITE_P(
    ByBytesOrByTime, StalledSubscriberTest,
    ::testing::Values(std::pair{std::size_t(2) << 20, std::chrono::seconds(60)},
                      std::pair{std::size_t(256) << 20, std::chrono::seconds(1)}));

TEST_P(StalledSubscriberTest, DoesNotStallTerminalOrOtherSubscribers) {
  auto l = server::DefaultLimits();
  l.SubscriberMaxQueuedBytes = GetParam().first;
  l.SubscriberStallTimeout = GetParam().second;
  start(l);
  qstest::WSClient reader, staller;
  ASSERT_TRUE(reader.Connect(port_));
  ASSERT_TRUE(reader.LoginPIN("1357"));
  ASSERT_TRUE(staller.Connect(port_));
  ASSERT_TRUE(staller.LoginPIN("1357"));
  // Both watch one terminal that writes without pause; the second client
  // never reads again.
  const std::string create = kFloodCreate;
  ASSERT_TRUE(reader.Send(create));
  ASSERT_TRUE(staller.Send(create));

  // Far more than the stalled peer's socket buffers and queue can hold: with
  // a writer that waits for every subscriber, the reader sees no more after
  // a few MiB.
  const std::size_t want = 24 * 1024 * 1024;
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    auto f = reader.Recv(5s);
    ASSERT_TRUE(f) << "output stopped after " << got << " bytes";
    got += f->size();
  }
  EXPECT_GE(got, want);
  EXPECT_GT(treeSize(dir_ + "/pty-history"), want / 2) << "the history stopped growing";

  // The stalled peer was cut: what it has in its buffers ends with the close.
  bool closed = false;
  for (int i = 0; i < 100000; ++i) {
    if (!staller.Recv(5s)) {
      closed = staller.closed();
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(ping(reader, "p"), "PONG");
  reader.Send(R"({"type":"PTY_STOP","req_id":"s","payload":{"session_id":"flood"}})");
}

// A watcher on the channel that attaches while the terminal's only other
// watcher has stopped reading gets the history at once and the output after
// it, long before that watcher is cut: the terminal's reader answers it even
// while it waits for room at the stalled one, and then goes at its pace.
TEST_F(ServerLimitsTest, AttachingWhileTheOnlyWatcherStallsGetsHistoryAndOutput) {
  auto l = server::DefaultLimits();
  l.SubscriberMaxQueuedBytes = std::size_t(256) << 20;
  l.SubscriberStallTimeout = 120s;
  start(l, true);
  qstest::WSClient staller, late;
  ASSERT_TRUE(staller.Connect(port_));
  ASSERT_TRUE(staller.LoginPIN("1357"));
  ASSERT_TRUE(staller.Send(kFloodCreate));
  // More than its socket buffers and queue hold: the terminal waits for it.
  std::this_thread::sleep_for(3s);

  auto keys = crypto::LoadOrCreateKeyPair(dir_ + "/agent-key.json");
  ASSERT_TRUE(keys);
  ASSERT_TRUE(late.Connect(port_));
  ASSERT_TRUE(late.OpenChannel(keys->PublicKey));
  ASSERT_TRUE(late.LoginPIN("1357"));
  ASSERT_TRUE(late.Send(kFloodCreate));
  ASSERT_TRUE(late.Send(R"({"type":"PTY_HISTORY","req_id":"h","payload":{"session_id":"flood"}})"));
  bool replied = false;
  std::size_t after = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (after < (std::size_t(1) << 20) && std::chrono::steady_clock::now() < deadline) {
    auto f = late.Recv(10s);
    ASSERT_TRUE(f) << (replied ? "no output after the history" : "no history reply");
    if (qstest::jsonString(*f, "req_id") == "h") {
      ASSERT_EQ(qstest::jsonString(*f, "type"), "PTY_HISTORY") << f->substr(0, 200);
      // The output so far: at least the first line of 64 KiB.
      EXPECT_GT(qstest::jsonPayloadMember(*f, "data").size(), std::size_t(64) << 10);
      replied = true;
    } else if (replied && qstest::jsonString(*f, "type") == "PTY_OUTPUT") {
      after += qstest::jsonPayloadMember(*f, "data").size();
    }
  }
  EXPECT_TRUE(replied);
  EXPECT_GE(after, std::size_t(1) << 20);
  late.Send(R"({"type":"PTY_STOP","req_id":"s","payload":{"session_id":"flood"}})");
}

// A watcher that reads, only more slowly than the terminal writes, sets the
// terminal's pace: it gets every byte and keeps its connection, however far
// the output goes beyond what its queue may hold.
TEST_F(ServerLimitsTest, SlowSubscriberThatReadsIsPacedNotCut) {
  auto l = server::DefaultLimits();
  l.SubscriberMaxQueuedBytes = 1024 * 1024;
  l.SubscriberStallTimeout = 5s;
  start(l);
  qstest::WSClient slow;
  ASSERT_TRUE(slow.Connect(port_));
  ASSERT_TRUE(slow.LoginPIN("1357"));
  // 8 MiB of text at the terminal's full speed, eight times the bound.
  ASSERT_TRUE(slow.Send(
      R"({"type":"PTY_CREATE","req_id":"c","payload":{"session_id":"fast","cols":80,"rows":24,"command":"sh","args":["-c","stty raw -echo; head -c 6291456 /dev/zero | base64 -w 0; printf END; exec sleep 600"]}})"));
  std::string tail;
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (tail.find("END") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = slow.Recv(10s);
    ASSERT_TRUE(f) << "output stopped after " << got << " bytes" << (slow.closed() ? " (cut)" : "");
    std::string data = qstest::jsonPayloadMember(*f, "data");
    got += data.size();
    tail = tail.substr(tail.size() > 8 ? tail.size() - 8 : 0) + data;
    std::this_thread::sleep_for(3ms);  // about 1.3 MB/s at most
  }
  EXPECT_EQ(got, 8388608u + 3);
  EXPECT_EQ(ping(slow, "p"), "PONG");
  slow.Send(R"({"type":"PTY_STOP","req_id":"s","payload":{"session_id":"fast"}})");
}

TEST_F(ServerLimitsTest, PeerThatAnswersNoKeepAliveIsCut) {
  auto l = server::DefaultLimits();
  l.PeerIdleTimeout = 1s;
  start(l);
  qstest::WSClient gone, live;
  ASSERT_TRUE(gone.Connect(port_));
  ASSERT_TRUE(gone.LoginPIN("1357"));
  ASSERT_TRUE(live.Connect(port_));
  ASSERT_TRUE(live.LoginPIN("1357"));
  // The live client sends nothing for three idle timeouts while it waits
  // for a command's end, reading (and so answering pings) all the while;
  // the other reads nothing and answers nothing, as a vanished host.
  ASSERT_TRUE(live.Send(
      R"({"type":"EXEC","req_id":"e","payload":{"command":"sleep","args":["3"]}})"));
  bool finished = false;
  for (int i = 0; i < 10 && !finished; ++i) {
    auto f = live.Recv(10s);
    ASSERT_TRUE(f) << "a peer that answers pings was cut";
    finished = f->find(R"("done":true)") != std::string::npos;
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(ping(live, "alive"), "PONG");
  EXPECT_FALSE(gone.Recv(2s));
  EXPECT_TRUE(gone.closed());
}

TEST_F(ServerLimitsTest, WaitingRoomGivesWayToNewcomers) {
  auto l = server::DefaultLimits();
  l.MaxUnauthenticated = 4;
  l.MaxPendingHTTP = 8;
  l.FirstFrameTimeout = -1s;  // only newcomers make room here
  start(l);
  qstest::WSClient member;
  ASSERT_TRUE(member.Connect(port_));
  ASSERT_TRUE(member.LoginPIN("1357"));  // logged in: out of the waiting room

  // Four strangers fill the room; the second one speaks.
  std::vector<int> room;
  for (int i = 0; i < 4; ++i) {
    auto [fd, status] = rawUpgrade(port_);
    ASSERT_EQ(status, 101) << i;
    room.push_back(fd);
  }
  ASSERT_TRUE(rawPing(room[1]));
  // Each newcomer gets in; the stranger that has waited longest without a
  // word makes room for it.
  auto [fifth, fifthStatus] = rawUpgrade(port_);
  ASSERT_EQ(fifthStatus, 101);
  EXPECT_TRUE(closedByAgent(room[0]));
  auto [sixth, sixthStatus] = rawUpgrade(port_);
  ASSERT_EQ(sixthStatus, 101);
  EXPECT_TRUE(closedByAgent(room[2]));
  // With every one of them having spoken, the oldest goes; never a member.
  for (int fd : {room[3], fifth, sixth}) EXPECT_TRUE(rawPing(fd));
  auto [seventh, seventhStatus] = rawUpgrade(port_);
  ASSERT_EQ(seventhStatus, 101);
  EXPECT_TRUE(closedByAgent(room[1]));
  for (int fd : {room[3], fifth, sixth, seventh}) EXPECT_TRUE(rawPing(fd));
  EXPECT_EQ(ping(member, "m"), "PONG");
  for (int fd : {fifth, sixth, seventh}) ::close(fd);
  for (int fd : room) ::close(fd);

  // Idle sockets that never send a request push out the oldest of their
  // kind, so health checks and the member keep being served.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = tcpConnect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(healthy(port_));
  EXPECT_EQ(ping(member, "m2"), "PONG");
  for (int fd : idle) ::close(fd);
}

// Strangers that hold every place of the waiting room, each opened again as
// soon as it is closed, keep no client from logging in.
TEST_F(ServerLimitsTest, SilentStrangersDoNotKeepClientsOut) {
  auto l = server::DefaultLimits();
  l.FirstFrameTimeout = -1s;  // only newcomers make room here
  start(l);
  std::vector<int> room;
  for (int i = 0; i < l.MaxUnauthenticated; ++i) {
    auto [fd, status] = rawUpgrade(port_);
    ASSERT_EQ(status, 101) << i;
    room.push_back(fd);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    qstest::WSClient c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.LoginPIN("1357"));
    EXPECT_EQ(ping(c, "p"), "PONG");
    // The one stranger it displaced is closed; it comes back at once.
    int reopened = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reopened == 0 && std::chrono::steady_clock::now() < deadline) {
      for (int& fd : room) {
        if (!closedNow(fd)) continue;
        ::close(fd);
        auto [again, status] = rawUpgrade(port_);
        ASSERT_EQ(status, 101);
        fd = again;
        ++reopened;
      }
      if (reopened == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reopened, 1);
  }
  for (int fd : room) ::close(fd);
}

TEST_F(ServerLimitsTest, SilentConnectionIsClosedAfterFirstFrameTimeout) {
  auto l = server::DefaultLimits();
  l.FirstFrameTimeout = 300ms;
  start(l);
  auto [speaker, speakerStatus] = rawUpgrade(port_);
  ASSERT_EQ(speakerStatus, 101);
  ASSERT_TRUE(rawPing(speaker));
  auto [silent, silentStatus] = rawUpgrade(port_);
  ASSERT_EQ(silentStatus, 101);
  EXPECT_TRUE(closedByAgent(silent));
  // Having spoken, the other one waits for the login deadline (a minute).
  EXPECT_TRUE(rawPing(speaker));
  ::close(silent);
  ::close(speaker);
}

// Ping control frames cost the same budget as messages: a flood of them
// ends the connection, while a peer that pings now and then keeps it.
TEST_F(ServerLimitsTest, FloodOfPingFramesEndsTheConnection) {
  auto l = server::DefaultLimits();
  l.FirstFrameTimeout = -1s;  // pings are not messages: this would end the flood too
  start(l);
  std::string pings;
  for (int i = 0; i < 100; ++i)
    pings += std::string("\x89\x80\x01\x02\x03\x04", 6);  // masked, empty

  qstest::WSClient member;
  ASSERT_TRUE(member.Connect(port_));
  auto token = member.LoginPIN("1357");
  ASSERT_TRUE(token);
  int calm = rawLogin(port_, *token);
  ASSERT_GE(calm, 0);
  ASSERT_EQ(::send(calm, pings.data(), pings.size(), MSG_NOSIGNAL), ssize_t(pings.size()));
  EXPECT_TRUE(rawPing(calm)) << "a hundred pings at once are within the burst";
  ::close(calm);

  auto [fd, status] = rawUpgrade(port_);
  ASSERT_EQ(status, 101);
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 1000000 && !closed && std::chrono::steady_clock::now() < deadline; ++i) {
    ssize_t n = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
    closed = closed || closedNow(fd);  // reads the pongs, so the agent never waits for us
    if (n < 0 && !closed) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

// No route takes a body: a large one is answered 413 at its header and the
// connection is closed, not kept for the next request; a small one is read
// and dropped as before.
TEST_F(ServerLimitsTest, LargeRequestBodyIsRefusedAndConnectionClosed) {
  start(server::DefaultLimits());
  struct Case {
    const char* name;
    const char* path;
    std::size_t body;
    int status;
    bool kept;
  };
  for (const Case& c : {Case{"health, 1 MiB", "/healthz", 1 << 20, 413, false},
                        Case{"other path, 1 MiB", "/upload", 1 << 20, 413, false},
                        Case{"health, small", "/healthz", 100, 200, true}}) {
    SCOPED_TRACE(c.name);
    int fd = tcpConnect(port_);
    ASSERT_GE(fd, 0);
    std::string req = std::string("POST ") + c.path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.body) +
                      "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    // The body goes from another thread: a refused one is never read whole.
    auto sender = std::async(std::launch::async, [fd, n = c.body] {
      std::string body(n, 'x');
      std::size_t off = 0;
      while (off < body.size()) {
        ssize_t k = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return;
        off += static_cast<std::size_t>(k);
      }
    });
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ASSERT_GE(n, 12) << std::strerror(errno);
    EXPECT_EQ(std::atoi(buf + 9), c.status);
    sender.wait();
    if (c.kept) {
      std::string next = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), ssize_t(next.size()));
      n = ::recv(fd, buf, sizeof buf - 1, 0);
      ASSERT_GE(n, 12);
      EXPECT_EQ(std::atoi(buf + 9), 200);
    } else {
      EXPECT_TRUE(closedByAgent(fd));
    }
    ::close(fd);
  }
  EXPECT_TRUE(healthy(port_));
}

TEST_F(ServerLimitsTest, LargeMessageEndsConnectionOnlyBeforeLogin) {
  auto l = server::DefaultLimits();
  start(l);
  // A PING padded beyond an AUTH frame's size: fine after login, the end of
  // the connection before it.
  const std::string big =
      R"({"type":"PING","req_id":"big","payload":{"pad":")" + std::string(200 * 1024, 'a') + R"("}})";
  qstest::WSClient stranger;
  ASSERT_TRUE(stranger.Connect(port_));
  stranger.Send(big);
  EXPECT_FALSE(stranger.Recv(5s));
  EXPECT_TRUE(stranger.closed());

  qstest::WSClient member;
  ASSERT_TRUE(member.Connect(port_));
  ASSERT_TRUE(member.LoginPIN("1357"));
  ASSERT_TRUE(member.Send(big));
  auto r = member.Recv(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(qstest::jsonString(*r, "type"), "PONG");
}

TEST_F(ServerLimitsTest, AFloodOfOneItemRecordsIsSlowedNotServedAtOnce) {
  // A budget of 256 one-item records a second, 32 at once: 300 of them
  // take the agent over a second to read, whatever the sender's pace.
  auto l = server::DefaultLimits();
  l.RecordBytesPerSecond = 32 << 20;
  l.RecordBurstBytes = 4 << 20;
  start(l, true);
  auto c = onChannel();
  std::vector<std::string> records;
  for (int i = 0; i < 300; ++i) records.push_back(inputRecord(*c, 99, "x"));
  const std::string ping = c->SealRecord({R"({"type":"PING","req_id":"after"})"});
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& r : records) ASSERT_TRUE(c->SendMessageRaw(r, true));
  ASSERT_TRUE(c->SendMessageRaw(ping, true));
  auto pong = c->Recv(10s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(pong) << "slowed, not cut";
  EXPECT_EQ(qstest::jsonString(*pong, "req_id"), "after");
  EXPECT_GE(took, 800ms) << "the records were read as fast as they came";
}

TEST_F(ServerLimitsTest, NewSessionsArePacedAndServedInTurn) {
  // Ten sessions a second, two at once: eight connections in a row take
  // the agent over half a second to start, and each of them is served.
  auto l = server::DefaultLimits();
  l.UpgradesPerSecond = 10;
  l.UpgradeBurst = 2;
  start(l);
  std::vector<std::unique_ptr<qstest::WSClient>> conns;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<qstest::WSClient>());
    ASSERT_TRUE(conns.back()->Connect(port_)) << i;
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms) << "sessions started as fast as they were asked for";
  // What is not a session is not held up.
  EXPECT_TRUE(healthy(port_));
  for (auto& c : conns) EXPECT_EQ(ping(*c, "p"), "PONG");
}

TEST_F(ServerLimitsTest, NewSessionsOfOneAddressWaitBehindEachOtherNotBehindOthers) {
  // Twelve requests from one address fill the queue (five sessions a
  // second, one at once); a client from another address, asking after
  // them, is served in the next turn, before most of them.
  auto l = server::DefaultLimits();
  l.UpgradesPerSecond = 5;
  l.UpgradeBurst = 1;
  start(l);
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> served(12);
  std::vector<std::jthread> flood;
  std::vector<std::unique_ptr<qstest::WSClient>> strangers;
  for (int i = 0; i < 12; ++i) {
    strangers.push_back(std::make_unique<qstest::WSClient>());
    strangers.back()->ConnectFrom("127.0.0.2");
    // The thread gets its client, not the vector, which grows meanwhile.
    flood.emplace_back([&served, stranger = strangers.back().get(), port = port_, i] {
      if (stranger->Connect(port)) served[i] = clock::now();
    });
  }
  std::this_thread::sleep_for(300ms);  // all of them are waiting by now
  qstest::WSClient client;
  ASSERT_TRUE(client.Connect(port_));
  const auto clientServed = clock::now();
  flood.clear();  // joined: each was served within its 5 s
  int before = 0;
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(served[i], clock::time_point{}) << "stranger " << i << " was never served";
    before += served[i] < clientServed;
  }
  EXPECT_LE(before, 5) << "the client waited behind the other address's requests";
  EXPECT_EQ(ping(client, "p"), "PONG");
}

TEST_F(ServerLimitsTest, AnOpenWriteThatReceivesNothingIsEndedAndItsFileRemoved) {
  auto l = server::DefaultLimits();
  l.FilePutIdleTimeout = 400ms;
  start(l, true);
  auto c = onChannel();
  // One write goes quiet; the other sends a piece every 150 ms, well past
  // the idle time in all, then its end.
  ASSERT_TRUE(c->Send(filePut("quiet", 1, dir_ + "/quiet.txt")));
  ASSERT_TRUE(c->Send(filePut("busy", 2, dir_ + "/busy.txt")));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c->SendMessageRaw(inputRecord(*c, 2, "piece\n"), true));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(c->SendMessageRaw(inputRecord(*c, 2, ""), true));
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto m = c->Recv(10s);
    ASSERT_TRUE(m);
    replies[qstest::jsonString(*m, "req_id")] = *m;
  }
  EXPECT_EQ(qstest::jsonPayloadMember(replies["quiet"], "code"), "ERR_WRITE_FILE")
      << replies["quiet"];
  EXPECT_EQ(qstest::jsonPayloadMember(replies["busy"], "size"), "36") << replies["busy"];
  EXPECT_EQ(qstest::readAll(dir_ + "/busy.txt").size(), 36u);
  EXPECT_FALSE(fs::exists(dir_ + "/quiet.txt"));
  EXPECT_EQ(writesInFlight(dir_), std::vector<std::string>{});
  // Both slots are free again.
  for (int s : {3, 4}) ASSERT_TRUE(c->Send(filePut("again" + std::to_string(s), s, dir_ + "/a")));
  ASSERT_TRUE(c->Send(qstest::shellExec("x", "echo free")));
  auto m = c->Recv(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(qstest::jsonString(*m, "req_id"), "x") << "a write was refused: " << *m;
  EXPECT_EQ(qstest::jsonPayloadMember(*m, "code"), "ERR_TOO_MANY_EXEC") << *m;
}

// The real agent binary, started under limits that it must survive.
class AgentLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = qstest::makeAgentEnv("1234");
    ASSERT_FALSE(env_.home.empty());
  }
  void TearDown() override {
    agent_.reset();
    if (!env_.home.empty()) fs::remove_all(env_.home);
  }
  void startAgent(std::vector<std::string> launcher,
                  std::map<std::string, std::string> extraEnv = {}) {
    auto env = env_.env();
    env.merge(extraEnv);
    agent_ = std::make_unique<qstest::Agent>(env_.home, env);
    agent_->setLauncher(std::move(launcher));
    ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
  }
  // Memory and CPU figures of the agent from /proc: "VmRSS:" now,
  // "VmHWM:" the peak.
  long memKiB(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(agent_->pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return -1;
  }
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(agent_->pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    auto p = all.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream rest(all.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

  qstest::AgentEnv env_;
  std::unique_ptr<qstest::Agent> agent_;
};

TEST_F(AgentLimitsTest, FloodOfIdleConnectionsLeavesHealthAndSessionsWorking) {
  // Few descriptors, as a login session on some systems starts with: the
  // agent can raise its soft limit only to this hard one.
  startAgent({"/usr/bin/prlimit", "--nofile=200:200", "--"});
  qstest::WSClient member;
  ASSERT_TRUE(member.Connect(agent_->port()));
  auto token = member.LoginPIN("1234");
  ASSERT_TRUE(token);

  // More silent strangers than the agent has descriptors: upgraded ones and
  // sockets that never send a request.
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    auto [fd, status] = rawUpgrade(agent_->port());
    if (fd >= 0) held.push_back(fd);
  }
  // Each newcomer displaced the oldest: strangers hold a quarter of the
  // descriptors at most.
  std::size_t stillOpen = held.size();
  for (int i = 0; i < 50 && stillOpen > 50; ++i) {
    std::this_thread::sleep_for(100ms);
    stillOpen = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](int fd) { return !closedNow(fd); }));
  }
  EXPECT_GT(held.size(), 50u);
  EXPECT_LE(stillOpen, 50u) << "strangers may hold a quarter of the descriptors";
  for (int i = 0; i < 300; ++i) {
    int fd = tcpConnect(agent_->port());
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_TRUE(healthy(agent_->port()));
  EXPECT_EQ(ping(member, "during"), "PONG");
  for (int fd : held) ::close(fd);
  held.clear();
  // (The member logged in first is idle from here on and, answering no
  // keep-alive ping, may be cut after a minute; a fresh one checks the end.)

  // Members themselves use up the descriptors; connections beyond them
  // wait in the listen queue. Accepting must pause, not spin on the error.
  for (int i = 0; i < 220; ++i) {
    int fd = rawLogin(agent_->port(), *token);
    if (fd < 0) break;
    held.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    int fd = tcpConnect(agent_->port());
    if (fd >= 0) held.push_back(fd);
  }
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  double spent = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Retrying at once on "too many open files" burns a whole core.
  EXPECT_LT(spent, 0.3 * wall) << "cpu " << spent << " s in " << wall << " s with "
                               << held.size() << " sockets";
  for (int fd : held) ::close(fd);
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    ok = healthy(agent_->port());
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok) << agent_->stderrText();
  qstest::WSClient after;
  ASSERT_TRUE(after.Connect(agent_->port()));
  auto r = after.Request(
      R"({"type":"AUTH","req_id":"t","payload":{"token":")" + *token + R"("}})", 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(qstest::jsonString(*r, "type"), "OK");
  EXPECT_EQ(ping(after, "after"), "PONG");
}

TEST_F(AgentLimitsTest, OpenWritesOfOneConnectionLeaveOthersTheirCommands) {
  // Few descriptors: forty open writes of one connection would take three
  // each, far more than the agent has.
  startAgent({"/usr/bin/prlimit", "--nofile=64:64", "--"});
  auto keys = crypto::LoadOrCreateKeyPair(env_.home + "/.quillstar/keypair.json");
  ASSERT_TRUE(keys);
  qstest::WSClient hog, other;
  ASSERT_TRUE(hog.Connect(agent_->port()));
  ASSERT_TRUE(hog.OpenChannel(keys->PublicKey));
  ASSERT_TRUE(hog.LoginPIN("1234"));
  ASSERT_TRUE(other.Connect(agent_->port()));
  ASSERT_TRUE(other.LoginPIN("1234"));
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(hog.Send(
        filePut("p" + std::to_string(i), i, env_.home + "/f" + std::to_string(i) + ".txt")));
  // Every write but the two that took the slots is refused at once.
  int refused = 0;
  for (int i = 0; i < 38; ++i) {
    auto m = hog.Recv(10s);
    if (!m) break;
    refused += qstest::jsonPayloadMember(*m, "code") == "ERR_TOO_MANY_EXEC";
  }
  EXPECT_EQ(refused, 38);
  EXPECT_FALSE(hog.Recv(300ms)) << "a third write was taken";
  EXPECT_EQ(writesInFlight(env_.home).size(), 2u);
  // The other client's commands go on while the two stay open.
  ASSERT_TRUE(other.Send(qstest::shellExec("x", "echo fine")));
  std::string out;
  for (int i = 0; i < 10; ++i) {
    auto m = other.Recv(10s);
    ASSERT_TRUE(m);
    ASSERT_NE(qstest::jsonString(*m, "type"), "ERROR") << *m;
    out += qstest::jsonPayloadMember(*m, "data");
    if (qstest::jsonPayloadMember(*m, "done") == "true") break;
  }
  EXPECT_EQ(out, "fine\n");
}

TEST_F(AgentLimitsTest, ThreadLimitDoesNotEndTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  // A process limit counts threads per user and binds everyone but root: the
  // agent runs as nobody with room for a few connections' threads only.
  ASSERT_EQ(::chown(env_.home.c_str(), 65534, 65534), 0);
  for (auto& e : fs::recursive_directory_iterator(env_.home))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  startAgent({"/usr/bin/prlimit", "--nproc=12:12", "--", "/usr/bin/setpriv", "--reuid=65534",
              "--regid=65534", "--clear-groups", "--"});
  std::vector<std::unique_ptr<qstest::WSClient>> conns;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<qstest::WSClient>();
    if (c->Connect(agent_->port())) conns.push_back(std::move(c));
  }
  int alive = 0;
  for (auto& c : conns) alive += ping(*c, "x") == "PONG";
  EXPECT_GT(alive, 0);
  EXPECT_LT(alive, 30) << "the limit left room for every connection: it tests nothing";
  EXPECT_TRUE(healthy(agent_->port()));
  conns.clear();
  // Threads of ended connections are given back and new ones work. Each try
  // is a new client: one whose connection the agent ended cannot reconnect.
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    qstest::WSClient later;
    ok = later.Connect(agent_->port()) && ping(later, "later") == "PONG";
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(agent_->stderrText().find("terminate called"), std::string::npos);
}

TEST_F(AgentLimitsTest, LargeFramesBeforeLoginKeepMemoryBounded) {
  startAgent({});
  long idle = memKiB("VmRSS:");
  ASSERT_GT(idle, 0);
  // Three strangers each send 16 MiB of a JSON array of zeros at once.
  // Just under the transport's own 16 MiB limit, which would refuse it.
  const std::size_t size = 16 * 1024 * 1024 - 16;
  std::string zeros = "[";
  zeros.reserve(size);
  while (zeros.size() + 4 <= size) zeros += "0,";
  zeros += "0]";
  ASSERT_LE(zeros.size(), size);
  std::vector<std::future<void>> sends;
  for (int i = 0; i < 3; ++i) {
    sends.push_back(std::async(std::launch::async, [&] {
      qstest::WSClient c;
      if (!c.Connect(agent_->port())) return;
      c.Send(zeros);
      c.Recv(5s);
    }));
  }
  for (auto& f : sends) f.wait();
  long peak = memKiB("VmHWM:");
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_TRUE(healthy(agent_->port()));
}

// A burst of large replies from several connections at once leaves the
// agent's heap holding their peak; it goes back to the system once the
// burst is over.
TEST_F(AgentLimitsTest, MemoryIsGivenBackAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
  const std::string big = env_.home + "/big.txt";
  std::ofstream(big) << std::string(10 << 20, 'a');  // the most READ_FILE sends
  startAgent({});
  long idle = memKiB("VmRSS:");
  ASSERT_GT(idle, 0);
  std::vector<std::future<int>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      qstest::WSClient c;
      if (!c.Connect(agent_->port()) || !c.LoginPIN("1234")) return 0;
      // Three at once: replies wait in the agent while the client reads.
      const std::string read =
          R"({"type":"READ_FILE","req_id":"r","payload":{"path":")" + big + R"("}})";
      for (int j = 0; j < 3; ++j)
        if (!c.Send(read)) return 0;
      int ok = 0;
      for (int j = 0; j < 3; ++j) {
        auto r = c.Recv(60s);
        ok += r && r->size() > (10u << 20);
      }
      return ok;
    }));
  }
  int replies = 0;
  for (auto& f : readers) replies += f.get();
  ASSERT_EQ(replies, 18);
  long peak = memKiB("VmHWM:");
  ASSERT_GT(peak - idle, 24 * 1024) << "the burst used too little memory to show anything";
  // Given back within a few trim intervals.
  long now = memKiB("VmRSS:");
  for (int i = 0; i < 300 && now - idle > 8 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    now = memKiB("VmRSS:");
  }
  EXPECT_LT(now - idle, 8 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB, now " << now
                                  << " KiB";
  EXPECT_TRUE(healthy(agent_->port()));
}

}  // namespace
