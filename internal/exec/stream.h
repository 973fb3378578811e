// Runs one command with its standard streams as byte streams: stdout and
// stderr handed over exactly as read, in large pieces, and stdin fed from a
// bounded buffer that the caller fills as its client sends. Nothing is
// turned into text here.
//
// Flow control both ways: a caller that takes its time with a piece of
// output holds the reading back, and through the full pipe the command; a
// command that does not read its input fills the pipe, then the buffer,
// and Input refuses more than maxInput bytes not yet taken, so a caller
// grants its client more only as onTaken reports room.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"

namespace exec {

// The largest piece of output read at once.
inline constexpr std::size_t kStreamReadBytes = 256 * 1024;

struct StreamCmd {
  // A bare name is looked up in the PATH of Env (the agent's own when Env
  // names none); a name with a slash is a path.
  std::string Command;
  std::vector<std::string> Args;  // passed as they are, one argument each
  std::string Dir;                // working directory; empty for the agent's own
  std::vector<std::string> Env;   // NAME=value, the whole environment; empty: the agent's own
  bool Stdin = false;             // a pipe fed through Input; otherwise the null device
};

// How the command ended: its exit status, or the signal that ended it
// (ExitCode -1 then).
struct Exit {
  int ExitCode = 0;
  int Signal = 0;
};

class StreamedCommand {
 public:
  // Called on the thread of Run, one piece at a time; isStderr tells which
  // stream the bytes came from.
  using OutputFunc = std::function<void(bool isStderr, std::string_view bytes)>;
  // Called on the command's input writer thread as bytes of input leave the
  // buffer: written into the pipe, or dropped once the command has closed
  // its end of it.
  using TakenFunc = std::function<void(std::size_t bytes)>;

  // Starts the program directly (never through a shell) in a session of its
  // own, so that Kill reaches everything it starts. Fails as Runner::Run
  // does before a program runs (EmptyCommand, CmdTooLarge, InvalidCWD, or
  // the system's error). With cmd.Stdin, an input writer thread runs until
  // the input ends, the command closes its input, or the object goes.
  static std::expected<std::unique_ptr<StreamedCommand>, std::error_code> Start(
      const StreamCmd& cmd, std::size_t maxInput, TakenFunc onTaken);
  // Kills the command's group if it still runs, ends the writer and reaps.
  ~StreamedCommand();
  StreamedCommand(const StreamedCommand&) = delete;
  StreamedCommand& operator=(const StreamedCommand&) = delete;

  // Input for the command (any thread). False, and nothing is kept, when
  // the buffer would then hold more than maxInput bytes not yet taken.
  // Input after EndInput, or without cmd.Stdin, is dropped.
  bool Input(std::string bytes);
  // The input's end: the pipe closes once the buffer is written.
  void EndInput();
  // Kills the command's process group (any thread); nothing once it has
  // been reaped.
  void Kill();

  // Reads stdout and stderr to their ends on the calling thread, handing
  // every piece to onOutput, then waits for the program. Once. ctx (may be
  // null) kills the group when it is cancelled.
  std::expected<Exit, std::error_code> Run(const base::ContextPtr& ctx, const OutputFunc& onOutput);

  // Ends the input writer at once (what it holds is dropped) and waits for
  // it; Input drops everything from now on.
  void StopInput();

 private:
  struct state;
  explicit StreamedCommand(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace exec
