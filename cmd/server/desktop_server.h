// The agent's server: the listener, the HTTP sessions before their upgrade,
// the connections and the live terminals it owns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/ratelimit.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "crypto/replay.h"
#include "exec/runner.h"
#include "files/files.h"
#include "proc/threads.h"
#include "pty/session.h"
#include "server/conn.h"
#include "sessionhistory/store.h"
#include "transport/upgrade.h"

namespace server {

// The limits start-up passes; NewDesktopServer puts these in place of zeros.
ConnectionLimits DefaultLimits();

// What NewDesktopServer is given. auth and cfg.DeviceID are required; an
// empty rateLimiter, files, runner, pty, loginNonces or seenFrames is made in its place
// (the limiter and the nonces then in memory only), and a zero limit takes
// its DefaultLimits value.
struct ServerOptions : agentSetup {
  // Terminal slots; made for limits.MaxPTYSessions when absent.
  std::shared_ptr<pty::Manager> pty;
};

enum class Errc { AuthRequired = 1, DeviceIDRequired };
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

class httpSession;

// Its agentServices are read-only after construction (Listen may lower the
// limits on connections waiting to log in before it serves); connections see
// only those.
class DesktopServer : public agentServices, public std::enable_shared_from_this<DesktopServer> {
 public:
  ~DesktopServer();

  // Binds ":" + port on all interfaces (or on the one address host names) and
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

  // Terminal slots; the live terminals (terminals) start their sessions here.
  std::shared_ptr<pty::Manager> pty;

  // Header-read and idle time-outs of the HTTP layer (settable for tests).
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{75000};

  // How often the allocator's free memory goes back to the system (settable
  // before Listen; zero or less: never). The agent lives for weeks on a
  // laptop; a burst's peak should not stay resident that long, and a trim
  // in between costs the next burst only the page faults of fresh memory.
  static constexpr std::chrono::milliseconds kTrimInterval{10000};
  std::chrono::milliseconds trimInterval{kTrimInterval};

 private:
  friend std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(
      ServerOptions opts);
  friend class httpSession;
  DesktopServer() = default;

  void doAccept();
  // Accepts what the listener holds; an error when accepting must pause.
  beast::error_code acceptReady();
  // place: the waiting-room place taken for this request.
  void handleWS(beast::tcp_stream stream, transport::HTTPRequest req, std::uint64_t place);

  // The waiting room: WebSocket connections that have not logged in yet, in
  // the order they came. A place is taken before the upgrade and given back
  // at the first login or the connection's end. When the room is full, a
  // newcomer takes the place of the connection that has waited longest
  // without sending a message (or of the oldest, if every one has), which
  // is closed: strangers who fill the room cannot keep everyone else out.
  // None when every place is held by an upgrade still under way.
  std::optional<std::uint64_t> enterWaitingRoom();
  // The upgrade of place has made conn: from now on it may be asked to leave.
  void seatWaiting(std::uint64_t place, const std::shared_ptr<connState>& conn);
  // Gives the place back; nothing when it was taken by a newcomer already.
  void leaveWaitingRoom(std::uint64_t place);
  struct waitingPlace {
    std::uint64_t id;
    bool seated = false;            // conn is set: the upgrade has completed
    std::weak_ptr<connState> conn;  // an expired one is leaving by itself
  };
  std::mutex waitingMu_;  // guards waiting_ and lastPlace_
  std::list<waitingPlace> waiting_;
  std::uint64_t lastPlace_ = 0;

  // The pace of new sessions (limits.UpgradesPerSecond): a request for /ws
  // is upgraded at once while the bucket holds a token and nobody waits,
  // else it waits, and a timer serves the waiting as tokens come: the
  // addresses they came from in turn, each address's in order. A flood
  // from one address so waits behind itself, not in front of others. A
  // request evicted meanwhile (MaxPendingHTTP) is passed over.
  void admitUpgrade(std::shared_ptr<httpSession> session, const net::ip::address& from);
  // gateMu_ held: refills the bucket, takes what it pays for (into ready)
  // and arms the timer for the rest.
  void serveGateLocked(std::vector<std::shared_ptr<httpSession>>& ready);
  std::mutex gateMu_;  // guards every gate* member
  double gateTokens_ = 0;
  std::chrono::steady_clock::time_point gateLast_{};
  std::map<net::ip::address, std::deque<std::shared_ptr<httpSession>>> gateBySource_;
  std::deque<net::ip::address> gateTurns_;  // each address with requests waiting, once
  bool gateArmed_ = false;
  std::optional<net::steady_timer> gateTimer_;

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

  // Every connection runs on a thread of its own; one that has ended is
  // joined at the next accept.
  proc::ThreadOwner<std::shared_ptr<connState>> conns_;
  // Gives free memory back every trimInterval; stopped and joined by Stop.
  // Its own thread: a trim walks every arena and must not hold up the I/O.
  std::jthread trimmer_;
  std::atomic<bool> stopping_{false};  // Stop has begun
};

std::expected<std::shared_ptr<DesktopServer>, std::error_code> NewDesktopServer(ServerOptions opts);

}  // namespace server

template <>
struct std::is_error_code_enum<server::Errc> : std::true_type {};
