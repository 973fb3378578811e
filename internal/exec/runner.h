// Runs one command to completion and hands its output, piece by piece, to the
// caller. The program is started directly (never through a shell), its
// standard output and standard error are read in parallel, and the run obeys a
// cancellation context: cancelling it kills the started process and every
// process of its group (each command runs in a session of its own).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "proc/process.h"

namespace exec {

// Request errors. Every other failure of Run is the operating system's error
// or the cancellation error of the context.
enum class Errc { EmptyCommand = 1, CmdTooLarge, InvalidCWD };
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

}  // namespace exec

template <>
struct std::is_error_code_enum<exec::Errc> : std::true_type {};

namespace exec {

// A request may carry at most this many bytes: the command, the input, and
// every argument plus one for its separator. Keeps the input within one pipe
// buffer and a request within one small frame.
inline constexpr std::size_t kMaxRequestBytes = 4096;

// Largest piece of output handed to the caller.
inline constexpr std::size_t kPieceBytes = 4096;

struct Cmd {
  std::string Command;            // a bare name is looked up in PATH; a name with a slash is a path
  std::vector<std::string> Args;  // passed as they are, one argument each
  std::string Dir;                // working directory; empty for the agent's own
  std::vector<std::string> Env;   // NAME=value, the whole environment; empty inherits the agent's
  std::string Input;              // standard input; empty means the null device
};

struct Chunk {
  // The bytes as read. A UTF-8 character cut by a read boundary is held back
  // and arrives whole at the front of the stream's next piece; bytes that are
  // not UTF-8 are left as they are (the JSON writer replaces them).
  std::string Data;
  std::string Stream;  // "stdout" or "stderr"; empty in the final piece
  bool IsTTY = false;  // the piece holds what looks like a terminal control sequence
  // More pieces of the same read follow at once: a writer may hold this one
  // back and send them together.
  bool More = false;
  bool Done = false;   // true only in the final piece
  int ExitCode = 0;    // final piece only: the exit status, -1 for a signal or a cancel
};

using ChunkFunc = std::function<void(const Chunk&)>;

// How the server runs one command.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Calls onChunk (which may be empty) on the calling thread, one piece at a
  // time, in the order read; returns only after the last call.
  //  - returns {}: the last piece was the final one with the exit code;
  //  - ctx cancelled: the last piece was a final one with -1, and the
  //    context's error is returned (also when the program had already ended);
  //  - a failure before the program started delivers nothing.
  virtual std::error_code Run(base::ContextPtr ctx, const Cmd& cmd, const ChunkFunc& onChunk) = 0;

  // As Run, except that the pieces of output before the final one may be
  // handed to onChunk on the runner's own reader threads: still one at a
  // time, in the order read, and never concurrently, but without waking the
  // calling thread for each piece. The final piece is delivered on the
  // calling thread after every other piece has returned.
  virtual std::error_code RunOnReaders(base::ContextPtr ctx, const Cmd& cmd,
                                       const ChunkFunc& onChunk) {
    return Run(std::move(ctx), cmd, onChunk);
  }
};

// Holds no state: one Runner serves any number of concurrent runs.
class Runner final : public CommandRunner {
 public:
  std::error_code Run(base::ContextPtr ctx, const Cmd& cmd, const ChunkFunc& onChunk) override;
  std::error_code RunOnReaders(base::ContextPtr ctx, const Cmd& cmd,
                               const ChunkFunc& onChunk) override;
};

// An error with added context that still compares equal to its code.
struct WrappedError {
  std::error_code code;
  std::string text;  // "<code's text>: <context>"
};
inline bool operator==(const WrappedError& e, Errc c) { return e.code == c; }

namespace detail {

// EmptyCommand for a blank command, CmdTooLarge beyond kMaxRequestBytes.
std::error_code validateCmd(const Cmd& cmd);

// The absolute directory the program will run in ("" for an empty dir), or
// InvalidCWD wrapped with the directory as requested.
std::expected<std::string, WrappedError> validateCWD(const std::string& dir);

// True when the bytes hold an escape that starts a terminal control sequence.
bool isTTY(std::string_view piece);

// Argument or environment strings with a NUL byte, which cannot reach a
// program whole.
bool anyNul(const Cmd& cmd);

// Starts cmd's program directly (no shell) in dir, in a session of its own,
// with in, out and err as its standard descriptors (proc::Spec::stdio) and
// cmd.Env as its whole environment (the agent's own, without its secrets,
// when empty). A bare name is looked up in the directories of searchDirs (a
// PATH value), or of the agent's own PATH when it is empty.
std::expected<proc::Process, std::error_code> startProgram(const Cmd& cmd, const std::string& dir,
                                                           int in, int out, int err,
                                                           const std::string& searchDirs = {});

}  // namespace detail

}  // namespace exec
