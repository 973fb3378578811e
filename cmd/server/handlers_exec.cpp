// EXEC and EXEC_CANCEL: one command per request on a thread of its own, its
// output streamed back as EXEC_OUTPUT frames; at most MaxConcurrentExec
// commands per connection, all of them killed when the connection ends.
#include <exception>

#include "audit/audit.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "exec/clientenv.h"
#include "exec/runner.h"
#include "server/conn.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;
namespace ev = audit::type;
namespace res = audit::result;

namespace {
bool isCancellation(std::error_code ec) {
  return ec == base::CtxErrc::Canceled || ec == base::CtxErrc::DeadlineExceeded;
}
}  // namespace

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

std::function<void()> connState::commandSettler(const std::string& reqID, base::ContextPtr child) {
  auto settled = std::make_shared<bool>(false);
  return [this, reqID, child = std::move(child), settled] {
    if (std::exchange(*settled, true)) return;
    clearExec(reqID);
    child->Cancel();
    releaseExecSlot();
  };
}

bool connState::startCommandThread(const base::ContextPtr& child,
                                   std::function<void(std::stop_token)> body) {
  // Threads of commands that have ended are joined here.
  try {
    return execThreads.Start(child, std::move(body));
  } catch (const std::exception&) {
    return false;
  }
}

void connState::refuseNoThread(const std::string& reqID) {
  writeError(reqID, execError(std::make_error_code(std::errc::resource_unavailable_try_again)));
}

void connState::handleExec(const Request& r) {
  exec::Cmd cmd;
  {
    jsoncodec::Fields f;
    f.Add("command", cmd.Command).Add("args", cmd.Args).Add("dir", cmd.Dir).Add("input", cmd.Input);
    if (!decodePayload(r, f)) return;
  }
  // On the channel a command starts in the user's home, as over a remote
  // shell; a relative directory is taken from there.
  if (onChannel()) cmd.Dir = exec::StartDir(cmd.Dir, base::homeDir());
  if (!tryAcquireExecSlot()) {
    writeError(r.ReqID, execError(Refusal::TooManyExec));
    return;
  }

  base::ContextPtr child = ctx_->Child();
  std::string reqID = r.ReqID;
  registerExec(reqID, [child] { child->Cancel(); });
  auditLog(ev::ExecStart, reqID, res::Started);

  // Runs before the command's last frame is written.
  auto settle = commandSettler(reqID, child);

  auto body = [this, cmd = std::move(cmd), reqID, child, settle](std::stop_token) {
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
        writeFrame(std::move(frame), !c.More);  // the pieces of one read wake the I/O thread once
      };
      // Pieces are written from the runner's readers: one thread hand-off less per
      // piece. The final piece still comes here, after all of them.
      std::error_code ec = server_->runner->RunOnReaders(child, cmd, onChunk);
      if (ec && !isCancellation(ec)) {
        auditLog(ev::ExecFinish, reqID, res::Error);
        settle();
        writeError(reqID, execError(ec));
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
  };

  if (!startCommandThread(child, std::move(body))) {
    auditLog(ev::ExecFinish, reqID, res::Error);
    settle();
    refuseNoThread(reqID);
  }
}

void connState::handleExecCancel(const Request& r) {
  if (cancelExec(r.ReqID)) {
    auditLog(ev::ExecCancel, r.ReqID, res::OK);
    return;
  }
  writeError(r.ReqID, execError(Refusal::ExecNotRunning));
}

void connState::cancelAllExec() {
  {
    std::scoped_lock lock(execByIDMu);
    execByID.clear();
  }
  auto running = execThreads.Close();  // no command starts after this
  if (running.empty()) return;
  for (auto& ctx : running) ctx->Cancel();
  // A command still writing must not wait on a peer that no longer reads:
  // with the socket closed its remaining frames fail at once.
  closeSocket();
  execThreads.JoinAll();
}

}  // namespace server
