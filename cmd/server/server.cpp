#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/tcp.h>
#include <sodium.h>

#include <charconv>

#include "base/logline.h"
#include "server/server.h"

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

bool blank(std::string_view s) { return config::trimSpace(s).empty(); }
}  // namespace

const std::error_category& category() noexcept {
  static const ServerCategory cat;
  return cat;
}

ConnectionLimits DefaultLimits() {
  return {std::chrono::seconds(60), 120, 240, 2, 4};
}

std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(
    ServerOptions opts) {
  ConnectionLimits l = opts.limits, d = DefaultLimits();
  if (l.UnauthIdleTimeout.count() == 0) l.UnauthIdleTimeout = d.UnauthIdleTimeout;
  if (l.MessagesPerSecond == 0) l.MessagesPerSecond = d.MessagesPerSecond;
  if (l.MessageBurst == 0) l.MessageBurst = d.MessageBurst;
  if (l.MaxConcurrentExec == 0) l.MaxConcurrentExec = d.MaxConcurrentExec;
  if (l.MaxPTYSessions == 0) l.MaxPTYSessions = d.MaxPTYSessions;
  if (!opts.auth) return std::unexpected(make_error_code(Errc::AuthRequired));
  if (!opts.rateLimiter) {
    // In memory only: no state file.
    opts.rateLimiter = std::make_shared<auth::RateLimiter>("", std::chrono::minutes(15));
  }
  if (!opts.files) opts.files = std::make_shared<files::Manager>(files::NewManager(opts.cfg.AllowedPaths));
  if (!opts.runner) opts.runner = std::make_shared<exec::Runner>();
  if (!opts.pty) opts.pty = std::make_shared<pty::Manager>(l.MaxPTYSessions);
  if (!opts.loginNonces) opts.loginNonces = std::make_shared<crypto::LoginNonces>("");
  if (blank(opts.cfg.DeviceID)) return std::unexpected(make_error_code(Errc::DeviceIDRequired));
  std::shared_ptr<DesktopServer> s(new DesktopServer());
  s->cfg = std::move(opts.cfg);
  s->auth = std::move(opts.auth);
  s->rateLimiter = std::move(opts.rateLimiter);
  s->files = std::move(opts.files);
  s->runner = std::move(opts.runner);
  s->pty = std::move(opts.pty);
  s->ptyHistory = std::move(opts.ptyHistory);
  s->audit = std::move(opts.audit);
  s->keyPair = std::move(opts.keyPair);
  s->loginNonces = std::move(opts.loginNonces);
  s->pinHash = std::move(opts.pinHash);
  s->limits = l;
  return s;
}

std::string DesktopServer::publicKeyHex() const {
  if (!keyPair) return {};
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, keyPair->PublicKey.data(), keyPair->PublicKey.size());
  return hex;
}

// One plain HTTP connection: reads requests until it is upgraded, closed or
// times out. Health and not-found replies are answered here; /ws hands the
// stream to the WebSocket upgrade.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket socket, std::shared_ptr<DesktopServer> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void start() { readRequest(server_->headerTimeout); }

 private:
  void readRequest(std::chrono::milliseconds timeout) {
    req_ = {};
    parser_.emplace();
    parser_->header_limit(1 << 20);
    stream_.expires_after(timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      stream_.socket().close(ec);
      return;
    }
    req_ = parser_->release();
    std::string_view target(req_.target().data(), req_.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") {
      stream_.expires_never();
      server_->handleWS(std::move(stream_), std::move(req_));
      return;
    }
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (path == "/healthz") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "application/json");
      res_.body() = R"({"status":"ok"})";
    } else {
      res_.result(http::status::not_found);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found\n";
    }
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  transport::HTTPRequest req_;
  http::response<http::string_body> res_;
};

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
  acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  unsigned short bound = acceptor_->local_endpoint().port();
  work_.emplace(ioc_->get_executor());
  doAccept();
  for (int i = 0; i < std::max(1, ioThreads); ++i)
    ioThreads_.emplace_back([this] { ioc_->run(); });
  return bound;
}

void DesktopServer::doAccept() {
  // Accepted sockets are created close-on-exec by Asio, so started commands
  // never inherit them.
  acceptor_->async_accept(net::make_strand(*ioc_), [self = shared_from_this()](
                                                      beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      self->doAccept();
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // small frames go out at once
    std::make_shared<httpSession>(std::move(socket), self)->start();
    self->reapConnections(false);
    self->doAccept();
  });
}

void DesktopServer::handleWS(beast::tcp_stream stream, transport::HTTPRequest req) {
  transport::Upgrade(std::move(stream), std::move(req),
                     [self = shared_from_this()](beast::error_code ec,
                                                 std::shared_ptr<transport::WSStream> ws) {
                       if (ec) return;
                       auto conn = std::make_shared<connState>(std::move(ws), self);
                       std::scoped_lock lock(self->connsMu_);
                       if (self->stopping_) {
                         conn->closeSocket();
                         return;
                       }
                       // The connection's own thread runs the whole session.
                       self->conns_.push_back({conn, std::jthread([conn] { conn->run(); })});
                     });
}

void DesktopServer::reapConnections(bool all) {
  std::list<connEntry> done;
  {
    std::scoped_lock lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->conn->finished_) {
        auto next = std::next(it);
        done.splice(done.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& e : done) {
    if (all) e.conn->closeSocket();
  }
  done.clear();  // joins the finished threads
}

void DesktopServer::Stop() {
  {
    std::scoped_lock lock(connsMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (ioc_) {
    net::post(*ioc_, [this] {
      boost::system::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
    });
  }
  reapConnections(true);
  stopAllPTYs();
  work_.reset();
  if (ioc_) ioc_->stop();
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
  ioThreads_.clear();
  // Handlers that stop() left queued still hold the server and connections;
  // destroying the context destroys them (sockets and timers first, while
  // their services still exist).
  acceptor_.reset();
  ioc_.reset();
}

void DesktopServer::Wait() {
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
}

DesktopServer::~DesktopServer() { Stop(); }

}  // namespace server
