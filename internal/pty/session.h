// Terminal sessions: one command on a pseudo-terminal of its own, kept
// running independently of any client, plus the agent-wide slot counter that
// limits how many run at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "proc/process.h"

namespace pty {

// Typed input that the terminal does not take within this time fails: a
// program that never reads its terminal must not hold the writer (one
// client connection's request thread) for longer. A person typing into a
// busy program is far inside it.
inline constexpr std::chrono::milliseconds kInputTimeout{5000};
// Once the process has ended, output still in the terminal is read for at
// most this long; then the master side is closed and the slot given back,
// even when a background process of the session still holds the terminal.
// Enough to take the last screens of a finished program.
inline constexpr std::chrono::milliseconds kExitDrain{1000};

// The time bounds of a Manager's sessions; tests set them short.
struct Timing {
  std::chrono::milliseconds inputTimeout = kInputTimeout;
  std::chrono::milliseconds exitDrain = kExitDrain;
};

enum class Errc {
  MaxSessions = 1,   // every slot is taken
  InvalidSize,       // a column or row count of 0
  CommandRequired,   // empty or blank command
  Unavailable,       // the pseudo-terminal device cannot be used
  Closed,            // the session was closed
  EndOfFile,         // the terminal returned end of file
  ExitStatus,        // the process exited with a status other than 0
  Signaled,          // the process was ended by a signal
  InputTimeout,      // the terminal took no input within the input time limit
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

// A failed start: the code callers compare against (a pty::Errc, or the
// system error of the platform), and the text a client is shown. For
// Errc::Unavailable the text is "pty unavailable: " followed by the text of
// the platform error; for a platform error it names the failed step, for
// example `chdir /nope: No such file or directory`.
struct StartError {
  std::error_code code;
  std::string text;
};

// Everything a new session is started with; built afresh per session.
struct sessionConfig {
  std::string command;            // absolute path, or a bare name looked up in PATH
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working directory; empty keeps the agent's
  std::vector<std::string> env;   // extra NAME=value entries, applied last
};

using Option = std::function<void(sessionConfig&)>;
Option WithCommand(std::string command, std::vector<std::string> args);
Option WithDir(std::string dir);
// Extra NAME=value entries set over the terminal's environment.
Option WithEnv(std::vector<std::string> env);

// How a session's process ended: its exit code and no signal, or the signal
// that ended it and an exit code of -1.
struct ExitStatus {
  int code = -1;
  int signal = 0;
};

// Raised exactly once, when the session's process has ended and been reaped.
class EndSignal {
 public:
  bool Raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  void Wait() const;
  // True when raised within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  friend class Session;
  void raise();
  mutable std::mutex mu_;  // guards the wake-up of waiters on cv_
  mutable std::condition_variable cv_;
  std::atomic<bool> raised_{false};
};

class Manager;

// One running terminal. Created by Manager::NewSession only, always for a
// process that was started. Read is meant for one reader at a time; Write,
// Resize and Close may be called from any thread meanwhile.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One read of the terminal's output into buf; blocks until output is
  // there. Fails with Errc::Closed after Close, and with an I/O error or
  // Errc::EndOfFile once the terminal is gone. Returns 0 for a non-empty
  // buf only when WakeReader woke it before output came. beforeWait, when
  // given, runs each time no output is there yet, before the read waits for
  // some.
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf,
                                                   const std::function<void()>& beforeWait = {});
  // Makes a Read that waits for output return 0 (or the next one, when
  // none waits now), so that its reader can do other work in between.
  void WakeReader();
  // Types all of data into the terminal. Fails with Errc::InputTimeout when
  // the terminal stops taking input for the Manager's input time limit;
  // the bytes it took before that stay typed.
  std::expected<std::size_t, std::error_code> Write(std::string_view data);
  // Types what the terminal takes at once and returns how many bytes that
  // was (0 when it is full, closed or failed); never waits. The caller
  // hands the rest, if any, to Write.
  std::size_t TryWrite(std::string_view data);
  // Columns first. A 0 in either fails with Errc::InvalidSize and changes
  // nothing.
  std::error_code Resize(std::uint16_t cols, std::uint16_t rows);
  // Kills the process, closes the terminal and gives the slot back. Runs
  // once; every call returns the result of that run. Does not wait for the
  // process: its waiter reaps it and raises Done. The waiter calls it itself
  // once the process has ended and the exit drain has passed, so the slot
  // is held exactly as long as the master side is open.
  std::error_code Close();
  const EndSignal& Done() const noexcept { return done; }
  // Waits for Done and returns the process's result (empty for exit status 0).
  std::error_code Wait();
  // How the process ended; meaningful once Done is raised (an exit code of
  // -1 and no signal when its status could not be had).
  ExitStatus Exit() const noexcept { return exitStatus; }
  pid_t Pid() const noexcept { return process.Pid(); }

 private:
  friend class Manager;
  Session() = default;

  bool acquireFd();
  void releaseFd();
  // Waits until the terminal is ready for events. With woken given, a
  // WakeReader also ends the wait: then *woken is set.
  std::error_code waitReady(short events,
                            std::optional<std::chrono::steady_clock::time_point> until,
                            bool* woken = nullptr);
  void releaseSlot();
  void waitLoop();

  int ptmx = -1;    // master side of the terminal
  int wakeFd = -1;  // eventfd made readable by Close to wake blocked I/O
  int readerWakeFd = -1;  // eventfd made readable by WakeReader; Read empties it
  // Reaped by the waiter only; Close's kill never reaches it after that.
  proc::Process process;

  std::mutex fdMu;  // guards closing and inUse, so ptmx is closed only when idle
  std::condition_variable fdIdle;
  std::condition_variable closingSet;  // the waiter's exit drain ends early on Close
  bool closing = false;
  int inUse = 0;

  Timing timing;

  EndSignal done;
  std::error_code waitErr;  // written by the waiter before done is raised
  ExitStatus exitStatus;    // the same

  std::once_flag closeOnce;
  std::error_code closeErr;

  std::once_flag releaseOnce;
  std::function<void()> release;  // gives the slot back; may be empty

  std::optional<std::stop_callback<std::function<void()>>> watcher;
  std::jthread waiter;
};

// The terminal slot counter: one per agent. A max of 0 or below means no
// limit. Sessions may outlive their Manager.
class Manager {
 public:
  explicit Manager(int max, Timing timing = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reserves a slot, then starts the command on a new terminal of cols x rows.
  // On every failure the slot is given back before returning. A null ctx
  // never ends; otherwise the context's end closes the session (unless its
  // process has ended first).
  std::expected<std::shared_ptr<Session>, StartError> NewSession(base::ContextPtr ctx,
                                                                 std::uint16_t cols,
                                                                 std::uint16_t rows,
                                                                 std::span<const Option> opts);
  std::expected<std::shared_ptr<Session>, StartError> NewSession(
      base::ContextPtr ctx, std::uint16_t cols, std::uint16_t rows,
      std::initializer_list<Option> opts) {
    return NewSession(std::move(ctx), cols, rows, std::span<const Option>(opts.begin(), opts.size()));
  }

  // Slots currently reserved.
  int Active() const;

  // Takes one slot and returns the function that gives it back; calling that
  // function more than once gives back one slot only. Used by NewSession.
  std::expected<std::function<void()>, std::error_code> reserve();

 private:
  struct slots {
    int max = 0;
    mutable std::mutex mu;  // guards active
    int active = 0;
  };
  std::shared_ptr<slots> state;
  Timing timing_;  // handed to every new session
};

// Returned by value (no copy or move needed): `pty::Manager m = pty::NewManager(4);`
Manager NewManager(int max);

namespace detail {

// A failed step of starting a process; path is empty when the step has none.
struct startFailure {
  std::string op;
  std::string path;
  std::error_code code;
  std::string detail;  // replaces the code's own text when set
  // "op path: reason"
  std::string text() const;
};

bool isUnavailable(const startFailure& f);
bool isProcessDone(std::error_code ec);
// The error NewSession returns for a failed start.
StartError wrapStartError(const startFailure& f);

}  // namespace detail

}  // namespace pty

template <>
struct std::is_error_code_enum<pty::Errc> : std::true_type {};
