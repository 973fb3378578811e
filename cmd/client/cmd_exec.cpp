// exec: one command on the agent, its output and exit status ours, over
// the channel's byte streams or, with an older agent, as text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "attach.h"
#include "base/fsutil.h"
#include "base/utf8.h"
#include "cli.h"
#include "client/errors.h"
#include "client/linkwatch.h"
#include "client/localterm.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

namespace {

// The agent refuses a command whose name, arguments and input together are
// longer than this.
constexpr std::size_t kMaxCommand = 4096;
// A command's output is written in pieces of up to this: a few dozen
// frames a system call, and a bounded buffer.
constexpr std::size_t kOutputBatch = 256 * 1024;
// While a command prints nothing, the agent is asked for a sign of life this
// often (QUILLSTAR_PING_MS for tests); after three times as long without
// any, the user hears that exec still waits.
constexpr std::chrono::milliseconds kExecPingEvery{5000};

// Ctrl-C during exec: counted by the handler, read through a pipe.
int sigPipe[2] = {-1, -1};
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(sigPipe[1], &b, 1);
  errno = saved;
}

// What a program prints when it needs a terminal and has none (top, vim,
// less, curses programs, tty, ...): with one of these in its output and a
// failed end, the user is told to use -t.
constexpr std::string_view kNoTerminalSigns[] = {"failed tty get",
                                                 "not a terminal",
                                                 "not a tty",
                                                 "Error opening terminal",
                                                 "Input is not from a terminal",
                                                 "Output is not to a terminal",
                                                 "stdin isn't a terminal",
                                                 "Inappropriate ioctl for device"};
// How much of the start of a command's output is kept to look for them.
constexpr std::size_t kNoTerminalWindow = 64 * 1024;
// After the first Ctrl-C, how long the command's end may take before the
// user is told that a second Ctrl-C leaves.
constexpr std::chrono::seconds kCancelPatience{2};

// Ctrl-C of a running command: the first asks the agent to stop it and
// waits for its end, telling the user after kCancelPatience that a second
// one leaves; a second one (or a hang-up) leaves at once.
class commandInterrupts {
 public:
  commandInterrupts(Connection& conn, std::string_view dev, std::string_view id)
      : conn_(conn), dev_(dev), id_(id) {}
  // The signals waiting in the signal pipe; an exit status when they end
  // the command's client.
  std::optional<int> Take() {
    unsigned char b;
    while (::read(sigPipe[0], &b, 1) == 1) {
      if (b != SIGINT || ++count_ > 1) return 128 + b;
      if (conn_.SendMessage(tp::kExecCancel, dev_, id_, "")) return 130;
      tellAt_ = std::chrono::steady_clock::now() + kCancelPatience;
    }
    return std::nullopt;
  }
  // Tells the user, once, when the cancel has gone unanswered for a while.
  void TellIfDue() {
    if (tellAt_ == kNever || std::chrono::steady_clock::now() < tellAt_) return;
    tellAt_ = kNever;
    std::fputs("quillstar: waiting for the agent to stop the command; Ctrl-C again to leave\n",
               stderr);
  }
  // When TellIfDue has something to do; never while nothing is waiting.
  std::chrono::steady_clock::time_point TellAt() const { return tellAt_; }
  bool Interrupted() const { return count_ > 0; }

 private:
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  Connection& conn_;
  std::string_view dev_, id_;
  int count_ = 0;
  std::chrono::steady_clock::time_point tellAt_ = kNever;
};

bool needsTerminal(std::string_view output) {
  for (auto sign : kNoTerminalSigns)
    if (output.find(sign) != std::string_view::npos) return true;
  return false;
}

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

// The stream of the one command a connection runs.
constexpr std::uint32_t kRunStream = 1;
// Standard input is read in pieces of up to this, and never more than the
// agent's window allows.
constexpr std::size_t kInputPiece = 256 * 1024;
// The most input the agent may let us send ahead: what it holds for one
// stream, and so never more than a sound agent grants. An agent that
// grants more does not get it.
constexpr std::size_t kMaxWindow = channel::kStreamWindow;
// Input read but not yet taken by the socket: standard input is not read
// while more than this waits, whatever the agent's windows say, so that
// an agent that grants room and stops reading costs us no more memory
// than this.
constexpr std::size_t kMaxUnsentInput = 4u << 20;

// The agent's refusal of a command, told; its exit status.
int commandRefused(const RemoteError& e, parsed& p) {
  if (e.Code == tp::kErrInvalidCWD)
    return Fail("the directory \"" + p.opts["--dir"] + "\" does not exist on the agent");
  if (e.Code == tp::kErrExec) {
    Fail("the agent could not run \"" + p.pos[0] + "\": check its name");
    return kExitNotFound;
  }
  return Fail(ExplainRemote(e, p.pos[0]));
}

// A command over the channel's byte streams, as a remote shell's client
// runs one: stdout and stderr to ours, exactly; our standard input to its
// own unless noInput; the exit status its own (128+N for a signal N).
int execStreamed(Session& s, parsed& p, bool noInput) {
  jsoncodec::Writer w;
  w.BeginObject().Field("stream", std::int64_t(kRunStream)).Field("command", p.pos[0]);
  w.Key("args").BeginArray();
  for (std::size_t i = 1; i < p.pos.size(); ++i) w.String(p.pos[i]);
  w.EndArray();
  w.FieldOmitEmpty("dir", p.opts["--dir"]);
  // One word is a command line for the user's shell, as a remote shell
  // takes it ('cd src && make'); several are the program and its
  // arguments exactly as given, never split again.
  if (p.pos.size() == 1 && s.conn().Offers(channel::capability::kShellLine)) w.Field("shell", true);
  // The language settings come along, as a remote shell's client sends them.
  WriteClientEnv(w, false);
  w.Field("stdin", !noInput).EndObject();

  if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return FailOwn("cannot set up signal handling");
  catchSignals();
  std::string id = s.NewReqID();
  const std::string& dev = s.target().Agent.Payload.DeviceID;
  Connection& conn = s.conn();

  // Output is written as it comes: writing blocks the reading, which holds
  // the command back to the pace of whoever reads our output.
  bool outputLost = false;
  std::size_t window = noInput ? 0 : channel::kStreamWindow;
  auto pingEvery = EnvMillis("QUILLSTAR_PING_MS", kExecPingEvery);
  Watchdog link(pingEvery, 3 * pingEvery, std::chrono::steady_clock::now());
  std::string head;  // the start of the output, both streams, for needsTerminal
  // On every way out, a terminal on our stdout leaves the modes the command
  // turned on. Live output passes through it unchanged.
  struct restoreScreen {
    Screen screen{::isatty(STDOUT_FILENO) == 1};
    ~restoreScreen() { screen.Restore(STDOUT_FILENO); }
  } term;
  conn.SetStreamSink(
      kRunStream,
      {[&](channel::Part part, std::string_view bytes) {
         link.Heard(std::chrono::steady_clock::now());
         if (head.size() < kNoTerminalWindow)
           head.append(bytes.substr(0, std::min(bytes.size(), kNoTerminalWindow - head.size())));
         if (bytes.empty() || outputLost) return;
         if (part == channel::Part::Stderr) {
           (void)base::writeAll(STDERR_FILENO, bytes);
           return;
         }
         outputLost = bool(base::writeAll(STDOUT_FILENO, term.screen.Pass(bytes, false)));
       },
       [&](std::uint32_t n) { window = std::min(window + n, kMaxWindow); }});
  if (auto ec = conn.SendMessage(tp::kRun, dev, id, w.str()))
    return FailOwn(Explain(ec, &s.target()));

  bool inputOpen = !noInput;
  std::string piece;
  commandInterrupts interrupts(conn, dev, id);
  for (;;) {
    // A closed stdout ends us as it ends a local program's writer; the
    // command goes with the connection.
    if (outputLost) return 1;
    const auto until = std::min(link.Next(), interrupts.TellAt());
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int timeout = conn.Pending() ? 0 : static_cast<int>(std::max<long long>(0, wait.count()));
    // Standard input is read only while the window has room and the
    // socket takes what was sent: the rest waits where it is, and the
    // connection is still read (and written) meanwhile.
    const bool wantInput = inputOpen && window > 0 && conn.Unsent() <= kMaxUnsentInput;
    pollfd fds[3] = {
        conn.PollFD(), {sigPipe[0], POLLIN, 0}, {wantInput ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return FailOwn("poll failed");
    if (fds[1].revents & POLLIN)
      if (auto left = interrupts.Take()) return *left;
    interrupts.TellIfDue();
    if (wantInput && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      piece.resize(std::min(window, kInputPiece));
      ssize_t n;
      do n = ::read(STDIN_FILENO, piece.data(), piece.size());
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) n = -2;  // nothing after all
      if (n > 0) {
        window -= std::size_t(n);
        if (auto ec = conn.SendData(kRunStream, channel::Part::Input,
                                    std::string_view(piece.data(), std::size_t(n))))
          return FailOwn(Explain(ec, &s.target()));
      } else if (n != -2) {
        // The end of our input (or one we cannot read) is the end of its.
        inputOpen = false;
        if (auto ec = conn.SendData(kRunStream, channel::Part::Input, ""))
          return FailOwn(Explain(ec, &s.target()));
      }
    }
    for (;;) {
      auto m = conn.Next(std::chrono::milliseconds(0));
      if (!m) {
        if (m.error() == Errc::Timeout) break;
        return FailOwn(Explain(m.error(), &s.target()));
      }
      link.Heard(std::chrono::steady_clock::now());
      if (m->ReqID != id) continue;
      if (auto e = ErrorOf(*m)) return commandRefused(*e, p);
      if (m->Type != tp::kRunExit) continue;
      conn.DropStreamSink(kRunStream);
      if (outputLost) return 1;
      if (interrupts.Interrupted()) return 130;
      std::int64_t code = 0, signal = 0;
      jsoncodec::Fields f;
      f.Add("exit_code", code).Add("signal", signal);
      if (!jsoncodec::DecodeRaw(m->Payload, f))
        return FailOwn("the agent's reply was not understood");
      if (signal > 0) return static_cast<int>(128 + (signal & 0x7f));
      if (code != 0 && needsTerminal(head))
        Fail("\"" + p.pos[0] + "\" needs a terminal: run it with quillstar exec -t -- " + p.pos[0] +
             " ...");
      return static_cast<int>(code & 0xff);
    }
    auto now = std::chrono::steady_clock::now();
    if (link.PingDue(now))
      (void)conn.SendMessage(tp::kPing, dev, "ping", "");  // an end shows in Next
    if (link.WarnDue(now)) {
      auto ms = 3 * pingEvery.count();
      std::string quiet = ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
      std::fprintf(
          stderr,
          "quillstar: no word from the agent at %s for %s; still waiting (Ctrl-C to stop)\n",
          s.target().Where.text().c_str(), quiet.c_str());
    }
  }
}

int cmdExec(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p =
      parseArgs(a, g, {{"--dir", true}, {"--stdin", false}, {"-n", false}, {"-t", false}}, true);
  if (auto r = checkParsed("exec", p, 1, SIZE_MAX)) return *r;
  bool tty = p.opts.contains("-t");
  if (tty && p.opts.contains("--stdin"))
    return UsageError("exec", "-t and --stdin exclude each other");
  if (p.opts.contains("-n") && p.opts.contains("--stdin"))
    return UsageError("exec", "-n and --stdin exclude each other");
  if (tty && ::isatty(STDIN_FILENO) != 1)
    return Fail("standard input is not a terminal: exec -t needs one (run without -t)");
  std::size_t size = p.pos[0].size();
  for (std::size_t i = 1; i < p.pos.size(); ++i) size += p.pos[i].size() + 1;
  if (size > kMaxCommand)
    return Fail("the command and its arguments come to " + std::to_string(size) +
                " bytes: the agent takes at most 4096");
  int status = 1;
  auto s = OpenSession(store, g, &status);
  if (!s) return status;
  if (tty) {
    // One word is a line for the agent's shell here too ('top -d 1').
    const auto& agent = s->conn().Welcome();
    if (p.pos.size() == 1 && s->conn().Offers(channel::capability::kShellLine) && agent &&
        !agent->shell.empty())
      return RunOnTerminal(*s, agent->shell, {"-c", p.pos[0]}, p.opts["--dir"]);
    return RunOnTerminal(*s, p.pos[0], std::vector<std::string>(p.pos.begin() + 1, p.pos.end()),
                         p.opts["--dir"]);
  }
  if (s->conn().Offers(channel::capability::kRun))
    return execStreamed(*s, p, p.opts.contains("-n"));

  // An agent without byte streams: the command's output comes as text, and
  // input only with --stdin, whole, in the request.
  std::string input;
  if (p.opts.contains("--stdin")) {
    input.assign(std::istreambuf_iterator<char>(std::cin), {});
    if (!base::validUTF8(input))
      return Fail("standard input is not UTF-8 text: the agent passes text input only");
  }
  size += input.size();
  if (size > kMaxCommand)
    return Fail("the command, its arguments and its input come to " + std::to_string(size) +
                " bytes: the agent takes at most 4096");

  jsoncodec::Writer w;
  w.BeginObject().Field("command", p.pos[0]).Key("args").BeginArray();
  for (std::size_t i = 1; i < p.pos.size(); ++i) w.String(p.pos[i]);
  w.EndArray();
  w.FieldOmitEmpty("dir", p.opts["--dir"]).FieldOmitEmpty("input", input).EndObject();

  if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("cannot set up signal handling");
  catchSignals();

  std::string id = s->NewReqID();
  const std::string& dev = s->target().Agent.Payload.DeviceID;
  if (auto ec = s->conn().SendMessage(tp::kExec, dev, id, w.str()))
    return FailOwn(Explain(ec, &s->target()));
  // Output goes out in large writes: what one turn of reading brings, up to
  // kOutputBatch. Writing blocks the reading too, which is what slows the
  // agent to the pace of whoever reads our output.
  std::string out;
  out.reserve(kOutputBatch);
  bool done = false;
  std::int64_t code = 0;
  // On every way out, the terminal leaves the modes the command turned on
  // (a full-screen program stopped by Ctrl-C leaves the alternate screen).
  struct restoreScreen {
    Screen screen{::isatty(STDOUT_FILENO) == 1};
    ~restoreScreen() { screen.Restore(STDOUT_FILENO); }
  } term;
  auto pingEvery = EnvMillis("QUILLSTAR_PING_MS", kExecPingEvery);
  Watchdog link(pingEvery, 3 * pingEvery, std::chrono::steady_clock::now());
  std::string head;  // the start of the output, for needsTerminal
  s->conn().SetOutputSink(id, [&](OutputFrame& f) {
    link.Heard(std::chrono::steady_clock::now());
    if (head.size() < kNoTerminalWindow)
      head.append(f.Data, 0, std::min(f.Data.size(), kNoTerminalWindow - head.size()));
    out += term.screen.Pass(f.Data, false);
    if (out.size() >= kOutputBatch) {
      writeOut(out);
      out.clear();
    }
    if (f.Done) {
      done = true;
      code = f.ExitCode.value_or(0);
    }
  });
  commandInterrupts interrupts(s->conn(), dev, id);
  for (;;) {
    // Until the next keep-alive step, or the moment to tell the user that
    // the cancel is still unanswered, whichever comes first.
    const auto until = std::min(link.Next(), interrupts.TellAt());
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int timeout = s->conn().Pending() ? 0 : static_cast<int>(std::max<long long>(0, wait.count()));
    pollfd fds[2] = {s->conn().PollFD(), {sigPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return Fail("poll failed");
    if (fds[1].revents & POLLIN)
      if (auto left = interrupts.Take()) return *left;
    interrupts.TellIfDue();
    for (;;) {
      auto m = s->conn().Next(std::chrono::milliseconds(0));
      if (!m) {
        if (m.error() == Errc::Timeout) break;
        writeOut(out);
        return FailOwn(Explain(m.error(), &s->target()));
      }
      link.Heard(std::chrono::steady_clock::now());
      if (m->ReqID != id) continue;
      if (auto e = ErrorOf(*m)) {
        writeOut(out);
        return commandRefused(*e, p);
      }
    }
    if (!out.empty()) writeOut(out);
    out.clear();
    if (!done) {
      // A frozen link shows nothing: the PONGs tell it from a quiet command.
      auto now = std::chrono::steady_clock::now();
      if (link.PingDue(now))
        (void)s->conn().SendMessage(tp::kPing, dev, "ping", "");  // an end shows in Next
      if (link.WarnDue(now)) {
        auto ms = 3 * pingEvery.count();
        std::string quiet =
            ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
        std::fprintf(
            stderr,
            "quillstar: no word from the agent at %s for %s; still waiting (Ctrl-C to stop)\n",
            s->target().Where.text().c_str(), quiet.c_str());
      }
    }
    if (done) {
      if (interrupts.Interrupted()) return 130;
      if (code < 0) return 255;  // ended by a signal, as a remote shell's client reports it
      if (code != 0 && needsTerminal(head))
        Fail("\"" + p.pos[0] + "\" needs a terminal: run it with quillstar exec -t -- " + p.pos[0] +
             " ...");
      return static_cast<int>(code & 0xff);
    }
  }
}

const Command kCommands[] = {
    {"exec",
     "exec [-t] [-n] [--dir DIR] [--] COMMAND [ARGS...]\n"
     "    run a command on the agent; its exit status becomes quillstar's (128+N when\n"
     "    signal N ended it, 255 when quillstar itself failed); its output comes\n"
     "    byte for byte, stdout and stderr apart, and standard input goes to it\n"
     "    (-n: not; -t: on a terminal of the agent, for programs such as top or vim)",
     cmdExec},
};

}  // namespace

std::span<const Command> ExecCommands() { return kCommands; }

}  // namespace client
