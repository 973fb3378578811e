#include "server/pty_registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include "audit/audit.h"
#include "base/logline.h"
#include "base/utf8.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "sessionhistory/store.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;

namespace {
// One read of a terminal; a character cut at the end is held back, so a piece
// never grows beyond this.
constexpr std::size_t kPTYReadSize = 4096;
// Bytes of output queued for watchers before their I/O threads are woken
// even though the terminal has more: one read. Under a flood, what waits
// here reaches the screen before the prompt that follows a Ctrl-C; gathering
// 64 KiB per wake-up saved no CPU that a benchmark could show.
constexpr std::size_t kPostEvery = kPTYReadSize;
// How long the end of a terminal waits for its program to be reaped once
// the terminal is closed: a killed program is reaped at once; one stuck in
// the kernel is not waited for, and its watchers hear of no exit status.
constexpr std::chrono::seconds kReapWait{5};
// How often a reader that waits for room at its watcher furthest ahead
// looks whether another one has gone ahead meanwhile.
constexpr std::chrono::milliseconds kLeadLook{100};
}  // namespace

struct livePTYSession {
  std::string sessionID;  // exactly as the creating request sent it
  std::shared_ptr<pty::Session> sess;
  // Not owning: a connection leaves every set (unsubscribePTY) before it goes
  // away. Guarded by ptyRegistry::ptyMu.
  std::set<std::weak_ptr<connState>, std::owner_less<std::weak_ptr<connState>>> subscribers;

  // History requests that the reader answers between two pieces.
  struct historyAsk {
    std::weak_ptr<connState> conn;
    std::string reqID;
    std::string sessionID;  // as the request sent it
  };
  std::mutex asksMu;  // guards asks, readerDone and parkedOn
  std::vector<historyAsk> asks;
  bool readerDone = false;  // no more asks are taken: the asker answers itself
  // The watcher whose room the reader waits for, while it waits: an ask
  // wakes it there too.
  std::weak_ptr<connState> parkedOn;
  std::atomic<bool> asked{false};  // asks is not empty
};

ptyRegistry::ptyRegistry(std::shared_ptr<pty::Manager> slots,
                         std::shared_ptr<sessionhistory::Store> history,
                         std::shared_ptr<audit::Logger> auditLogger, std::string device)
    : pty(std::move(slots)),
      ptyHistory(std::move(history)),
      audit(std::move(auditLogger)),
      deviceID(std::move(device)) {}

ptyRegistry::~ptyRegistry() { stopAllPTYs(); }

std::size_t ptyRegistry::liveCount() {
  std::scoped_lock lock(ptyMu);
  return ptyByID.size();
}

std::size_t ptyRegistry::readerCount() { return ptyReaders.Size(); }

std::shared_ptr<livePTYSession> ptyRegistry::livePTYLocked(const std::string& sessionID) {
  auto it = ptyByID.find(sessionID);
  if (it == ptyByID.end()) return nullptr;
  // A terminal whose process has ended counts as gone at once, even while its
  // reader still drains the last output.
  if (it->second->sess->Done().Raised()) {
    ptyByID.erase(it);
    return nullptr;
  }
  return it->second;
}

std::expected<std::pair<std::shared_ptr<livePTYSession>, bool>, pty::StartError>
ptyRegistry::createPTY(connState& conn, const std::string& sessionID, std::uint16_t cols,
                       std::uint16_t rows, std::span<const pty::Option> opts) {
  // Held across the start, so two creates of one id yield one terminal.
  std::scoped_lock lock(ptyMu);
  if (auto e = livePTYLocked(sessionID)) {
    e->subscribers.insert(conn.weak_from_this());
    return std::pair{e, false};
  }
  auto sess = pty->NewSession(nullptr, cols, rows, opts);
  if (!sess) return std::unexpected(std::move(sess.error()));
  auto e = std::make_shared<livePTYSession>();
  e->sessionID = sessionID;
  e->sess = std::move(*sess);
  e->subscribers.insert(conn.weak_from_this());
  ptyByID[sessionID] = e;
  return std::pair{e, true};
}

bool ptyRegistry::attachPTY(connState& conn, const std::string& sessionID) {
  std::scoped_lock lock(ptyMu);
  auto e = livePTYLocked(sessionID);
  if (!e) return false;
  e->subscribers.insert(conn.weak_from_this());
  return true;
}

std::shared_ptr<pty::Session> ptyRegistry::ptySession(const std::string& sessionID) {
  std::scoped_lock lock(ptyMu);
  auto e = livePTYLocked(sessionID);
  return e ? e->sess : nullptr;
}

std::optional<std::shared_ptr<pty::Session>> ptyRegistry::ptySessionNow(
    const std::string& sessionID) {
  std::unique_lock lock(ptyMu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto e = livePTYLocked(sessionID);
  return e ? e->sess : nullptr;
}

bool ptyRegistry::stopPTY(const std::string& sessionID) {
  std::scoped_lock lock(ptyMu);
  auto e = livePTYLocked(sessionID);
  if (!e) return false;
  ptyByID.erase(sessionID);
  (void)e->sess->Close();  // its reader's next read fails and the reader ends
  return true;
}

void ptyRegistry::removePTY(const std::shared_ptr<livePTYSession>& entry) {
  std::scoped_lock lock(ptyMu);
  auto it = ptyByID.find(entry->sessionID);
  if (it != ptyByID.end() && it->second == entry) ptyByID.erase(it);
}

void ptyRegistry::unsubscribePTY(connState* conn) {
  if (!conn) return;
  std::weak_ptr<connState> me = conn->weak_from_this();
  std::scoped_lock lock(ptyMu);
  for (auto& [id, e] : ptyByID) {
    e->subscribers.erase(me);
    std::erase_if(e->subscribers, [](const std::weak_ptr<connState>& w) { return w.expired(); });
  }
}

bool ptyRegistry::startPTYReader(std::shared_ptr<livePTYSession> entry) {
  // Readers that have ended are joined here.
  bool started = ptyReaders.Start(entry, [this, e = entry](std::stop_token) mutable {
    readPTY(e);
    e.reset();
  });
  if (!started) {
    // A terminal nobody reads would fill up and hang its program: end it.
    removePTY(entry);
    (void)entry->sess->Close();
  }
  return started;
}

bool ptyRegistry::askReaderForHistory(connState& conn, const std::string& reqID,
                                      const std::string& sessionID) {
  std::shared_ptr<livePTYSession> entry;
  {
    std::scoped_lock lock(ptyMu);
    auto it = ptyByID.find(sessionID);
    if (it == ptyByID.end()) return false;
    entry = it->second;
  }
  std::shared_ptr<connState> parked;
  {
    std::scoped_lock lock(entry->asksMu);
    if (entry->readerDone) return false;
    entry->asks.push_back({conn.weak_from_this(), reqID, sessionID});
    entry->asked.store(true);
    parked = entry->parkedOn.lock();
  }
  // The reader waits for output, or for room at a watcher that is behind.
  entry->sess->WakeReader();
  if (parked) parked->wakeRoomWaiters();
  return true;
}

// On the reader's thread, between two pieces: every piece recorded so far
// is in the replies, and was queued before them.
void ptyRegistry::answerHistoryAsks(livePTYSession& entry, bool last,
                                    const std::function<void()>& postAll) {
  if (!last && !entry.asked.load()) return;  // after every read: no lock then
  std::vector<livePTYSession::historyAsk> asks;
  {
    std::scoped_lock lock(entry.asksMu);
    if (last) entry.readerDone = true;
    asks.swap(entry.asks);
    entry.asked.store(false);
  }
  if (asks.empty()) return;
  postAll();  // the other watchers do not wait for the history's read
  for (auto& a : asks)
    if (auto c = a.conn.lock()) c->answerPTYHistory(a.reqID, a.sessionID, true);
}

void ptyRegistry::readPTY(const std::shared_ptr<livePTYSession>& entry) {
  // Frames queued for watchers and not yet handed to their I/O threads:
  // they go on once kPostEvery bytes have gathered, and at once when the
  // terminal has no more for now.
  std::vector<std::shared_ptr<connState>> unposted;
  std::size_t unpostedBytes = 0;
  auto postAll = [&] {
    for (auto& c : unposted) c->postPending();
    unposted.clear();
    unpostedBytes = 0;
  };
  try {
    base::UTF8Pieces buf(kPTYReadSize);
    auto handle = [&](std::string_view piece) {
      if (piece.empty()) return;  // only the start of a cut character came
      appendPTYOutput(entry->sessionID, piece);
      broadcastPTYOutput(entry, piece, unposted, postAll);
      unpostedBytes += piece.size();
      if (unpostedBytes >= kPostEvery) postAll();
    };
    for (;;) {
      auto n = entry->sess->Read(buf.Writable(), postAll);
      if (!n) break;  // the terminal is gone or was closed
      if (*n > 0) handle(buf.Commit(*n));
      answerHistoryAsks(*entry, false, postAll);
    }
    // A character still cut when the terminal ends goes out as it is.
    handle(buf.Flush());
  } catch (const std::exception& ex) {
    base::logLine(std::string("terminal reader ended by an internal error: ") + ex.what());
  }
  postAll();  // what was queued goes out, however the reading ended
  try {
    answerHistoryAsks(*entry, true, postAll);
  } catch (const std::exception& ex) {
    base::logLine(std::string("terminal history not answered: ") + ex.what());
  }
  try {
    reportPTYExit(entry);
  } catch (const std::exception& ex) {
    base::logLine(std::string("terminal end not reported: ") + ex.what());
  }
  removePTY(entry);
}

void ptyRegistry::reportPTYExit(const std::shared_ptr<livePTYSession>& entry) {
  // No reader, no terminal: a program that still runs (it closed the
  // terminal but went on) is ended here rather than when the entry goes.
  // A program that has exited and is not yet reaped keeps its status.
  (void)entry->sess->Close();
  if (!entry->sess->Done().WaitFor(kReapWait)) return;
  std::vector<std::shared_ptr<connState>> subs;  // outlives the lock: writes happen without it
  {
    // Every watcher of this terminal, even once another has taken its id:
    // each attached before the program was reaped, and hears of its end.
    std::scoped_lock lock(ptyMu);
    for (const auto& w : entry->subscribers)
      if (auto c = w.lock(); c && c->onChannel()) subs.push_back(std::move(c));
  }
  if (subs.empty()) return;
  pty::ExitStatus st = entry->sess->Exit();
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("session_id", entry->sessionID)
      .Field("exit_code", std::int64_t{st.code})
      .Field("signal", std::int64_t{st.signal})
      .EndObject();
  // Queued behind the terminal's last output on each connection; a watcher
  // that is too far behind is cut as for output.
  std::string frame = tp::EncodeMessage(tp::kPtyExit, "", entry->sessionID, w.str());
  for (auto& c : subs) c->writeFrameNoWait(frame);
}

void ptyRegistry::broadcastPTYOutput(const std::shared_ptr<livePTYSession>& entry,
                                     std::string_view piece,
                                     std::vector<std::shared_ptr<connState>>& unposted,
                                     const std::function<void()>& postAll) {
  std::vector<std::shared_ptr<connState>> subs;  // outlives the lock: writes happen without it
  // False when the terminal was stopped or replaced.
  auto lookAtWatchers = [&] {
    subs.clear();
    std::scoped_lock lock(ptyMu);
    auto it = ptyByID.find(entry->sessionID);
    if (it == ptyByID.end() || it->second != entry) return false;
    subs.reserve(entry->subscribers.size());
    for (const auto& w : entry->subscribers)
      if (auto c = w.lock()) subs.push_back(std::move(c));
    return true;
  };
  // The watcher with the least queued: the one furthest ahead.
  auto furthestAhead = [&] {
    connState* lead = subs.front().get();
    std::size_t leadQueued = lead->queuedBytes();
    for (std::size_t i = 1; i < subs.size() && leadQueued > 0; ++i)
      if (std::size_t q = subs[i]->queuedBytes(); q < leadQueued) {
        lead = subs[i].get();
        leadQueued = q;
      }
    return lead;
  };
  if (!lookAtWatchers() || subs.empty()) return;
  // One frame for every watcher; each connection seals its own copy when it
  // is encrypted. The frame is queued for all without waiting. Then the
  // terminal is read on at the pace of the watcher furthest ahead, as a
  // program writing to a slow terminal waits: the others never hold it up,
  // and one that falls too far behind, or stops reading, is cut by its
  // connection (its client re-attaches and replays from the history). A
  // lone watcher that stops reading holds the terminal until it is cut.
  std::string frame =
      tp::EncodeOutputMessage(tp::kPtyOutput, entry->sessionID, piece, true, false, 0);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    bool queued = i + 1 < subs.size() ? subs[i]->writeFrameNoWait(frame, false)
                                      : subs[i]->writeFrameNoWait(std::move(frame), false);
    if (queued && std::find(unposted.begin(), unposted.end(), subs[i]) == unposted.end())
      unposted.push_back(subs[i]);
  }
  // Each queue is looked at once: it keeps changing while the writes go out.
  connState* lead = furthestAhead();
  const auto stallEnd = lead->stallEnd();
  if (!stallEnd) return;
  // What waits to be posted goes first. A history request ends the wait:
  // the reader answers it, and the watcher that asked, which reads, may set
  // the pace from the next piece on.
  bool parked = false;
  auto park = [&] {
    postAll();
    std::scoped_lock lock(entry->asksMu);
    entry->parkedOn = lead->weak_from_this();
    parked = true;
  };
  auto asked = [&] { return entry->asked.load(); };
  // Meanwhile a watcher that drained, or attached, may be the one furthest
  // ahead instead: the watchers are looked at again every kLeadLook, up to
  // the time the first one waited for is cut.
  for (;;) {
    auto look = std::min(std::chrono::steady_clock::now() + kLeadLook, *stallEnd);
    if (lead->awaitRoom(park, asked, look) || look >= *stallEnd) break;
    if (!lookAtWatchers() || subs.empty()) break;
    lead = furthestAhead();
    if (!lead->stallEnd()) break;  // it has room
  }
  if (parked) {
    std::scoped_lock lock(entry->asksMu);
    entry->parkedOn.reset();
  }
}

void ptyRegistry::appendPTYOutput(const std::string& sessionID, std::string_view piece) {
  if (!ptyHistory) return;
  if (!ptyHistory->AppendOutput(sessionID, piece)) return;
  if (!audit) return;
  audit::Event e;  // no connection here: the logger stamps the time
  e.Type = audit::type::PtyHistory;
  e.DeviceID = deviceID;
  e.ReqID = sessionID;
  e.Result = audit::result::Error;
  (void)audit->Log(std::move(e));
}

void ptyRegistry::appendPTYStart(connState& conn, const std::string& sessionID,
                                 std::string_view command, std::string_view dir, std::uint16_t cols,
                                 std::uint16_t rows) {
  if (!ptyHistory) return;
  if (ptyHistory->AppendStart(sessionID, command, dir, cols, rows))
    conn.auditLog(audit::type::PtyHistory, sessionID, audit::result::Error);
}

void ptyRegistry::stopAllPTYs() {
  std::vector<std::shared_ptr<livePTYSession>> live;
  {
    std::scoped_lock lock(ptyMu);
    for (auto& [id, e] : ptyByID) live.push_back(e);
    ptyByID.clear();
  }
  // Terminals already unregistered may still be draining: close them too, so
  // no reader stays blocked on a terminal that a background process holds.
  for (auto& w : ptyReaders.Close())
    if (auto e = w.lock()) live.push_back(std::move(e));
  for (auto& e : live) (void)e->sess->Close();
  live.clear();
  ptyReaders.JoinAll();
}

}  // namespace server
