// A terminal session of the agent on the local terminal, kept through
// dropped connections: the attacher that attach and exec -t run.
#include "attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "channel/channel.h"
#include "cli.h"
#include "client/errors.h"
#include "client/linkwatch.h"
#include "client/localterm.h"
#include "client/seam.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"

extern char** environ;

namespace client {

namespace tp = transport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Longest PTY_INPUT the agent takes.
constexpr std::size_t kMaxInput = 4096;
// Keys typed while the connection is down are kept up to this and sent
// after the reconnect.
constexpr std::size_t kMaxPendingInput = 4096;

// How often the client checks that the session's program is still there:
// an empty PTY_INPUT is answered only once the session is gone.
constexpr milliseconds kProbeEvery{500};

// The PING interval: a connection without a frame for three of them counts
// as lost, so a silent link is noticed within 4.5 s.
constexpr milliseconds kPingEvery{1500};
// The longest wait between reconnect attempts: back within a second of the
// link's return.
constexpr milliseconds kMaxBackoff{1000};
// How long one reconnect attempt may take (connect, log in, ask whether the
// session is still there): long enough for a slow link.
constexpr milliseconds kAttemptTimeout{5000};
// After a reconnect the session is sized one row off for this long, then
// back: the change makes a full-screen program redraw, which clears the
// notices written over its screen.
constexpr milliseconds kRedrawNudge{100};
// Output written to the terminal in one turn of the loop before it looks
// at the keyboard again: a flood of output cannot hold back a Ctrl-C.
constexpr std::size_t kTurnBytes = 64 * 1024;
constexpr int kTurnMessages = 64;
// An agent that reports a terminal's end sends it once the last output is
// read, which can be up to its drain time (a second) after the program
// ended and its terminal stopped taking input: an answer that the session
// is gone waits this long for the report.
constexpr milliseconds kExitReportWait{5000};
// What a terminal's connection holds of output the local terminal has not
// taken yet: a Ctrl-C typed into a flood has to wait for all of it to be
// shown, so it is kept near what a terminal shows in a fraction of a
// second, and the rest waits on the agent's side (its queue holds the
// program back).
constexpr int kTerminalReceiveBuffer = 128 * 1024;

int sigFD[2] = {-1, -1};
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(sigFD[1], &b, 1);
  errno = saved;
}

// Cuts text (valid UTF-8) into pieces of at most max bytes at character
// boundaries.
std::vector<std::string_view> splitInput(std::string_view s, std::size_t max) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t n = std::min(max, s.size());
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

class attacher {
 public:
  // A private session (exec -t) is the command's alone: it is stopped when
  // the user leaves and its history removed at the end, and the client says
  // nothing of the session itself.
  attacher(Session& s, std::string id, std::string command, std::vector<std::string> args,
           bool isPrivate = false, std::string dir = {})
      : s_(s),
        id_(std::move(id)),
        command_(std::move(command)),
        dir_(std::move(dir)),
        args_(std::move(args)),
        private_(isPrivate) {
    // Both settable for tests.
    ping_ = EnvMillis("QUILLSTAR_PING_MS", kPingEvery);
    backoffMax_ = EnvMillis("QUILLSTAR_BACKOFF_MAX_MS", kMaxBackoff);
    s_.LimitReceiveBuffer(kTerminalReceiveBuffer);
  }
  int run();

 private:
  enum class outcome { none, detached, ended, failed };
  // The program's exit status as a shell gives it: the code, or 128+N for
  // signal N; 0 when the agent did not report it.
  int exitStatus() const { return exitSignal_ ? 128 + exitSignal_ : exitCode_; }

  void status(const std::string& line) {
    std::string text = "\r\n[quillstar: " + line + "]\r\n";
    [[maybe_unused]] auto ec = base::writeAll(STDERR_FILENO, text);
  }
  // Output for the terminal; replayed: from the session's history.
  bool show(std::string_view piece, bool replayed = false) {
    if (piece.empty()) return true;
    tail_.Add(piece);
    shownThisTurn_ += piece.size();
    std::string_view out = screen_.Pass(piece, replayed);
    return out.empty() || !base::writeAll(STDOUT_FILENO, out);
  }
  std::error_code sendSize(unsigned cols, unsigned rows) {
    return send(tp::kPtyResize, "resize",
                "{\"session_id\":" + jsonStr(id_) + ",\"cols\":" + std::to_string(cols) +
                    ",\"rows\":" + std::to_string(rows) + "}");
  }
  std::error_code send(std::string_view type, std::string_view reqID, std::string_view payload) {
    return s_.conn().SendMessage(type, s_.target().Agent.Payload.DeviceID, reqID, payload);
  }
  std::error_code startAttach();
  outcome onMessage(tp::Message& m);
  outcome onKeys(std::string_view bytes);
  std::error_code sendKeys(std::string_view text);
  outcome reconnect();
  void lost();
  // Ended once the agent reported the program's end and the history of
  // this attach is in: what the seam still holds is shown first.
  outcome endIfExited();

  void removePrivate(outcome result);

  Session& s_;
  std::string id_, command_, dir_;
  std::vector<std::string> args_;
  bool private_ = false;
  int failStatus_ = 1;  // kExitOwnFailure when the connection or login failed
  milliseconds ping_{}, backoffMax_{};
  unsigned failed_ = 0;  // reconnect attempts failed since the loss
  std::minstd_rand jitter_{std::random_device{}()};
  std::string errText_;

  bool connected_ = true;
  Clock::time_point lastFrame_ = Clock::now(), nextPing_, nextProbe_, retryAt_;
  Clock::time_point sizeBackAt_ = Clock::time_point::max();  // end of a redraw nudge
  unsigned attachNo_ = 0;
  std::string createID_, historyID_;
  Seam seam_;
  Tail tail_;
  Screen screen_;
  std::size_t shownThisTurn_ = 0;

  // Escape recognition: "~." at the start of a line.
  bool lineStart_ = true;
  bool tilde_ = false;
  std::string utf8Carry_;
  std::string pending_;  // typed while disconnected

  // The agent's report of the program's end (PTY_EXIT).
  bool exited_ = false;
  int exitCode_ = 0, exitSignal_ = 0;
  // When an agent that reports the end said the session is gone: the end
  // is given up waiting for at this time.
  Clock::time_point goneBy_ = Clock::time_point::max();
};

std::error_code attacher::startAttach() {
  unsigned cols, rows;
  WindowSize(cols, rows);
  ++attachNo_;
  createID_ = "create-" + std::to_string(attachNo_);
  historyID_ = "history-" + std::to_string(attachNo_);
  seam_ = Seam(s_.conn().Offers(channel::capability::kHistoryInOrder));
  jsoncodec::Writer w;
  w.BeginObject().Field("session_id", id_).Key("cols").Uint(cols).Key("rows").Uint(rows);
  if (!command_.empty()) {
    w.Field("command", command_).Key("args").BeginArray();
    for (const auto& a : args_) w.String(a);
    w.EndArray();
  }
  w.FieldOmitEmpty("dir", dir_);
  if (s_.conn().Offers(channel::capability::kClientEnv)) WriteClientEnv(w, true);
  w.EndObject();
  // The subscription comes first, so that nothing recorded after the
  // history read can be missed; the seam drops what arrives twice.
  if (auto ec = send(tp::kPtyCreate, createID_, w.str())) return ec;
  // A running session keeps the size it had: give it this terminal's. After
  // a reconnect, a row off first, and the right size a moment later.
  bool nudge = attachNo_ > 1;
  if (auto ec = sendSize(cols, nudge ? (rows > 1 ? rows - 1 : rows + 1) : rows)) return ec;
  if (auto ec = send(tp::kPtyHistory, historyID_, "{\"session_id\":" + jsonStr(id_) + "}")) return ec;
  auto now = Clock::now();
  sizeBackAt_ = nudge ? now + kRedrawNudge : Clock::time_point::max();
  nextPing_ = now + ping_;
  nextProbe_ = now + kProbeEvery;
  lastFrame_ = now;
  return {};
}

attacher::outcome attacher::endIfExited() {
  if (!exited_ || seam_.waiting()) return outcome::none;
  for (auto& piece : seam_.Flush(Clock::time_point::max()))
    if (!show(piece)) return outcome::failed;
  return outcome::ended;
}

attacher::outcome attacher::onMessage(tp::Message& m) {
  lastFrame_ = Clock::now();
  if (m.Type == tp::kPtyOutput && m.ReqID == id_) {
    for (auto& piece : seam_.Live(PayloadString(m, "data")))
      if (!show(piece)) return outcome::failed;
    return outcome::none;
  }
  if (m.Type == tp::kPtyExit && PayloadString(m, "session_id") == id_ && m.Payload) {
    std::int64_t code = 0, sig = 0;
    jsoncodec::Fields f;
    f.Add("exit_code", code).Add("signal", sig);
    if (f.Decode(*m.Payload)) {
      exited_ = true;
      // A status a shell can pass on: 0..255, and a signal's number below 128.
      exitSignal_ = sig > 0 && sig < 128 ? static_cast<int>(sig) : 0;
      exitCode_ = code >= 0 && code <= 255 ? static_cast<int>(code) : 1;
      return endIfExited();
    }
    return outcome::none;
  }
  if (m.ReqID == historyID_) {
    std::string history;
    if (!ErrorOf(m)) history = PayloadString(m, "data");
    auto pieces = seam_.History(std::move(history), tail_.text());
    for (std::size_t k = 0; k < pieces.size(); ++k)
      if (!show(pieces[k], k == 0)) return outcome::failed;
    if (!pending_.empty()) {
      std::string keys = std::move(pending_);
      pending_.clear();
      if (sendKeys(keys)) lost();
    }
    return endIfExited();
  }
  if (auto e = ErrorOf(m)) {
    if (m.ReqID == createID_) {
      errText_ = e->Message == kMaxSessionsText
                     ? ExplainTooManySessions(s_, e->Message)
                     : "cannot open session \"" + id_ + "\": " + e->Message;
      return outcome::failed;
    }
    if (e->Code == tp::kErrPtyNotFound) {
      // The agent counts a terminal as gone as soon as its program has
      // ended; one that reports the end sends it after the last output.
      if (!s_.conn().Offers(channel::capability::kPtyExit)) return outcome::ended;
      if (goneBy_ == Clock::time_point::max()) goneBy_ = Clock::now() + kExitReportWait;
    }
  }
  return outcome::none;
}

std::error_code attacher::sendKeys(std::string_view text) {
  for (auto piece : splitInput(text, kMaxInput)) {
    if (auto ec = send(tp::kPtyInput, "input", "{\"session_id\":" + jsonStr(id_) + ",\"data\":" +
                                                   jsonStr(piece) + "}"))
      return ec;
  }
  return {};
}

attacher::outcome attacher::onKeys(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (tilde_) {
      tilde_ = false;
      if (c == '.') return outcome::detached;
      out += '~';
      if (c == '~') {
        lineStart_ = false;
        continue;
      }
    } else if (lineStart_ && c == '~') {
      tilde_ = true;
      continue;
    }
    out += c;
    lineStart_ = c == '\r' || c == '\n';
  }
  // A character cut between two reads is held back for the next one.
  std::string text = std::move(utf8Carry_);
  text += out;
  std::size_t held = base::incompleteUTF8Tail(text);
  utf8Carry_ = text.substr(text.size() - held);
  text.resize(text.size() - held);
  text = base::sanitizeUTF8(text);
  if (text.empty()) return outcome::none;
  if (!connected_) {
    pending_ += text;
    if (pending_.size() > kMaxPendingInput) pending_.erase(0, pending_.size() - kMaxPendingInput);
    return outcome::none;
  }
  if (sendKeys(text)) lost();
  return outcome::none;
}

void attacher::lost() {
  if (!connected_) return;
  connected_ = false;
  failed_ = 0;
  sizeBackAt_ = Clock::time_point::max();
  retryAt_ = Clock::now();
  status("connection to " + s_.target().Where.text() + " lost; reconnecting");
}

attacher::outcome attacher::reconnect() {
  auto ec = s_.Reconnect(kAttemptTimeout);
  if (ec == Errc::NotPairedAgent || ec == Errc::TokenRefused || ec == Errc::LoginRequired) {
    errText_ = Explain(ec, &s_.target());
    failStatus_ = kExitOwnFailure;
    return outcome::failed;
  }
  if (!ec) {
    // Is the session still there? An empty input is answered only when it
    // is not, and the PONG behind it says the answer would have come.
    ec = send(tp::kPtyInput, "probe", "{\"session_id\":" + jsonStr(id_) + ",\"data\":\"\"}");
    bool gone = false;
    if (!ec) {
      auto pong = s_.Call(tp::kPing, "", kAttemptTimeout, [&](tp::Message& m) {
        if (auto e = ErrorOf(m); e && m.ReqID == "probe" && e->Code == tp::kErrPtyNotFound)
          gone = true;
      });
      if (!pong) ec = pong.error();
    }
    if (!ec && gone) {
      // Ended while we were away: show what it printed meanwhile.
      auto h = s_.Call(tp::kPtyHistory, "{\"session_id\":" + jsonStr(id_) + "}", milliseconds(30000));
      if (h && !ErrorOf(*h)) show(MissedOutput(PayloadString(*h, "data"), tail_.text()), true);
      return outcome::ended;
    }
    if (!ec) ec = startAttach();
    if (!ec) {
      connected_ = true;
      s_.trace().Tell(kTraceSteps, "reconnected at attempt " + std::to_string(failed_ + 1));
      status("reconnected");
      return outcome::none;
    }
  }
  auto wait =
      RetryDelay(failed_++, backoffMax_, std::uniform_real_distribution<double>(0, 1)(jitter_));
  retryAt_ = Clock::now() + wait;
  if (s_.trace().On(kTraceSteps))
    s_.trace().Tell(kTraceSteps, "reconnect " + std::to_string(failed_) + " failed (" +
                                     ec.message() + "); the next in " +
                                     std::to_string(wait.count()) + " ms");
  return outcome::none;
}

int attacher::run() {
  if (::pipe2(sigFD, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("cannot set up signal handling");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  if (auto ec = startAttach()) return FailOwn(Explain(ec, &s_.target()));
  outcome result = outcome::none;
  int exitSignal = 0;
  {
    RawMode raw;
    bool stdinOpen = true;
    while (result == outcome::none) {
      auto now = Clock::now();
      Clock::time_point wake = connected_ ? std::min(nextPing_, nextProbe_) : retryAt_;
      if (connected_)
        wake = std::min({wake, lastFrame_ + 3 * ping_, seam_.Deadline(), sizeBackAt_, goneBy_});
      int timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<milliseconds>(wake - now).count()) + 1);
      if (connected_ && s_.conn().Pending()) timeout = 0;
      pollfd fds[3] = {{sigFD[0], POLLIN, 0},
                       {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
                       connected_ ? s_.conn().PollFD() : pollfd{-1, 0, 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        errText_ = "poll failed";
        result = outcome::failed;
        break;
      }
      if (fds[0].revents & POLLIN) {
        unsigned char b;
        while (::read(sigFD[0], &b, 1) == 1) {
          if (b == SIGWINCH) {
            // While disconnected, the reconnect sends the size of then.
            unsigned cols, rows;
            WindowSize(cols, rows);
            if (connected_ && sizeBackAt_ == Clock::time_point::max() && sendSize(cols, rows))
              lost();
          } else {
            exitSignal = b;
            result = outcome::detached;
          }
        }
        if (result != outcome::none) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
          result = onKeys(std::string_view(buf, static_cast<std::size_t>(n)));
          if (result != outcome::none) break;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          stdinOpen = false;  // the terminal stays attached for output
        }
      }
      if (connected_) {
        shownThisTurn_ = 0;
        for (int turn = 0; turn < kTurnMessages && shownThisTurn_ < kTurnBytes; ++turn) {
          auto m = s_.conn().Next(milliseconds(0));
          if (!m) {
            if (m.error() == Errc::NotPairedAgent || m.error() == Errc::MessageTooLarge) {
              errText_ = Explain(m.error(), &s_.target());
              failStatus_ = kExitOwnFailure;
              result = outcome::failed;
            } else if (m.error() != Errc::Timeout) {
              lost();
            }
            break;
          }
          result = onMessage(*m);
          if (result != outcome::none) break;
        }
        if (result != outcome::none) break;
      }
      now = Clock::now();
      for (auto& piece : seam_.Flush(now))
        if (!show(piece)) result = outcome::failed;
      if (result == outcome::none && connected_ && now >= goneBy_) {
        result = outcome::ended;  // gone, and its end was never reported
        break;
      }
      if (connected_) {
        if (now - lastFrame_ > 3 * ping_) {
          // No frame for three PING intervals: the path is dead.
          s_.trace().Tell(kTraceSteps, "no frame for " + std::to_string(3 * ping_.count()) + " ms");
          lost();
        } else {
          if (now >= nextPing_) {
            nextPing_ = now + ping_;
            if (send(tp::kPing, "ping", "")) lost();
          }
          if (connected_ && now >= sizeBackAt_) {
            sizeBackAt_ = Clock::time_point::max();
            unsigned cols, rows;
            WindowSize(cols, rows);
            if (sendSize(cols, rows)) lost();
          }
          if (connected_ && now >= nextProbe_ && !seam_.waiting()) {
            nextProbe_ = now + kProbeEvery;
            if (send(tp::kPtyInput, "probe", "{\"session_id\":" + jsonStr(id_) + ",\"data\":\"\"}"))
              lost();
          }
        }
      } else if (now >= retryAt_) {
        result = reconnect();
      }
    }
    // Whatever the way out, the local terminal leaves the modes the
    // session's programs turned on.
    screen_.Restore(STDOUT_FILENO);
  }
  // The terminal is restored from here on.
  if (private_) removePrivate(result);
  // An agent that reports a program's end sent it on a connection that was
  // lost, or never did: the status is not known, and is not told as 0.
  const bool statusLost =
      result == outcome::ended && !exited_ && s_.conn().Offers(channel::capability::kPtyExit);
  s_.conn().Close();
  if (statusLost) {
    if (private_)
      std::fprintf(stderr,
                   "\nquillstar: the command ended; its exit status did not reach the client\n");
    else
      std::fprintf(stderr,
                   "\nquillstar: session %s ended; its exit status did not reach the client\n",
                   id_.c_str());
    return kExitOwnFailure;
  }
  if (private_) {
    if (result == outcome::ended) return exitStatus();
    if (result == outcome::detached) return exitSignal ? 128 + exitSignal : kExitOwnFailure;
  }
  switch (result) {
    case outcome::ended:
      if (!exited_ || exitStatus() == 0)
        std::fprintf(stderr, "\nquillstar: session %s ended\n", id_.c_str());
      else if (exitSignal_)
        std::fprintf(stderr, "\nquillstar: session %s ended by signal %d\n", id_.c_str(),
                     exitSignal_);
      else
        std::fprintf(stderr, "\nquillstar: session %s ended with exit status %d\n", id_.c_str(),
                     exitCode_);
      return exitStatus();
    case outcome::detached:
      if (exitSignal) return 128 + exitSignal;
      std::fprintf(stderr, "\nquillstar: detached from %s; it keeps running (\"quillstar attach %s\" to return)\n",
                   id_.c_str(), id_.c_str());
      return 0;
    default:
      Fail(errText_.empty() ? "cannot write to the terminal" : errText_);
      return failStatus_;
  }
}

// The private session goes with the command: stopped when the user left
// it, and its history removed. Best effort: the user is on the way out.
void attacher::removePrivate(outcome result) {
  if (!connected_) return;
  std::string who = "{\"session_id\":" + jsonStr(id_) + "}";
  if (result != outcome::ended) (void)s_.Call(tp::kPtyStop, who, std::chrono::seconds(10));
  (void)s_.Call(tp::kPtyDelete, who, std::chrono::seconds(10));
}

}  // namespace

int AttachTerminal(Session& s, std::string id, std::string command, std::vector<std::string> args) {
  attacher a(s, std::move(id), std::move(command), std::move(args));
  return a.run();
}

int RunOnTerminal(Session& s, std::string command, std::vector<std::string> args, std::string dir) {
  // A name no one else uses: 64 random bits.
  std::random_device rd;
  std::string id = "exec-t-";
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[rd() & 15];
  attacher a(s, id, std::move(command), std::move(args), true, std::move(dir));
  return a.run();
}

void WriteClientEnv(jsoncodec::Writer& w, bool terminal) {
  w.Key("env").BeginObject();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    bool language = name == "LANG" || name.starts_with("LC_");
    if (language || (terminal && (name == "TERM" || name == "COLORTERM")))
      w.Field(name, entry.substr(eq + 1));
  }
  w.EndObject();
}

}  // namespace client
