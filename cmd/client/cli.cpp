#include "cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "client/errors.h"
#include "client/linkwatch.h"
#include "client/localterm.h"
#include "client/printable.h"
#include "diffrender.h"
#include "image.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"
#include "version/version.h"

namespace client {

namespace tp = transport;

namespace {

// The agent refuses a file longer than this, and any message over 16 MiB.
constexpr std::size_t kMaxFile = 10485760;
constexpr std::size_t kMaxMessage = 16u << 20;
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

const std::map<std::string_view, std::string_view>& usages() {
  static const std::map<std::string_view, std::string_view> m = {
      {"pair",
       "pair [--name NAME] [--default] PAYLOAD | - | --image FILE\n"
       "    store an agent from its pairing payload (quillstar-server --print-pairing),\n"
       "    given as an argument, on standard input (-), or as a QR code in an image"},
      {"agents", "agents\n    list the paired agents (* marks the default)"},
      {"unpair", "unpair NAME\n    forget a paired agent"},
      {"login", "login\n    log in with the agent's PIN and keep the session token"},
      {"logout", "logout\n    end the session and forget its token"},
      {"exec",
       "exec [-t] [-n] [--dir DIR] [--] COMMAND [ARGS...]\n"
       "    run a command on the agent; its exit status becomes quillstar's (128+N when\n"
       "    signal N ended it, 255 when quillstar itself failed); its output comes\n"
       "    byte for byte, stdout and stderr apart, and standard input goes to it\n"
       "    (-n: not; --stdin, the default, is kept as an alias). An agent without\n"
       "    byte streams sends the output as text, merged, and takes input only\n"
       "    with --stdin (UTF-8, at most 4096 bytes with the command)\n"
       "    (-t: on a terminal of the agent, for programs such as top or vim)"},
      {"attach",
       "attach SESSION [--] [COMMAND [ARGS...]]\n"
       "    open or join a terminal session (~. detaches, ~~ types a ~)"},
      {"sessions", "sessions [--json]\n    list the recorded terminal sessions, running or ended"},
      {"history", "history SESSION\n    print a session's recorded output"},
      {"stop", "stop SESSION\n    end a running terminal session"},
      {"rm",
       "rm [--force] SESSION | --all\n"
       "    delete recorded terminal output (--force: of running sessions too, stopping them)"},
      {"ls", "ls [--json] [PATH]\n    list a directory on the agent (default: its home)"},
      {"cat",
       "cat PATH\n    print a file of the agent (an agent without the secure channel's file\n"
       "    transfer sends UTF-8 text only)"},
      {"get",
       "get REMOTE [LOCAL]\n"
       "    copy a file from the agent; LOCAL is replaced only once the whole file came\n"
       "    (an agent without the secure channel's file transfer sends UTF-8 text only)"},
      {"put",
       "put LOCAL REMOTE\n"
       "    copy a file to the agent (any bytes, any size; an agent without the\n"
       "    secure channel's file transfer takes UTF-8 text of at most 10 MiB)"},
      {"diff",
       "diff [--json] REPO FILE\n    show the uncommitted changes of a file in a git repository"},
  };
  return m;
}

constexpr std::string_view kOrder[] = {"pair", "agents", "unpair", "login", "logout",
                                       "exec", "attach", "sessions", "history", "stop",
                                       "rm", "ls", "cat", "get", "put", "diff"};

std::string expiryText(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

std::string jsonStr(std::string_view s) {
  std::string out;
  jsoncodec::appendQuoted(out, s);
  return out;
}

void writeOut(std::string_view s) {
  if (base::writeAll(STDOUT_FILENO, s)) std::exit(1);  // a closed pipe: nothing more to say
}

// Splits "-a NAME" / "--url URL" off a command's options; returns false with
// *err set for a missing value.
bool takeGlobal(const std::vector<std::string>& a, std::size_t& i, Globals& g, std::string* err) {
  const std::string& s = a[i];
  auto value = [&](std::string& dst) {
    if (i + 1 >= a.size()) {
      *err = "option " + s + " needs a value";
      return false;
    }
    dst = a[++i];
    return true;
  };
  if (s == "-a" || s == "--agent") return value(g.agent);
  if (s == "--url") return value(g.url);
  if (s.starts_with("--agent=")) {
    g.agent = s.substr(8);
    return true;
  }
  if (s.starts_with("--url=")) {
    g.url = s.substr(6);
    return true;
  }
  return false;
}

// A command's arguments: options first (stopping at "--" or, when
// stopAtPositional, at the first positional), then positionals.
struct parsed {
  std::map<std::string, std::string> opts;  // name -> value ("" for flags)
  std::vector<std::string> pos;
  bool help = false;
  std::string err;
};

parsed parseArgs(const std::vector<std::string>& a, Globals& g,
                 const std::map<std::string, bool>& known,  // name -> takes a value
                 bool stopAtPositional) {
  parsed p;
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s == "-" || !s.starts_with("-")) {
      if (stopAtPositional) break;
      p.pos.push_back(s);
      continue;
    }
    if (s == "-h" || s == "--help") {
      p.help = true;
      continue;
    }
    std::string err;
    if (takeGlobal(a, i, g, &err)) continue;
    if (!err.empty()) {
      p.err = err;
      return p;
    }
    std::string name = s, value;
    if (auto eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      value = s.substr(eq + 1);
    }
    auto it = known.find(name);
    if (it == known.end()) {
      p.err = "unknown option " + s;
      return p;
    }
    if (it->second && value.empty() && s.find('=') == std::string::npos) {
      if (i + 1 >= a.size()) {
        p.err = "option " + name + " needs a value";
        return p;
      }
      value = a[++i];
    }
    p.opts[name] = value;
  }
  for (; i < a.size(); ++i) p.pos.push_back(a[i]);
  return p;
}

std::optional<int> checkParsed(std::string_view cmd, const parsed& p, std::size_t minPos,
                               std::size_t maxPos) {
  if (!p.err.empty()) return UsageError(cmd, p.err);
  if (p.help) {
    PrintUsage(cmd, false);
    return 0;
  }
  if (p.pos.size() < minPos) return UsageError(cmd, "missing argument");
  if (p.pos.size() > maxPos) return UsageError(cmd, "too many arguments");
  return std::nullopt;
}

std::unique_ptr<Session> open(Store& store, const Globals& g, int* status) {
  return OpenSession(store, g, status);
}

// A remote command's start: its arguments checked, then a session logged
// in; body runs with both and sets status when it fails. The exit status.
int remote(Store& store, Globals& g, const std::vector<std::string>& a, std::string_view cmd,
           const std::map<std::string, bool>& known, std::size_t minPos, std::size_t maxPos,
           const std::function<int(const parsed&, Session&, int& status)>& body) {
  auto p = parseArgs(a, g, known, false);
  if (auto r = checkParsed(cmd, p, minPos, maxPos)) return *r;
  int status = 1;
  auto s = open(store, g, &status);
  if (!s) return status;
  return body(p, *s, status);
}

// A reply's payload as JSON on one line, for --json.
int printJSON(const tp::Message& m) {
  writeOut(boost::json::serialize(m.Payload ? *m.Payload : jsoncodec::Value()) + "\n");
  return 0;
}

// The reply to a request, or the printed failure.
std::optional<tp::Message> call(Session& s, std::string_view type, std::string_view payload,
                                std::string_view subject, int* status) {
  auto r = s.Call(type, payload, std::chrono::minutes(5));
  if (!r) {
    *status = FailOwn(Explain(r.error(), &s.target()));
    return std::nullopt;
  }
  if (auto e = ErrorOf(*r)) {
    *status = Fail(ExplainRemote(*e, subject));
    return std::nullopt;
  }
  return std::move(*r);
}

// The agent's home, for paths given relative to it: from the channel's
// reply when the agent named it there, else asked of the agent.
std::optional<std::string> remoteHome(Session& s, int* status) {
  if (const auto& w = s.conn().Welcome(); w && w->home.starts_with("/")) return w->home;
  std::string id = s.NewReqID();
  if (auto ec = s.conn().SendMessage(tp::kExec, s.target().Agent.Payload.DeviceID, id,
                                     R"({"command":"printenv","args":["HOME"]})")) {
    *status = FailOwn(Explain(ec, &s.target()));
    return std::nullopt;
  }
  std::string out;
  for (;;) {
    auto m = s.conn().Next(std::chrono::seconds(30));
    if (!m) {
      *status = FailOwn(Explain(m.error(), &s.target()));
      return std::nullopt;
    }
    if (m->ReqID != id) continue;
    if (auto e = ErrorOf(*m)) {
      *status = Fail("cannot find the agent's home folder: give an absolute path");
      return std::nullopt;
    }
    out += PayloadString(*m, "data");
    auto* done = m->Payload && m->Payload->is_object() ? m->Payload->as_object().if_contains("done")
                                                       : nullptr;
    if (done && done->is_bool() && done->as_bool()) break;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || out[0] != '/') {
    *status = Fail("cannot find the agent's home folder: give an absolute path");
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> absoluteRemote(Session& s, const std::string& path, int* status) {
  if (path.starts_with("/")) return path;
  auto home = remoteHome(s, status);
  if (!home) return std::nullopt;
  if (path.empty() || path == "~") return *home;
  if (path.starts_with("~/")) return *home + path.substr(1);
  return *home + "/" + path;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int cmdPair(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {{"--name", true}, {"--default", false}, {"--image", true}}, false);
  bool image = p.opts.contains("--image");
  if (auto r = checkParsed("pair", p, image ? 0 : 1, image ? 0 : 1)) return *r;
  std::string text;
  if (image) {
    auto t = DecodeQRImage(p.opts["--image"]);
    if (!t) {
      return Fail(t.error() == Errc::NoQRCode
                      ? "no QR code found in " + p.opts["--image"] + ": use a sharper picture of the whole code"
                      : p.opts["--image"] + " is not a readable PNG or JPEG image");
    }
    text = *t;
  } else if (p.pos[0] == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    text = p.pos[0];
  }
  auto payload = ParsePairingPayload(text);
  if (!payload)
    return Fail("invalid pairing payload: give the JSON line of quillstar-server --print-pairing");
  if (auto ec = CheckPairingPayload(*payload, std::chrono::system_clock::now())) {
    if (ec == Errc::PayloadExpired)
      return Fail("pairing payload expired at " + expiryText(payload->PairingExpiresAt) +
                  ": print a new one with quillstar-server --print-pairing");
    if (ec == Errc::PayloadFarExpiry)
      return Fail("pairing payload claims to be valid until " +
                  expiryText(payload->PairingExpiresAt) +
                  ", more than a day ahead, which the agent never prints: print a new one with "
                  "quillstar-server --print-pairing");
    return Fail(
        "invalid pairing payload (device id, token, 64-digit key, port 1-65535 and a ws/wss relay "
        "URL are required, as printable text): print a new one with quillstar-server "
        "--print-pairing");
  }
  StoredAgent agent{.Name = p.opts.contains("--name") ? p.opts["--name"] : payload->DeviceID,
                    .Payload = *payload,
                    .Token = {}};
  if (agent.Name.empty() || agent.Name.find('/') != std::string::npos || !IsPrintable(agent.Name))
    return UsageError("pair", "invalid agent name: use printable text without /");
  if (auto ec = store.Add(agent, p.opts.contains("--default"))) return Fail(Explain(ec, nullptr, &store));
  std::printf("paired with %s (device %s at %s:%s): now run \"quillstar login\"\n", agent.Name.c_str(),
              payload->DeviceID.c_str(), payload->LocalIP.c_str(), payload->Port.c_str());
  return 0;
}

int cmdAgents(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("agents", p, 0, 0)) return *r;
  std::string def;
  auto list = store.List(&def);
  if (!list) return Fail(Explain(list.error(), nullptr, &store));
  if (list->empty()) return Fail(Explain(make_error_code(Errc::NotPaired), nullptr, &store));
  // A store written by an older client may hold names that were never checked.
  for (const auto& [name, ag] : *list) {
    std::printf("%s %s\tdevice %s\tws://%s:%s/ws\t%s\n", name == def ? "*" : " ",
                Printable(name).c_str(), Printable(ag.Payload.DeviceID).c_str(),
                Printable(ag.Payload.LocalIP).c_str(), Printable(ag.Payload.Port).c_str(),
                ag.Token.empty() ? "logged out" : "logged in");
  }
  return 0;
}

int cmdUnpair(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("unpair", p, 1, 1)) return *r;
  if (auto ec = store.Remove(p.pos[0])) {
    if (ec == Errc::UnknownAgent) return Fail("no paired agent is named \"" + p.pos[0] + "\": see \"quillstar agents\"");
    return Fail(Explain(ec, nullptr, &store));
  }
  std::printf("forgot %s\n", p.pos[0].c_str());
  return 0;
}

int cmdLogin(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("login", p, 0, 0)) return *r;
  auto t = ResolveTarget(store, g.agent, g.url);
  if (!t) return FailOwn(ExplainTarget(t.error(), store, g.agent));
  // The agent is reached and known by its key before a PIN is asked for.
  Session s(store, *t);
  if (auto ec = s.Reach()) return FailOwn(Explain(ec, &*t, &store));
  auto pin = ReadPIN(false);
  if (!pin) return FailOwn(Explain(make_error_code(Errc::EmptyPIN), &*t));
  if (auto ec = s.LoginWithPIN(*pin)) return FailOwn(Explain(ec, &*t, &store));
  std::fprintf(stderr, "logged in to %s\n", t->Agent.Name.c_str());
  return 0;
}

int cmdLogout(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("logout", p, 0, 0)) return *r;
  auto t = ResolveTarget(store, g.agent, g.url);
  if (!t) return FailOwn(ExplainTarget(t.error(), store, g.agent));
  Session s(store, *t);
  if (auto ec = s.Logout()) return FailOwn(Explain(ec, &*t, &store));
  std::fprintf(stderr, "logged out of %s\n", t->Agent.Name.c_str());
  return 0;
}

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
       [&](std::uint32_t n) { window += n; }});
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
    // Standard input is read only while the window has room: the rest
    // waits where it is, and the connection is still read meanwhile.
    const bool wantInput = inputOpen && window > 0;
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
  auto s = open(store, g, &status);
  if (!s) return status;
  if (tty)
    return RunOnTerminal(*s, p.pos[0], std::vector<std::string>(p.pos.begin() + 1, p.pos.end()),
                         p.opts["--dir"]);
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

int cmdSessions(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(
      store, g, a, "sessions", {{"--json", false}}, 0, 0,
      [&](const parsed& p, Session& s, int& status) {
        jsoncodec::Value reply;
        auto list = ListSessions(s, true, &status, &reply);
        if (!list) return status;
        if (p.opts.contains("--json")) {
          // The agent's reply, each session with its state added.
          if (auto* arr = reply.is_object() ? reply.as_object().if_contains("sessions") : nullptr;
              arr && arr->is_array()) {
            for (auto& v : arr->as_array()) {
              if (!v.is_object()) continue;
              auto* id = v.as_object().if_contains("session_id");
              bool running = false;
              for (const auto& l : *list)
                running = running || (id && id->is_string() &&
                                      l.ID == jsoncodec::StringOf(id->as_string()) && l.Running);
              v.as_object()["running"] = running;
            }
          }
          writeOut(boost::json::serialize(reply) + "\n");
          return 0;
        }
        std::string out = "SESSION\tTITLE\tUPDATED\tBYTES\tSTATE\n";
        for (const auto& l : *list)
          out += Printable(l.ID) + "\t" + Printable(l.Title) + "\t" + Printable(l.Updated) + "\t" +
                 std::to_string(l.Bytes) + "\t" + (l.Running ? "running" : "ended") + "\n";
        writeOut(out);
        return 0;
      });
}

std::string noSuchSession(std::string_view id) {
  return "no session is named \"" + std::string(id) + "\": see \"quillstar sessions\"";
}

int cmdHistory(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(store, g, a, "history", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
    auto state = StateOf(s, p.pos[0], &status);
    if (!state) return status;
    if (*state == SessionState::Unknown) return Fail(noSuchSession(p.pos[0]));
    auto m =
        call(s, tp::kPtyHistory, "{\"session_id\":" + jsonStr(p.pos[0]) + "}", p.pos[0], &status);
    if (!m) return status;
    writeOut(PayloadString(*m, "data"));
    return 0;
  });
}

int cmdStop(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(store, g, a, "stop", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
    if (!call(s, tp::kPtyStop, "{\"session_id\":" + jsonStr(p.pos[0]) + "}", p.pos[0], &status))
      return status;
    std::fprintf(stderr, "stopped %s\n", Printable(p.pos[0]).c_str());
    return 0;
  });
}

// Deleting the history of a running session would leave its terminal
// recording into a history that no longer has its beginning: rm refuses,
// and with --force stops the terminal first.
int cmdRm(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {{"--all", false}, {"--force", false}, {"-f", false}}, false);
  bool all = p.opts.contains("--all");
  bool force = p.opts.contains("--force") || p.opts.contains("-f");
  if (auto r = checkParsed("rm", p, all ? 0 : 1, all ? 0 : 1)) return *r;
  int status = 1;
  auto s = open(store, g, &status);
  if (!s) return status;
  std::vector<std::string> running;
  if (all) {
    auto list = ListSessions(*s, true, &status);
    if (!list) return status;
    for (const auto& l : *list)
      if (l.Running) running.push_back(l.ID);
    if (!running.empty() && !force) {
      std::string names;
      for (const auto& id : running) names += (names.empty() ? "" : ", ") + id;
      return Fail("running: " + names + ": stop them first, or rm --all --force");
    }
  } else {
    auto state = StateOf(*s, p.pos[0], &status);
    if (!state) return status;
    if (*state == SessionState::Unknown) return Fail(noSuchSession(p.pos[0]));
    if (*state == SessionState::Running) {
      if (!force)
        return Fail("session \"" + p.pos[0] + "\" is running: stop it first, or rm --force");
      running.push_back(p.pos[0]);
    }
  }
  for (const auto& id : running)
    if (!call(*s, tp::kPtyStop, "{\"session_id\":" + jsonStr(id) + "}", id, &status)) return status;
  std::string payload = all ? std::string(R"({"all":true})") : "{\"session_id\":" + jsonStr(p.pos[0]) + "}";
  if (!call(*s, tp::kPtyDelete, payload, all ? "" : p.pos[0], &status)) return status;
  return 0;
}

int cmdLs(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(
      store, g, a, "ls", {{"--json", false}}, 0, 1, [&](const parsed& p, Session& s, int& status) {
        auto path = absoluteRemote(s, p.pos.empty() ? "" : p.pos[0], &status);
        if (!path) return status;
        auto m = call(s, tp::kListDir, "{\"path\":" + jsonStr(*path) + "}", *path, &status);
        if (!m) return status;
        if (p.opts.contains("--json")) return printJSON(*m);
        std::string out;
        if (m->Payload && m->Payload->is_array()) {
          for (const auto& v : m->Payload->as_array()) {
            std::string name;
            bool isDir = false;
            std::int64_t size = 0;
            jsoncodec::Fields f;
            f.Add("name", name).Add("is_dir", isDir).Add("size", size);
            if (!f.Decode(v)) continue;
            char line[64];
            std::snprintf(line, sizeof line, "%c %12lld  ", isDir ? 'd' : '-',
                          static_cast<long long>(size));
            out += line + Printable(name) + (isDir ? "/" : "") + "\n";
          }
        }
        writeOut(out);
        return 0;
      });
}

// ---- Files as byte streams, with an agent that offers them ------------

// A command makes one file request on its connection, under this stream id.
constexpr std::uint32_t kFileStream = 1;
// put reads and sends the local file in pieces of this and lets no more
// than kPutUnsent wait to be written: its memory is bounded whatever the
// file's size, and TCP holds it to the agent's pace.
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr std::size_t kPutUnsent = 4u << 20;
// A transfer during which nothing moves (no byte, no reply) for this long
// has failed.
constexpr std::chrono::minutes kTransferStall{5};

// The size an OK of FILE_GET or FILE_PUT gives; none when it has none.
std::optional<std::uint64_t> replySize(const tp::Message& m) {
  const auto* obj = m.Payload && m.Payload->is_object() ? &m.Payload->as_object() : nullptr;
  const auto* v = obj ? obj->if_contains("size") : nullptr;
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Waits for the reply to request id while bytes move; progress tells how
// many have moved so far, and a reply is due within kTransferStall of the
// last change. The reply, or the failure printed (status set).
std::optional<tp::Message> awaitTransfer(Session& s, const std::string& id,
                                         const std::function<std::uint64_t()>& progress,
                                         int* status) {
  auto moved = progress();
  auto lastMove = std::chrono::steady_clock::now();
  for (;;) {
    auto m = s.conn().Next(std::chrono::seconds(1));
    if (m && m->ReqID == id) return std::move(*m);
    if (m) continue;
    auto now = std::chrono::steady_clock::now();
    if (m.error() != Errc::Timeout || now - lastMove >= kTransferStall) {
      *status = FailOwn(Explain(m.error(), &s.target()));
      return std::nullopt;
    }
    if (auto n = progress(); n != moved) {
      moved = n;
      lastMove = now;
    }
  }
}

// FILE_GET of path: its bytes go to sink as they come. A sink that returns
// false (it cannot write) has the read cancelled; the caller says why. 0
// once the OK has come with the size of what came; else the failure is
// printed and its status returned.
int fetchFile(Session& s, const std::string& path,
              const std::function<bool(std::string_view)>& sink) {
  std::string id = s.NewReqID();
  const std::string& dev = s.target().Agent.Payload.DeviceID;
  std::uint64_t received = 0;
  bool sinkFailed = false;
  s.conn().SetStreamSink(kFileStream, {[&](channel::Part part, std::string_view bytes) {
                                         if (part != channel::Part::Output || sinkFailed) return;
                                         received += bytes.size();
                                         if (!bytes.empty() && !sink(bytes)) {
                                           sinkFailed = true;
                                           (void)s.conn().SendMessage(tp::kExecCancel, dev, id, "");
                                         }
                                       },
                                       {}});
  struct dropSink {
    Connection& c;
    ~dropSink() { c.DropStreamSink(kFileStream); }
  } drop{s.conn()};
  jsoncodec::Writer w;
  w.BeginObject().Key("stream").Uint(kFileStream).Field("path", path).EndObject();
  if (auto ec = s.conn().SendMessage(tp::kFileGet, dev, id, w.str()))
    return FailOwn(Explain(ec, &s.target()));
  int status = 1;
  auto m = awaitTransfer(
      s, id, [&] { return received; }, &status);
  if (!m) return status;
  if (sinkFailed) return 1;  // the sink's failure, which its caller tells
  if (auto e = ErrorOf(*m)) return Fail(ExplainRemote(*e, path));
  auto size = replySize(*m);
  if (!size || *size != received)
    return Fail("the agent sent " + std::to_string(received) + " bytes of " + path + " but said " +
                (size ? std::to_string(*size) : std::string("nothing of its size")) +
                ": try again");
  return 0;
}

// The temporary file of a get under way, removed by a signal that ends the
// command: no half-written local file is left behind.
char getTempPath[4096];
volatile sig_atomic_t getTempSet = 0;
void onGetSignal(int sig) {
  if (getTempSet) ::unlink(getTempPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // ends the command as the signal would have
}

// get on the channel: the bytes go into a temporary file beside local,
// which takes local's place only once the whole file has come.
int getOverChannel(Session& s, const std::string& path, const std::string& local) {
  const std::string cannotWrite =
      "cannot write " + local + ": check that its folder exists and is writable";
  std::string tmp = base::atomicWriteTempPath(local);
  if (tmp.size() >= sizeof getTempPath) return Fail(cannotWrite);
  std::memcpy(getTempPath, tmp.c_str(), tmp.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = onGetSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Where the system has them, the bytes go into a file without a name in
  // local's folder, named only once all have come: a get ended in any way,
  // SIGKILL too, leaves nothing. Elsewhere the temporary file has its name
  // from the start.
  int fd = -1;
  bool unnamed = false;
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", F_OK) == 0) {
    std::string folder = std::filesystem::path(local).parent_path().string();
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed = fd >= 0;
  }
#endif
  if (!unnamed) {
    getTempSet = 1;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      getTempSet = 0;
      return Fail(cannotWrite);
    }
  }
  // Every way out but the rename removes the named file.
  struct tempFile {
    int fd;
    std::string path;
    bool named;
    bool kept = false;
    ~tempFile() {
      if (fd >= 0) ::close(fd);
      if (named && !kept) ::unlink(path.c_str());
      getTempSet = 0;
    }
  } t{fd, tmp, !unnamed};
  bool writeFailed = false;
  int status = fetchFile(s, path, [&](std::string_view bytes) {
    writeFailed = base::writeAll(t.fd, bytes).value() != 0;
    return !writeFailed;
  });
  if (writeFailed) return Fail(cannotWrite);
  if (status != 0) return status;
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(t.fd, 0666 & ~mask) == 0 && ::fsync(t.fd) == 0;
  if (ok && unnamed) {
    // Named under the temporary name first: the rename below replaces an
    // existing local file in one step, which a link cannot.
    getTempSet = 1;
    std::string self = "/proc/self/fd/" + std::to_string(t.fd);
    ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    t.named = ok;
  }
  ok = ::close(std::exchange(t.fd, -1)) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), local.c_str()) != 0) return Fail(cannotWrite);
  t.kept = true;
  return 0;
}

// put on the channel: the local file is read and sent in pieces, then its
// end; the agent's reply says how it went. refused explains a refusal.
int putOverChannel(Session& s, int fd, const std::string& local, const std::string& path,
                   const std::function<int(const RemoteError&)>& refused) {
  std::string id = s.NewReqID();
  const std::string& dev = s.target().Agent.Payload.DeviceID;
  jsoncodec::Writer w;
  w.BeginObject().Key("stream").Uint(kFileStream).Field("path", path).EndObject();
  if (auto ec = s.conn().SendMessage(tp::kFilePut, dev, id, w.str()))
    return FailOwn(Explain(ec, &s.target()));
  // The data follows at once; a refusal may come back meanwhile, and ends
  // the sending.
  std::optional<tp::Message> reply;
  std::uint64_t sent = 0;
  std::string piece(kFilePiece, '\0');
  while (!reply) {
    for (;;) {
      auto m = s.conn().Next(std::chrono::milliseconds(0));
      if (!m) {
        if (m.error() == Errc::Timeout) break;
        return FailOwn(Explain(m.error(), &s.target()));
      }
      if (m->ReqID == id) {
        reply = std::move(*m);
        break;
      }
    }
    if (reply) break;
    ssize_t n;
    do n = ::read(fd, piece.data(), piece.size());
    while (n < 0 && errno == EINTR);
    // A read that fails ends the command; with the connection the agent
    // drops what it has written.
    if (n < 0) return Fail("cannot read " + local + ": " + base::lastErr().message());
    std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
    if (auto ec = s.conn().SendData(kFileStream, channel::Part::Input, bytes))
      return FailOwn(Explain(ec, &s.target()));
    if (n == 0) break;  // the end is sent
    sent += bytes.size();
    if (auto ec = s.conn().AwaitUnsent(kPutUnsent, kTransferStall))
      return FailOwn(Explain(ec, &s.target()));
  }
  if (!reply) {
    int status = 1;
    reply = awaitTransfer(
        s, id, [] { return std::uint64_t(0); }, &status);
    if (!reply) return status;
  }
  if (auto e = ErrorOf(*reply)) return refused(*e);
  auto size = replySize(*reply);
  if (!size || *size != sent)
    return Fail("the agent stored " +
                (size ? std::to_string(*size) : std::string("an unknown number of")) +
                " bytes of the " + std::to_string(sent) + " sent for " + path + ": try again");
  return 0;
}

// The size of the file at path as the listing of its folder gives it; none
// when the folder cannot be listed or does not hold it.
std::optional<std::int64_t> listedSize(Session& s, const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string folder(slash == 0 ? "/" : p.substr(0, slash));
  std::string_view name = p.substr(slash + 1);
  auto r = s.Call(tp::kListDir, "{\"path\":" + jsonStr(folder) + "}", std::chrono::minutes(5));
  if (!r || ErrorOf(*r) || !r->Payload || !r->Payload->is_array()) return std::nullopt;
  for (const auto& v : r->Payload->as_array()) {
    std::string entry;
    std::int64_t size = -1;
    jsoncodec::Fields f;
    f.Add("name", entry).Add("size", size);
    if (f.Decode(v) && entry == name) return size;
  }
  return std::nullopt;
}

// The file at path as READ_FILE gives it. That reply carries the content as
// JSON text, in which every byte that is not part of UTF-8 has become
// U+FFFD (three bytes): what came is the file only when it holds no U+FFFD
// or its size is the file's. Anything else fails (status 1) instead of
// handing on changed bytes.
std::optional<std::string> readRemote(Session& s, const std::string& path, int* status) {
  auto m = call(s, tp::kReadFile, "{\"path\":" + jsonStr(path) + "}", path, status);
  if (!m) return std::nullopt;
  std::string content = PayloadString(*m, "content");
  if (content.find("\xEF\xBF\xBD") == std::string::npos) return content;
  auto size = listedSize(s, path);
  if (size && *size >= 0 && static_cast<std::uint64_t>(*size) == content.size()) return content;
  *status =
      Fail(path + " is not UTF-8 text: this agent sends text only, and would change its bytes");
  return std::nullopt;
}

int cmdCat(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(store, g, a, "cat", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
    auto path = absoluteRemote(s, p.pos[0], &status);
    if (!path) return status;
    if (s.conn().Offers(channel::capability::kFiles))
      return fetchFile(s, *path, [](std::string_view bytes) {
        writeOut(bytes);
        return true;
      });
    auto content = readRemote(s, *path, &status);
    if (!content) return status;
    writeOut(*content);
    return 0;
  });
}

int cmdGet(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("get", p, 1, 2)) return *r;
  std::string local = p.pos.size() > 1 ? p.pos[1] : baseName(p.pos[0]);
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) local += "/" + baseName(p.pos[0]);
  int status = 1;
  auto s = open(store, g, &status);
  if (!s) return status;
  auto path = absoluteRemote(*s, p.pos[0], &status);
  if (!path) return status;
  if (s->conn().Offers(channel::capability::kFiles)) return getOverChannel(*s, *path, local);
  auto content = readRemote(*s, *path, &status);
  if (!content) return status;
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (base::atomicWriteFile(local, *content, 0666 & ~mask))
    return Fail("cannot write " + local + ": check that its folder exists and is writable");
  return 0;
}

// The agent's refusal of a put, explained.
int putRefused(const RemoteError& e, const std::string& path) {
  // The file is new more often than not: what is missing is its folder.
  std::string folder = path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
  if (e.Code == tp::kErrFileNotFound)
    return Fail("the folder " + folder + " does not exist on the agent: create it first");
  if (e.Code == tp::kErrNotDirectory)
    return Fail("a part of " + folder + " on the agent is not a folder");
  return Fail(ExplainRemote(e, path));
}

int cmdPut(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("put", p, 2, 2)) return *r;
  const std::string& local = p.pos[0];
  // Opened before anything is sent: a file that cannot be read is told
  // first, as a read of it would.
  int fd;
  do fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("cannot read " + local + ": " + base::lastErr().message());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeLocal{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    return Fail("cannot read " + local + ": " +
                std::make_error_code(std::errc::is_a_directory).message());
  std::string remote = p.pos[1];
  if (remote.ends_with("/")) remote += baseName(local);
  int status = 1;
  auto s = open(store, g, &status);
  if (!s) return status;
  auto path = absoluteRemote(*s, remote, &status);
  if (!path) return status;
  if (s->conn().Offers(channel::capability::kFiles))
    return putOverChannel(*s, fd, local, *path,
                          [&](const RemoteError& e) { return putRefused(e, *path); });
  // Without the channel's files the agent keeps text only, and no more than
  // its limit.
  auto content = base::readFile(local);
  if (!content) return Fail("cannot read " + local + ": " + content.error().message());
  if (content->size() > kMaxFile)
    return Fail(local + " has " + std::to_string(content->size()) +
                " bytes: the agent takes files of at most 10485760 bytes (10 MiB)");
  if (!base::validUTF8(*content))
    return Fail(local + " is not UTF-8 text: the agent stores text files only");
  std::string payload = "{\"path\":" + jsonStr(*path) + ",\"content\":" + jsonStr(*content) + "}";
  // The sealed frame is base64 of the envelope plus the box's 40 bytes.
  std::size_t sealed = (payload.size() + 200 + crypto::kOverhead + 2) / 3 * 4 + 200;
  if (sealed > kMaxMessage)
    return Fail(local + " is too large once encoded for the agent (more than 16 MiB on the wire)");
  auto r = s->Call(tp::kWriteFile, payload, std::chrono::minutes(5));
  if (!r) return FailOwn(Explain(r.error(), &s->target()));
  if (auto e = ErrorOf(*r)) return putRefused(*e, *path);
  return 0;
}

int cmdDiff(Store& store, Globals& g, const std::vector<std::string>& a) {
  return remote(store, g, a, "diff", {{"--json", false}}, 2, 2,
                [&](const parsed& p, Session& s, int& status) {
                  auto repo = absoluteRemote(s, p.pos[0], &status);
                  if (!repo) return status;
                  auto m = call(s, tp::kGitDiff,
                                "{\"repo_path\":" + jsonStr(*repo) +
                                    ",\"file_path\":" + jsonStr(p.pos[1]) + "}",
                                *repo + " " + p.pos[1], &status);
                  if (!m) return status;
                  if (p.opts.contains("--json")) return printJSON(*m);
                  auto text = RenderDiff(m->Payload ? *m->Payload : jsoncodec::Value(),
                                         ::isatty(STDOUT_FILENO) == 1);
                  if (!text) return Fail(Explain(text.error(), &s.target()));
                  writeOut(*text);
                  return 0;
                });
}

}  // namespace

int Fail(const std::string& line) {
  // Names and texts of the agent's are part of many lines: none may steer
  // the terminal.
  std::fprintf(stderr, "quillstar: %s\n", Printable(line).c_str());
  return 1;
}

int FailOwn(const std::string& line) {
  Fail(line);
  return kExitOwnFailure;
}

void PrintUsage(std::string_view cmd, bool toStderr) {
  FILE* f = toStderr ? stderr : stdout;
  std::string text;
  if (auto it = usages().find(cmd); it != usages().end()) {
    text = "usage: quillstar [-a NAME] [--url ws://HOST:PORT/ws] " + std::string(it->second) + "\n";
  } else {
    text =
        "usage: quillstar [-a NAME] [--url ws://HOST:PORT/ws] COMMAND [ARGS...]\n"
        "       quillstar --version\n\n"
        "  -a NAME     use the paired agent NAME (default: the only or the default one)\n"
        "  --url URL   connect to URL instead of the paired address (also "
        "QUILLSTAR_URL)\n\ncommands:\n";
    for (auto c : kOrder) text += "  " + std::string(usages().at(c)) + "\n";
    text += "\nquillstar COMMAND --help shows one command's usage.\n";
  }
  std::fputs(text.c_str(), f);
}

int UsageError(std::string_view cmd, const std::string& line) {
  Fail(line);
  PrintUsage(cmd, true);
  return 2;
}

std::string Explain(std::error_code ec, const Target* t, const Store* store) {
  std::string addr = t ? t->Where.text() : "the paired address";
  std::string name = t ? t->Agent.Name : "";
  if (ec == Errc::NotPaired)
    return "no agent is paired: run \"quillstar pair PAYLOAD\" with the output of "
           "\"quillstar-server --print-pairing\"";
  if (ec == Errc::UnknownAgent) return "no paired agent has that name: see \"quillstar agents\"";
  if (ec == Errc::AmbiguousAgent)
    return "several agents are paired and none is the default: pick one with -a NAME (see "
           "\"quillstar agents\")";
  if (ec == Errc::StoreFailed)
    return "cannot read or write the pairing store in " + (store ? store->dir() : Store::DefaultDir()) +
           ": check its permissions";
  if (ec == Errc::BadURL) return "invalid agent address: use --url ws://HOST:PORT/ws";
  if (ec == Errc::Unreachable)
    return "cannot reach the agent at " + addr + ": check that it is running, or give its address with --url";
  if (ec == Errc::NotPairedAgent)
    return "the agent at " + addr + " is not the paired agent (its key differs): pair again";
  if (ec == Errc::ReplayedFrame)
    return "the connection to the agent at " + addr +
           " carried a copy of an earlier frame (someone on the way replays them): try again";
  if (ec == Errc::ChannelBroken)
    return "the connection to the agent at " + addr +
           " was tampered with on the way (a record was altered, dropped, reordered or copied): "
           "try again";
  if (ec == Errc::ChannelRefused)
    return "the agent at " + addr +
           " no longer offers the secure channel it spoke before: if it was really reinstalled "
           "with an "
           "older version, pair again; otherwise someone on the way is holding the channel back";
  if (ec == Errc::ConnectionLost) return "the connection to the agent at " + addr + " was lost: try again";
  if (ec == Errc::Timeout) return "the agent at " + addr + " did not answer in time: try again";
  if (ec == Errc::LoginRequired) return "login required: run \"quillstar login\"";
  if (ec == Errc::TokenRefused)
    return "the agent refused the session token (expired or revoked): run \"quillstar login\"";
  if (ec == Errc::WrongPIN)
    return "wrong PIN: run \"quillstar login\" again (five wrong PINs lock logins out for 15 minutes)";
  if (ec == Errc::LockedOut)
    return "too many wrong PINs: the agent refuses PIN logins for now; wait 15 minutes and try again";
  if (ec == Errc::WrongDevice)
    return "the agent at " + addr + " now answers as another device than " + name + ": pair again";
  if (ec == Errc::AuthFailed) return "the agent could not issue a session token: check its log and try again";
  if (ec == Errc::EmptyPIN) return "no PIN given: run \"quillstar login\" and type the agent's PIN";
  if (ec == Errc::Protocol) return "unexpected reply from the agent: check that client and agent match";
  if (ec == Errc::NoAgentAtPath) {
    std::string path = t ? t->Where.path : "that path";
    return "there is no agent at " + path + " on " + addr +
           " (the server there answers, but not on that path): use ws://" + addr + "/ws";
  }
  if (ec == Errc::MessageTooLarge)
    return "the agent at " + addr +
           " sent a message larger than 16 MiB, more than any reply it makes: the connection was "
           "ended";
  if (ec == Errc::WrongPINLockedOut)
    return "wrong PIN, the fifth in a row: the agent now refuses PIN logins for 15 minutes";
  return ec.message();
}

std::string ExplainRemote(const RemoteError& e, std::string_view subject) {
  std::string what(subject);
  if (e.Code == tp::kErrPathDenied)
    return what + " is outside the folders the agent allows: use a path inside them";
  if (e.Code == tp::kErrFileNotFound) return what + " does not exist on the agent";
  if (e.Code == tp::kErrNotFile) return what + " is not a regular file";
  if (e.Code == tp::kErrNotDirectory) return what + " is not a directory";
  if (e.Code == tp::kErrFileTooLarge) return what + " is larger than the agent's limit of 10 MiB";
  if (e.Code == tp::kErrWriteFailed) return "the agent could not write " + what;
  if (e.Code == tp::kErrGitDiff) return "git diff failed for " + what + ": check that it is a file in a git repository";
  if (e.Code == tp::kErrPtyNotFound) return "no running session is named \"" + what + "\": see \"quillstar sessions\"";
  if (e.Code == tp::kErrUnauthorized) return "login required: run \"quillstar login\"";
  return "the agent refused the request: " + e.Code + " (" + e.Message + ")";
}

std::optional<std::string> ReadPIN(bool announceRefusal) {
  std::string pin;
  if (::isatty(STDIN_FILENO) == 1) {
    if (announceRefusal)
      std::fprintf(stderr, "quillstar: the agent refused the session token (expired or revoked)\n");
    termios old{};
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fputs("PIN: ", stderr);
    std::fflush(stderr);
    bool ok = static_cast<bool>(std::getline(std::cin, pin));
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!ok) return std::nullopt;
  } else {
    if (announceRefusal) return std::nullopt;  // nobody to ask
    if (!std::getline(std::cin, pin)) return std::nullopt;
  }
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  return pin;
}

std::string ExplainTarget(std::error_code ec, Store& store, std::string_view name) {
  if (ec != Errc::UnknownAgent) return Explain(ec, nullptr, &store);
  std::string names;
  if (auto list = store.List(nullptr)) {
    for (const auto& [n, a] : *list) names += (names.empty() ? "" : ", ") + n;
  }
  return "no paired agent is named \"" + std::string(name) + "\": the paired agents are " + names;
}

std::unique_ptr<Session> OpenSession(Store& store, const Globals& g, int* status) {
  auto t = ResolveTarget(store, g.agent, g.url);
  if (!t) {
    *status = FailOwn(ExplainTarget(t.error(), store, g.agent));
    return nullptr;
  }
  auto s = std::make_unique<Session>(store, *t);
  bool hadToken = !t->Agent.Token.empty();
  auto ec = s->Open([hadToken]() -> std::optional<std::string> {
    if (!hadToken || ::isatty(STDIN_FILENO) != 1) return std::nullopt;
    return ReadPIN(true);
  });
  if (ec) {
    *status = FailOwn(Explain(ec, &*t, &store));
    return nullptr;
  }
  return s;
}

namespace {

// Which of ids have a running terminal. An empty PTY_INPUT types nothing
// and is answered only when the session has no terminal; the PONG behind
// the probes says that every answer has come.
std::expected<std::set<std::string>, std::error_code> runningAmong(
    Session& s, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> byReq;
  for (const auto& id : ids) {
    std::string req = "probe-" + s.NewReqID();
    byReq[req] = id;
    if (auto ec = s.conn().SendMessage(tp::kPtyInput, s.target().Agent.Payload.DeviceID, req,
                                       "{\"session_id\":" + jsonStr(id) + ",\"data\":\"\"}"))
      return std::unexpected(ec);
  }
  std::set<std::string> running(ids.begin(), ids.end());
  auto pong = s.Call(tp::kPing, "", std::chrono::seconds(60), [&](tp::Message& m) {
    if (auto it = byReq.find(m.ReqID); it != byReq.end() && ErrorOf(m)) running.erase(it->second);
  });
  if (!pong) return std::unexpected(pong.error());
  return running;
}

}  // namespace

std::optional<std::vector<ListedSession>> ListSessions(Session& s, bool withState, int* status,
                                                       jsoncodec::Value* reply) {
  auto m = call(s, tp::kPtyList, "{}", "", status);
  if (!m) return std::nullopt;
  std::vector<ListedSession> out;
  const jsoncodec::Value* list = nullptr;
  if (m->Payload && m->Payload->is_object()) list = m->Payload->as_object().if_contains("sessions");
  if (list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      ListedSession l;
      jsoncodec::Fields f;
      f.Add("session_id", l.ID)
          .Add("title", l.Title)
          .Add("updated_at", l.Updated)
          .Add("bytes", l.Bytes);
      if (f.Decode(v)) out.push_back(std::move(l));
    }
  }
  if (withState) {
    std::vector<std::string> ids;
    for (const auto& l : out) ids.push_back(l.ID);
    auto running = runningAmong(s, ids);
    if (!running) {
      *status = FailOwn(Explain(running.error(), &s.target()));
      return std::nullopt;
    }
    for (auto& l : out) l.Running = running->contains(l.ID);
  }
  if (reply && m->Payload) *reply = std::move(*m->Payload);
  return out;
}

std::optional<SessionState> StateOf(Session& s, const std::string& id, int* status) {
  auto running = runningAmong(s, {id});
  if (!running) {
    *status = FailOwn(Explain(running.error(), &s.target()));
    return std::nullopt;
  }
  if (!running->empty()) return SessionState::Running;
  auto list = ListSessions(s, false, status);
  if (!list) return std::nullopt;
  for (const auto& l : *list)
    if (l.ID == id) return SessionState::Ended;
  return SessionState::Unknown;
}

std::string ExplainTooManySessions(Session& s, std::string_view agentText) {
  std::string line =
      "the agent runs as many terminal sessions as it can (" + std::string(agentText) + ")";
  int status = 0;
  auto list = ListSessions(s, true, &status);
  std::string names;
  if (list)
    for (const auto& l : *list)
      if (l.Running) names += (names.empty() ? "" : ", ") + l.ID;
  if (names.empty()) return line + ": stop one with \"quillstar stop SESSION\"";
  return line + ": stop one of " + names + " with \"quillstar stop SESSION\"";
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor started closed would be taken by the next file or
  // socket opened, and exec would read its own connection as input: the
  // null device holds its place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);  // fd was taken meanwhile: nothing to hold
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Globals g;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "-h" || s == "--help") {
      PrintUsage("", false);
      return 0;
    }
    if (s == "--version") return version::Print("quillstar");
    if (!s.starts_with("-")) break;
    std::string err;
    if (takeGlobal(args, i, g, &err)) continue;
    return UsageError("", err.empty() ? "unknown option " + s : err);
  }
  if (i >= args.size()) return UsageError("", "missing command");
  std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  Store store(Store::DefaultDir());
  if (cmd == "help") {
    PrintUsage(rest.empty() ? "" : rest[0], false);
    return 0;
  }
  if (cmd == "pair") return cmdPair(store, g, rest);
  if (cmd == "agents") return cmdAgents(store, g, rest);
  if (cmd == "unpair") return cmdUnpair(store, g, rest);
  if (cmd == "login") return cmdLogin(store, g, rest);
  if (cmd == "logout") return cmdLogout(store, g, rest);
  if (cmd == "exec") return cmdExec(store, g, rest);
  if (cmd == "attach") return RunAttach(store, g, rest);
  if (cmd == "sessions") return cmdSessions(store, g, rest);
  if (cmd == "history") return cmdHistory(store, g, rest);
  if (cmd == "stop") return cmdStop(store, g, rest);
  if (cmd == "rm") return cmdRm(store, g, rest);
  if (cmd == "ls") return cmdLs(store, g, rest);
  if (cmd == "cat") return cmdCat(store, g, rest);
  if (cmd == "get") return cmdGet(store, g, rest);
  if (cmd == "put") return cmdPut(store, g, rest);
  if (cmd == "diff") return cmdDiff(store, g, rest);
  return UsageError("", "unknown command " + cmd);
}

}  // namespace client
