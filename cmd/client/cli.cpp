// What the commands share: the usage texts gathered from the families, the
// parsing of options, the texts of failures, the PIN prompt and the
// logged-in session a command opens.
#include "cli.h"

#include <termios.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "base/fsutil.h"
#include "client/errors.h"
#include "client/printable.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

std::string jsonStr(std::string_view s) {
  std::string out;
  jsoncodec::appendQuoted(out, s);
  return out;
}

void writeOut(std::string_view s) {
  if (base::writeAll(STDOUT_FILENO, s)) std::exit(1);  // a closed pipe: nothing more to say
}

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
  if (s == "--verbose") {
    ++g.verbose;
    return true;
  }
  // -v, -vv, -vvv: one level more for each v.
  if (s.size() >= 2 && s[0] == '-' && s.find_first_not_of('v', 1) == std::string::npos) {
    g.verbose += static_cast<int>(s.size() - 1);
    return true;
  }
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
    PrintUsage(cmd);
    return 0;
  }
  if (p.pos.size() < minPos) return UsageError(cmd, "missing argument");
  if (p.pos.size() > maxPos) return UsageError(cmd, "too many arguments");
  return std::nullopt;
}

int withSession(Store& store, Globals& g, const std::vector<std::string>& a, std::string_view cmd,
                const std::map<std::string, bool>& known, std::size_t minPos, std::size_t maxPos,
                const std::function<int(const parsed&, Session&, int& status)>& body) {
  auto p = parseArgs(a, g, known, false);
  if (auto r = checkParsed(cmd, p, minPos, maxPos)) return *r;
  int status = 1;
  auto s = OpenSession(store, g, &status);
  if (!s) return status;
  return body(p, *s, status);
}

int printJSON(const tp::Message& m) {
  writeOut(boost::json::serialize(m.Payload ? *m.Payload : jsoncodec::Value()) + "\n");
  return 0;
}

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

namespace {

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

}  // namespace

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

namespace {

// The command families in the order the help lists them.
constexpr std::span<const Command> (*kFamilies[])() = {
    PairingCommands, ExecCommands, TerminalCommands, FileCommands, DiffCommands};

}  // namespace

const Command* FindCommand(std::string_view name) {
  for (const auto& family : kFamilies)
    for (const Command& c : family())
      if (c.name == name) return &c;
  return nullptr;
}

namespace {
// The start of the program, for the times of -v.
const auto kStarted = std::chrono::steady_clock::now();
}  // namespace

Trace TraceFor(const Globals& g) {
  if (g.verbose <= 0) return {};
  return Trace(g.verbose, [](std::string_view line) {
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
    // A terminal in raw mode (attach) does not turn a line feed into a
    // new line.
    termios t{};
    bool raw = ::tcgetattr(STDERR_FILENO, &t) == 0 && (t.c_oflag & OPOST) == 0;
    // The agent's own words (its version, its capabilities) are part of
    // some lines: none may steer the terminal.
    std::fprintf(stderr, "quillstar: %.3f s: %s%s", secs, Printable(line).c_str(),
                 raw ? "\r\n" : "\n");
  });
}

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

void PrintUsage(std::string_view cmd) {
  std::string text;
  if (const Command* c = FindCommand(cmd)) {
    text =
        "usage: quillstar [-v] [-a NAME] [--url ws://HOST:PORT/ws] " + std::string(c->usage) + "\n";
  } else {
    text =
        "usage: quillstar [-v] [-a NAME] [--url ws://HOST:PORT/ws] COMMAND [ARGS...]\n"
        "       quillstar --version\n\n"
        "  -a NAME     use the paired agent NAME (default: the only or the default one)\n"
        "  --url URL   connect to URL instead of the paired address (also "
        "QUILLSTAR_URL)\n"
        "  -v          tell on standard error what the client does: where it connects,\n"
        "              the channel and its cipher, logins, reconnects, and how long\n"
        "              each took (-vv: every request and reply too)\n\ncommands:\n";
    for (const auto& family : kFamilies)
      for (const Command& each : family()) text += "  " + std::string(each.usage) + "\n";
    text += "\nquillstar COMMAND --help shows one command's usage.\n";
  }
  std::fputs(text.c_str(), stdout);
}

int UsageError(std::string_view cmd, const std::string& line) {
  // One line that says what was wrong: the help below it would bury it.
  Fail(line + ": see \"quillstar " + (cmd.empty() ? "" : std::string(cmd) + " ") + "--help\"");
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
  if (ec == Errc::NotPairedAgent) {
    // Which address was tried, and where it came from: an address meant
    // for another agent is mended there, not by pairing again.
    std::string how = !t                          ? ""
                      : t->How == "--url"         ? " (given with --url)"
                      : t->How == "QUILLSTAR_URL" ? " (from QUILLSTAR_URL)"
                      : t->How == "stored for the agent"
                          ? " (stored for " + name + ": see quillstar agents --set-url)"
                          : " (from the pairing payload)";
    return "the agent at " + addr + how + " is not the paired agent (its key differs): pair again" +
           (t && t->How != "the pairing payload's" ? ", or use that agent's own address" : "");
  }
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
  s->SetTrace(TraceFor(g));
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

}  // namespace client
