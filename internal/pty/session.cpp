#include "pty/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "proc/process.h"

namespace pty {

namespace {

using base::trimSpace;

class PtyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "pty"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::MaxSessions:
        return "maximum pty sessions reached";
      case Errc::InvalidSize:
        return "pty size must be greater than zero";
      case Errc::CommandRequired:
        return "pty command required";
      case Errc::Unavailable:
        return "pty unavailable";
      case Errc::Closed:
        return "pty closed";
      case Errc::EndOfFile:
        return "end of file";
      case Errc::ExitStatus:
        return "process exited with a non-zero status";
      case Errc::Signaled:
        return "process ended by a signal";
      case Errc::InputTimeout:
        return "pty input not accepted: the terminal is not reading";
    }
    return "unknown pty error";
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

StartError fromCode(std::error_code ec) { return {ec, ec.message()}; }

// The program to execute: a command with a slash is used as given (relative
// to the working directory of the process); a bare name is looked up in the
// absolute directories of the agent's PATH only, so it never runs a program
// that merely happens to sit in the working directory.
std::expected<std::string, detail::startFailure> lookPath(const std::string& command) {
  auto found = proc::LookPath(command);
  if (found) return *found;
  detail::startFailure f;
  f.op = "exec";
  f.path = "\"" + command + "\"";
  f.code = std::error_code(ENOENT, std::system_category());
  f.detail = found.error().message();
  return std::unexpected(f);
}

// The agent's environment without its secrets, then TERM, then the
// configured extras; a name that occurs again replaces the earlier value in
// place.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t, std::less<>> index;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
      return;
    }
    index.emplace(std::move(name), out.size());
    out.push_back(std::move(entry));
  };
  for (auto& e : config::ChildEnvironment()) put(std::move(e));
  put("TERM=xterm-256color");
  for (const auto& e : extra) put(e);
  return out;
}

// The failed step of a start, named as the operation that failed.
detail::startFailure childFailureToStart(const proc::StartError& e, const std::string& dir,
                                         const std::string& program) {
  detail::startFailure f;
  f.code = e.code;
  switch (e.step) {
    case proc::Step::NewSession:
    case proc::Step::NewGroup:
      f.op = "setsid";
      break;
    case proc::Step::ControllingTerminal:
      f.op = "ioctl TIOCSCTTY";
      break;
    case proc::Step::Stdio:
      f.op = "dup2";
      break;
    case proc::Step::Chdir:
      f.op = "chdir";
      f.path = dir;
      break;
    case proc::Step::Prepare:
    case proc::Step::Exec:
      f.op = "exec";
      f.path = program;
      break;
  }
  return f;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);  // EINTR on close still frees the descriptor on Linux
  fd = -1;
}

// An open pseudo-terminal pair, closed on scope exit unless taken.
struct ptyPair {
  int master = -1;
  int slave = -1;
  ~ptyPair() {
    closeFd(master);
    closeFd(slave);
  }
};

std::expected<void, detail::startFailure> openPair(ptyPair& p, std::uint16_t cols,
                                                   std::uint16_t rows) {
  auto fail = [](std::string op, std::string path) {
    detail::startFailure f{std::move(op), std::move(path), base::lastErr(), {}};
    return std::unexpected(f);
  };
  do p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  while (p.master < 0 && errno == EINTR);
  if (p.master < 0) return fail("open", "/dev/ptmx");
  if (::grantpt(p.master) != 0) return fail("grantpt", "/dev/ptmx");
  if (::unlockpt(p.master) != 0) return fail("unlockpt", "/dev/ptmx");
  char name[128];
  if (int rc = ::ptsname_r(p.master, name, sizeof name); rc != 0) {
    errno = rc;
    return fail("ptsname", "/dev/ptmx");
  }
  do p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  while (p.slave < 0 && errno == EINTR);
  if (p.slave < 0) return fail("open", name);
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(p.slave, TIOCSWINSZ, &ws) != 0) return fail("ioctl TIOCSWINSZ", "");
  // Reads and writes wait in poll() together with the close wake-up, so the
  // descriptor itself never blocks.
  int fl = ::fcntl(p.master, F_GETFL);
  if (fl < 0 || ::fcntl(p.master, F_SETFL, fl | O_NONBLOCK) != 0) return fail("fcntl", "/dev/ptmx");
  return {};
}

}  // namespace

const std::error_category& category() noexcept {
  static const PtyCategory cat;
  return cat;
}

Option WithCommand(std::string command, std::vector<std::string> args) {
  return [command = std::move(command), args = std::move(args)](sessionConfig& c) {
    c.command = command;
    c.args = args;
  };
}

Option WithDir(std::string dir) {
  return [dir = std::move(dir)](sessionConfig& c) { c.dir = dir; };
}

Option WithEnv(std::vector<std::string> env) {
  return [env = std::move(env)](sessionConfig& c) { c.env = env; };
}

void EndSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return Raised(); });
}

bool EndSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return Raised(); });
}

void EndSignal::raise() {
  {
    std::scoped_lock lock(mu_);
    raised_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

Manager::Manager(int max, Timing timing) : state(std::make_shared<slots>()), timing_(timing) {
  state->max = max;
}

Manager NewManager(int max) { return Manager(max); }

int Manager::Active() const {
  std::scoped_lock lock(state->mu);
  return state->active;
}

std::expected<std::function<void()>, std::error_code> Manager::reserve() {
  std::scoped_lock lock(state->mu);
  if (state->max > 0 && state->active >= state->max) return std::unexpected(Errc::MaxSessions);
  ++state->active;
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [st = state, released] {
    if (released->exchange(true)) return;
    std::scoped_lock l(st->mu);
    if (st->active > 0) --st->active;
  };
}

std::expected<std::shared_ptr<Session>, StartError> Manager::NewSession(
    base::ContextPtr ctx, std::uint16_t cols, std::uint16_t rows, std::span<const Option> opts) {
  auto release = reserve();
  if (!release) return std::unexpected(fromCode(release.error()));
  // From here on every failure gives the slot back first.
  auto fail = [&](StartError e) {
    (*release)();
    return std::unexpected(std::move(e));
  };
  if (cols == 0 || rows == 0) return fail(fromCode(Errc::InvalidSize));

  sessionConfig cfg;
  for (const Option& o : opts)
    if (o) o(cfg);
  if (trimSpace(cfg.command).empty()) return fail(fromCode(Errc::CommandRequired));

  auto program = lookPath(cfg.command);
  if (!program) return fail(detail::wrapStartError(program.error()));

  ptyPair pair;
  if (auto r = openPair(pair, cols, rows); !r) return fail(detail::wrapStartError(r.error()));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(fromCode(base::lastErr()));
  int readerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (readerWake < 0) {
    auto ec = base::lastErr();
    ::close(wake);
    return fail(fromCode(ec));
  }

  // Allocated before the process exists, so that nothing after a successful
  // start can fail for want of memory.
  std::shared_ptr<Session> s(new Session());

  // A new session whose controlling terminal is the slave side.
  proc::Spec spec;
  spec.program = *program;
  spec.argv.push_back(cfg.command);
  spec.argv.insert(spec.argv.end(), cfg.args.begin(), cfg.args.end());
  spec.env = buildEnv(cfg.env);
  spec.dir = cfg.dir;
  spec.stdio = {pair.slave, pair.slave, pair.slave};
  spec.newSession = true;
  spec.controllingTerminal = true;
  auto started = proc::Start(spec);
  closeFd(pair.slave);
  if (!started) {
    ::close(wake);
    ::close(readerWake);
    if (started.error().step == proc::Step::Prepare) return fail(fromCode(started.error().code));
    return fail(detail::wrapStartError(childFailureToStart(started.error(), cfg.dir, *program)));
  }

  s->ptmx = std::exchange(pair.master, -1);
  s->wakeFd = wake;
  s->readerWakeFd = readerWake;
  s->process = std::move(*started);
  s->release = std::move(*release);
  s->timing = timing_;
  Session* raw = s.get();
  try {
    s->waiter = std::jthread([raw] { raw->waitLoop(); });
  } catch (const std::system_error& e) {
    // No waiter: end and reap the process here. Dropping the session then
    // closes the terminal and gives the slot back before we return.
    (void)s->process.Kill();
    (void)s->process.Wait();
    return std::unexpected(StartError{e.code(), std::string("start waiter: ") + e.what()});
  }
  if (ctx) {
    // Runs at once when the context has already ended.
    s->watcher.emplace(ctx->Token(), std::function<void()>([raw] {
                         if (!raw->done.Raised()) raw->Close();
                       }));
  }
  return s;
}

Session::~Session() {
  watcher.reset();  // waits for a running callback, so Close below is the only one
  // A session dropped while its process still runs cannot be reached by
  // anyone any more: end the process so the waiter can reap it.
  Close();
  if (waiter.joinable()) waiter.join();
  closeFd(wakeFd);
  closeFd(readerWakeFd);
}

void Session::waitLoop() {
  // The one reap of the process; Close signals it only until then.
  auto st = process.Wait();
  std::error_code err;
  if (!st) {
    err = st.error();
  } else if (WIFEXITED(*st)) {
    if (WEXITSTATUS(*st) != 0) err = Errc::ExitStatus;
    exitStatus = {WEXITSTATUS(*st), 0};
  } else {
    err = Errc::Signaled;
    if (WIFSIGNALED(*st)) exitStatus = {-1, WTERMSIG(*st)};
  }
  waitErr = err;
  done.raise();
  // The output the program left in the terminal is read for a short while;
  // then the master side is closed, which also gives the slot back. A
  // background process that still holds the terminal keeps neither the slot
  // nor the reader: Close wakes the reader instead of closing under it.
  {
    std::unique_lock lock(fdMu);
    closingSet.wait_for(lock, timing.exitDrain, [&] { return closing; });
  }
  Close();
}

void Session::releaseSlot() {
  std::call_once(releaseOnce, [&] {
    if (release) release();
  });
}

bool Session::acquireFd() {
  std::scoped_lock lock(fdMu);
  if (closing) return false;
  ++inUse;
  return true;
}

void Session::releaseFd() {
  std::scoped_lock lock(fdMu);
  if (--inUse == 0 && closing) fdIdle.notify_all();
}

// Waits until ptmx is ready for events or the session is being closed; with
// until, fails with Errc::InputTimeout once that time has passed.
std::error_code Session::waitReady(short events,
                                   std::optional<std::chrono::steady_clock::time_point> until,
                                   bool* woken) {
  struct pollfd fds[3] = {{ptmx, events, 0}, {wakeFd, POLLIN, 0}, {readerWakeFd, POLLIN, 0}};
  const nfds_t count = woken ? 3 : 2;
  while (true) {
    int timeoutMs = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Errc::InputTimeout;
      timeoutMs = int(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    int n = ::poll(fds, count, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::lastErr();
    }
    if (fds[1].revents) return Errc::Closed;
    if (fds[0].revents) return {};
    if (woken && fds[2].revents) {
      eventfd_t drained;
      (void)::eventfd_read(readerWakeFd, &drained);
      *woken = true;
      return {};
    }
  }
}

std::expected<std::size_t, std::error_code> Session::Read(std::span<char> buf,
                                                          const std::function<void()>& beforeWait) {
  if (buf.empty()) return 0;
  if (!acquireFd()) return std::unexpected(Errc::Closed);
  std::expected<std::size_t, std::error_code> out;
  // Output that is already there is read at once; poll() (with the close
  // wake-up) only when there is none. A busy terminal then costs one call
  // per piece instead of two; a Close waits for this call and makes the
  // next one fail.
  while (true) {
    ssize_t n = ::read(ptmx, buf.data(), buf.size());
    if (n > 0) {
      out = std::size_t(n);
      break;
    }
    if (n == 0) {
      out = std::unexpected(Errc::EndOfFile);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (beforeWait) beforeWait();
      bool woken = false;
      if (auto ec = waitReady(POLLIN, std::nullopt, &woken)) {
        out = std::unexpected(ec);
        break;
      }
      if (woken) {
        out = 0;
        break;
      }
      continue;
    }
    out = std::unexpected(base::lastErr());
    break;
  }
  releaseFd();
  return out;
}

std::expected<std::size_t, std::error_code> Session::Write(std::string_view data) {
  if (!acquireFd()) return std::unexpected(Errc::Closed);
  std::size_t done_ = 0;
  std::error_code err;
  // The descriptor is non-blocking: a write takes what the terminal has
  // room for, and only a full terminal waits, for the time limit at most.
  // The limit covers the whole call, so the caller is never held longer.
  const auto until = std::chrono::steady_clock::now() + timing.inputTimeout;
  while (done_ < data.size()) {
    ssize_t n = ::write(ptmx, data.data() + done_, data.size() - done_);
    if (n > 0) {
      done_ += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN) {
      if ((err = waitReady(POLLOUT, until))) break;
      continue;
    }
    err = base::lastErr();
    break;
  }
  releaseFd();
  if (err) return std::unexpected(err);
  return done_;
}

std::size_t Session::TryWrite(std::string_view data) {
  if (!acquireFd()) return 0;
  std::size_t done_ = 0;
  while (done_ < data.size()) {
    ssize_t n = ::write(ptmx, data.data() + done_, data.size() - done_);
    if (n > 0) {
      done_ += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or an error that Write will meet and report
    }
  }
  releaseFd();
  return done_;
}

std::error_code Session::Resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return Errc::InvalidSize;
  if (!acquireFd()) return Errc::Closed;
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  std::error_code err;
  if (::ioctl(ptmx, TIOCSWINSZ, &ws) != 0) err = base::lastErr();
  releaseFd();
  return err;
}

void Session::WakeReader() { (void)::eventfd_write(readerWakeFd, 1); }

std::error_code Session::Close() {
  std::call_once(closeOnce, [&] {
    std::error_code err;
    if (auto ec = process.Kill(SIGKILL); ec && !detail::isProcessDone(ec)) err = ec;
    {
      std::scoped_lock lock(fdMu);
      closing = true;
    }
    closingSet.notify_all();
    // Wake every read or write waiting in poll, then close once they left.
    ::eventfd_write(wakeFd, 1);
    {
      std::unique_lock lock(fdMu);
      fdIdle.wait(lock, [&] { return inUse == 0; });
      if (ptmx >= 0 && ::close(ptmx) != 0 && errno != EINTR) {
        auto ec = base::lastErr();
        if (ec != std::errc::bad_file_descriptor && !err) err = ec;
      }
      ptmx = -1;
    }
    closeErr = err;
  });
  releaseSlot();
  return closeErr;
}

std::error_code Session::Wait() {
  done.Wait();
  return waitErr;
}

namespace detail {

std::string startFailure::text() const {
  std::string out = op;
  if (!path.empty()) out += " " + path;
  out += ": ";
  out += detail.empty() ? code.message() : detail;
  return out;
}

bool isUnavailable(const startFailure& f) {
  for (std::string_view dev : {"/dev/ptmx", "/dev/ptc", "/dev/pty"})
    if (f.path.find(dev) != std::string::npos) return true;
  std::string t = lower(f.text());
  for (std::string_view w :
       {"posix_openpt", "inappropriate ioctl", "not a terminal", "function not implemented"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

bool isProcessDone(std::error_code ec) {
  if (ec == std::errc::no_such_process || ec == std::errc::bad_file_descriptor ||
      ec == std::errc::broken_pipe || ec == Errc::Closed)
    return true;
  std::string t = lower(ec.message());
  return t.find("process already finished") != std::string::npos ||
         t.find("no such process") != std::string::npos;
}

StartError wrapStartError(const startFailure& f) {
  if (isUnavailable(f)) return {Errc::Unavailable, "pty unavailable: " + f.text()};
  return {f.code, f.text()};
}

}  // namespace detail

}  // namespace pty
