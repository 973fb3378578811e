#include "server/conn.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "audit/audit.h"
#include "base/logline.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace websocket = beast::websocket;
namespace tp = transport;

bool messageLimiter::allow(std::chrono::steady_clock::time_point now) {
  std::scoped_lock lock(mu);
  if (now < last) last = now;
  double elapsed = std::chrono::duration<double>(now - last).count();
  tokens += rate * elapsed;
  if (tokens > burst) tokens = burst;
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

std::unique_ptr<messageLimiter> newMessageLimiter(int rate, int burst) {
  if (rate < 1 || burst < 1) return nullptr;
  return std::make_unique<messageLimiter>(rate, burst, std::chrono::steady_clock::now());
}

void recordBudget::refillLocked(std::chrono::steady_clock::time_point now) {
  if (now < last) last = now;
  tokens = std::min(capacity, tokens + rate * std::chrono::duration<double>(now - last).count());
  last = now;
}

void recordBudget::charge(double cost, std::chrono::steady_clock::time_point now) {
  std::scoped_lock lock(mu);
  refillLocked(now);
  tokens -= cost;
}

std::chrono::nanoseconds recordBudget::pause(std::chrono::steady_clock::time_point now) {
  std::scoped_lock lock(mu);
  refillLocked(now);
  if (tokens >= 0) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-tokens / rate));
}

namespace {
std::unique_ptr<recordBudget> newRecordBudget(std::size_t perSecond, std::size_t burst) {
  if (perSecond == 0 || burst == 0) return nullptr;
  return std::make_unique<recordBudget>(double(perSecond), double(burst),
                                        std::chrono::steady_clock::now());
}
}  // namespace

connState::connState(std::shared_ptr<tp::WSStream> conn,
                     std::shared_ptr<const agentServices> server,
                     std::function<void()> releaseUnauthenticated)
    : conn_(std::move(conn)),
      server_(std::move(server)),
      releaseUnauthenticated_(std::move(releaseUnauthenticated)),
      strand_(conn_->get_executor()),
      loginDeadline_(strand_),
      firstFrameDeadline_(strand_),
      ctx_(base::Context::Background()),
      limiter(newMessageLimiter(server_->limits.MessagesPerSecond, server_->limits.MessageBurst)),
      recordCost(
          newRecordBudget(server_->limits.RecordBytesPerSecond, server_->limits.RecordBurstBytes)),
      readPause_(strand_) {}

connState::~connState() { releaseUnauthenticatedSlot(); }

void connState::releaseUnauthenticatedSlot() {
  if (holdsUnauthSlot_.exchange(false) && releaseUnauthenticated_) releaseUnauthenticated_();
}

void connState::closeSocket() {
  net::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->loginDeadline_.cancel();
    self->firstFrameDeadline_.cancel();
    self->readPause_.cancel();  // the read starts and fails at once
    beast::get_lowest_layer(*self->conn_)
        .socket()
        .shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*self->conn_).socket().close(ignored);
    self->failWrites();
  });
}

// Frames waiting to be written beyond this make writers wait. Big enough to
// keep a fast peer's pipe full, small enough that a stalled peer holds up
// its writers after a few frames of 4 KiB output.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// A writer held up by a full queue goes on once the queue has drained to
// this. Releasing it at the first frame written would wake it for every
// frame while the peer is the slower side, and a wake-up costs more than
// the frame.
constexpr std::size_t kResumeQueuedBytes = kMaxQueuedBytes / 2;

namespace {
std::string_view frameText(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}
}  // namespace

// Frames up to this size are looked at on the I/O thread, so a heartbeat or
// a few keys can be handled there; larger ones are parsed only on the
// connection's thread.
constexpr std::size_t kInlineFrameMax = 512;

// A message longer than this goes to the connection's thread in pieces of
// this size, each parsed while the next is received, instead of whole once
// the last byte is in.
constexpr std::size_t kPieceBytes = 1 << 20;

void connState::startRead() {
  if (recordCost) {
    // The pause ends the same way whether it ran out or was cancelled: the
    // read starts, and on a closed socket fails, which ends the session.
    if (auto wait = recordCost->pause(std::chrono::steady_clock::now()); wait.count() > 0) {
      readPause_.expires_after(wait);
      readPause_.async_wait([self = shared_from_this()](beast::error_code) { self->readSome(); });
      return;
    }
  }
  readSome();
}

void connState::readSome() {
  conn_->async_read_some(
      readBuf_, kPieceBytes - readBuf_.size(),
      [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec && !self->sentFrame_.exchange(true, std::memory_order_relaxed))
          self->firstFrameDeadline_.cancel();  // it has spoken: only the login deadline is left
        if (!ec && !self->conn_->is_message_done() && self->readBuf_.size() < kPieceBytes) {
          self->startRead();  // more of the same message or piece, into the same buffer
          return;
        }
        // The buffer itself is handed on, so a large request is not copied; the
        // next read starts with a fresh buffer.
        beast::flat_buffer frame = std::move(self->readBuf_);
        self->readBuf_ = beast::flat_buffer();
        const bool first = !self->inPieces_;
        const bool last = ec || self->conn_->is_message_done();
        self->inPieces_ = !last;
        // Over the rate (counted once a message): the session ends, nothing
        // more is read. A channel record is counted by what it holds, once
        // it is opened.
        const bool charged = !self->channelOn_.load(std::memory_order_acquire);
        if (!ec && first && charged && self->limiter &&
            !self->limiter->allow(std::chrono::steady_clock::now()))
          ec = net::error::connection_aborted;
        std::optional<jsoncodec::Value> doc;  // parsed here when it was looked at
        std::optional<Request> request;       // decoded here when it was looked at
        std::vector<inEvent> opened;          // a channel record's, opened here
        const bool whole = first && last;
        const bool binary = self->conn_->got_binary();
        if (!ec && whole && frame.size() <= kInlineFrameMax) {
          switch (self->handleInline(frameText(frame), binary, charged, doc, request, opened)) {
            case inlineOutcome::handled:
              self->startRead();
              return;
            case inlineOutcome::refused:
              ec = net::error::connection_aborted;
              break;
            case inlineOutcome::handOn:
              break;
          }
        }
        {
          std::scoped_lock lock(self->inMu);
          if (ec) {
            self->inErr = ec;
          } else {
            self->inFrame = {std::move(frame),
                             std::move(doc),
                             std::move(request),
                             std::move(opened),
                             binary,
                             !whole,
                             last,
                             charged};
          }
          self->inReady = true;
        }
        self->inCv.notify_one();
      });
}

// On the strand, while the connection's thread waits for work: a small
// frame that needs no waiting is handled right here, so a heartbeat or a key
// typed into a terminal does not pay two thread hand-offs. The thread has
// posted every earlier reply before it went back to waiting; a reply queued
// here goes behind any of them still on their way to the strand, so replies
// keep their order. Anything else goes on to the thread as far as it came:
// parsed, or opened and decoded (a sealed frame is opened once, for its
// nonce is recorded then).
connState::inlineOutcome connState::handleInline(std::string_view frame, bool binary, bool charged,
                                                 std::optional<jsoncodec::Value>& doc,
                                                 std::optional<Request>& request,
                                                 std::vector<inEvent>& opened) {
  {
    std::scoped_lock lock(inMu);
    if (handling_ || inReady) return inlineOutcome::handOn;
  }
  if (channelIn_) {
    // A record is opened once, for its counter moves then: what it holds
    // goes on to the thread unless it is one heartbeat or a few keys.
    if (!binary) return inlineOutcome::refused;
    auto requests = openRecord(frame, charged);
    if (!requests) return inlineOutcome::refused;
    if (requests->empty()) return inlineOutcome::handled;  // a piece of a longer message
    if (requests->size() == 1 && std::holds_alternative<Request>(requests->front())) {
      Request& r = std::get<Request>(requests->front());
      if (r.Type == tp::kPing &&
          queueReplyNow(tp::EncodeMessage(tp::kPong, server_->cfg.DeviceID, r.ReqID, "")))
        return inlineOutcome::handled;
      if (r.Type == tp::kPtyInput && authed_ && typePTYInputNow(r)) return inlineOutcome::handled;
    }
    opened = std::move(*requests);
    return inlineOutcome::handOn;
  }
  auto plain = decryptIncoming(frame, doc);
  if (!plain) return inlineOutcome::refused;
  if (!doc) {
    auto parsed = jsoncodec::Parse(*plain);
    if (!parsed) return inlineOutcome::handled;  // not JSON: dropped without a reply
    doc = std::move(*parsed);
  }
  tp::Message m;
  bool decoded = tp::DecodeMessage(std::move(*doc), m);
  doc.reset();
  if (!decoded) return inlineOutcome::handled;  // not a message: dropped as well
  Request r{std::move(m.Type), std::move(m.DeviceID), std::move(m.ReqID), std::move(m.Payload)};
  if (r.Type == tp::kPing) {
    if (queueReplyNow(tp::EncodeMessage(tp::kPong, server_->cfg.DeviceID, r.ReqID, "")))
      return inlineOutcome::handled;
  } else if (r.Type == tp::kPtyInput && authed_ && typePTYInputNow(r)) {
    return inlineOutcome::handled;
  }
  request = std::move(r);
  return inlineOutcome::handOn;
}

bool connState::queueReplyNow(std::string frame) {
  const outKind kind = prepareFrame(frame);
  if (kind == outKind::drop) return true;  // nothing is sent when sealing fails
  {
    std::scoped_lock lock(outMu);
    // A full queue (a peer that sends but does not read) leaves the wait to
    // the connection's thread; the I/O thread never waits.
    if (outFailed || outBytes >= kMaxQueuedBytes) return false;
    countQueuedLocked(frame.size());
    // Behind every frame written before it; a drain already on its way
    // finds the rest (or nothing).
    (void)pendFrameLocked(std::move(frame), kind);
  }
  drainPending();
  return true;
}

std::expected<connState::incoming, beast::error_code> connState::readFrame() {
  incoming frame;
  {
    std::unique_lock lock(inMu);
    handling_ = false;
    inCv.wait(lock, [this] { return inReady; });
    if (inErr) return std::unexpected(inErr);
    frame = std::move(inFrame);
    inReady = false;
    handling_ = true;
  }
  // Read the next frame while this one is handled.
  net::post(strand_, [self = shared_from_this()] { self->startRead(); });
  return frame;
}

std::expected<std::optional<jsoncodec::Value>, beast::error_code> connState::readLongMessage(
    incoming piece) {
  jsoncodec::StreamParser parser;
  // One piece per turn until the last; the message's size is bounded by the
  // stream's read limit.
  for (;;) {
    parser.Feed(frameText(piece.frame));
    if (piece.last) break;
    auto next = readFrame();
    if (!next) return std::unexpected(next.error());
    piece = std::move(*next);
  }
  auto doc = parser.Finish();
  if (!doc) return std::optional<jsoncodec::Value>();
  return std::optional<jsoncodec::Value>(std::move(*doc));
}

// On the strand: no frame will be written any more. Writers waiting for room
// are released; a write in flight keeps its buffer until it completes.
void connState::failWrites() {
  {
    std::scoped_lock lock(outMu);
    outFailed = true;
    outBytes = 0;
    fullSince_.reset();
    pending_.clear();
  }
  outCv.notify_all();
  if (!writing_) writeQueue_.clear();
}

void connState::startWrite() {
  writing_ = true;
  conn_->binary(writeQueue_.front().channel);
  conn_->async_write(net::buffer(writeQueue_.front().bytes),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->failWrites();  // the frame is lost; so are the rest
                       std::size_t n = self->writeQueue_.front().bytes.size();
                       self->writeQueue_.pop_front();
                       bool failed, resume;
                       {
                         std::scoped_lock lock(self->outMu);
                         failed = self->outFailed;
                         if (!failed) self->outBytes -= n;
                         resume = self->roomLocked();
                         if (resume) self->fullSince_.reset();
                       }
                       if (resume) self->outCv.notify_all();
                       if (failed) {
                         self->writeQueue_.clear();
                       } else if (!self->writeQueue_.empty()) {
                         self->startWrite();
                       }
                     });
}

void connState::writeMessage(std::string_view type, std::string_view deviceID,
                             std::string_view reqID, std::string_view payloadJSON) {
  writeFrame(tp::EncodeMessage(type, deviceID, reqID, payloadJSON));
}

connState::outKind connState::prepareFrame(std::string& frame) const {
  // The switch to the channel happens while only the connection's thread
  // writes (before login, in the handler of the request that asks for it),
  // so no frame is prepared for the box and queued after the switch.
  if (channelOn_.load(std::memory_order_acquire)) return outKind::channel;
  auto key = encryptedPeerKey();
  if (!key) return outKind::text;
  // Base64 needs no escaping: the envelope is written around the text as it
  // is made, in one string sized up front.
  constexpr std::string_view head = R"({"encrypted":true,"data":")", tail = R"("})";
  std::string sealed;
  sealed.reserve(head.size() + (crypto::kOverhead + frame.size() + 2) / 3 * 4 + 1 + tail.size());
  sealed += head;
  if (key->SealBase64Append(frame, sealed)) return outKind::drop;
  sealed += tail;
  frame = std::move(sealed);
  return outKind::text;
}

// Under outMu: a writer waiting for room may go on, because the queue has
// drained to the resume mark or nothing will be written any more.
bool connState::roomLocked() const { return outFailed || outBytes <= kResumeQueuedBytes; }

// Under outMu: counts a queued frame and notes when the queue became full.
void connState::countQueuedLocked(std::size_t n) {
  outBytes += n;
  if (outBytes >= kMaxQueuedBytes && !fullSince_) fullSince_ = std::chrono::steady_clock::now();
}

void connState::writeFrame(std::string frame, bool postNow) {
  const outKind kind = prepareFrame(frame);
  if (kind == outKind::drop) return;
  (void)queueFrame(std::move(frame), kind, postNow);
}

bool connState::writeData(std::uint32_t stream, channel::Part part, std::string_view bytes,
                          bool postNow) {
  if (!channelOn_.load(std::memory_order_acquire)) return false;
  // Each item fits a record alone, so the packer takes it without a copy
  // when it starts one.
  do {
    std::size_t n = std::min(bytes.size(), channel::kMaxDataBytes);
    std::string item;
    item.reserve(channel::kItemHeader + channel::kDataHeader + n);
    channel::AppendData(item, stream, part, bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (!queueFrame(std::move(item), outKind::items, postNow || !bytes.empty())) return false;
  } while (!bytes.empty());
  return true;
}

void connState::writeWindow(std::uint32_t stream, std::uint32_t bytes) {
  if (!channelOn_.load(std::memory_order_acquire)) return;
  std::string item;
  channel::AppendWindow(item, stream, bytes);
  (void)queueFrame(std::move(item), outKind::items, true);
}

void connState::writeReplyNoWait(std::string frame) {
  const outKind kind = prepareFrame(frame);
  if (kind == outKind::drop) return;
  (void)queueFrame(std::move(frame), kind, true, false);
}

bool connState::queueFrame(std::string&& frame, outKind kind, bool postNow, bool mayWait) {
  bool post = false;
  {
    // Wait while the queue is full, until it has drained to the resume mark;
    // a frame larger than the bound still goes out then. Frames held back
    // are posted first, or the queue could not drain.
    std::unique_lock lock(outMu);
    if (mayWait && !outFailed && outBytes >= kMaxQueuedBytes) {
      lock.unlock();
      postPending();
      lock.lock();
      outCv.wait(lock, [this] { return roomLocked(); });
    }
    if (outFailed) return false;  // a write error is ignored: the read loop notices a dead peer
    countQueuedLocked(frame.size());
    post = pendFrameLocked(std::move(frame), kind, postNow);
  }
  if (post) postDrain();
  return true;
}

bool connState::writeFrameNoWait(std::string frame, bool postNow) {
  const outKind kind = prepareFrame(frame);
  if (kind == outKind::drop) return true;
  const auto& l = server_->limits;
  bool behind = false, post = false;
  {
    std::scoped_lock lock(outMu);
    if (outFailed) return false;
    behind = outBytes + frame.size() > l.SubscriberMaxQueuedBytes ||
             (fullSince_ &&
              std::chrono::steady_clock::now() - *fullSince_ > l.SubscriberStallTimeout);
    if (behind) {
      // Nothing more is queued for this peer.
      outFailed = true;
      outBytes = 0;
      pending_.clear();
    } else {
      countQueuedLocked(frame.size());
      post = pendFrameLocked(std::move(frame), kind, postNow);
    }
  }
  if (!behind) {
    if (post) postDrain();
    return true;
  }
  // Writers waiting for room are released; the socket is closed, the read
  // loop ends and the connection leaves every terminal. Its client
  // re-attaches and replays what it missed from the history.
  outCv.notify_all();
  closeSocket();
  return false;
}

std::size_t connState::queuedBytes() const {
  std::scoped_lock lock(outMu);
  return outBytes;
}

void connState::postPending() {
  {
    std::scoped_lock lock(outMu);
    if (drainPosted_ || pending_.empty()) return;
    drainPosted_ = true;
  }
  postDrain();
}

bool connState::awaitRoom(const std::function<void()>& beforeWait,
                          const std::function<bool()>& stop,
                          std::chrono::steady_clock::time_point until) {
  if (beforeWait) {
    {
      std::scoped_lock lock(outMu);
      if (outFailed || !fullSince_) return true;
    }
    beforeWait();
  }
  std::unique_lock lock(outMu);
  if (outFailed || !fullSince_) return true;
  const auto stalled = *fullSince_ + server_->limits.SubscriberStallTimeout;
  if (outCv.wait_until(lock, std::min(stalled, until),
                       [&] { return roomLocked() || (stop && stop()); }))
    return true;
  return until >= stalled || std::chrono::steady_clock::now() >= stalled;
}

std::optional<std::chrono::steady_clock::time_point> connState::stallEnd() const {
  std::scoped_lock lock(outMu);
  if (outFailed || !fullSince_) return std::nullopt;
  return *fullSince_ + server_->limits.SubscriberStallTimeout;
}

void connState::wakeRoomWaiters() {
  // Taken and released, so that a waiter that has not yet looked at its stop
  // looks after the change, and one that did is waiting for this notify.
  { std::scoped_lock lock(outMu); }
  outCv.notify_all();
}

// Frames reach the strand in the order they were appended here: from one
// thread, and also a reply appended on the strand after a frame another
// thread appended earlier.
bool connState::pendFrameLocked(std::string&& frame, outKind kind, bool postNow) {
  pending_.push_back({std::move(frame), kind == outKind::channel || kind == outKind::items,
                      kind == outKind::items});
  if (!postNow || drainPosted_) return false;
  drainPosted_ = true;
  return true;
}

void connState::postDrain() {
  net::post(strand_, [self = shared_from_this()] { self->drainPending(); });
}

void connState::drainPending() {
  channel::Sealer* sealer = nullptr;
  {
    std::scoped_lock lock(outMu);
    drainPosted_ = false;
    if (pending_.empty()) return;  // taken by an earlier drain, or dropped by failWrites
    drained_.swap(pending_);
    sealer = channelOut_.get();
  }
  // Messages for the channel are packed into as few records as fit, so that
  // the pieces written together cost one seal. The queue counted them as
  // messages; it is told what the records came to.
  std::size_t counted = 0, made = 0;
  bool sealFailed = false;
  const channel::Packer::Emit seal = [&](std::string& plain) {
    outFrame record{std::string(), true};
    record.bytes.reserve(plain.size() + channel::kTagSize);
    if (sealFailed || sealer->SealAppend(plain, record.bytes)) {
      sealFailed = true;
      return;
    }
    made += record.bytes.size();
    writeQueue_.push_back(std::move(record));
  };
  for (auto& f : drained_) {
    if (!f.channel) {
      if (sealer) packer_.Flush(seal);
      writeQueue_.push_back(std::move(f));
      continue;
    }
    if (!sealer) std::abort();  // a channel frame is queued only once the sealer is in place
    counted += f.bytes.size();
    if (f.items)
      packer_.AddItems(std::move(f.bytes), seal);
    else
      packer_.Add(f.bytes, seal);
  }
  if (sealer) packer_.Flush(seal);
  drained_.clear();
  if (made != counted) {
    std::scoped_lock lock(outMu);
    if (!outFailed) outBytes = outBytes + made - counted;
  }
  if (sealFailed) {
    // A channel whose counter is spent cannot go on: the client reconnects.
    closeSocket();
    return;
  }
  if (!writing_ && !writeQueue_.empty()) startWrite();
}

void connState::writeError(std::string_view reqID, const wireError& e) {
  writeMessage(tp::kError, "", reqID, tp::EncodeErrorPayload(e.code, e.message));
}

bool connState::decodePayload(const Request& r, const jsoncodec::Fields& target) {
  if (jsoncodec::DecodeRaw(r.Payload, target)) return true;
  writeError(r.ReqID, sessionError(Refusal::InvalidPayload));
  return false;
}

void connState::auditLog(std::string_view type, std::string_view reqID, std::string_view result) {
  if (!server_->audit) return;
  audit::Event e;
  e.Type = type;
  e.DeviceID = server_->cfg.DeviceID;
  e.ReqID = reqID;
  e.Result = result;
  (void)server_->audit->Log(std::move(e));  // a broken audit file never changes a reply
}

void connState::setAuthed(bool authed) {
  authed_ = authed;
  // The bounds of a stranger hold whenever the connection is not logged in,
  // after a LOGOUT too: messages as small as a login, and in the channel's
  // records whole messages only. Set on the strand before the reply to the
  // login or logout, so they are in force before the client can send more.
  const std::size_t maxMessage =
      authed ? transport::kMaxMessageBytes : server_->limits.UnauthMessageMax;
  if (channelJoin_) {
    channelJoin_->SetMaxMessage(maxMessage);
    channelJoin_->SetWholeMessagesOnly(!authed);
  }
  if (authed) releaseUnauthenticatedSlot();
  // A successful login clears the login deadline for good; a logout does
  // not arm it again.
  net::post(strand_, [self = shared_from_this(), authed, maxMessage] {
    if (authed) self->loginDeadline_.cancel();
    self->conn_->read_message_max(maxMessage);
  });
}

void connState::run() {
  try {
    // Each deadline is armed once, before the first read: incoming frames do
    // not renew it. The login deadline is cancelled by a login, the
    // first-message one by any message; both by the connection's end.
    auto arm = [this](net::steady_timer& timer, std::chrono::nanoseconds timeout) {
      if (timeout.count() <= 0) return;
      net::post(strand_, [self = shared_from_this(), &timer, timeout] {
        timer.expires_after(timeout);
        timer.async_wait([self](beast::error_code ec) {
          if (ec) return;
          beast::error_code ignored;
          beast::get_lowest_layer(*self->conn_).socket().close(ignored);
        });
      });
    };
    arm(loginDeadline_, server_->limits.UnauthIdleTimeout);
    arm(firstFrameDeadline_, server_->limits.FirstFrameTimeout);
    net::post(strand_, [self = shared_from_this()] {
      const auto& l = self->server_->limits;
      // Until login a message larger than an AUTH frame ends the connection
      // before it is buffered whole, let alone parsed.
      self->conn_->read_message_max(l.UnauthMessageMax);
      // Keep-alive: a ping after half the idle time; a peer that has sent
      // nothing, not even the pong, by the full time is cut. Clients answer
      // pings by themselves.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = websocket::stream_base::none();
      t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(l.PeerIdleTimeout);
      t.keep_alive_pings = true;
      self->conn_->set_option(t);
      // Ping and pong frames are answered by the WebSocket layer without
      // reaching the session; they cost the same budget as messages, so
      // that a flood of them ends the connection as one of messages does.
      // The layer calls this during a read, which holds the connection.
      self->conn_->control_callback(
          [raw = self.get()](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close || !raw->limiter) return;
            if (!raw->limiter->allow(std::chrono::steady_clock::now())) raw->closeSocket();
          });
      self->startRead();
    });
    for (;;) {
      auto frame = readFrame();
      if (!frame) break;
      if (frame->request) {
        dispatch(*frame->request);
        continue;
      }
      if (!frame->opened.empty()) {
        if (!dispatchAll(frame->opened)) break;
        continue;
      }
      if (channelIn_) {
        // A record whole, however many pieces it came in; bounded by the
        // largest record there can be.
        const bool binary = frame->binary;
        const bool charged = frame->charged;
        std::string record(frameText(frame->frame));
        bool ended = false;
        while (!frame->last && !ended) {
          frame = readFrame();
          if (!frame) {
            ended = true;
            break;
          }
          record += frameText(frame->frame);
          ended = record.size() > channel::kMaxRecord;
        }
        if (ended || !binary) break;
        auto events = openRecord(record, charged);
        if (!events || !dispatchAll(*events)) break;
        continue;
      }
      std::optional<jsoncodec::Value> doc = std::move(frame->doc);
      std::string_view text = frameText(frame->frame);
      if (frame->partial) {
        auto parsed = readLongMessage(std::move(*frame));
        if (!parsed) break;
        doc = std::move(*parsed);
        text = {};  // not JSON: handled like any frame that does not parse
      }
      auto plain = decryptIncoming(text, doc);
      if (!plain) break;
      if (!doc) {
        auto parsed = jsoncodec::Parse(*plain);
        if (!parsed) continue;  // not JSON: dropped without a reply
        doc = std::move(*parsed);
      }
      tp::Message m;
      if (!tp::DecodeMessage(std::move(*doc), m)) continue;
      Request r{std::move(m.Type), std::move(m.DeviceID), std::move(m.ReqID), std::move(m.Payload)};
      dispatch(r);
    }
  } catch (const std::exception& e) {
    base::logLine(std::string("connection ended by an internal error: ") + e.what());
  }
  cleanup();
}

void connState::dispatch(const Request& r) {
  const std::string& t = r.Type;
  if (t == tp::kPing) {
    writeMessage(tp::kPong, server_->cfg.DeviceID, r.ReqID, "");
    return;
  }
  if (t == tp::kAuth) {
    handleAuth(r);
    return;
  }
  if (t == tp::kChannel && !authed_) {
    handleChannel(r);
    return;
  }
  if (!authed_) {
    writeError(r.ReqID, sessionError(Refusal::NotAuthenticated));
    return;
  }
  using Handler = void (connState::*)(const Request&);
  static const std::map<std::string_view, Handler> routes = {
      {tp::kLogout, &connState::handleLogout},
      {tp::kExec, &connState::handleExec},
      {tp::kExecCancel, &connState::handleExecCancel},
      {tp::kRun, &connState::handleRun},
      {tp::kPtyCreate, &connState::handlePTYCreate},
      {tp::kPtyInput, &connState::handlePTYInput},
      {tp::kPtyResize, &connState::handlePTYResize},
      {tp::kPtyStop, &connState::handlePTYStop},
      {tp::kPtyList, &connState::handlePTYList},
      {tp::kPtyHistory, &connState::handlePTYHistory},
      {tp::kPtyDelete, &connState::handlePTYDelete},
      {tp::kListDir, &connState::handleListDir},
      {tp::kReadFile, &connState::handleReadFile},
      {tp::kWriteFile, &connState::handleWriteFile},
      {tp::kGitDiff, &connState::handleGitDiff},
      {tp::kFileGet, &connState::handleFileGet},
      {tp::kFilePut, &connState::handleFilePut},
  };
  if (auto it = routes.find(t); it != routes.end()) {
    (this->*(it->second))(r);
    return;
  }
  writeError(r.ReqID, sessionError(Refusal::UnknownMessage));
}

void connState::cleanup() {
  if (cleanedUp_.exchange(true)) return;
  ctx_->Cancel();  // every command of this connection runs under a child of ctx
  cancelAllExec();
  {
    // Nothing more comes for the streams; their handlers go outside the lock.
    std::map<std::uint32_t, std::shared_ptr<streamHandler>> gone;
    std::scoped_lock lock(streamsMu);
    gone.swap(streams);
  }
  unsubscribeFromTerminals();  // the terminals keep running
  closeSocket();               // no close frame is sent
  releaseUnauthenticatedSlot();
}

}  // namespace server
