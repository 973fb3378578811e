#include "conn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "errors.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// The agent closes a connection that sends more than 120 messages a second
// (burst 240); the client stays well below.
constexpr double kSendRate = 100;
constexpr double kSendBurst = 100;
}  // namespace

std::string Endpoint::text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::expected<Endpoint, std::error_code> ParseURL(std::string_view url) {
  auto bad = std::unexpected(make_error_code(Errc::BadURL));
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return bad;
  url.remove_prefix(scheme.size());
  Endpoint ep;
  auto slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  ep.path = slash == std::string_view::npos ? "/ws" : std::string(url.substr(slash));
  std::string_view host, port;
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return bad;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return bad;
  int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return bad;
  ep.host = host;
  ep.port = port;
  return ep;
}

struct Connection::io {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer readBuf;
  std::deque<std::string> writeQueue;  // I/O thread only
  bool writing = false;                // I/O thread only
  bool closed = false;                 // I/O thread only
  std::jthread thread;
};

Connection::Connection() : io_(std::make_unique<io>()) {}

Connection::~Connection() {
  Close();
  io_->ioc.stop();
  if (io_->thread.joinable()) io_->thread.join();
  if (eventFD_ >= 0) ::close(eventFD_);
}

void Connection::Close() {
  net::post(io_->ioc, [this] {
    if (io_->closed) return;
    io_->closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(io_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(io_->ws).socket().close(ec);
  });
  {
    std::scoped_lock lock(qMu);
    if (!ended_) {
      ended_ = true;
      endErr_ = make_error_code(Errc::ConnectionLost);
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(eventFD_, &one, sizeof one);
    }
  }
  qCv.notify_all();
}

std::expected<std::unique_ptr<Connection>, std::error_code> Connection::Open(
    const Endpoint& ep, const crypto::KeyPair& own, const crypto::Key& agentPublic, Options opts) {
  std::unique_ptr<Connection> c(new Connection());
  c->eventFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->eventFD_ < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto box = crypto::BoxKey::Precompute(agentPublic, own.PrivateKey);
  if (!box) return std::unexpected(make_error_code(Errc::NotPairedAgent));
  c->box_ = std::make_unique<crypto::BoxKey>(std::move(*box));
  c->clientPubHex_ = crypto::PublicKeyHex(own.PublicKey);
  c->maxQueued_ = opts.maxQueuedBytes;
  c->tokens_ = kSendBurst;
  c->refillAt_ = std::chrono::steady_clock::now();

  // Connect and upgrade on this thread, bounded by the connect timeout.
  auto& io = *c->io_;
  beast::error_code result = net::error::timed_out;
  tcp::resolver resolver(io.ioc);
  auto& low = beast::get_lowest_layer(io.ws);
  low.expires_after(opts.connectTimeout);
  resolver.async_resolve(ep.host, ep.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
    if (ec) {
      result = ec;
      return;
    }
    low.async_connect(r, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        result = ec2;
        return;
      }
      low.socket().set_option(tcp::no_delay(true), ec2);
      io.ws.async_handshake(ep.text(), ep.path, [&](beast::error_code ec3) { result = ec3; });
    });
  });
  io.ioc.run_for(opts.connectTimeout + std::chrono::seconds(1));
  if (result) return std::unexpected(make_error_code(Errc::Unreachable));
  low.expires_never();
  io.ws.text(true);
  io.ws.read_message_max(0);
  io.ws.auto_fragment(false);
  io.ioc.restart();

  Connection* self = c.get();
  io.thread = std::jthread([self] {
    auto& s = *self->io_;
    auto guard = net::make_work_guard(s.ioc);
    net::post(s.ioc, [self] { self->armRead(); });
    try {
      s.ioc.run();
    } catch (...) {
      self->onEnd(make_error_code(Errc::ConnectionLost));
    }
  });
  return c;
}

// The read loop, on the I/O thread: one async_read in flight, re-armed after
// each frame unless the caller's queue is full.
void Connection::armRead() {
  if (io_->closed) return;
  io_->readBuf.clear();
  io_->ws.async_read(io_->readBuf, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      onEnd(ec);
      return;
    }
    onFrame(beast::buffers_to_string(io_->readBuf.data()));
    bool pause;
    {
      std::scoped_lock lock(qMu);
      pause = queuedBytes_ > maxQueued_ && !ended_;
      paused_ = pause;
    }
    if (!pause) armRead();
  });
}

void Connection::resumeIfPausedLocked() {
  if (!paused_ || queuedBytes_ > maxQueued_ / 2) return;
  paused_ = false;
  net::post(io_->ioc, [this] { armRead(); });
}

void Connection::onFrame(std::string frame) {
  std::error_code bad;
  transport::Message m;
  auto doc = jsoncodec::Parse(frame);
  bool encrypted = false;
  std::string data;
  if (doc && doc->is_object()) {
    jsoncodec::Fields f;
    f.Add("encrypted", encrypted).Add("data", data);
    if (!f.Decode(*doc)) encrypted = false;
  }
  // Everything the agent sends after the client's first sealed frame is
  // sealed; a plaintext frame can only come from someone else.
  std::optional<std::string> plain;
  if (encrypted) plain = box_->OpenBase64(data);
  std::optional<jsoncodec::Value> inner;
  if (plain) {
    if (auto v = jsoncodec::Parse(*plain)) inner = std::move(*v);
  }
  if (!plain) {
    bad = make_error_code(Errc::NotPairedAgent);
  } else if (!inner || !transport::DecodeMessage(std::move(*inner), m)) {
    return;  // opened but not an envelope: dropped, as the agent does
  }
  gotFrame_ = true;
  if (bad) {
    onEnd(bad);
    io_->closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(io_->ws).socket().close(ec);
    return;
  }
  {
    std::scoped_lock lock(qMu);
    if (ended_) return;
    queuedBytes_ += frame.size();
    sizes_.push_back(frame.size());
    queue_.push_back(std::move(m));
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(eventFD_, &one, sizeof one);
  }
  qCv.notify_all();
}

void Connection::onEnd(std::error_code) {
  {
    std::scoped_lock lock(qMu);
    if (ended_) return;
    ended_ = true;
    bool firstSent;
    {
      std::scoped_lock pl(paceMu);
      firstSent = firstSent_;
    }
    // The agent closes without a word when it cannot open the first frame.
    endErr_ = make_error_code(firstSent && !gotFrame_ ? Errc::NotPairedAgent : Errc::ConnectionLost);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(eventFD_, &one, sizeof one);
  }
  qCv.notify_all();
  io_->closed = true;
}

std::error_code Connection::SendMessage(std::string_view type, std::string_view deviceID,
                                        std::string_view reqID, std::string_view payloadJSON) {
  return Send(transport::EncodeMessage(type, deviceID, reqID, payloadJSON));
}

std::error_code Connection::Send(std::string_view envelopeJSON) {
  {
    std::scoped_lock lock(qMu);
    if (ended_) return endErr_;
  }
  bool withPub;
  {
    // Token bucket: wait for a token rather than be cut off by the agent.
    std::unique_lock lock(paceMu);
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(kSendBurst,
                       tokens_ + std::chrono::duration<double>(now - refillAt_).count() * kSendRate);
    refillAt_ = now;
    if (tokens_ < 1) {
      auto wait = std::chrono::duration<double>((1 - tokens_) / kSendRate);
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
      tokens_ = 1;
      refillAt_ = std::chrono::steady_clock::now();
    }
    tokens_ -= 1;
    withPub = !firstSent_;
    firstSent_ = true;
  }
  auto sealed = box_->SealBase64(envelopeJSON);
  if (!sealed) return sealed.error();
  jsoncodec::Writer w;
  w.Reserve(sealed->size() + 120);
  w.BeginObject().Field("encrypted", true);
  if (withPub) w.Field("client_pub", clientPubHex_);
  w.Field("data", *sealed).EndObject();
  net::post(io_->ioc, [this, frame = w.Take()]() mutable {
    if (io_->closed) return;
    io_->writeQueue.push_back(std::move(frame));
    if (io_->writing) return;
    auto writeNext = [this](auto&& again) -> void {
      if (io_->writeQueue.empty() || io_->closed) {
        io_->writing = false;
        return;
      }
      io_->writing = true;
      io_->ws.async_write(net::buffer(io_->writeQueue.front()),
                          [this, again](beast::error_code ec, std::size_t) {
                            io_->writeQueue.pop_front();
                            if (ec) {
                              io_->writing = false;
                              onEnd(ec);
                              return;
                            }
                            again(again);
                          });
    };
    writeNext(writeNext);
  });
  return {};
}

std::expected<transport::Message, std::error_code> Connection::Next(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(qMu);
  qCv.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
  if (queue_.empty()) {
    if (ended_) return std::unexpected(endErr_);
    return std::unexpected(make_error_code(Errc::Timeout));
  }
  transport::Message m = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= sizes_.front();
  sizes_.pop_front();
  if (queue_.empty() && !ended_) {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(eventFD_, &v, sizeof v);
  }
  resumeIfPausedLocked();
  return m;
}

}  // namespace client
