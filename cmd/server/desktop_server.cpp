#include "server/desktop_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>

#include "base/logline.h"
#include "base/strings.h"
#include "server/pty_registry.h"

namespace server {

namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
class ServerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "server"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::AuthRequired:
        return "auth is required";
      case Errc::DeviceIDRequired:
        return "device id is required";
    }
    return "server error";
  }
};

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

// The most a connection's socket holds that the peer has not yet taken.
constexpr int kUnsentBytesMax = 128 * 1024;
}  // namespace

const std::error_category& category() noexcept {
  static const ServerCategory cat;
  return cat;
}

ConnectionLimits DefaultLimits() {
  ConnectionLimits l;
  l.UnauthIdleTimeout = std::chrono::seconds(60);
  l.MessagesPerSecond = 120;
  l.MessageBurst = 240;
  l.MaxConcurrentExec = 2;
  l.MaxPTYSessions = 4;
  // A person logs in from a handful of devices at once; 64 leaves room for
  // reconnect storms while keeping threads and memory of strangers small.
  l.MaxUnauthenticated = 64;
  // A client sends its login as soon as it has connected; ten seconds leave
  // room for a slow network, and free a place held by a silent stranger
  // long before the login deadline would.
  l.FirstFrameTimeout = std::chrono::seconds(10);
  l.MaxPendingHTTP = 256;
  // An AUTH frame, even sealed and with a long token, is a few KiB.
  l.UnauthMessageMax = 64 * 1024;
  l.PeerIdleTimeout = std::chrono::seconds(60);
  // Room for a burst of a fast terminal (about a third of a second at its
  // full rate) beyond the queue's ordinary bound; a client that is only
  // briefly slower never gets there.
  l.SubscriberMaxQueuedBytes = 16 * 1024 * 1024;
  l.SubscriberStallTimeout = std::chrono::seconds(10);
  // Far above what a client moves in large records (a put or a command's
  // input reach a few hundred MB/s here), while each item costs as much
  // as 128 KiB of bytes (e2e.cpp): a flood of tiny records is what it slows.
  // The burst lets a transfer start at full speed.
  l.RecordBytesPerSecond = std::size_t(1) << 30;
  l.RecordBurstBytes = std::size_t(64) << 20;
  // A client sends a file's bytes as fast as it reads them; a minute of
  // nothing is a client that went away or never meant to finish.
  l.FilePutIdleTimeout = std::chrono::seconds(60);
  // 64 at once let all of a person's devices reconnect together. 200 new
  // sessions a second keep what strangers who reconnect without end cost
  // the agent (0.5 to 1.3 ms of CPU a session here, the channel's
  // handshake included) to about a quarter of a core, so that logged-in
  // clients are still answered at once; a client from another address
  // than theirs waits one turn, 5 ms at most.
  l.UpgradesPerSecond = 200;
  l.UpgradeBurst = 64;
  return l;
}

std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(
    ServerOptions opts) {
  ConnectionLimits l = opts.limits, d = DefaultLimits();
  if (l.UnauthIdleTimeout.count() == 0) l.UnauthIdleTimeout = d.UnauthIdleTimeout;
  if (l.MessagesPerSecond == 0) l.MessagesPerSecond = d.MessagesPerSecond;
  if (l.MessageBurst == 0) l.MessageBurst = d.MessageBurst;
  if (l.MaxConcurrentExec == 0) l.MaxConcurrentExec = d.MaxConcurrentExec;
  if (l.MaxPTYSessions == 0) l.MaxPTYSessions = d.MaxPTYSessions;
  if (l.MaxUnauthenticated == 0) l.MaxUnauthenticated = d.MaxUnauthenticated;
  if (l.FirstFrameTimeout.count() == 0) l.FirstFrameTimeout = d.FirstFrameTimeout;
  if (l.MaxPendingHTTP == 0) l.MaxPendingHTTP = d.MaxPendingHTTP;
  if (l.UnauthMessageMax == 0) l.UnauthMessageMax = d.UnauthMessageMax;
  if (l.PeerIdleTimeout.count() == 0) l.PeerIdleTimeout = d.PeerIdleTimeout;
  if (l.SubscriberMaxQueuedBytes == 0) l.SubscriberMaxQueuedBytes = d.SubscriberMaxQueuedBytes;
  if (l.SubscriberStallTimeout.count() == 0) l.SubscriberStallTimeout = d.SubscriberStallTimeout;
  if (l.RecordBytesPerSecond == 0) l.RecordBytesPerSecond = d.RecordBytesPerSecond;
  if (l.RecordBurstBytes == 0) l.RecordBurstBytes = d.RecordBurstBytes;
  if (l.FilePutIdleTimeout.count() == 0) l.FilePutIdleTimeout = d.FilePutIdleTimeout;
  if (l.UpgradesPerSecond == 0) l.UpgradesPerSecond = d.UpgradesPerSecond;
  if (l.UpgradeBurst == 0) l.UpgradeBurst = d.UpgradeBurst;
  if (!opts.auth) return std::unexpected(make_error_code(Errc::AuthRequired));
  if (!opts.rateLimiter) {
    // In memory only: no state file.
    opts.rateLimiter = std::make_shared<auth::RateLimiter>("", std::chrono::minutes(15));
  }
  if (!opts.files)
    opts.files = std::make_shared<files::Manager>(files::NewManager(opts.cfg.AllowedPaths));
  if (!opts.runner) opts.runner = std::make_shared<exec::Runner>();
  if (!opts.pty) opts.pty = std::make_shared<pty::Manager>(l.MaxPTYSessions);
  if (!opts.loginNonces) opts.loginNonces = std::make_shared<crypto::LoginNonces>("");
  if (!opts.seenFrames) opts.seenFrames = std::make_shared<crypto::SeenFrames>();
  if (blank(opts.cfg.DeviceID)) return std::unexpected(make_error_code(Errc::DeviceIDRequired));
  std::shared_ptr<DesktopServer> s(new DesktopServer());
  s->pty = std::move(opts.pty);
  static_cast<agentSetup&>(*s) = std::move(opts);  // every shared field at once
  s->limits = l;
  s->terminals = std::make_shared<ptyRegistry>(s->pty, s->ptyHistory, s->audit, s->cfg.DeviceID);
  return s;
}

// One plain HTTP connection: reads requests until it is upgraded, closed or
// times out. Health and not-found replies are answered here; /ws hands the
// stream to the WebSocket upgrade.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket socket, std::shared_ptr<DesktopServer> server)
      : stream_(std::move(socket)), server_(std::move(server)), strand_(stream_.get_executor()) {}
  ~httpSession() { server_->forgetPendingHTTP(this); }

  void start() { readRequest(server_->headerTimeout); }
  // From any thread: its turn to be upgraded has come.
  void startUpgrade() {
    net::post(strand_, [self = shared_from_this()] { self->upgrade(); });
  }
  bool evicted() const { return evicted_.load(std::memory_order_relaxed); }

  // From any thread: ends the connection (it was the oldest of too many).
  void evict() {
    evicted_.store(true, std::memory_order_relaxed);
    net::post(strand_, [self = shared_from_this()] {
      if (self->upgraded_) return;  // no longer ours to close
      beast::error_code ignored;
      self->stream_.socket().close(ignored);  // the pending read fails and the session ends
    });
  }

 private:
  // No route takes a request body: a small one is read and dropped, a
  // larger one is answered 413 at its header, without reading it, and the
  // connection closed. Buffering bodies up to the parser's default (1 MiB)
  // let idle kept-alive sockets hold that much each.
  static constexpr std::size_t kMaxRequestBody = 4 * 1024;

  void readRequest(std::chrono::milliseconds timeout) {
    req_ = {};
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    res_ = {};
    if (ec == http::error::body_limit) {
      res_.version(parser_->get().version());
      res_.result(http::status::payload_too_large);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "request body too large\n";
      res_.keep_alive(false);  // the rest of the body is never read
      reply();
      return;
    }
    if (ec) {
      stream_.socket().close(ec);
      return;
    }
    req_ = parser_->release();
    std::string_view target(req_.target().data(), req_.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (path == "/ws") {
      // Its turn may come later (upgrade); meanwhile it holds its socket
      // and its request, nothing else.
      stream_.expires_never();
      beast::error_code ignored;
      server_->admitUpgrade(shared_from_this(),
                            stream_.socket().remote_endpoint(ignored).address());
      return;
    } else if (path == "/healthz") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "application/json");
      res_.body() = R"({"status":"ok"})";
    } else {
      res_.result(http::status::not_found);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found\n";
    }
    req_ = {};  // nothing of it is needed while the connection waits for the next
    reply();
  }

  void upgrade() {
    if (!stream_.socket().is_open()) return;  // evicted while it waited
    if (auto place = server_->enterWaitingRoom()) {
      server_->forgetPendingHTTP(this);
      upgraded_ = true;
      server_->handleWS(std::move(stream_), std::move(req_), *place);
      return;
    }
    // Every place is held by an upgrade still under way: refused before
    // this one, so it costs neither a thread nor a session.
    res_.result(http::status::service_unavailable);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "too many connections waiting to log in\n";
    res_.keep_alive(false);
    req_ = {};
    reply();
  }

  void reply() {
    res_.prepare_payload();
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (wec || !self->res_.keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->stream_.socket().close(ignored);
                          return;
                        }
                        // Between requests on a kept-alive connection the idle time-out applies.
                        self->readRequest(self->server_->idleTimeout);
                      });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<DesktopServer> server_;
  net::any_io_executor strand_;  // stream_'s, kept: the stream is moved away at the upgrade
  bool upgraded_ = false;        // strand only
  // Set by evict: its turn to be upgraded, if it still waits for one, is
  // passed over.
  std::atomic<bool> evicted_{false};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  transport::HTTPRequest req_;
  http::response<http::string_body> res_;
};

std::optional<std::uint64_t> DesktopServer::enterWaitingRoom() {
  // Looked at under the lock, released after it: the last reference to a
  // connection may be one of these, and its end leaves the room (the lock).
  std::vector<std::shared_ptr<connState>> looked;
  std::shared_ptr<connState> outgoing;
  std::uint64_t place = 0;
  {
    std::scoped_lock lock(waitingMu_);
    if (static_cast<int>(waiting_.size()) >= limits.MaxUnauthenticated) {
      auto victim = waiting_.end(), oldestSpoken = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (!it->seated) continue;  // its upgrade is under way: not yet ours to close
        auto conn = it->conn.lock();
        bool silent = !conn || !conn->sentFrame();  // an expired one is leaving already
        if (silent) {
          victim = it;
        } else if (oldestSpoken == waiting_.end()) {
          oldestSpoken = it;
        }
        looked.push_back(std::move(conn));
        if (silent) break;
      }
      if (victim == waiting_.end()) victim = oldestSpoken;
      if (victim == waiting_.end()) return std::nullopt;
      outgoing = victim->conn.lock();
      waiting_.erase(victim);  // its own leaving, later, finds nothing
    }
    place = ++lastPlace_;
    waiting_.push_back({place});
  }
  if (outgoing) outgoing->closeSocket();
  return place;
}

void DesktopServer::admitUpgrade(std::shared_ptr<httpSession> session,
                                 const net::ip::address& from) {
  if (limits.UpgradesPerSecond < 0) return session->startUpgrade();
  std::vector<std::shared_ptr<httpSession>> ready;
  {
    std::scoped_lock lock(gateMu_);
    auto& waiting = gateBySource_[from];
    if (waiting.empty()) gateTurns_.push_back(from);
    waiting.push_back(std::move(session));
    serveGateLocked(ready);
  }
  for (auto& s : ready) s->startUpgrade();
}

void DesktopServer::serveGateLocked(std::vector<std::shared_ptr<httpSession>>& ready) {
  const auto now = std::chrono::steady_clock::now();
  const double rate = limits.UpgradesPerSecond, burst = std::max(1, limits.UpgradeBurst);
  if (gateLast_ == std::chrono::steady_clock::time_point{}) gateTokens_ = burst;
  gateTokens_ =
      std::min(burst, gateTokens_ + rate * std::chrono::duration<double>(now - gateLast_).count());
  gateLast_ = now;
  while (!gateTurns_.empty()) {
    const net::ip::address from = gateTurns_.front();
    auto it = gateBySource_.find(from);
    auto& waiting = it->second;
    while (!waiting.empty() && waiting.front()->evicted()) waiting.pop_front();
    if (!waiting.empty()) {
      if (gateTokens_ < 1) break;
      gateTokens_ -= 1;
      ready.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    gateTurns_.pop_front();
    if (waiting.empty())
      gateBySource_.erase(it);
    else
      gateTurns_.push_back(from);  // its next one after the others' turns
  }
  if (gateTurns_.empty() || gateArmed_ || !gateTimer_ || stopping_) return;
  gateArmed_ = true;
  gateTimer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>((1 - gateTokens_) / rate)));
  gateTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    std::vector<std::shared_ptr<httpSession>> next;
    {
      std::scoped_lock lock(self->gateMu_);
      self->gateArmed_ = false;
      self->serveGateLocked(next);
    }
    for (auto& s : next) s->startUpgrade();
  });
}

void DesktopServer::seatWaiting(std::uint64_t place, const std::shared_ptr<connState>& conn) {
  std::scoped_lock lock(waitingMu_);
  for (auto& p : waiting_) {
    if (p.id == place) {
      p.seated = true;
      p.conn = conn;
      return;
    }
  }
}

void DesktopServer::leaveWaitingRoom(std::uint64_t place) {
  std::scoped_lock lock(waitingMu_);
  std::erase_if(waiting_, [place](const waitingPlace& p) { return p.id == place; });
}

void DesktopServer::trackPendingHTTP(const std::shared_ptr<httpSession>& session) {
  std::shared_ptr<httpSession> oldest;  // evicted after the lock is released
  {
    std::scoped_lock lock(pendingMu_);
    if (static_cast<int>(pendingHTTP_.size()) >= limits.MaxPendingHTTP) {
      oldest = pendingHTTP_.front().second.lock();
      pendingHTTP_.pop_front();
    }
    pendingHTTP_.emplace_back(session.get(), session);
  }
  if (oldest) oldest->evict();
}

void DesktopServer::forgetPendingHTTP(const httpSession* session) {
  std::scoped_lock lock(pendingMu_);
  std::erase_if(pendingHTTP_, [session](const auto& p) { return p.first == session; });
}

std::expected<unsigned short, std::error_code> DesktopServer::Listen(const std::string& host,
                                                                     const std::string& port,
                                                                     int ioThreads) {
  unsigned int portNum = 0;
  auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || perr != std::errc() || p != port.data() + port.size() || portNum > 65535)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ep = tcp::endpoint(addr, static_cast<unsigned short>(portNum));
  }
  acceptor_.emplace(*ioc_);
  acceptor_->open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNum));
    ec = {};
    acceptor_->open(ep.protocol(), ec);
  }
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  if (ep.protocol() == tcp::v6()) acceptor_->set_option(net::ip::v6_only(false), ec);
  ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);  // no child inherits the listener
  acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_->non_blocking(true, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  unsigned short bound = acceptor_->local_endpoint().port();
  // Strangers, upgraded or not, may each hold at most a quarter of the
  // descriptors, so that members, their terminals and commands find some.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    int quarter = static_cast<int>(std::max<rlim_t>(1, rl.rlim_cur / 4));
    limits.MaxUnauthenticated = std::min(limits.MaxUnauthenticated, quarter);
    limits.MaxPendingHTTP = std::min(limits.MaxPendingHTTP, quarter);
  }
  if (trimInterval.count() > 0) {
    trimmer_ = std::jthread([interval = trimInterval](std::stop_token stop) {
      std::mutex mu;  // guards nothing: the wait needs one
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); }))
        ::malloc_trim(0);
    });
  }
  acceptTimer_.emplace(*ioc_);
  {
    std::scoped_lock lock(gateMu_);
    gateTimer_.emplace(*ioc_);
  }
  work_.emplace(ioc_->get_executor());
  doAccept();
  for (int i = 0; i < std::max(1, ioThreads); ++i) {
    ioThreads_.emplace_back([this] {
      // A handler that throws must not end the agent: log it and go on.
      for (;;) {
        try {
          ioc_->run();
          return;
        } catch (const std::exception& e) {
          base::logLine(std::string("I/O handler failed: ") + e.what());
        }
      }
    });
  }
  return bound;
}

// Accepting is done by hand so that every socket is close-on-exec from the
// moment it exists (accept4), whatever Asio does, and so that running out of
// descriptors or memory pauses accepting instead of retrying at full speed.
void DesktopServer::doAccept() {
  acceptor_->async_wait(
      tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) ec = self->acceptReady();
        if (ec) {
          // Out of descriptors or memory: wait, doubling the pause up to a
          // second, so that the I/O thread keeps serving the connections it has.
          self->acceptPause_ = self->acceptPause_.count() == 0
                                   ? kFirstAcceptPause
                                   : std::min(self->acceptPause_ * 2, kMaxAcceptPause);
          self->acceptTimer_->expires_after(self->acceptPause_);
          self->acceptTimer_->async_wait([self](beast::error_code tec) {
            if (tec != net::error::operation_aborted) self->doAccept();
          });
          return;
        }
        self->acceptPause_ = {};
        self->conns_.Reap();
        self->doAccept();
      });
}

beast::error_code DesktopServer::acceptReady() {
  // A bounded batch per wake-up: the other connections get their turn.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      // The peer gave up before it was accepted, or a signal came: not ours.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return beast::error_code(err, boost::system::system_category());
    }
    tcp::socket socket(net::make_strand(*ioc_));
    beast::error_code ec;
    socket.assign(acceptor_->local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // small frames go out at once
    // Output the peer has not taken yet waits in the agent's own queue, not
    // in a send buffer the kernel grows to megabytes: a terminal's output
    // held there reaches the screen before the prompt that follows a
    // Ctrl-C, however slow the reader, and bulk streams lose nothing by it.
    int unsentMax = kUnsentBytesMax;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentMax,
                 sizeof unsentMax);
    auto session = std::make_shared<httpSession>(std::move(socket), shared_from_this());
    trackPendingHTTP(session);
    session->start();
  }
  return {};
}

// The waiting-room place goes to the new connection, or back when there is
// none.
void DesktopServer::handleWS(beast::tcp_stream stream, transport::HTTPRequest req,
                             std::uint64_t place) {
  transport::Upgrade(std::move(stream), std::move(req),
                     [self = shared_from_this(), place](beast::error_code ec,
                                                        std::shared_ptr<transport::WSStream> ws) {
                       if (ec) return self->leaveWaitingRoom(place);
                       auto conn = std::make_shared<connState>(
                           std::move(ws), self, [self, place] { self->leaveWaitingRoom(place); });
                       self->seatWaiting(place, conn);
                       // The connection's own thread runs the whole session.
                       // When no thread can be had (a process limit) or the
                       // server stops, this connection ends; the agent goes on.
                       if (!self->conns_.Start(conn, [conn](std::stop_token) { conn->run(); }))
                         conn->closeSocket();
                     });
}

void DesktopServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (ioc_) {
    net::post(*ioc_, [this] {
      boost::system::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      if (acceptTimer_) acceptTimer_->cancel();
    });
  }
  {
    // Requests still waiting for their turn hold this server: let them go.
    std::scoped_lock lock(gateMu_);
    gateBySource_.clear();
    gateTurns_.clear();
    if (gateTimer_) gateTimer_->cancel();
  }
  // Every connection's socket is closed first, so that none waits for its
  // peer while the threads are joined.
  for (auto& conn : conns_.Close()) conn->closeSocket();
  conns_.JoinAll();
  if (trimmer_.joinable()) {
    trimmer_.request_stop();
    trimmer_.join();
  }
  terminals->stopAllPTYs();
  work_.reset();
  if (ioc_) ioc_->stop();
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
  ioThreads_.clear();
  // Handlers that stop() left queued still hold the server and connections;
  // destroying the context destroys them (sockets and timers first, while
  // their services still exist).
  acceptTimer_.reset();
  {
    std::scoped_lock lock(gateMu_);
    gateTimer_.reset();
  }
  acceptor_.reset();
  ioc_.reset();
}

void DesktopServer::Wait() {
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
}

DesktopServer::~DesktopServer() { Stop(); }

}  // namespace server
