#include "exec/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/fsutil.h"
#include "exec/runner.h"
#include "proc/process.h"

namespace exec {

namespace {

using proc::Fd;

std::error_code sysErr(int e) { return {e, std::system_category()}; }

// A larger pipe lets one read take more of a fast command's output. Best
// effort: the system's limit for unprivileged pipes may be lower.
constexpr int kPipeBytes = 1 << 20;

void widenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); }

// Writes all of piece into the non-blocking fd, waiting for room with
// poll, or until wake becomes readable. False when the pipe is gone (the
// command closed its input) or the writer was woken to stop.
bool writePiece(int fd, int wake, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n > 0) {
      piece.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;  // EPIPE: no reader any more
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
  }
  return true;
}

}  // namespace

struct StreamedCommand::state {
  proc::Process child;
  Fd outR, errR;
  TakenFunc onTaken;
  std::size_t maxInput = 0;

  // The input side.
  Fd inW;           // the writer's end of the command's stdin; the writer's alone once it runs
  Fd wakeR, wakeW;  // wakes a writer that waits for room in the pipe
  std::mutex inMu;  // guards pieces, held, ended, stopped
  std::condition_variable inCv;
  std::deque<std::string> pieces;  // input not yet written
  std::size_t held = 0;            // bytes received and not yet taken
  bool ended = false;              // EndInput: the pipe closes once pieces are written
  bool stopped = false;            // StopInput: the writer leaves at once
  std::jthread writer;

  bool ran = false;

  void writeInput() noexcept;
  void take(std::size_t n);
};

// A write into a pipe whose reader has gone raises SIGPIPE in the writing
// thread. Blocked here, it stays pending instead of ending the agent, and
// is taken back after each failed write.
void StreamedCommand::state::writeInput() noexcept {
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
  bool gone = false;  // the command closed its input: what comes is dropped
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(inMu);
      inCv.wait(lock, [&] { return stopped || ended || !pieces.empty(); });
      if (stopped || pieces.empty()) break;  // stopped, or ended and all written
      piece = std::move(pieces.front());
      pieces.pop_front();
    }
    if (!gone && !writePiece(inW.get(), wakeR.get(), piece)) {
      gone = true;
      inW.reset();
      timespec none{};
      (void)::sigtimedwait(&pipeSig, nullptr, &none);
    }
    take(piece.size());
  }
  inW.reset();  // the command sees the end of its input
}

void StreamedCommand::state::take(std::size_t n) {
  {
    std::scoped_lock lock(inMu);
    held -= n;
    if (stopped) return;  // the command is over: no one wants more input
  }
  // After held went down: a client told of the room finds it there.
  if (onTaken) onTaken(n);
}

StreamedCommand::StreamedCommand(std::unique_ptr<state> s) : s_(std::move(s)) {}

std::expected<std::unique_ptr<StreamedCommand>, std::error_code> StreamedCommand::Start(
    const StreamCmd& sc, std::size_t maxInput, TakenFunc onTaken) {
  try {
    Cmd cmd;
    cmd.Command = sc.Command;
    cmd.Args = sc.Args;
    cmd.Dir = sc.Dir;
    cmd.Env = sc.Env;
    if (auto ec = detail::validateCmd(cmd)) return std::unexpected(ec);
    auto dir = detail::validateCWD(cmd.Dir);
    if (!dir) return std::unexpected(dir.error().code);
    if (detail::anyNul(cmd)) return std::unexpected(sysErr(EINVAL));

    auto st = std::make_unique<state>();
    st->onTaken = std::move(onTaken);
    st->maxInput = maxInput;
    auto outPipe = proc::MakePipe();
    if (!outPipe) return std::unexpected(outPipe.error());
    auto errPipe = proc::MakePipe();
    if (!errPipe) return std::unexpected(errPipe.error());
    widenPipe(outPipe->write.get());
    widenPipe(errPipe->write.get());
    Fd inR;
    if (sc.Stdin) {
      auto inPipe = proc::MakePipe();
      if (!inPipe) return std::unexpected(inPipe.error());
      auto wake = proc::MakePipe();
      if (!wake) return std::unexpected(wake.error());
      int flags = ::fcntl(inPipe->write.get(), F_GETFL);
      if (flags < 0 || ::fcntl(inPipe->write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(base::lastErr());
      inR = std::move(inPipe->read);
      st->inW = std::move(inPipe->write);
      st->wakeR = std::move(wake->read);
      st->wakeW = std::move(wake->write);
    }
    std::string searchDirs;
    for (const auto& e : sc.Env)
      if (e.starts_with("PATH=")) searchDirs = e.substr(5);
    auto child = detail::startProgram(cmd, *dir, sc.Stdin ? inR.get() : proc::kNullDevice,
                                      outPipe->write.get(), errPipe->write.get(), searchDirs);
    if (!child) return std::unexpected(child.error());
    st->child = std::move(*child);
    st->outR = std::move(outPipe->read);
    st->errR = std::move(errPipe->read);
    // The program holds its own copies: the ends of the streams show once it
    // (and whatever it started) has closed them.
    inR.reset();
    outPipe->write.reset();
    errPipe->write.reset();
    if (sc.Stdin) {
      state* raw = st.get();
      try {
        st->writer = std::jthread([raw] { raw->writeInput(); });
      } catch (const std::system_error& e) {
        (void)st->child.KillGroup();
        return std::unexpected(e.code());
      }
    } else {
      st->ended = true;
    }
    return std::unique_ptr<StreamedCommand>(new StreamedCommand(std::move(st)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

StreamedCommand::~StreamedCommand() {
  // Nothing once Run has reaped the command.
  (void)s_->child.KillGroup();
  StopInput();
  // The process is reaped by its own destructor when Run has not.
}

bool StreamedCommand::Input(std::string bytes) {
  {
    std::scoped_lock lock(s_->inMu);
    if (s_->held + bytes.size() > s_->maxInput) return false;
    // Input that no one will write still counts against the bound: it was
    // sent within no window that will ever be granted again.
    s_->held += bytes.size();
    if (s_->ended || s_->stopped) return true;
    s_->pieces.push_back(std::move(bytes));
  }
  s_->inCv.notify_one();
  return true;
}

void StreamedCommand::EndInput() {
  {
    std::scoped_lock lock(s_->inMu);
    s_->ended = true;
  }
  s_->inCv.notify_one();
}

void StreamedCommand::StopInput() {
  {
    std::scoped_lock lock(s_->inMu);
    s_->stopped = true;
  }
  s_->inCv.notify_one();
  if (s_->wakeW.get() >= 0) (void)base::writeAll(s_->wakeW.get(), "x");
  if (s_->writer.joinable()) s_->writer.join();
}

void StreamedCommand::Kill() { (void)s_->child.KillGroup(); }

std::expected<Exit, std::error_code> StreamedCommand::Run(const base::ContextPtr& ctx,
                                                          const OutputFunc& onOutput) {
  if (std::exchange(s_->ran, true))
    return std::unexpected(make_error_code(proc::Errc::AlreadyReaped));
  // The group's leader is reaped only after both pipes have closed, so until
  // then its pid names this group and no other.
  auto onCancelled = [this] { Kill(); };
  std::optional<std::stop_callback<decltype(onCancelled)>> cancelHook;
  if (ctx) cancelHook.emplace(ctx->Token(), onCancelled);

  std::string buf(kStreamReadBytes, '\0');
  Fd* fds[2] = {&s_->outR, &s_->errR};
  std::error_code readErr;
  while (s_->outR.get() >= 0 || s_->errR.get() >= 0) {
    pollfd p[2] = {{s_->outR.get(), POLLIN, 0}, {s_->errR.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readErr = sysErr(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t n;
      do n = ::read(p[i].fd, buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        fds[i]->reset();  // the end of the stream, or a read error
        continue;
      }
      if (onOutput) onOutput(i == 1, std::string_view(buf.data(), std::size_t(n)));
    }
  }
  if (readErr) Kill();
  auto status = s_->child.Wait();
  cancelHook.reset();
  if (readErr) return std::unexpected(readErr);
  if (!status) return std::unexpected(status.error());
  if (WIFSIGNALED(*status)) return Exit{-1, WTERMSIG(*status)};
  return Exit{WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0};
}

}  // namespace exec
