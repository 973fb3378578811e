// EXEC and EXEC_CANCEL: one command per request on a thread of its own, its
// output streamed back as EXEC_OUTPUT frames; at most MaxConcurrentExec
// commands per connection, all of them killed when the connection ends.
#include <exception>

#include "audit/audit.h"
#include "base/context.h"
#include "server/server.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;
namespace ev = audit::type;
namespace res = audit::result;

namespace {
constexpr std::string_view kMsgTooManyExec = "too many concurrent commands";
constexpr std::string_view kMsgExecNotFound = "exec request not running";

bool isCancellation(std::error_code ec) {
  return ec == base::CtxErrc::Canceled || ec == base::CtxErrc::DeadlineExceeded;
}
}  // namespace

// The wire code of a runner error; the message sent is the code itself so
// that no operating-system text reaches the client.
std::string_view execErrorCode(std::error_code ec) {
  if (ec == exec::Errc::CmdTooLarge) return tp::kErrCmdTooLarge;
  if (ec == exec::Errc::EmptyCommand) return tp::kErrEmptyCommand;
  if (ec == exec::Errc::InvalidCWD) return tp::kErrInvalidCWD;
  return tp::kErrExec;
}

void connState::registerExec(const std::string& reqID, std::function<void()> cancel) {
  std::scoped_lock lock(execByIDMu);
  execByID[reqID] = std::move(cancel);
}

void connState::clearExec(const std::string& reqID) {
  std::scoped_lock lock(execByIDMu);
  execByID.erase(reqID);
}

bool connState::cancelExec(const std::string& reqID) {
  std::function<void()> cancel;
  {
    std::scoped_lock lock(execByIDMu);
    auto it = execByID.find(reqID);
    if (it == execByID.end()) return false;
    cancel = it->second;  // the entry stays until the command's thread removes it
  }
  if (cancel) cancel();
  return true;
}

bool connState::tryAcquireExecSlot() {
  int cap = server_->limits.MaxConcurrentExec;
  int used = execSem.load();
  do {
    if (used >= cap) return false;
  } while (!execSem.compare_exchange_weak(used, used + 1));
  return true;
}

void connState::releaseExecSlot() { execSem.fetch_sub(1); }

void connState::handleExec(const Request& r) {
  exec::Cmd cmd;
  {
    jsoncodec::Fields f;
    f.Add("command", cmd.Command).Add("args", cmd.Args).Add("dir", cmd.Dir).Add("input", cmd.Input);
    if (!decodePayload(r, f)) return;
  }
  if (!tryAcquireExecSlot()) {
    writeError(r.ReqID, tp::kErrTooManyExec, kMsgTooManyExec);
    return;
  }

  // Threads of commands that have ended are joined here, off the lock.
  std::list<execThread> ended;
  {
    std::scoped_lock lock(execByIDMu);
    for (auto it = execThreads.begin(); it != execThreads.end();) {
      auto next = std::next(it);
      if (it->finished->load()) ended.splice(ended.end(), execThreads, it);
      it = next;
    }
  }
  ended.clear();

  base::ContextPtr child = ctx_->Child();
  std::string reqID = r.ReqID;
  registerExec(reqID, [child] { child->Cancel(); });
  auditLog(ev::ExecStart, reqID, res::Started);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Gives back the registry entry and the slot, once. It runs before the last
  // frame of the command is written, so a client that has seen that frame
  // finds the slot free and the request id unknown.
  auto settled = std::make_shared<bool>(false);  // touched only by the command's thread
  auto settle = [this, reqID, child, settled] {
    if (*settled) return;
    *settled = true;
    clearExec(reqID);
    child->Cancel();
    releaseExecSlot();
  };

  auto body = [this, cmd = std::move(cmd), reqID, child, finished, settle]() {
    try {
      bool sawFinal = false;
      auto onChunk = [&](const exec::Chunk& c) {
        std::string frame =
            tp::EncodeOutputMessage(tp::kExecOutput, reqID, c.Data, c.IsTTY, c.Done, c.ExitCode);
        if (c.Done) {
          sawFinal = true;
          auditLog(ev::ExecFinish, reqID, res::OK);
          settle();
        }
        writeFrame(std::move(frame));
      };
      // Pieces are written from the runner's readers: one thread hand-off less per
      // piece. The final piece still comes here, after all of them.
      std::error_code ec = server_->runner->RunOnReaders(child, cmd, onChunk);
      if (ec && !isCancellation(ec)) {
        auditLog(ev::ExecFinish, reqID, res::Error);
        settle();
        std::string_view code = execErrorCode(ec);
        writeError(reqID, code, code);
      } else if (!sawFinal) {
        // Cancelled before the program started: the stream still ends with
        // its final frame, as for any other cancel.
        exec::Chunk last;
        last.Done = true;
        last.ExitCode = -1;
        onChunk(last);
      }
    } catch (const std::exception&) {
      // Nothing escapes the thread; the slot and the entry are given back below.
    }
    settle();
    finished->store(true);
  };

  try {
    // The list node exists before the thread starts, so handing it over
    // below cannot fail while the thread runs.
    std::list<execThread> node(1);
    node.back().ctx = child;
    node.back().finished = finished;
    node.back().thread = std::jthread(std::move(body));
    std::scoped_lock lock(execByIDMu);
    execThreads.splice(execThreads.end(), node);
  } catch (const std::exception&) {
    auditLog(ev::ExecFinish, reqID, res::Error);
    settle();
    writeError(reqID, tp::kErrExec, tp::kErrExec);
  }
}

void connState::handleExecCancel(const Request& r) {
  if (cancelExec(r.ReqID)) {
    auditLog(ev::ExecCancel, r.ReqID, res::OK);
    return;
  }
  writeError(r.ReqID, tp::kErrExecNotFound, kMsgExecNotFound);
}

void connState::cancelAllExec() {
  std::list<execThread> all;
  {
    std::scoped_lock lock(execByIDMu);
    execByID.clear();
    all.swap(execThreads);
  }
  if (all.empty()) return;
  for (auto& t : all) t.ctx->Cancel();
  // A command still writing must not wait on a peer that no longer reads:
  // with the socket closed its remaining frames fail at once.
  closeSocket();
  all.clear();  // joins every command's thread
}

}  // namespace server
