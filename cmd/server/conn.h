// The session of one WebSocket connection: its reads and writes, its login
// and encryption state, the request dispatch, and what it may use of the
// agent that accepted it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/context.h"
#include "channel/channel.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "crypto/replay.h"
#include "jsoncodec/reader.h"
#include "proc/threads.h"
#include "server/wire_errors.h"
#include "transport/upgrade.h"

namespace audit {
struct Logger;
}
namespace auth {
class Auth;
class RateLimiter;
}  // namespace auth
namespace exec {
class CommandRunner;
}
namespace files {
class Manager;
}
namespace sessionhistory {
class Store;
}

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;

class ptyRegistry;

struct ConnectionLimits {
  std::chrono::nanoseconds UnauthIdleTimeout{0};
  int MessagesPerSecond = 0;
  int MessageBurst = 0;
  int MaxConcurrentExec = 0;
  int MaxPTYSessions = 0;
  // WebSocket connections that have not logged in (the waiting room). A
  // newcomer beyond it takes the place of the one that has waited longest
  // without sending a message, or of the oldest when every one has sent one.
  int MaxUnauthenticated = 0;
  // A connection that sends no message within this time of its upgrade is
  // closed; a negative value means no such deadline.
  std::chrono::nanoseconds FirstFrameTimeout{0};
  // HTTP connections that have not been upgraded yet; when a new one would
  // exceed this, the oldest of them is closed, so a flood of idle sockets
  // cannot lock out a health check or a real client.
  int MaxPendingHTTP = 0;
  // Messages larger than this end a connection that has not logged in; after
  // login the transport's own limit holds.
  std::size_t UnauthMessageMax = 0;
  // A peer that sends nothing for this long, not even the answer to the
  // keep-alive ping sent at half of it, is cut.
  std::chrono::nanoseconds PeerIdleTimeout{0};
  // A terminal's subscriber that cannot keep up: cut once its outgoing queue
  // holds more than SubscriberMaxQueuedBytes, or has stayed full for longer
  // than SubscriberStallTimeout.
  std::size_t SubscriberMaxQueuedBytes = 0;
  std::chrono::nanoseconds SubscriberStallTimeout{0};
  // What the records of a connection's channel may cost the agent, in bytes
  // a second and the burst above that: a record counts its size and a fixed
  // cost for each item in it. A connection over it is not read until it is
  // back within it, which holds its peer back through TCP.
  std::size_t RecordBytesPerSecond = 0;
  std::size_t RecordBurstBytes = 0;
  // A FILE_PUT that receives none of its bytes for this long is ended, and
  // its temporary file removed.
  std::chrono::nanoseconds FilePutIdleTimeout{0};
  // New WebSocket sessions the agent starts a second, and at once: every
  // one is a stranger until it logs in, and costs a thread, an upgrade and
  // (with the channel) three X25519s. Requests beyond it wait their turn,
  // in order, costing nothing meanwhile. Negative: no such bound.
  int UpgradesPerSecond = 0;
  int UpgradeBurst = 0;
};

// The settings and services start-up hands the agent: what a caller fills in
// (ServerOptions) and what connections read (agentServices) both hold them.
struct agentSetup {
  config::Config cfg;
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<auth::RateLimiter> rateLimiter;
  std::shared_ptr<files::Manager> files;
  std::shared_ptr<exec::CommandRunner> runner;
  std::shared_ptr<sessionhistory::Store> ptyHistory;
  std::shared_ptr<audit::Logger> audit;
  std::optional<crypto::KeyPair> keyPair;
  // Nonces of sealed frames that logged in.
  std::shared_ptr<crypto::LoginNonces> loginNonces;
  // Fingerprints of the newest sealed frames accepted on any connection.
  std::shared_ptr<crypto::SeenFrames> seenFrames;
  std::string pinHash;
  ConnectionLimits limits;
  // Whether a client that asks for the channel of fresh keys gets it. Off
  // only in tests that stand in for an agent without it, which answers as
  // to any unknown request.
  bool offerChannel = true;
};

// What a connection uses of the agent that accepted it: filled in by the
// server before it serves, read-only while connections run.
struct agentServices : agentSetup {
  // The live terminals: they belong to the agent, not to the connections
  // that watch them.
  std::shared_ptr<ptyRegistry> terminals;
};

// One incoming request as dispatch hands it to a handler.
struct Request {
  std::string Type;
  std::string DeviceID;
  std::string ReqID;
  std::optional<jsoncodec::Value> Payload;
};

// What the client sends of a request's byte stream on the channel (its
// Data and Window items), handed over on the connection's thread in the
// order the items came. A handler is registered under the stream id its
// request named, for as long as the request lives.
class streamHandler {
 public:
  virtual ~streamHandler() = default;
  // Bytes of a part. False when the client broke the stream's rules (sent
  // more than its window): the connection ends.
  virtual bool onData(channel::Part part, std::string&& bytes) = 0;
  // The part's end (an empty Data item).
  virtual void onEnd(channel::Part part) = 0;
  virtual void onWindow(std::uint32_t bytes) { (void)bytes; }
};

// The per-connection message limiter: a token bucket.
class messageLimiter {
 public:
  messageLimiter(double perSecond, double capacity, std::chrono::steady_clock::time_point now)
      : rate(perSecond), burst(capacity), tokens(capacity), last(now) {}
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu;  // guards tokens and last
  double rate;
  double burst;
  double tokens;
  std::chrono::steady_clock::time_point last;
};
// None (every frame allowed) when either value is below 1.
std::unique_ptr<messageLimiter> newMessageLimiter(int rate, int burst);

// What a connection's channel records have cost against its budget: a
// token bucket in bytes that may go into debt, for a record is charged only
// once it has been read and opened; reading then waits until the debt is
// paid. Nothing is refused: a peer over its budget is slowed, not cut.
class recordBudget {
 public:
  recordBudget(double bytesPerSecond, double burst, std::chrono::steady_clock::time_point now)
      : rate(bytesPerSecond), capacity(burst), tokens(burst), last(now) {}
  void charge(double cost, std::chrono::steady_clock::time_point now);
  // How long reading must wait for the debt to be paid; zero without debt.
  std::chrono::nanoseconds pause(std::chrono::steady_clock::time_point now);

 private:
  // Called with mu held.
  void refillLocked(std::chrono::steady_clock::time_point now);
  std::mutex mu;  // guards tokens and last
  double rate;
  double capacity;
  double tokens;
  std::chrono::steady_clock::time_point last;
};

// The session of one WebSocket connection. run() and every handler execute on
// the connection's own thread; writeMessage may be called from any thread.
class connState : public std::enable_shared_from_this<connState> {
 public:
  // releaseUnauthenticated gives back the agent's slot for a connection that
  // has not logged in, which this one holds from its upgrade; it is called
  // once, at the first login or at the connection's end.
  connState(std::shared_ptr<transport::WSStream> conn, std::shared_ptr<const agentServices> server,
            std::function<void()> releaseUnauthenticated);
  ~connState();

  void run();

  // Writing frames (any thread). payloadJSON is an encoded JSON value, or
  // empty for a frame without payload. Blocks until the frame is written or
  // the connection has failed, so a slow peer slows its writers.
  void writeMessage(std::string_view type, std::string_view deviceID, std::string_view reqID,
                    std::string_view payloadJSON);
  // Writes a whole encoded envelope (sealed first when the connection is
  // encrypted); for large replies built straight into their frame. With
  // postNow false the frame waits, as with writeFrameNoWait, for the next
  // write that posts.
  void writeFrame(std::string frame, bool postNow = true);
  // A piece of a stream's part as Data items of the channel (empty bytes:
  // the part's end), cut where a record is full; waits as writeFrame does
  // while the queue is full, which holds a command's output back to the
  // pace of its reader. In order with the frames the same thread writes.
  // Only once the channel is on; false once the connection has failed.
  bool writeData(std::uint32_t stream, channel::Part part, std::string_view bytes,
                 bool postNow = true);
  // Lets the client send bytes more input of the stream.
  void writeWindow(std::uint32_t stream, std::uint32_t bytes);
  // For a writer that must never wait for this peer: a terminal's reader,
  // whose output goes to every subscriber. The frame is queued at once; a
  // peer that stays behind (its queue over SubscriberMaxQueuedBytes, or full
  // for longer than SubscriberStallTimeout) is disconnected instead, and
  // false is returned, as it is once the connection has failed. With
  // postNow false the frame waits for postPending (or any later write)
  // before it goes to the I/O thread: a writer with more frames coming
  // wakes that thread once for all of them.
  bool writeFrameNoWait(std::string frame, bool postNow = true);
  // A reply to this connection's own request from a thread that must never
  // wait for it (a terminal's reader): queued at once, even beyond the
  // queue's bound, which the reply then counts against.
  void writeReplyNoWait(std::string frame);
  // The reply to PTY_HISTORY of sessionID (not blank); fromReader: written
  // by the terminal's reader, which must not wait for this connection.
  void answerPTYHistory(const std::string& reqID, const std::string& sessionID, bool fromReader);

  // Sends frames left waiting (postNow false) on to the I/O thread.
  void postPending();
  // Bytes queued and not yet written.
  std::size_t queuedBytes() const;
  // Waits while the queue is full, until it has drained to the resume mark
  // or has been full for SubscriberStallTimeout (the next writeFrameNoWait
  // then cuts the peer), or until stop (looked at under the queue's lock)
  // says so after wakeRoomWaiters. beforeWait runs first when it is going
  // to wait. Waits no longer than until: false when that came first.
  bool awaitRoom(
      const std::function<void()>& beforeWait = {}, const std::function<bool()>& stop = {},
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // When the full queue will have stalled for SubscriberStallTimeout; none
  // while it is not full.
  std::optional<std::chrono::steady_clock::time_point> stallEnd() const;
  // Lets a writer in awaitRoom look at its stop again.
  void wakeRoomWaiters();
  // An ERROR reply; wire_errors.h gives its code and text.
  void writeError(std::string_view reqID, const wireError& e);
  // Decodes the request's payload into fields; on failure answers
  // ERR_BAD_PAYLOAD and returns false.
  bool decodePayload(const Request& r, const jsoncodec::Fields& target);
  void auditLog(std::string_view type, std::string_view reqID, std::string_view result);

  // The pinned peer key when the connection is encrypted (and the server has
  // a key pair).
  std::optional<crypto::Key> encryptedPeer() const;

  const base::ContextPtr& ctx() const { return ctx_; }

  // Ends the connection from outside its thread (server stop, a newcomer
  // that takes its place in the waiting room).
  void closeSocket();

  // True once the peer has sent a message (any thread).
  bool sentFrame() const { return sentFrame_.load(std::memory_order_relaxed); }
  // True once the connection runs on the channel (any thread): what the
  // channel alone offers is used from then on.
  bool onChannel() const { return channelOn_.load(std::memory_order_acquire); }

 private:
  void dispatch(const Request& r);
  void cleanup();
  // One incoming message, or a piece of a long one, and its document when
  // the I/O thread parsed it.
  // What a channel record holds, in order: requests and stream items.
  using inEvent = std::variant<Request, channel::DataItem, channel::WindowItem>;
  struct incoming {
    beast::flat_buffer frame;
    std::optional<jsoncodec::Value> doc;
    std::optional<Request> request;  // opened and decoded on the I/O thread already
    std::vector<inEvent> opened;     // what a channel record held, opened there
    bool binary = false;             // came as a binary message
    bool partial = false;            // a piece of a message that was handed on in pieces
    bool last = true;                // the message ends with this piece
    bool charged = true;             // the message was counted once by the rate limiter
  };
  std::expected<incoming, beast::error_code> readFrame();
  // The rest of a message that arrives in pieces, parsed piece by piece
  // while the next one is received: its document, or none when it is not
  // JSON; an error when the connection ended first.
  std::expected<std::optional<jsoncodec::Value>, beast::error_code> readLongMessage(incoming first);
  // parsed holds the frame's document when it was parsed already; after
  // the call it holds the envelope of a plaintext frame.
  std::optional<std::string> decryptIncoming(std::string_view frame,
                                             std::optional<jsoncodec::Value>& parsed);
  std::optional<crypto::Key> resolvePeerKey(const std::string& clientPub);
  void setEncryptedPeer(const crypto::Key& key, std::shared_ptr<const crypto::BoxKey> box);
  // The precomputed box key of the pinned peer, when encrypted.
  std::shared_ptr<const crypto::BoxKey> encryptedPeerKey() const;
  // Logs in (or out): lifts the bounds of a stranger (message size, whole
  // messages only in records) or puts them back.
  void setAuthed(bool authed);
  void handleChannel(const Request& r);  // e2e.cpp
  // The requests and stream items of one channel record; none when it does
  // not open, holds what a stranger may not send, or its messages go over
  // the rate, which ends the connection. Each message is counted by the
  // rate limiter (one less when the record was counted as a frame already);
  // stream items are not, as their window bounds their bytes. Every record
  // is charged to recordCost by its size and its items.
  std::optional<std::vector<inEvent>> openRecord(std::string_view record, bool charged);
  // Hands them on, in order, on the connection's thread: requests to
  // dispatch, stream items to their handlers. False ends the connection.
  bool dispatchAll(std::vector<inEvent>& events);
  // The byte streams of this connection's requests, by id. Registering
  // fails for id 0 and for an id in use; items of an id that is not (or no
  // longer) registered are dropped. dropStream removes id only while it
  // still names handler.
  bool registerStream(std::uint32_t id, std::shared_ptr<streamHandler> handler);
  void dropStream(std::uint32_t id, const streamHandler* handler);
  std::mutex streamsMu;  // guards streams
  std::map<std::uint32_t, std::shared_ptr<streamHandler>> streams;
  // Gives back the server's unauthenticated slot this connection holds from
  // its upgrade until its first login (or its end); once.
  void releaseUnauthenticatedSlot();
  std::atomic<bool> holdsUnauthSlot_{true};
  // How an encoded envelope goes out: as it is, sealed in a box when the
  // connection is encrypted, or as a message for the channel's records,
  // which are sealed on the strand in the order they are written. drop: the
  // box could not be sealed, and nothing is sent.
  // items: items of the channel, encoded already (stream items, or
  // messages that must share one record), packed as they are.
  enum class outKind { text, channel, items, drop };
  outKind prepareFrame(std::string& frame) const;
  // Detaches this connection from every live terminal it watches.
  void unsubscribeFromTerminals();

  // Handlers, one file per request family.
  void handleAuth(const Request& r);  // handlers_auth.cpp
  void handleLogout(const Request& r);
  // The OK of a successful login; on the channel the agent's description
  // (AGENT_INFO) follows it in the same record, so that a client has it as
  // soon as it has the reply (e2e.cpp).
  void writeLoginReply(const std::string& reqID, std::string_view payloadJSON);
  void handleExec(const Request& r);  // handlers_exec.cpp
  void handleExecCancel(const Request& r);
  void handleRun(const Request& r);        // handlers_run.cpp
  void handlePTYCreate(const Request& r);  // handlers_pty.cpp
  void handlePTYInput(const Request& r);
  void handlePTYResize(const Request& r);
  void handlePTYStop(const Request& r);
  void handlePTYList(const Request& r);  // handlers_history.cpp
  void handlePTYHistory(const Request& r);
  void handlePTYDelete(const Request& r);
  void handleListDir(const Request& r);  // handlers_files.cpp
  void handleReadFile(const Request& r);
  void handleWriteFile(const Request& r);
  void handleGitDiff(const Request& r);
  // FILE_GET and FILE_PUT: a file's bytes as a stream of the channel.
  void handleFileGet(const Request& r);
  void handleFilePut(const Request& r);
  // The {stream, path} of FILE_GET or FILE_PUT; false when the request was
  // refused (off the channel, a bad payload or stream 0) and answered.
  bool decodeFileStreamRequest(const Request& r, std::uint32_t& stream, std::string& path);

  // Running commands of this connection (handlers_exec.cpp). Each command
  // runs on a thread owned here; cleanup cancels them all and joins them.
  void cancelAllExec();
  void registerExec(const std::string& reqID, std::function<void()> cancel);
  void clearExec(const std::string& reqID);
  bool cancelExec(const std::string& reqID);
  bool tryAcquireExecSlot();  // execSem: takes a slot without waiting
  void releaseExecSlot();
  // What a request that holds a slot (a command, a file read) gives back
  // when it ends: its registry entry and its slot, once, whoever calls it
  // first; called before the request's last reply, so a client that has
  // seen that reply finds both free. One thread at a time calls it.
  std::function<void()> commandSettler(const std::string& reqID, base::ContextPtr child);
  // Runs body on one of the commands' threads. False when no thread can be
  // had: the caller gives back what it holds, then answers with
  // refuseNoThread.
  bool startCommandThread(const base::ContextPtr& child, std::function<void(std::stop_token)> body);
  void refuseNoThread(const std::string& reqID);
  std::atomic<int> execSem{0};  // slots in use, at most MaxConcurrentExec
  std::mutex execByIDMu;        // guards execByID
  std::map<std::string, std::function<void()>> execByID;
  // The commands' threads, each with its command's context; one that has
  // ended is joined when the next command starts.
  proc::ThreadOwner<base::ContextPtr> execThreads;

  std::shared_ptr<transport::WSStream> conn_;
  std::shared_ptr<const agentServices> server_;
  std::function<void()> releaseUnauthenticated_;
  net::any_io_executor strand_;  // the stream's strand: every operation on conn_ runs here
  net::steady_timer loginDeadline_;
  net::steady_timer firstFrameDeadline_;  // strand only; cancelled by the first message
  std::atomic<bool> sentFrame_{false};    // set on the strand at the first message

  // Touched only by the connection's own thread.
  bool authed_ = false;
  std::string token_;
  int failedAuthsUnauthed_ = 0;  // failed AUTH requests since the last login (handlers_auth.cpp)

  mutable std::shared_mutex e2eMu;  // guards e2e, peerKey and boxKey
  bool e2e = false;
  crypto::Key peerKey{};
  std::shared_ptr<const crypto::BoxKey> boxKey;
  // Touched only by the connection's own thread: every nonce this connection
  // has received, and the nonce of the frame being dispatched (empty when it
  // came in plaintext).
  crypto::NonceSet seenNonces_;
  std::string frameNonce_;
  // The channel, once agreed. The reading side is touched only by the
  // reading path (the I/O thread's inline handling and the connection's
  // thread, which never run at once); the sealer is set under outMu and
  // then used only on the strand.
  std::optional<channel::Opener> channelIn_;
  std::optional<channel::Joiner> channelJoin_;
  std::atomic<bool> channelOn_{false};  // frames written from now on go into records
  // AUTH hooks (e2e.cpp): a sealed login may be used once in the agent's
  // life. Each answers and audits the refusal itself and returns false then.
  bool loginNotReplayed(const Request& r);  // before anything is checked
  bool rememberLogin(const Request& r);     // when the login has succeeded

  base::ContextPtr ctx_;
  std::unique_ptr<messageLimiter> limiter;
  std::unique_ptr<recordBudget> recordCost;  // none: records cost nothing

  // Outgoing frames. The queue lives on the strand; its size in bytes is
  // also kept under outMu so that writers on other threads can wait while it
  // is full. That wait is the backpressure that slows a command or a
  // terminal to the pace of its reader.
  // A frame on its way out. Pending, channel means a message still to be
  // sealed into a record; queued, a record, sent as a binary message.
  struct outFrame {
    std::string bytes;
    bool channel = false;
    bool items = false;  // pending: stream items, packed as they are
  };
  std::deque<outFrame> writeQueue_;  // strand only
  bool writing_ = false;             // strand only: an async_write is in flight
  void startWrite();
  void failWrites();
  // Waits while the queue is full (unless mayWait is false), then queues a
  // prepared frame; false once the connection has failed.
  bool queueFrame(std::string&& frame, outKind kind, bool postNow, bool mayWait = true);
  // --- frames on their way to the strand: begin ---
  // Writers on other threads append their frames to pending_ and post one
  // drain for the lot: while the I/O thread is busy, frames gather there
  // and cost it no wake-up each.
  // outMu held: appends a counted frame; true when no drain is on its way
  // and the caller must post one (postDrain) once it has released outMu.
  // With postNow false the frame only waits there, for postPending or the
  // next frame that posts.
  bool pendFrameLocked(std::string&& frame, outKind kind, bool postNow = true);
  void postDrain();
  void drainPending();             // strand only: pending_ onto the write queue
  std::vector<outFrame> pending_;  // guarded by outMu, in the order written
  bool drainPosted_ = false;       // guarded by outMu: a drain is on its way to the strand
  std::vector<outFrame> drained_;  // strand only: pending_'s spare, kept for its capacity
  // The channel's sealing side: set under outMu when the channel is agreed,
  // then used on the strand only, where records are sealed in the order
  // they are sent.
  std::unique_ptr<channel::Sealer> channelOut_;
  channel::Packer packer_;  // strand only
  // --- frames on their way to the strand: end ---
  mutable std::mutex outMu;  // guards outBytes, outFailed, fullSince_ and the pending frames
  std::condition_variable outCv;
  std::size_t outBytes = 0;
  bool outFailed = false;
  // When the queue last reached kMaxQueuedBytes without draining to the
  // resume mark since; none while it is below.
  std::optional<std::chrono::steady_clock::time_point> fullSince_;
  void countQueuedLocked(std::size_t n);  // outMu held
  bool roomLocked() const;                // outMu held

  // One frame read ahead: the next read is started as soon as a frame has
  // been handed to the connection's thread, so it overlaps with dispatch.
  // While the records have cost more than their budget, the read waits on
  // readPause_ until the debt is paid.
  void startRead();
  void readSome();               // strand only: the read itself, at once
  net::steady_timer readPause_;  // strand only
  // What the I/O thread made of a small frame (handleInline): done with it,
  // handed on to the connection's thread, or the connection must end.
  enum class inlineOutcome { handled, handOn, refused };
  inlineOutcome handleInline(std::string_view frame, bool binary, bool charged,
                             std::optional<jsoncodec::Value>& doc, std::optional<Request>& request,
                             std::vector<inEvent>& opened);
  // Queues a reply from the I/O thread; false (nothing queued) when the
  // queue is full, for only the connection's thread may wait for room.
  bool queueReplyNow(std::string frame);
  // Types a PTY_INPUT's keys when the terminal takes them without waiting
  // (handlers_pty.cpp); false leaves r for the ordinary handler, with only
  // the keys not yet typed.
  bool typePTYInputNow(Request& r);
  std::mutex inMu;  // guards inFrame, inErr, inReady and handling_
  std::condition_variable inCv;
  incoming inFrame;
  beast::error_code inErr;
  bool inReady = false;
  bool handling_ = false;       // the connection's thread is handling a frame
  beast::flat_buffer readBuf_;  // strand only: the message (or piece) being read
  bool inPieces_ = false;       // strand only: the message being read goes in pieces

  std::atomic<bool> cleanedUp_{false};
};

}  // namespace server
