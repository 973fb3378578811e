#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

namespace proc {

namespace {

class ErrCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "proc"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::NotInPath:
        return "executable file not found in PATH";
      case Errc::AlreadyReaped:
        return "process already reaped";
    }
    return "unknown proc error";
  }
};

std::error_code sysErr(int e) { return {e, std::system_category()}; }

int retryOpen(const char* path, int flags) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// What the child writes to the report pipe when a step fails; one write of a
// few bytes to a pipe is atomic.
struct report {
  int step;
  int err;
};

// Everything the child needs, in a form it can use without allocating.
struct childPlan {
  std::vector<char*> argv, envp;
  std::vector<const char*> candidates;  // paths to try, in order
  const char* dir = nullptr;
  std::array<int, 3> stdio{};  // a descriptor, or kInherit
  bool newSession = false, newGroup = false, controllingTerminal = false;
  int reportFd = -1;
  int maxFd = 0;  // the highest descriptor number possible, for closing without close_range
};

[[noreturn]] void childFail(int reportFd, Step step) {
  report r{int(step), errno};
  ssize_t ignored = ::write(reportFd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child until its exec, in the agent's memory (see
// spawnChild): async-signal-safe calls only, nothing allocated, nothing of
// the agent's written.
[[noreturn]] void runChild(const childPlan& p) {
  // Ignored signals survive exec: the program starts with the defaults.
  // Every signal is still blocked here, so no handler of the agent can run
  // in the child before its disposition is reset.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.newSession && ::setsid() < 0) childFail(p.reportFd, Step::NewSession);
  if (!p.newSession && p.newGroup && ::setpgid(0, 0) != 0) childFail(p.reportFd, Step::NewGroup);
  if (p.controllingTerminal && ::ioctl(p.stdio[0], TIOCSCTTY, 0) != 0)
    childFail(p.reportFd, Step::ControllingTerminal);

  // Sources below 3 are first moved out of the way, so that putting one in
  // place never overwrites another; dup2 then also clears close-on-exec.
  std::array<int, 3> src = p.stdio;
  for (int& fd : src) {
    if (fd == kInherit || fd > 2) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) childFail(p.reportFd, Step::Stdio);
  }
  for (int i = 0; i < 3; ++i)
    if (src[i] != kInherit && ::dup2(src[i], i) < 0) childFail(p.reportFd, Step::Stdio);

  // The program starts with 0, 1 and 2 only: the agent's own descriptors are
  // close-on-exec already, and this also covers any that a library opened
  // without the flag. Marked rather than closed, so the report pipe stays
  // open until the exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= p.maxFd; ++fd)
      if (fd != p.reportFd) ::close(fd);
  }
  if (p.dir && ::chdir(p.dir) != 0) childFail(p.reportFd, Step::Chdir);

  // The PATH search of execvp: a file that is missing or not executable is
  // passed over, any other failure ends the search; when nothing ran, a
  // permission error found on the way is the one reported.
  auto passOver = [](int e) {
    return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT;
  };
  bool denied = false, stopped = false;
  int err = ENOENT;
  for (const char* path : p.candidates) {
    ::execve(path, p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (!passOver(err)) {
      stopped = true;
      break;
    }
  }
  errno = denied && !stopped ? EACCES : err;
  childFail(p.reportFd, Step::Exec);
}

// Creates the child with vfork: the agent's memory is shared with it instead
// of copied, and the agent's thread waits until the child has run exec or
// _exit. Starting a program then costs the same in a large process as in a
// small one. A function of its own, so that nothing of the caller's frame
// lives across the two returns.
__attribute__((noinline)) pid_t spawnChild(const childPlan& p) {
  pid_t pid = ::vfork();
  if (pid == 0) runChild(p);
  return pid;
}

// The PATH value dirs (the agent's PATH when empty) split into the files to
// try for a bare name, as execvp does (an empty entry is the working
// directory).
std::vector<std::string> searchCandidates(const std::string& name, const std::string& dirs) {
  const char* env = dirs.empty() ? std::getenv("PATH") : dirs.c_str();
  std::string_view rest = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

int highestFd() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65535;
  return int(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - 1;
}

}  // namespace

const std::error_category& category() noexcept {
  static const ErrCategory cat;
  return cat;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);  // not retried: on Linux the descriptor is gone either way
  fd_ = -1;
}

std::expected<Pipe, std::error_code> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(sysErr(errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

struct Process::state {
  pid_t pid = -1;
  std::mutex mu;  // guards reaped; held across the reaping waitpid so that no signal races it
  bool reaped = false;
};

std::expected<Process, StartError> Start(const Spec& spec) {
  auto prepFailed = [](int e) { return std::unexpected(StartError{Step::Prepare, sysErr(e)}); };
  try {
    childPlan plan;
    // Strings the plan points into; they outlive the child's exec.
    std::vector<std::string> argv = spec.argv, env = spec.env, candidates;
    if (argv.empty()) argv.push_back(spec.program);
    for (auto& a : argv) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    if (spec.program.empty()) return prepFailed(ENOENT);
    if (spec.searchPath && spec.program.find('/') == std::string::npos)
      candidates = searchCandidates(spec.program, spec.searchDirs);
    else
      candidates.push_back(spec.program);
    for (auto& c : candidates) plan.candidates.push_back(c.c_str());
    plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

    Fd nullIn, nullOut;
    for (int i = 0; i < 3; ++i) {
      int fd = spec.stdio[std::size_t(i)];
      if (fd == kNullDevice) {
        Fd& null = i == 0 ? nullIn : nullOut;
        if (null.get() < 0) null = Fd(retryOpen("/dev/null", i == 0 ? O_RDONLY : O_WRONLY));
        if (null.get() < 0) return prepFailed(errno);
        fd = null.get();
      } else if (fd < 0 && fd != kInherit) {
        return prepFailed(EBADF);
      }
      plan.stdio[std::size_t(i)] = fd;
    }
    plan.newSession = spec.newSession;
    plan.newGroup = spec.newGroup;
    plan.controllingTerminal = spec.controllingTerminal;
    plan.maxFd = highestFd();

    auto reportPipe = MakePipe();
    if (!reportPipe) return prepFailed(reportPipe.error().value());
    plan.reportFd = reportPipe->write.get();

    // Allocated before the process exists, so that nothing after a
    // successful start can fail.
    auto st = std::make_unique<Process::state>();

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = spawnChild(plan);
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reportPipe->write.reset();  // the child's copy closes at its exec
    if (pid < 0) return prepFailed(forkErr);

    report r{};
    std::size_t got = 0;
    while (got < sizeof r) {
      ssize_t n = ::read(reportPipe->read.get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got == sizeof r) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(StartError{Step(r.step), sysErr(r.err)});
    }
    st->pid = pid;
    return Process(std::move(st));
  } catch (const std::bad_alloc&) {
    return prepFailed(ENOMEM);
  }
}

std::expected<std::string, std::error_code> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(make_error_code(Errc::NotInPath));
}

Process::Process(std::unique_ptr<state> s) noexcept : s_(std::move(s)) {}

Process::Process() noexcept = default;
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process old(std::move(*this));  // ends and reaps what this held
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_) return;
  (void)Kill();
  (void)Wait();
}

pid_t Process::Pid() const noexcept { return s_ ? s_->pid : -1; }

std::expected<int, std::error_code> Process::Wait() {
  const auto reapedAlready = std::unexpected(make_error_code(Errc::AlreadyReaped));
  if (!s_) return reapedAlready;
  {
    std::scoped_lock lock(s_->mu);
    if (s_->reaped) return reapedAlready;
  }
  // Wait without reaping, so that a signal sent meanwhile still reaches this
  // process and no other that was given its pid.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(s_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    std::scoped_lock lock(s_->mu);
    if (s_->reaped) return reapedAlready;
    s_->reaped = true;  // nothing left to reap or signal
    return std::unexpected(sysErr(e));
  }
  std::scoped_lock lock(s_->mu);
  if (s_->reaped) return reapedAlready;
  int status = 0;
  pid_t r;
  do r = ::waitpid(s_->pid, &status, 0);
  while (r < 0 && errno == EINTR);
  int e = errno;
  s_->reaped = true;
  if (r < 0) return std::unexpected(sysErr(e));
  return status;
}

bool Process::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!s_) return true;
  Fd exited;
  {
    std::scoped_lock lock(s_->mu);
    if (s_->reaped) return true;
    // Opened while the pid is still ours; it tells of this process only.
    exited = Fd(int(::syscall(SYS_pidfd_open, s_->pid, 0)));
  }
  using namespace std::chrono;
  auto msLeft = [&] {
    auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    return int(std::clamp<decltype(left)>(left, 0, INT_MAX));
  };
  for (;;) {
    int timeout = msLeft();
    if (exited.get() >= 0) {
      struct pollfd p {
        exited.get(), POLLIN, 0
      };
      int n = ::poll(&p, 1, timeout);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    } else {
      // No pidfd on this kernel: look now and then.
      siginfo_t info{};
      int rc = ::waitid(P_PID, id_t(s_->pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (rc != 0 && errno != EINTR) return true;  // gone (or reaped by Wait): it has ended
      if (rc == 0 && info.si_pid != 0) return true;
      std::this_thread::sleep_for(std::min(milliseconds(10), milliseconds(timeout)));
    }
    if (timeout == 0) return false;
  }
}

std::error_code Process::Kill(int sig) { return signal(false, sig); }
std::error_code Process::KillGroup(int sig) { return signal(true, sig); }

// The one place a signal is sent to a started process.
std::error_code Process::signal(bool group, int sig) {
  if (!s_) return {};
  std::scoped_lock lock(s_->mu);
  if (s_->reaped) return {};
  if (::kill(group ? -s_->pid : s_->pid, sig) != 0 && errno != ESRCH) return sysErr(errno);
  return {};
}

namespace {

using steadyClock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline has passed; false on time-out.
bool waitReadable(int fd, steadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    int timeout = int(std::clamp<decltype(left)>(left, 0, INT_MAX));
    struct pollfd p {
      fd, POLLIN, 0
    };
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report it
    if (n == 0 && timeout == 0) return false;
  }
}

}  // namespace

std::expected<Captured, std::error_code> Capture(Spec spec, steadyClock::duration timeout,
                                                 std::size_t maxOutput) {
  const auto deadline = steadyClock::now() + timeout;
  auto pipe = MakePipe();
  if (!pipe) return std::unexpected(pipe.error());
  spec.stdio[1] = pipe->write.get();
  auto child = Start(spec);
  pipe->write.reset();  // only the child writes now, so its exit ends our reads
  if (!child) return std::unexpected(child.error().code);
  Fd readEnd = std::move(pipe->read);

  Captured c;
  char buf[65536];
  for (;;) {
    if (!waitReadable(readEnd.get(), deadline)) {
      c.timedOut = true;
      break;
    }
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.readFailed = true;
      break;
    }
    if (n == 0) break;
    if (c.out.size() + std::size_t(n) > maxOutput) {
      c.tooLarge = true;
      break;
    }
    c.out.append(buf, static_cast<std::size_t>(n));
  }
  readEnd.reset();  // a child still writing gets a broken pipe and ends
  // A program that closed its output and hangs is bounded too.
  if (!c.timedOut && !child->WaitUntil(deadline)) c.timedOut = true;
  // Before the reap, while the group is still the program's own to signal.
  if (c.timedOut || c.tooLarge) (void)child->KillGroup(SIGKILL);
  auto status = child->Wait();
  if (status && !c.timedOut && !c.tooLarge) c.status = *status;
  return c;
}

}  // namespace proc
