#include "exec/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "config/config.h"

namespace exec {

namespace {

class ErrCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "exec"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::EmptyCommand:
        return "ERR_EMPTY_COMMAND";
      case Errc::CmdTooLarge:
        return "ERR_CMD_TOO_LARGE";
      case Errc::InvalidCWD:
        return "ERR_INVALID_CWD";
    }
    return "unknown exec error";
  }
};

std::error_code sysErr(int e) { return {e, std::system_category()}; }

// Owns one descriptor.
class fdGuard {
 public:
  fdGuard() = default;
  explicit fdGuard(int fd) : fd_(fd) {}
  fdGuard(fdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdGuard& operator=(fdGuard&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~fdGuard() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // close is not retried: the descriptor is gone either way
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above 0, 1 and 2, so that putting the child's standard
// descriptors in place never overwrites another one of them.
std::error_code aboveStdio(fdGuard& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::lastErr();
  fd = fdGuard(moved);
  return {};
}

std::error_code makePipe(fdGuard& readEnd, fdGuard& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::lastErr();
  readEnd = fdGuard(p[0]);
  writeEnd = fdGuard(p[1]);
  return {};
}

// The program's standard input: the null device, or a pipe that already holds
// all of the input and is closed at the writing end. The input is smaller than
// kMaxRequestBytes and a fresh pipe holds at least one page, so it fits
// without a writer thread and without any risk of SIGPIPE; the writing end is
// non-blocking so that a smaller pipe fails instead of hanging.
std::expected<fdGuard, std::error_code> openInput(const std::string& input) {
  if (input.empty()) {
    int fd;
    do fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(base::lastErr());
    return fdGuard(fd);
  }
  fdGuard readEnd, writeEnd;
  if (auto ec = makePipe(readEnd, writeEnd)) return std::unexpected(ec);
  int flags = ::fcntl(writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(base::lastErr());
  if (auto ec = base::writeAll(writeEnd.get(), input)) return std::unexpected(ec);
  return readEnd;
}

// A started process. Exactly one waiter reaps it, and no signal is sent once
// it has been reaped, when its pid may already belong to someone else.
class process {
 public:
  explicit process(pid_t pid) : pid_(pid) {}
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  // Only reached without a wait on an unwinding path: do not leave a zombie.
  ~process() {
    kill();
    (void)wait();
  }

  // The one place this module sends a signal: SIGKILL to the started process
  // itself, never to a group. A process that is already gone is not an error.
  void kill() {
    std::scoped_lock lock(mu_);
    if (!reaped_) (void)::kill(pid_, SIGKILL);
  }

  // Waits until the process has ended and reaps it; returns its wait status.
  std::expected<int, std::error_code> wait() {
    {
      std::scoped_lock lock(mu_);
      if (reaped_) return std::unexpected(sysErr(ECHILD));
    }
    // Wait without reaping, so that kill() can still safely use the pid.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      std::scoped_lock lock(mu_);
      reaped_ = true;  // nothing left to reap or signal
      return std::unexpected(sysErr(e));
    }
    std::scoped_lock lock(mu_);
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    int e = errno;
    reaped_ = true;
    if (r < 0) return std::unexpected(sysErr(e));
    return status;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards reaped_; held across the reaping waitpid so no kill races it
  bool reaped_ = false;
};

// The pieces on their way from the readers to the caller's thread. Room for
// two pieces: a slow consumer stops the readers, and through the full pipe the
// program, so memory per run stays bounded whatever the program prints.
// A reader that found the queue full sleeps until the consumer has taken
// both pieces, not just one: it then refills the queue in one go, and a
// reader held up by a slow consumer wakes once per two pieces instead of once
// per piece (a thread wake-up costs more than handling a piece). The
// consumer is woken for every piece, so output is never held back.
//
// With a sink, nothing is queued: the readers hand each piece to the sink
// themselves, one at a time, and a piece reaches its consumer without a
// thread hand-off. A sink that blocks (a full outgoing queue) holds up the
// readers just as a full queue does.
class pieceQueue {
 public:
  explicit pieceQueue(int producers, const ChunkFunc* sink = nullptr)
      : producers_(producers), sink_(sink) {}

  // Waits while the queue is full. Drops the piece once the consumer is gone.
  void push(Chunk&& c) {
    if (sink_) {
      std::scoped_lock lock(sinkMu_);
      {
        std::scoped_lock state(mu_);
        if (abandoned_) return;
      }
      (*sink_)(c);
      return;
    }
    bool wake;
    {
      std::unique_lock lock(mu_);
      if (size_ == kRoom && !abandoned_) {
        ++fullWaiters_;
        notFull_.wait(lock, [&] { return size_ == 0 || abandoned_; });
        --fullWaiters_;
      }
      if (abandoned_) return;
      ring_[(head_ + size_) % kRoom] = std::move(c);
      ++size_;
      wake = consumerWaiting_;
    }
    if (wake) notEmpty_.notify_one();
  }

  // The next piece, or nothing once every producer is done and all is taken.
  std::optional<Chunk> pop() {
    bool wake;
    std::optional<Chunk> c;
    {
      std::unique_lock lock(mu_);
      if (size_ == 0 && producers_ > 0) {
        consumerWaiting_ = true;
        notEmpty_.wait(lock, [&] { return size_ > 0 || producers_ == 0; });
        consumerWaiting_ = false;
      }
      if (size_ == 0) return std::nullopt;
      c = std::move(ring_[head_]);
      head_ = (head_ + 1) % kRoom;
      --size_;
      wake = size_ == 0 && fullWaiters_ > 0;
    }
    if (wake) notFull_.notify_all();
    return c;
  }

  // A producer has finished; after the last one the queue closes.
  void producerDone() {
    std::scoped_lock lock(mu_);
    if (--producers_ == 0) notEmpty_.notify_all();
  }

  // The consumer stops taking pieces: producers never wait again.
  void abandon() {
    std::scoped_lock lock(mu_);
    abandoned_ = true;
    notFull_.notify_all();
  }

 private:
  static constexpr std::size_t kRoom = 2;
  std::mutex mu_;  // guards ring_, head_, size_, producers_, abandoned_ and the waiter marks
  std::condition_variable notFull_, notEmpty_;
  int fullWaiters_ = 0;           // readers waiting for the queue to empty
  bool consumerWaiting_ = false;  // the consumer waits for a piece
  std::array<Chunk, kRoom> ring_;
  std::size_t head_ = 0, size_ = 0;
  int producers_;
  bool abandoned_ = false;
  const ChunkFunc* sink_;  // pieces go here instead of the ring when set
  std::mutex sinkMu_;      // held while the sink runs: one piece at a time, in order
};

void queuePiece(pieceQueue& queue, std::string_view piece, const char* stream) {
  if (piece.empty()) return;
  Chunk c;
  c.Data.assign(piece);
  c.Stream = stream;
  c.IsTTY = detail::isTTY(piece);
  queue.push(std::move(c));
}

// Reads one pipe to its end with one reused buffer, putting each piece on the
// queue. A character cut at the end of a read is held back for the next piece;
// at the end of the stream whatever is held back goes out as it is.
void streamOutput(int fd, const char* stream, pieceQueue& queue) noexcept {
  try {
    base::UTF8Pieces buf(kPieceBytes);
    for (;;) {
      std::span<char> room = buf.Writable();
      ssize_t n = ::read(fd, room.data(), room.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of stream or a read error
      queuePiece(queue, buf.Commit(std::size_t(n)), stream);
    }
    queuePiece(queue, buf.Flush(), stream);
  } catch (...) {
    // Only allocation can fail here; the run still ends with its final piece.
  }
  queue.producerDone();
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Argument and environment strings cannot carry a NUL byte to the program:
// refuse them instead of silently cutting them short.
bool anyNul(const Cmd& cmd) {
  if (hasNul(cmd.Command)) return true;
  for (const auto& a : cmd.Args)
    if (hasNul(a)) return true;
  for (const auto& e : cmd.Env)
    if (hasNul(e)) return true;
  return false;
}

// Starts the program with the given standard descriptors. Returns its pid.
std::expected<pid_t, std::error_code> spawnProgram(const Cmd& cmd, const std::string& dir, int in,
                                                   int out, int err) {
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa)) return std::unexpected(sysErr(rc));
  struct faGuard {
    posix_spawn_file_actions_t* p;
    ~faGuard() { posix_spawn_file_actions_destroy(p); }
  } faDone{&fa};
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) return std::unexpected(sysErr(rc));
  struct attrGuard {
    posix_spawnattr_t* p;
    ~attrGuard() { posix_spawnattr_destroy(p); }
  } attrDone{&attr};

  int rc = posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The program starts with 0, 1 and 2 only: the agent's own descriptors
  // are close-on-exec, and this also keeps out any that a library opened
  // without the flag (accepted sockets, for one).
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!rc && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  // The program starts with default signal handling and nothing blocked,
  // whatever the agent ignores or blocks itself (SIGPIPE, for one).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc) return std::unexpected(sysErr(rc));

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Command.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The request's environment as given, or the agent's own without its
  // secrets.
  std::vector<std::string> inherited;
  if (cmd.Env.empty()) inherited = config::ChildEnvironment();
  const std::vector<std::string>& env = cmd.Env.empty() ? inherited : cmd.Env;
  std::vector<char*> envv;
  envv.reserve(env.size() + 1);
  for (const auto& e : env) envv.push_back(const_cast<char*>(e.c_str()));
  envv.push_back(nullptr);
  char** envp = envv.data();

  // A bare name is looked up in the agent's own PATH; a name with a slash is
  // used as a path. No shell is involved.
  pid_t pid = -1;
  rc = posix_spawnp(&pid, cmd.Command.c_str(), &fa, &attr, argv.data(), envp);
  if (rc) return std::unexpected(sysErr(rc));
  return pid;
}

Chunk finalPiece(int exitCode) {
  Chunk c;
  c.Done = true;
  c.ExitCode = exitCode;
  return c;
}

// onReaders: every piece but the final one is delivered on the reader
// threads (CommandRunner::RunOnReaders).
std::error_code runCommand(base::Context* ctx, const Cmd& cmd, const ChunkFunc& onChunk,
                           bool onReaders) {
  if (auto ec = detail::validateCmd(cmd)) return ec;
  auto dir = detail::validateCWD(cmd.Dir);
  if (!dir) return dir.error().code;
  if (ctx && ctx->Cancelled()) return ctx->Err();
  if (anyNul(cmd)) return sysErr(EINVAL);

  auto in = openInput(cmd.Input);
  if (!in) return in.error();
  fdGuard outR, outW, errR, errW;
  if (auto ec = makePipe(outR, outW)) return ec;
  if (auto ec = makePipe(errR, errW)) return ec;
  for (fdGuard* fd : {&*in, &outW, &errW})
    if (auto ec = aboveStdio(*fd)) return ec;

  auto pid = spawnProgram(cmd, *dir, in->get(), outW.get(), errW.get());
  if (!pid) return pid.error();
  // The program holds its own copies; the readers must see the end of the
  // stream once the program (and whatever it started) has closed them.
  in->reset();
  outW.reset();
  errW.reset();

  const ChunkFunc deliver = [&onChunk](const Chunk& c) {
    if (!onChunk) return;
    try {
      onChunk(c);
    } catch (...) {
      // The caller's function must not break the run: keep draining.
    }
  };

  pieceQueue queue(2, onReaders ? &deliver : nullptr);
  process proc(*pid);
  // Cancellation kills the started process; registered after the start, it
  // runs at once when the context was cancelled in between.
  auto onCancelled = [&proc] { proc.kill(); };
  std::optional<std::stop_callback<decltype(onCancelled)>> cancelHook;
  if (ctx) cancelHook.emplace(ctx->Token(), onCancelled);

  std::jthread outReader, errReader;
  // On an unwinding path: let the readers finish without a consumer.
  struct unwindGuard {
    pieceQueue& q;
    process& p;
    bool armed = true;
    ~unwindGuard() {
      if (!armed) return;
      q.abandon();
      p.kill();
    }
  } unwind{queue, proc};
  outReader = std::jthread(streamOutput, outR.get(), "stdout", std::ref(queue));
  errReader = std::jthread(streamOutput, errR.get(), "stderr", std::ref(queue));

  while (auto piece = queue.pop()) deliver(*piece);
  outReader.join();
  errReader.join();
  auto status = proc.wait();
  cancelHook.reset();
  unwind.armed = false;

  if (ctx && ctx->Cancelled()) {
    deliver(finalPiece(-1));
    return ctx->Err();
  }
  if (!status) return status.error();
  deliver(finalPiece(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1));
  return {};
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

const std::error_category& category() noexcept {
  static const ErrCategory cat;
  return cat;
}

namespace detail {

std::error_code validateCmd(const Cmd& cmd) {
  bool blank = true;
  for (char c : cmd.Command) blank = blank && isBlank(c);
  if (blank) return Errc::EmptyCommand;
  std::size_t total = cmd.Command.size() + cmd.Input.size();
  for (const auto& a : cmd.Args) total += a.size() + 1;
  if (total > kMaxRequestBytes) return Errc::CmdTooLarge;
  return {};
}

std::expected<std::string, WrappedError> validateCWD(const std::string& dir) {
  if (dir.empty()) return std::string();
  auto invalid = [&dir] {
    std::error_code code = Errc::InvalidCWD;
    return std::unexpected(WrappedError{code, code.message() + ": " + dir});
  };
  std::string abs;
  if (dir.front() == '/') {
    abs = base::cleanPath(dir);
  } else {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return invalid();
    abs = base::cleanPath(base::joinPath(buf, dir));
  }
  struct stat st;
  if (hasNul(abs) || ::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid();
  return abs;
}

bool isTTY(std::string_view piece) {
  // Escapes are rare in most output: memchr skips to each one.
  for (std::size_t i = piece.find('\x1b'); i != std::string_view::npos;
       i = piece.find('\x1b', i + 1)) {
    if (i + 1 == piece.size()) return true;
    unsigned char next = static_cast<unsigned char>(piece[i + 1]);
    if (next >= 0x40 && next <= 0x5F) return true;
    switch (next) {
      case '#':
      case '(':
      case ')':
      case '7':
      case '8':
      case '=':
      case '>':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace detail

std::error_code Runner::Run(base::ContextPtr ctx, const Cmd& cmd, const ChunkFunc& onChunk) {
  try {
    return runCommand(ctx.get(), cmd, onChunk, false);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::state_not_recoverable);
  }
}

std::error_code Runner::RunOnReaders(base::ContextPtr ctx, const Cmd& cmd,
                                     const ChunkFunc& onChunk) {
  try {
    return runCommand(ctx.get(), cmd, onChunk, true);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::state_not_recoverable);
  }
}

}  // namespace exec
