// The live terminal registry: every running terminal of the agent, keyed by
// the session id its client chose, with the connections that watch it and
// the one thread that reads its output. Terminals belong to the agent, not to
// the connections: a connection that goes only leaves their watchers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc/threads.h"
#include "pty/session.h"

namespace audit {
struct Logger;
}
namespace sessionhistory {
class Store;
}

namespace server {

class connState;
struct livePTYSession;  // one running terminal, shared by every connection attached to it

// ptyMu is never held while writing to a connection or to the history store.
class ptyRegistry {
 public:
  // Sessions start in slots; their output is recorded in history and a
  // record that fails is audited under deviceID. history and audit may be
  // null.
  ptyRegistry(std::shared_ptr<pty::Manager> slots, std::shared_ptr<sessionhistory::Store> history,
              std::shared_ptr<audit::Logger> audit, std::string deviceID);
  // Stops what still runs (stopAllPTYs).
  ~ptyRegistry();
  ptyRegistry(const ptyRegistry&) = delete;
  ptyRegistry& operator=(const ptyRegistry&) = delete;

  // Attaches conn to the running terminal sessionID, or starts it with conn
  // as its first watcher. The flag is true for a terminal started here; it
  // has no reader yet: record its start (appendPTYStart), then startPTYReader.
  std::expected<std::pair<std::shared_ptr<livePTYSession>, bool>, pty::StartError> createPTY(
      connState& conn, const std::string& sessionID, std::uint16_t cols, std::uint16_t rows,
      std::span<const pty::Option> opts);
  // Adds conn to the watchers of a running terminal; false when none runs.
  bool attachPTY(connState& conn, const std::string& sessionID);
  // The running terminal's session, or null.
  std::shared_ptr<pty::Session> ptySession(const std::string& sessionID);
  // The same without waiting: none while the registry is busy (a terminal
  // being started holds it for the start).
  std::optional<std::shared_ptr<pty::Session>> ptySessionNow(const std::string& sessionID);
  // Closes a running terminal; false when none runs.
  bool stopPTY(const std::string& sessionID);
  // Takes conn out of every watcher set; the terminals keep running.
  void unsubscribePTY(connState* conn);
  // Records a new terminal's start in the history, before any output.
  void appendPTYStart(connState& conn, const std::string& sessionID, std::string_view command,
                      std::string_view dir, std::uint16_t cols, std::uint16_t rows);
  // Hands conn's PTY_HISTORY of a running terminal to the terminal's
  // reader, which answers it between two pieces of output: every piece
  // conn got before the reply is in it, none that comes after. False when
  // no reader will (no such terminal, or its reader has ended): the caller
  // answers itself.
  bool askReaderForHistory(connState& conn, const std::string& reqID, const std::string& sessionID);
  // Starts the terminal's one output reader (readPTY) on a thread of its own.
  // When no thread can be had, the terminal is stopped and false returned.
  bool startPTYReader(std::shared_ptr<livePTYSession> entry);
  // Stops every live terminal and joins every reader (server stop).
  void stopAllPTYs();

  // Running terminals, and reader threads not yet joined.
  std::size_t liveCount();
  std::size_t readerCount();

 private:
  std::shared_ptr<livePTYSession> livePTYLocked(const std::string& sessionID);
  void removePTY(const std::shared_ptr<livePTYSession>& entry);
  void readPTY(const std::shared_ptr<livePTYSession>& entry);
  // Queues a piece for every watcher without handing it to their I/O
  // threads (those it was queued for are added to unposted; postAll hands
  // them on), then waits while the watcher furthest ahead is full, or until
  // a history request comes.
  void broadcastPTYOutput(const std::shared_ptr<livePTYSession>& entry, std::string_view piece,
                          std::vector<std::shared_ptr<connState>>& unposted,
                          const std::function<void()>& postAll);
  void appendPTYOutput(const std::string& sessionID, std::string_view piece);
  // Answers the history requests handed to the reader, after postAll; with
  // last, none is taken any more.
  void answerHistoryAsks(livePTYSession& entry, bool last, const std::function<void()>& postAll);
  // Once the reader has ended: closes the terminal, waits (bounded) for its
  // program to be reaped and tells the watchers on the channel how it ended.
  void reportPTYExit(const std::shared_ptr<livePTYSession>& entry);

  const std::shared_ptr<pty::Manager> pty;
  const std::shared_ptr<sessionhistory::Store> ptyHistory;
  const std::shared_ptr<audit::Logger> audit;
  const std::string deviceID;

  std::mutex ptyMu;  // guards ptyByID and every entry's subscriber set
  std::map<std::string, std::shared_ptr<livePTYSession>> ptyByID;
  // Output reader threads, each with its terminal (expired once the reader
  // has let go of it); one that has ended is joined at the next start.
  proc::ThreadOwner<std::weak_ptr<livePTYSession>> ptyReaders;
};

}  // namespace server
