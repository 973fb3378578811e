// RUN (on the channel only): one command with byte streams. Its stdout and
// stderr go back as Data items of the request's stream, exactly as read; the
// client's Data items feed its stdin, within a window the agent grants as
// it writes into the pipe; RUN_EXIT carries how it ended. The command
// shares EXEC's slots and cancel registry, and dies with the connection.
#include <exception>
#include <map>

#include "audit/audit.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "exec/clientenv.h"
#include "exec/loginpath.h"
#include "exec/stream.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;
namespace ev = audit::type;
namespace res = audit::result;

namespace {

// The client's side of a running command's stream: its input.
class runInput final : public streamHandler {
 public:
  explicit runInput(std::shared_ptr<exec::StreamedCommand> cmd) : cmd_(std::move(cmd)) {}
  bool onData(channel::Part part, std::string&& bytes) override {
    if (part != channel::Part::Input) return true;  // a client sends nothing else
    return cmd_->Input(std::move(bytes));           // false: beyond the window
  }
  void onEnd(channel::Part part) override {
    if (part == channel::Part::Input) cmd_->EndInput();
  }

 private:
  std::shared_ptr<exec::StreamedCommand> cmd_;
};

std::string runExitPayload(std::uint32_t stream, const exec::Exit& e) {
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("stream", std::int64_t(stream))
      .Field("exit_code", std::int64_t(e.ExitCode))
      .Field("signal", std::int64_t(e.Signal))
      .EndObject();
  return w.Take();
}

}  // namespace

void connState::handleRun(const Request& r) {
  // Byte streams exist only on the channel; elsewhere RUN is unknown.
  if (!onChannel()) {
    writeError(r.ReqID, sessionError(Refusal::UnknownMessage));
    return;
  }
  std::uint32_t stream = 0;
  std::string dir;
  std::map<std::string, std::string> env;
  exec::StreamCmd cmd;
  bool shellLine = false;
  {
    jsoncodec::Fields f;
    f.Add("stream", stream)
        .Add("command", cmd.Command)
        .Add("args", cmd.Args)
        .Add("dir", dir)
        .Add("env", env)
        .Add("stdin", cmd.Stdin)
        .Add("shell", shellLine);
    if (!decodePayload(r, f)) return;
  }
  if (stream == 0) {
    writeError(r.ReqID, sessionError(Refusal::InvalidPayload));
    return;
  }
  // A command line is the user's shell's to read, as a remote shell runs
  // one; otherwise the program and its arguments are taken as given.
  if (shellLine && !base::trimSpace(cmd.Command).empty()) {
    cmd.Args = {"-c", std::move(cmd.Command)};
    cmd.Command = config::defaultShell();
  }
  // The agent's own environment with the PATH a login gives the user, then
  // the client's terminal and language settings; a directory taken from the
  // home, as a login would.
  auto base = config::ChildEnvironment();
  if (auto path = exec::LoginPath()) base = exec::MergeEnv(std::move(base), {"PATH=" + *path});
  cmd.Env = exec::MergeEnv(std::move(base), exec::ClientEnv(env));
  cmd.Dir = exec::StartDir(dir, base::homeDir());
  if (!tryAcquireExecSlot()) {
    writeError(r.ReqID, execError(Refusal::TooManyExec));
    return;
  }

  base::ContextPtr child = ctx_->Child();
  const std::string reqID = r.ReqID;
  auto settle = commandSettler(reqID, child);  // before RUN_EXIT is written

  // Window grants come from the command's input writer, which the command's
  // thread ends before it finishes; this connection outlives that thread.
  auto started = exec::StreamedCommand::Start(
      cmd, channel::kStreamWindow,
      [this, stream](std::size_t n) { writeWindow(stream, std::uint32_t(n)); });
  if (!started) {
    auditLog(ev::ExecStart, reqID, res::Error);
    settle();
    writeError(reqID, execError(started.error()));
    return;
  }
  std::shared_ptr<exec::StreamedCommand> run = std::move(*started);
  auto input = std::make_shared<runInput>(run);
  if (!registerStream(stream, input)) {
    settle();  // run's end kills the command
    writeError(reqID, sessionError(Refusal::InvalidPayload));
    return;
  }
  registerExec(reqID, [child] { child->Cancel(); });
  auditLog(ev::ExecStart, reqID, res::Started);

  auto body = [this, run, input, stream, reqID, child, settle](std::stop_token) {
    std::expected<exec::Exit, std::error_code> end = std::unexpected(std::error_code());
    try {
      end = run->Run(child, [&](bool isStderr, std::string_view bytes) {
        (void)writeData(stream, isStderr ? channel::Part::Stderr : channel::Part::Output, bytes);
      });
      (void)writeData(stream, channel::Part::Output, "", false);
      (void)writeData(stream, channel::Part::Stderr, "", false);
    } catch (const std::exception&) {
      end = std::unexpected(std::make_error_code(std::errc::state_not_recoverable));
    }
    // Input that still comes is dropped from here on.
    dropStream(stream, input.get());
    run->StopInput();
    settle();
    if (end) {
      auditLog(ev::ExecFinish, reqID, res::OK);
      writeMessage(tp::kRunExit, "", reqID, runExitPayload(stream, *end));
    } else {
      auditLog(ev::ExecFinish, reqID, res::Error);
      writeError(reqID, execError(end.error()));
    }
  };

  if (!startCommandThread(child, std::move(body))) {
    dropStream(stream, input.get());
    run->Kill();
    auditLog(ev::ExecFinish, reqID, res::Error);
    settle();
    refuseNoThread(reqID);
  }
}

}  // namespace server
