#include "client/conn.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "base/fsutil.h"
#include "base/strings.h"
#include "client/errors.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"
#include "transport/upgrade.h"

// The WebSocket closing handshake of a stream that reads through a buffer:
// the TCP stream's, found by argument-dependent lookup.
namespace boost::beast {
template <class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& s,
                    TeardownHandler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}
inline void teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& s,
                     error_code& ec) {
  teardown(role, s.next_layer(), ec);
}
}  // namespace boost::beast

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
// Bytes taken from the socket in one read: a burst of output frames (about
// 5.6 KiB each) comes in with one system call instead of two per frame.
constexpr std::size_t kReadChunk = 64 * 1024;
// Handlers one Next(0) runs before it gives the caller its turn (a signal,
// a key), even while the agent keeps sending: about a dozen frames.
constexpr int kMaxSteps = 64;
// Nonces of the agent's frames remembered on one connection: the frames of
// 1 GiB of output, in at most 4 MiB.
constexpr std::size_t kMaxNonces = std::size_t(1) << 18;
// The longest frame read: a message of 16 MiB, the agent's own bound on
// what it reads, once sealed (base64 of the box) and wrapped. A peer that
// announces more ends the connection before the client holds any of it.
constexpr std::size_t kMaxFrame = (kMaxIncomingMessage + crypto::kOverhead + 2) / 3 * 4 + 256;
}  // namespace

SendPacer::Clock::duration SendPacer::Take(Clock::time_point now) {
  tokens_ =
      std::min(burst_, tokens_ + std::chrono::duration<double>(now - refillAt_).count() * rate_);
  refillAt_ = now;
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  // Owe the token: the wait pays it back, and the next Take starts from
  // the debt.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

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
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':')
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
  net::io_context ioc{1};
  // Keeps run_one_for waiting out its time when no read is armed.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  websocket::stream<beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>> ws{ioc};
  beast::flat_buffer readBuf;
  std::deque<std::string> writeQueue;
  std::size_t unsent = 0;  // bytes of writeQueue, the write in flight included
  bool writing = false;
  bool reading = false;
  bool closed = false;
};

Connection::Connection()
    : io_(std::make_unique<io>()),
      seenNonces_(kMaxNonces),
      pacer_(kSendRate, kSendBurst, SendPacer::Clock::now()) {}

Connection::~Connection() { Close(); }

void Connection::closeSocket() {
  if (io_->closed) return;
  io_->closed = true;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(io_->ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Connection::LimitReceiveBuffer(int bytes) {
  beast::error_code ec;  // a buffer the kernel does not take stays as it is
  beast::get_lowest_layer(io_->ws).socket().set_option(net::socket_base::receive_buffer_size(bytes),
                                                       ec);
}

void Connection::Close() {
  closeSocket();
  if (!ended_) {
    ended_ = true;
    endErr_ = make_error_code(Errc::ConnectionLost);
  }
}

std::expected<std::unique_ptr<Connection>, std::error_code> Connection::Open(
    const Endpoint& ep, const crypto::Key& agentPublic, Options opts) {
  std::unique_ptr<Connection> c(new Connection());
  // A key used on no other connection: a frame recorded on one is of no
  // use on another, whatever the agent is.
  auto own = channel::Ephemeral::Generate();
  auto box = own.Box(agentPublic);
  if (!box) return std::unexpected(make_error_code(Errc::NotPairedAgent));
  c->box_ = std::make_unique<crypto::BoxKey>(std::move(*box));
  c->clientPubHex_ = crypto::PublicKeyHex(own.Public());
  c->maxQueued_ = opts.maxQueuedBytes;
  c->trace_ = opts.trace;

  // Connect and upgrade, bounded by the connect timeout.
  const auto started = std::chrono::steady_clock::now();
  opts.trace.Tell(kTraceSteps, "connecting to " + ep.text() + ep.path);
  auto& io = *c->io_;
  beast::error_code result = net::error::timed_out;
  websocket::response_type answer;
  tcp::resolver resolver(io.ioc);
  auto& low = beast::get_lowest_layer(io.ws);
  low.expires_after(opts.connectTimeout);
  bool finished = false;
  resolver.async_resolve(
      ep.host, ep.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) {
          result = ec;
          finished = true;
          return;
        }
        low.async_connect(r, [&](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) {
            result = ec2;
            finished = true;
            return;
          }
          low.socket().set_option(tcp::no_delay(true), ec2);
          io.ws.async_handshake(answer, ep.text(), ep.path, [&](beast::error_code ec3) {
            result = ec3;
            finished = true;
          });
        });
      });
  auto deadline = std::chrono::steady_clock::now() + opts.connectTimeout + std::chrono::seconds(1);
  while (!finished && std::chrono::steady_clock::now() < deadline) io.ioc.run_one_until(deadline);
  // Unfinished operations are destroyed with the connection, never run.
  // A server that answers HTTP without the upgrade is there, but not as the
  // agent on that path (the agent answers 404 for any other path).
  if (finished && result == websocket::error::upgrade_declined &&
      answer.result() == beast::http::status::not_found)
    return std::unexpected(make_error_code(Errc::NoAgentAtPath));
  if (!finished || result) {
    opts.trace.Tell(kTraceSteps, "cannot connect" + TookSince(started) + ": " + result.message());
    return std::unexpected(make_error_code(Errc::Unreachable));
  }
  opts.trace.Tell(kTraceSteps, "connected" + TookSince(started));
  low.expires_never();
  // A read asks for the room the buffer has (at least 512 bytes): give it
  // the whole chunk from the start.
  io.ws.next_layer().capacity(kReadChunk);
  io.ws.next_layer().buffer().reserve(kReadChunk);
  io.ws.text(true);
  io.ws.read_message_max(kMaxFrame);
  io.ws.auto_fragment(false);
  c->armRead();
  if (auto ec = c->askForChannel(std::move(own), agentPublic, opts)) return std::unexpected(ec);
  return c;
}

std::error_code Connection::askForChannel(channel::Ephemeral own, const crypto::Key& agentPublic,
                                          const Options& opts) {
  const auto started = std::chrono::steady_clock::now();
  channel::Initiator init(std::move(own));
  const std::string id = "channel-" + base::randomHex(8);
  if (auto ec = SendMessage(transport::kChannel, "", id, init.HelloPayload())) return ec;
  for (int i = 0; i < 16; ++i) {
    auto reply = Next(opts.connectTimeout);
    if (!reply) return reply.error();
    if (reply->ReqID != id) continue;  // nothing else is due before the answer
    if (reply->Type == transport::kError) {
      // An agent without the channel refuses it as any unknown request
      // before login; the connection goes on with boxes.
      if (opts.requireChannel) return make_error_code(Errc::ChannelRefused);
      trace_.Tell(kTraceSteps, "no channel: the agent has none; each frame is sealed for its key");
      return {};
    }
    if (reply->Type != transport::kOK || !reply->Payload) return make_error_code(Errc::Protocol);
    auto done = init.Finish(boost::json::serialize(*reply->Payload), agentPublic);
    if (!done) return make_error_code(Errc::Protocol);
    keys_.emplace(std::move(done->second));
    joiner_.emplace(transport::kMaxMessageBytes);
    io_->ws.binary(true);
    trace_.Tell(kTraceSteps,
                "channel of fresh keys" + TookSince(started) + ": cipher " + done->first.cipher);
    return {};
  }
  return make_error_code(Errc::Protocol);
}

// The read loop: one async_read in flight, re-armed after each frame unless
// the caller's queue is full.
void Connection::armRead() {
  if (io_->closed || io_->reading) return;
  io_->reading = true;
  io_->readBuf.clear();
  io_->ws.async_read(io_->readBuf, [this](beast::error_code ec, std::size_t) {
    io_->reading = false;
    if (ec == websocket::error::message_too_big) {
      onEnd(make_error_code(Errc::MessageTooLarge));
      closeSocket();
      return;
    }
    if (ec) {
      onEnd(ec);
      return;
    }
    auto d = io_->readBuf.cdata();
    onFrame(std::string_view(static_cast<const char*>(d.data()), d.size()), io_->ws.got_binary());
    paused_ = queuedBytes_ > maxQueued_ && !ended_;
    if (!paused_) armRead();
  });
}

// Hands an opened output frame of the sink's command to the sink, without a
// JSON document when the frame is in the plain form. False: not for the sink.
bool Connection::deliverOutput(std::string_view plain) {
  auto f = QuickOutput(plain);
  if (!f || f->Type != transport::kExecOutput || f->ReqID != sinkReqID_) return false;
  sink_(*f);
  return true;
}

// Opens the sealed text of a frame. Both directions share one box key and
// every nonce is used once, so a frame this client sealed itself, sent back
// to it, or a copy of an earlier frame of the agent, comes from someone on
// the way: ReplayedFrame. A frame that does not open: NotPairedAgent.
std::expected<std::string, Errc> Connection::open(std::string_view sealedText) {
  auto raw = crypto::PublicBase64Decode(base::trimSpace(sealedText));
  if (!raw) return std::unexpected(Errc::NotPairedAgent);
  if (box_->SealedHere(*raw)) return std::unexpected(Errc::ReplayedFrame);
  auto plain = box_->Open(*raw);
  if (!plain) return std::unexpected(Errc::NotPairedAgent);
  auto seen = seenNonces_.Insert(*raw);
  if (seen == crypto::NonceSet::Result::Repeat) return std::unexpected(Errc::ReplayedFrame);
  if (seen == crypto::NonceSet::Result::Full) {
    // A command's output may run to any length: rather than end it, the
    // memory starts again, and a copy of a frame from before that point
    // would pass.
    seenNonces_ = crypto::NonceSet(kMaxNonces);
    (void)seenNonces_.Insert(*raw);
  }
  return std::move(*plain);
}

void Connection::onFrame(std::string_view frame, bool binary) {
  if (keys_) {
    // On the channel only the next record of the agent opens; anything else
    // was altered, dropped, reordered or copied on the way.
    std::vector<channel::Event> events;
    auto plain = binary ? keys_->receive.Open(frame)
                        : std::expected<std::string, std::error_code>(
                              std::unexpected(channel::Errc::RecordRejected));
    std::error_code bad = plain ? joiner_->Feed(*plain, events) : plain.error();
    if (bad) {
      gotFrame_ = true;
      // A message past the bound is the agent's doing; anything else was
      // done on the way.
      onEnd(make_error_code(bad == channel::Errc::MessageTooLarge ? Errc::MessageTooLarge
                                                                  : Errc::ChannelBroken));
      closeSocket();
      return;
    }
    gotFrame_ = true;
    for (auto& e : events) {
      if (ended_) return;
      if (auto* m = std::get_if<std::string>(&e)) {
        deliver(*m);
        continue;
      }
      std::uint32_t id = 0;
      if (auto* d = std::get_if<channel::DataItem>(&e)) id = d->stream;
      if (auto* w = std::get_if<channel::WindowItem>(&e)) id = w->stream;
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;  // a stream that has ended, or no one's
      // A copy: the sink may drop itself.
      StreamSink sink = it->second;
      if (auto* d = std::get_if<channel::DataItem>(&e)) {
        if (sink.onData) sink.onData(d->part, d->bytes);
      } else if (sink.onWindow) {
        sink.onWindow(std::get<channel::WindowItem>(e).bytes);
      }
    }
    return;
  }
  // Everything the agent sends after the client's first sealed frame is
  // sealed; a plaintext frame can only come from someone else.
  std::expected<std::string, Errc> plain = std::unexpected(Errc::NotPairedAgent);
  if (auto data = QuickSealedData(frame)) {
    plain = open(*data);
  } else {
    bool encrypted = false;
    std::string sealed;
    if (auto doc = jsoncodec::Parse(frame); doc && doc->is_object()) {
      jsoncodec::Fields f;
      f.Add("encrypted", encrypted).Add("data", sealed);
      if (!f.Decode(*doc)) encrypted = false;
    }
    if (encrypted) plain = open(sealed);
  }
  if (!plain) {
    gotFrame_ = true;
    onEnd(make_error_code(plain.error()));
    closeSocket();
    return;
  }
  if (ended_) return;
  gotFrame_ = true;
  deliver(*plain);
}

void Connection::deliver(std::string_view plain) {
  if (sink_ && deliverOutput(plain)) return;
  transport::Message m;
  auto inner = jsoncodec::Parse(plain);
  if (!inner || !transport::DecodeMessage(std::move(*inner), m))
    return;  // opened but not an envelope: dropped, as the agent does
  if (keys_ && m.Type == transport::kAgentInfo) {
    // Kept for Offers, not queued: no request waits for it. One that does
    // not decode is dropped, as any message that is not one.
    auto d = channel::DecodeDescription(m.Payload ? boost::json::serialize(*m.Payload) : "");
    if (d) description_ = std::move(*d);
    if (d && trace_.On(kTraceSteps)) {
      std::string caps;
      for (const auto& c : description_->capabilities) caps += (caps.empty() ? "" : ", ") + c;
      trace_.Tell(kTraceSteps, "agent " + description_->agentVersion + " offers " + caps);
    }
    return;
  }
  if (sink_ && m.Type == transport::kExecOutput && m.ReqID == sinkReqID_) {
    if (auto f = OutputOf(m)) sink_(*f);
    return;
  }
  if (trace_.On(kTraceRequests) && m.Type != transport::kExecOutput &&
      m.Type != transport::kPtyOutput)
    trace_.Tell(kTraceRequests, "received " + m.Type + " " + m.ReqID);
  queuedBytes_ += plain.size();
  sizes_.push_back(plain.size());
  queue_.push_back(std::move(m));
}

void Connection::onEnd(std::error_code why) {
  io_->closed = true;
  if (ended_) return;
  ended_ = true;
  trace_.Tell(kTraceSteps, "the connection ended: " + why.message());
  if (why == Errc::NotPairedAgent || why == Errc::ReplayedFrame || why == Errc::MessageTooLarge ||
      why == Errc::ChannelBroken) {
    endErr_ = why;
    return;
  }

  // The agent closes without a word when it cannot open the first frame.
  endErr_ = make_error_code(firstSent_ && !gotFrame_ ? Errc::NotPairedAgent : Errc::ConnectionLost);
}

void Connection::SetOutputSink(std::string reqID, OutputSink sink) {
  sinkReqID_ = std::move(reqID);
  sink_ = sinkReqID_.empty() ? OutputSink() : std::move(sink);
}

bool Connection::Offers(std::string_view capability) const {
  if (!description_) return false;
  const auto& caps = description_->capabilities;
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

void Connection::SetStreamSink(std::uint32_t stream, StreamSink sink) {
  streams_[stream] = std::move(sink);
}

void Connection::DropStreamSink(std::uint32_t stream) { streams_.erase(stream); }

std::error_code Connection::queueRecords(
    const std::function<void(channel::Packer&, const channel::Packer::Emit&)>& fill) {
  std::error_code failed;
  channel::Packer packer;
  const channel::Packer::Emit seal = [&](std::string& plain) {
    std::string record;
    record.reserve(plain.size() + channel::kTagSize);
    if (!failed) failed = keys_->send.SealAppend(plain, record);
    if (!failed && !io_->closed) {
      io_->unsent += record.size();
      io_->writeQueue.push_back(std::move(record));
    }
  };
  fill(packer, seal);
  packer.Flush(seal);
  if (failed) return failed;
  // The write starts here, on the caller's thread.
  if (!io_->writing) writeNext();
  return {};
}

std::error_code Connection::SendData(std::uint32_t stream, channel::Part part,
                                     std::string_view bytes) {
  if (ended_) return endErr_;
  if (!keys_) return make_error_code(Errc::Protocol);
  return queueRecords([&](channel::Packer& packer, const channel::Packer::Emit& emit) {
    packer.AddData(stream, part, bytes, emit);
  });
}

std::error_code Connection::AwaitUnsent(std::size_t mark, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && !io_->closed && io_->unsent > mark) {
    if (std::chrono::steady_clock::now() >= deadline) return make_error_code(Errc::Timeout);
    io_->ioc.run_one_until(deadline);
  }
  if (ended_) return endErr_;
  return {};
}

std::error_code Connection::SendMessage(std::string_view type, std::string_view deviceID,
                                        std::string_view reqID, std::string_view payloadJSON) {
  if (trace_.On(kTraceRequests))
    trace_.Tell(kTraceRequests, "sent " + std::string(type) + " " + std::string(reqID));
  return Send(transport::EncodeMessage(type, deviceID, reqID, payloadJSON));
}

std::error_code Connection::Send(std::string_view envelopeJSON) {
  if (ended_) return endErr_;
  // Wait for a token rather than be cut off by the agent; with a token in
  // the bucket nothing waits.
  if (auto wait = pacer_.Take(SendPacer::Clock::now()); wait > SendPacer::Clock::duration::zero())
    std::this_thread::sleep_for(wait);
  bool withPub = !firstSent_;
  firstSent_ = true;
  if (keys_) {
    // One record, or several for a message larger than a record.
    return queueRecords([&](channel::Packer& packer, const channel::Packer::Emit& emit) {
      packer.Add(envelopeJSON, emit);
    });
  }
  auto sealed = box_->SealBase64(envelopeJSON);
  if (!sealed) return sealed.error();
  jsoncodec::Writer w;
  w.Reserve(sealed->size() + 120);
  w.BeginObject().Field("encrypted", true);
  if (withPub) w.Field("client_pub", clientPubHex_);
  w.Field("data", *sealed).EndObject();
  if (io_->closed) return {};  // the end shows in Next
  io_->unsent += w.str().size();
  io_->writeQueue.push_back(w.Take());
  // The write starts here, on the caller's thread: a frame that fits in the
  // socket's buffer is out before Send returns.
  if (!io_->writing) writeNext();
  return {};
}

void Connection::writeNext() {
  if (io_->writeQueue.empty() || io_->closed) {
    io_->writing = false;
    return;
  }
  io_->writing = true;
  io_->ws.async_write(net::buffer(io_->writeQueue.front()),
                      [this](beast::error_code ec, std::size_t) {
                        io_->unsent -= io_->writeQueue.front().size();
                        io_->writeQueue.pop_front();
                        if (ec) {
                          io_->writing = false;
                          // A read in flight fails too and says why (a
                          // message over the bound, a peer that closed);
                          // the write's own error says less.
                          if (!io_->reading) onEnd(ec);
                          return;
                        }
                        writeNext();
                      });
}

std::expected<transport::Message, std::error_code> Connection::Next(
    std::chrono::milliseconds timeout) {
  auto& ioc = io_->ioc;
  pending_ = false;
  if (timeout.count() <= 0) {
    for (int steps = 0; queue_.empty() && !ended_; ++steps) {
      if (steps == kMaxSteps) {
        pending_ = true;
        break;
      }
      if (ioc.poll_one() == 0) break;
    }
  } else {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty() && !ended_ && std::chrono::steady_clock::now() < deadline)
      ioc.run_one_until(deadline);
  }
  if (queue_.empty()) {
    if (ended_) return std::unexpected(endErr_);
    return std::unexpected(make_error_code(Errc::Timeout));
  }
  transport::Message m = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= sizes_.front();
  sizes_.pop_front();
  if (paused_ && queuedBytes_ <= maxQueued_ / 2) {
    paused_ = false;
    armRead();
  }
  return m;
}

pollfd Connection::PollFD() const {
  if (io_->closed) return {-1, 0, 0};
  auto& sock = beast::get_lowest_layer(io_->ws).socket();
  short events = io_->reading ? POLLIN : 0;
  if (io_->writing) events = short(events | POLLOUT);
  return {sock.native_handle(), events, 0};
}

std::size_t Connection::Unsent() const { return io_->unsent; }

bool Connection::Pending() const { return pending_ || ended_ || !queue_.empty(); }

}  // namespace client
