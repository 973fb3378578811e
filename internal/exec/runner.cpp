#include "exec/runner.h"

#include <fcntl.h>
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
#include "proc/process.h"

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

using proc::Fd;

// The program's standard input: none for the null device, or a pipe that
// already holds all of the input and is closed at the writing end. The input
// is smaller than kMaxRequestBytes and a fresh pipe holds at least one page,
// so it fits without a writer thread and without any risk of SIGPIPE; the
// writing end is non-blocking so that a smaller pipe fails instead of hanging.
std::expected<Fd, std::error_code> openInput(const std::string& input) {
  if (input.empty()) return Fd();
  auto pipe = proc::MakePipe();
  if (!pipe) return std::unexpected(pipe.error());
  int flags = ::fcntl(pipe->write.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe->write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(base::lastErr());
  if (auto ec = base::writeAll(pipe->write.get(), input)) return std::unexpected(ec);
  return std::move(pipe->read);
}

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

void queuePiece(pieceQueue& queue, std::string_view piece, const char* stream, bool more) {
  if (piece.empty()) return;
  Chunk c;
  c.Data.assign(piece);
  c.Stream = stream;
  c.IsTTY = detail::isTTY(piece);
  c.More = more;
  queue.push(std::move(c));
}

// Output waiting in a pipe is taken with reads of up to this much and cut
// into pieces: a fast program then costs one read and one wake-up per 16
// pieces instead of one each. The pieces are those reads of one piece each
// would have given: what a read returns depends only on what is waiting.
constexpr std::size_t kReadBytes = 16 * kPieceBytes;

// Puts text on the queue in pieces of at most kPieceBytes, none ending
// inside a character.
void queuePieces(pieceQueue& queue, std::string_view text, const char* stream) {
  while (!text.empty()) {
    std::size_t n = base::utf8PieceLength(text, kPieceBytes);
    queuePiece(queue, text.substr(0, n), stream, n < text.size());
    text.remove_prefix(n);
  }
}

// Reads one pipe to its end with one reused buffer, putting each piece on the
// queue. A character cut at the end of a read is held back for the next piece;
// at the end of the stream whatever is held back goes out as it is.
void streamOutput(int fd, const char* stream, pieceQueue& queue) noexcept {
  try {
    base::UTF8Pieces buf(kReadBytes);
    for (;;) {
      std::span<char> room = buf.Writable();
      ssize_t n = ::read(fd, room.data(), room.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of stream or a read error
      queuePieces(queue, buf.Commit(std::size_t(n)), stream);
    }
    queuePieces(queue, buf.Flush(), stream);
  } catch (...) {
    // Only allocation can fail here; the run still ends with its final piece.
  }
  queue.producerDone();
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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
  if (detail::anyNul(cmd)) return sysErr(EINVAL);

  auto in = openInput(cmd.Input);
  if (!in) return in.error();
  auto outPipe = proc::MakePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = proc::MakePipe();
  if (!errPipe) return errPipe.error();
  Fd outR = std::move(outPipe->read), outW = std::move(outPipe->write);
  Fd errR = std::move(errPipe->read), errW = std::move(errPipe->write);

  int inFd = in->get() >= 0 ? in->get() : proc::kNullDevice;
  auto child = detail::startProgram(cmd, *dir, inFd, outW.get(), errW.get());
  if (!child) return child.error();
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
  // Cancellation kills the command's whole group; registered after the
  // start, it runs at once when the context was cancelled in between. The
  // group's leader is reaped only after both pipes have closed, so until
  // then its pid still names this group and no other. A command that ends
  // by itself is left alone: what it left running in the background is
  // its own business.
  auto onCancelled = [&child] { (void)child->KillGroup(); };
  std::optional<std::stop_callback<decltype(onCancelled)>> cancelHook;
  if (ctx) cancelHook.emplace(ctx->Token(), onCancelled);

  std::jthread outReader, errReader;
  // On an unwinding path: let the readers finish without a consumer.
  struct unwindGuard {
    pieceQueue& q;
    proc::Process& p;
    bool armed = true;
    ~unwindGuard() {
      if (!armed) return;
      q.abandon();
      (void)p.KillGroup();
    }
  } unwind{queue, *child};
  outReader = std::jthread(streamOutput, outR.get(), "stdout", std::ref(queue));
  errReader = std::jthread(streamOutput, errR.get(), "stderr", std::ref(queue));

  while (auto piece = queue.pop()) deliver(*piece);
  outReader.join();
  errReader.join();
  auto status = child->Wait();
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

// Starts the program with the given standard descriptors: directly, with
// default signal handling, and without any other descriptor of the agent.
std::expected<proc::Process, std::error_code> startProgram(const Cmd& cmd, const std::string& dir,
                                                           int in, int out, int err,
                                                           const std::string& searchDirs) {
  proc::Spec spec;
  // A bare name is looked up in PATH; a name with a slash is used as a
  // path. No shell is involved.
  spec.program = cmd.Command;
  spec.searchPath = true;
  spec.searchDirs = searchDirs;
  spec.argv.reserve(cmd.Args.size() + 1);
  spec.argv.push_back(cmd.Command);
  spec.argv.insert(spec.argv.end(), cmd.Args.begin(), cmd.Args.end());
  // The request's environment as given, or the agent's own without its
  // secrets.
  spec.env = cmd.Env.empty() ? config::ChildEnvironment() : cmd.Env;
  spec.dir = dir;
  spec.stdio = {in, out, err};
  // A session, and so a process group, of its own: a cancel reaches
  // everything the command started (a pipeline's members hold the output
  // pipe open, and killing only the first would leave the run waiting for
  // them). A session rather than a group in the agent's: a command that
  // opens the agent's terminal, when there is one, fails instead of being
  // stopped for reading it from the background.
  spec.newSession = true;
  auto started = proc::Start(spec);
  if (!started) return std::unexpected(started.error().code);
  return std::move(*started);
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

namespace {

// The package boundary of both entry points: whatever runCommand or onChunk
// throws comes back as an error code, never as an exception.
std::error_code runCaught(base::Context* ctx, const Cmd& cmd, const ChunkFunc& onChunk,
                          bool onReaders) {
  try {
    return runCommand(ctx, cmd, onChunk, onReaders);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::state_not_recoverable);
  }
}

}  // namespace

std::error_code Runner::Run(base::ContextPtr ctx, const Cmd& cmd, const ChunkFunc& onChunk) {
  return runCaught(ctx.get(), cmd, onChunk, false);
}

std::error_code Runner::RunOnReaders(base::ContextPtr ctx, const Cmd& cmd,
                                     const ChunkFunc& onChunk) {
  return runCaught(ctx.get(), cmd, onChunk, true);
}

}  // namespace exec
