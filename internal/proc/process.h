#pragma once
// Starting, waiting for and killing child processes.
//
// Every process the agent starts goes through Start: its descriptors, its
// environment, its signal state and the report of a failed start are decided
// here once. A Process is reaped by exactly one Wait, and no signal is sent
// once it has been reaped, when its pid may already belong to someone else.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace proc {

enum class Errc {
  NotInPath = 1,  // LookPath found no executable file
  AlreadyReaped,  // Wait after the process was reaped
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

}  // namespace proc

template <>
struct std::is_error_code_enum<proc::Errc> : std::true_type {};

namespace proc {

// Owns one descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};
// A pipe whose both ends are close-on-exec: the child gets only the end it
// is given through Spec::stdio.
std::expected<Pipe, std::error_code> MakePipe();

// Stands in Spec::stdio for the null device.
inline constexpr int kNullDevice = -1;
// Stands in Spec::stdio for the agent's own descriptor of that number.
inline constexpr int kInherit = -2;

// What to start. Everything is prepared before the process exists: between
// its creation and the program's start only async-signal-safe calls run.
struct Spec {
  // The program. With searchPath, a name without a slash is looked up in the
  // directories of the agent's PATH as execvp does (an empty entry is the
  // working directory, a file that is not executable is passed over);
  // otherwise it is used as a path.
  std::string program;
  bool searchPath = false;
  // With searchPath: a PATH value whose directories are searched in place
  // of the agent's own; empty searches the agent's PATH.
  std::string searchDirs;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value, the program's whole environment
  std::string dir;                // working directory; empty keeps the agent's
  // The descriptors that become the program's 0, 1 and 2: any open
  // descriptor (a pipe's end, a terminal), kNullDevice or kInherit. Every
  // other descriptor is closed in the program.
  std::array<int, 3> stdio{kNullDevice, kNullDevice, kNullDevice};
  bool newSession = false;  // leader of a new session (and so of a new group)
  bool newGroup = false;    // leader of a new process group in the agent's session
  // stdio[0], a terminal, becomes the controlling terminal; needs newSession.
  bool controllingTerminal = false;
};

// The step of a start that failed. Prepare runs in the agent (descriptors,
// memory, process creation); the others run in the child, which reports their errno.
enum class Step { Prepare, NewSession, NewGroup, ControllingTerminal, Stdio, Chdir, Exec };

struct StartError {
  Step step;
  std::error_code code;  // a system error
};

class Process;

// Starts the program with default signal dispositions and no signal blocked,
// whatever the agent has set for itself. Returns once the program runs, or
// with the failed step; a child that failed has been reaped.
std::expected<Process, StartError> Start(const Spec& spec);

// Looks a bare name up in the absolute directories of the agent's PATH and
// returns the first regular, executable file; a name with a slash is
// returned as it is. Relative entries are skipped, so a bare name never runs
// a program that merely sits in the working directory. Errc::NotInPath when
// there is none.
std::expected<std::string, std::error_code> LookPath(const std::string& name);

// A started process. Kill and Wait may be called from different threads.
class Process {
 public:
  Process() noexcept;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process never waited for is killed and reaped here, so no zombie is
  // left behind; this waits for it to end.
  ~Process();

  pid_t Pid() const noexcept;

  // Waits until the process has ended and reaps it; returns its wait status.
  // Only one call reaps: any later one fails with Errc::AlreadyReaped.
  std::expected<int, std::error_code> Wait();

  // True once the process has ended, false when deadline passes first. Does
  // not reap: Wait then returns at once.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Sends sig to the process, or to its process group (for a process started
  // with newGroup or newSession). Does nothing once the process has been
  // reaped; a process that has already gone is not an error.
  std::error_code Kill(int sig = SIGKILL);
  std::error_code KillGroup(int sig = SIGKILL);

 private:
  struct state;
  friend std::expected<Process, StartError> Start(const Spec& spec);
  explicit Process(std::unique_ptr<state> s) noexcept;
  std::error_code signal(bool group, int sig);

  std::unique_ptr<state> s_;
};

// What Capture saw of a program.
struct Captured {
  std::string out;          // its standard output, at most the limit
  int status = -1;          // its wait status, when it ended within the limits
  bool timedOut = false;    // killed at the deadline
  bool tooLarge = false;    // killed when its output passed the limit
  bool readFailed = false;  // reading its output failed
};

// Runs spec's program with its standard output on a pipe (spec.stdio[1] is
// replaced) and collects that output until the program has closed it and
// ended. A program still running at timeout, or printing more than
// maxOutput bytes, is killed with its process group (spec.newGroup or
// newSession makes one), so that whatever it started ends too. Fails only
// when the program cannot be started.
std::expected<Captured, std::error_code> Capture(Spec spec,
                                                 std::chrono::steady_clock::duration timeout,
                                                 std::size_t maxOutput);

}  // namespace proc
