// The agent's one server object, the per-connection session and every
// request handler.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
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
#include <system_error>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/ratelimit.h"
#include "base/context.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "crypto/replay.h"
#include "exec/runner.h"
#include "files/files.h"
#include "pty/session.h"
#include "sessionhistory/store.h"
#include "jsoncodec/reader.h"
#include "transport/upgrade.h"
#include "transport/wire.h"

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;

struct ConnectionLimits {
  std::chrono::nanoseconds UnauthIdleTimeout{0};
  int MessagesPerSecond = 0;
  int MessageBurst = 0;
  int MaxConcurrentExec = 0;
  int MaxPTYSessions = 0;
  // WebSocket connections that have not logged in; one more is refused at
  // its upgrade, before it costs a thread.
  int MaxUnauthenticated = 0;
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
};

// The limits start-up passes; NewDesktopServer puts these in place of zeros.
ConnectionLimits DefaultLimits();

struct ServerOptions {
  config::Config cfg;
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<auth::RateLimiter> rateLimiter;
  std::shared_ptr<files::Manager> files;
  std::shared_ptr<exec::CommandRunner> runner;
  std::shared_ptr<pty::Manager> pty;
  std::shared_ptr<sessionhistory::Store> ptyHistory;
  std::shared_ptr<audit::Logger> audit;
  std::optional<crypto::KeyPair> keyPair;
  // Nonces of sealed frames that logged in; in memory only when absent.
  std::shared_ptr<crypto::LoginNonces> loginNonces;
  std::string pinHash;
  ConnectionLimits limits;
};

enum class Errc { AuthRequired = 1, DeviceIDRequired };
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

class connState;
class httpSession;
struct livePTYSession;  // one running terminal of the live registry (pty_registry.h)

// One incoming request as dispatch hands it to a handler.
struct Request {
  std::string Type;
  std::string DeviceID;
  std::string ReqID;
  std::optional<jsoncodec::Value> Payload;
};

class DesktopServer : public std::enable_shared_from_this<DesktopServer> {
 public:
  ~DesktopServer();

  // Binds ":" + port on all interfaces (or the given host, for tests) and
  // starts serving on ioThreads threads. Returns the bound port.
  //
  // One I/O thread is the agent's setting: blocking work runs on each
  // connection's own thread, so the I/O thread only moves frames, and with a
  // second one every completion costs a wake-up of the other thread (a
  // quarter of a PING round trip, a third of a terminal's output cost).
  static constexpr int kIOThreads = 1;
  std::expected<unsigned short, std::error_code> Listen(const std::string& host,
                                                        const std::string& port,
                                                        int ioThreads = kIOThreads);
  // Blocks until Stop() or a fatal serving error.
  void Wait();
  // Closes the listener and every connection and joins all threads.
  void Stop();

  // The agent's public key as 64 lower-case hex digits, or "" without a key pair.
  std::string publicKeyHex() const;

  // Read-only after construction.
  config::Config cfg;
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<auth::RateLimiter> rateLimiter;
  std::shared_ptr<files::Manager> files;
  std::shared_ptr<exec::CommandRunner> runner;
  std::shared_ptr<pty::Manager> pty;
  std::shared_ptr<sessionhistory::Store> ptyHistory;
  std::shared_ptr<audit::Logger> audit;
  std::optional<crypto::KeyPair> keyPair;
  std::shared_ptr<crypto::LoginNonces> loginNonces;
  std::string pinHash;
  ConnectionLimits limits;

  // The live terminal registry: terminals belong to the server, not to the
  // connections that watch them. Methods are defined in pty_registry.cpp.
  std::mutex ptyMu;  // guards ptyByID and every entry's subscriber set
  std::map<std::string, std::shared_ptr<livePTYSession>> ptyByID;
  void unsubscribePTY(connState* conn);
  // Stops every live terminal and joins its threads (server stop).
  void stopAllPTYs();
  // Registry operations; ptyMu is never held while writing to a connection
  // or to the history store.
  std::expected<std::pair<std::shared_ptr<livePTYSession>, bool>, pty::StartError> createPTY(
      connState& conn, const std::string& sessionID, std::uint16_t cols, std::uint16_t rows,
      std::span<const pty::Option> opts);
  bool attachPTY(connState& conn, const std::string& sessionID);
  std::shared_ptr<pty::Session> ptySession(const std::string& sessionID);
  bool stopPTY(const std::string& sessionID);
  void removePTY(const std::shared_ptr<livePTYSession>& entry);
  std::shared_ptr<livePTYSession> livePTYLocked(const std::string& sessionID);
  // Starts the terminal's one output reader (readPTY) on a thread of its own.
  // When no thread can be had, the terminal is stopped and false returned.
  bool startPTYReader(std::shared_ptr<livePTYSession> entry);
  void readPTY(const std::shared_ptr<livePTYSession>& entry);
  void broadcastPTYOutput(const std::shared_ptr<livePTYSession>& entry, std::string_view piece);
  void appendPTYOutput(const std::string& sessionID, std::string_view piece);
  void appendPTYStart(connState& conn, const std::string& sessionID, std::string_view command,
                      std::string_view dir, std::uint16_t cols, std::uint16_t rows);
  // Output reader threads; an entry whose weak pointer has expired belongs
  // to a reader that has finished and is joined on the next start.
  std::mutex ptyReadersMu;  // guards ptyReaders
  std::list<std::pair<std::weak_ptr<livePTYSession>, std::jthread>> ptyReaders;

  // Header-read and idle time-outs of the HTTP layer (settable for tests).
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{75000};

 private:
  friend std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(
      ServerOptions opts);
  friend class connState;
  friend class httpSession;
  DesktopServer() = default;

  void doAccept();
  // Accepts what the listener holds; an error when accepting must pause.
  beast::error_code acceptReady();
  void handleWS(beast::tcp_stream stream, transport::HTTPRequest req);
  void reapConnections(bool all);

  // Connections upgraded to WebSocket that have not logged in yet: a slot is
  // reserved before the upgrade and given back at the first login or the
  // connection's end.
  bool reserveUnauthenticated();
  void releaseUnauthenticated();
  std::atomic<int> unauthenticated_{0};

  // HTTP connections not yet upgraded, oldest first; each entry is removed
  // by its session when it upgrades or ends.
  void trackPendingHTTP(const std::shared_ptr<httpSession>& session);
  void forgetPendingHTTP(const httpSession* session);
  std::mutex pendingMu_;  // guards pendingHTTP_
  std::list<std::pair<const httpSession*, std::weak_ptr<httpSession>>> pendingHTTP_;

  // Pause between accepts after the listener failed (no descriptors, no
  // memory): doubled on every failure in a row, reset by a success.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{10};
  static constexpr std::chrono::milliseconds kMaxAcceptPause{1000};
  std::optional<net::steady_timer> acceptTimer_;
  std::chrono::milliseconds acceptPause_{0};  // I/O thread only

  // Owned through a pointer so that Stop can destroy it: that destroys every
  // handler still queued, and with them the references to this server and
  // its connections that they hold.
  std::unique_ptr<net::io_context> ioc_ = std::make_unique<net::io_context>();
  std::optional<net::ip::tcp::acceptor> acceptor_;
  std::vector<std::jthread> ioThreads_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;

  struct connEntry {
    std::shared_ptr<connState> conn;
    std::jthread thread;
  };
  std::mutex connsMu_;  // guards conns_ and stopping_
  std::list<connEntry> conns_;
  bool stopping_ = false;
};

std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(
    ServerOptions opts);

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

// The session of one WebSocket connection. run() and every handler execute on
// the connection's own thread; writeMessage may be called from any thread.
class connState : public std::enable_shared_from_this<connState> {
 public:
  connState(std::shared_ptr<transport::WSStream> conn, std::shared_ptr<DesktopServer> server);
  ~connState();

  void run();

  // Writing frames (any thread). payloadJSON is an encoded JSON value, or
  // empty for a frame without payload. Blocks until the frame is written or
  // the connection has failed, so a slow peer slows its writers.
  void writeMessage(std::string_view type, std::string_view deviceID, std::string_view reqID,
                    std::string_view payloadJSON);
  // Writes a whole encoded envelope (sealed first when the connection is
  // encrypted); for large replies built straight into their frame.
  void writeFrame(std::string frame);
  // For a writer that must never wait for this peer: a terminal's reader,
  // whose output goes to every subscriber. The frame is queued at once; a
  // peer that stays behind (its queue over SubscriberMaxQueuedBytes, or full
  // for longer than SubscriberStallTimeout) is disconnected instead, and
  // false is returned, as it is once the connection has failed.
  bool writeFrameNoWait(std::string frame);
  void writePayload(std::string_view type, std::string_view deviceID, std::string_view reqID,
                    std::string_view payloadJSON) {
    writeMessage(type, deviceID, reqID, payloadJSON);
  }
  void writeError(std::string_view reqID, std::string_view code, std::string_view message);
  // Decodes the request's payload into fields; on failure answers
  // ERR_BAD_PAYLOAD and returns false.
  bool decodePayload(const Request& r, const jsoncodec::Fields& target);
  void auditLog(std::string_view type, std::string_view reqID, std::string_view result);

  // The pinned peer key when the connection is encrypted (and the server has
  // a key pair).
  std::optional<crypto::Key> encryptedPeer() const;

  DesktopServer& server() { return *server_; }
  const base::ContextPtr& ctx() const { return ctx_; }

  // Ends the connection from outside its thread (server stop).
  void closeSocket();

 private:
  friend class DesktopServer;
  void dispatch(const Request& r);
  void cleanup();
  // One incoming message, or a piece of a long one, and its document when
  // the I/O thread parsed it.
  struct incoming {
    beast::flat_buffer frame;
    std::optional<jsoncodec::Value> doc;
    bool partial = false;  // a piece of a message that was handed on in pieces
    bool last = true;      // the message ends with this piece
  };
  std::expected<incoming, beast::error_code> readFrame();
  // The rest of a message that arrives in pieces, parsed piece by piece
  // while the next one is received: its document, or none when it is not
  // JSON; an error when the connection ended first.
  std::expected<std::optional<jsoncodec::Value>, beast::error_code> readLongMessage(
      incoming first);
  // parsed holds the frame's document when it was parsed already; after
  // the call it holds the envelope of a plaintext frame.
  std::optional<std::string> decryptIncoming(std::string_view frame,
                                             std::optional<jsoncodec::Value>& parsed);
  std::optional<crypto::Key> resolvePeerKey(const std::string& clientPub);
  void setEncryptedPeer(const crypto::Key& key, std::shared_ptr<const crypto::BoxKey> box);
  // The precomputed box key of the pinned peer, when encrypted.
  std::shared_ptr<const crypto::BoxKey> encryptedPeerKey() const;
  void setAuthed(bool authed);
  // Gives back the server's unauthenticated slot this connection holds from
  // its upgrade until its first login (or its end); once.
  void releaseUnauthenticatedSlot();
  std::atomic<bool> holdsUnauthSlot_{true};
  // Seals the encoded envelope when the connection is encrypted; false when
  // sealing failed (nothing is sent then).
  bool sealIfEncrypted(std::string& frame) const;
  // Detaches this connection from every live terminal it watches.
  void unsubscribeFromTerminals();

  // Handlers, one file per request family.
  void handleAuth(const Request& r);    // handlers_auth.cpp
  void handleLogout(const Request& r);
  void handleExec(const Request& r);    // handlers_exec.cpp
  void handleExecCancel(const Request& r);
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

  // Running commands of this connection (handlers_exec.cpp). Each command
  // runs on a thread owned here; cleanup cancels them all and joins them.
  void cancelAllExec();
  // --- running commands: begin ---
  void registerExec(const std::string& reqID, std::function<void()> cancel);
  void clearExec(const std::string& reqID);
  bool cancelExec(const std::string& reqID);
  bool tryAcquireExecSlot();  // execSem: takes a slot without waiting
  void releaseExecSlot();
  struct execThread {
    base::ContextPtr ctx;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last step
    std::jthread thread;
  };
  std::atomic<int> execSem{0};  // slots in use, at most MaxConcurrentExec
  std::mutex execByIDMu;        // guards execByID and execThreads
  std::map<std::string, std::function<void()>> execByID;
  std::list<execThread> execThreads;
  // --- running commands: end ---

  std::shared_ptr<transport::WSStream> conn_;
  std::shared_ptr<DesktopServer> server_;
  net::any_io_executor strand_;  // the stream's strand: every operation on conn_ runs here
  net::steady_timer loginDeadline_;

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
  // AUTH hooks (e2e.cpp): a sealed login may be used once in the agent's
  // life. Each answers and audits the refusal itself and returns false then.
  bool loginNotReplayed(const Request& r);  // before anything is checked
  bool rememberLogin(const Request& r);     // when the login has succeeded

  base::ContextPtr ctx_;
  std::unique_ptr<messageLimiter> limiter;

  // Outgoing frames. The queue lives on the strand; its size in bytes is
  // also kept under outMu so that writers on other threads can wait while it
  // is full. That wait is the backpressure that slows a command or a
  // terminal to the pace of its reader.
  std::deque<std::string> writeQueue_;  // strand only
  bool writing_ = false;                // strand only: an async_write is in flight
  void startWrite();
  void failWrites();
  // --- frames on their way to the strand: begin ---
  // Writers on other threads append their frames to pending_ and post one
  // drain for the lot: while the I/O thread is busy, frames gather there
  // and cost it no wake-up each.
  // outMu held: appends a counted frame; true when no drain is on its way
  // and the caller must post one (postDrain) once it has released outMu.
  bool pendFrameLocked(std::string&& frame);
  void postDrain();
  void drainPending();                // strand only: pending_ onto the write queue
  std::vector<std::string> pending_;  // guarded by outMu, in the order written
  bool drainPosted_ = false;          // guarded by outMu: a drain is on its way to the strand
  std::vector<std::string> drained_;  // strand only: pending_'s spare, kept for its capacity
  // --- frames on their way to the strand: end ---
  std::mutex outMu;  // guards outBytes, outFailed, fullSince_ and the pending frames
  std::condition_variable outCv;
  std::size_t outBytes = 0;
  bool outFailed = false;
  // When the queue last reached kMaxQueuedBytes without draining to the
  // resume mark since; none while it is below.
  std::optional<std::chrono::steady_clock::time_point> fullSince_;
  void countQueuedLocked(std::size_t n);  // outMu held

  // One frame read ahead: the next read is started as soon as a frame has
  // been handed to the connection's thread, so it overlaps with dispatch.
  void startRead();
  bool answerPingInline(std::string_view frame, std::optional<jsoncodec::Value>& doc);
  std::mutex inMu;  // guards inFrame, inErr, inReady and handling_
  std::condition_variable inCv;
  incoming inFrame;
  beast::error_code inErr;
  bool inReady = false;
  bool handling_ = false;  // the connection's thread is handling a frame
  beast::flat_buffer readBuf_;  // strand only: the message (or piece) being read
  bool inPieces_ = false;       // strand only: the message being read goes in pieces

  std::atomic<bool> cleanedUp_{false};
  std::atomic<bool> finished_{false};
};

// Reads the PIN hash file; empty (with a warning) when it cannot be read.
std::string loadPINHash();

// Prints the pairing QR code and its summary to standard output.
std::error_code printPairingQR(const crypto::KeyPair& keyPair, const config::Config& cfg);
std::error_code printPairingJSON(const crypto::KeyPair& keyPair, const config::Config& cfg);

}  // namespace server

template <>
struct std::is_error_code_enum<server::Errc> : std::true_type {};
