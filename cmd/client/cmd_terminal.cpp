// attach, sessions, history, stop and rm: the agent's terminal sessions
// and their recorded output.
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <map>
#include <set>

#include "attach.h"
#include "cli.h"
#include "client/printable.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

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

namespace {

int cmdAttach(Store& store, Globals& g, const std::vector<std::string>& args) {
  // SESSION first, then an optional command; options only before SESSION.
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-") || a == "-") break;
    if (a == "-h" || a == "--help") {
      PrintUsage("attach");
      return 0;
    }
    std::string err;
    if (takeGlobal(args, i, g, &err)) continue;
    return UsageError("attach", err.empty() ? "unknown option " + a : err);
  }
  if (i >= args.size()) return UsageError("attach", "missing session name");
  std::string id = args[i++];
  if (i < args.size() && args[i] == "--") ++i;
  std::string command = i < args.size() ? args[i++] : "";
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Keys are read from the terminal in raw mode; from a pipe or a file
  // nothing could be typed and the session would never be left.
  if (::isatty(STDIN_FILENO) != 1)
    return Fail(
        "standard input is not a terminal: attach needs one (for one command, use quillstar exec)");
  int status = 1;
  auto s = OpenSession(store, g, &status);
  if (!s) return status;
  // A name whose terminal has ended (its program exited, or the agent
  // restarted) gets a new program: say so before it starts.
  auto state = StateOf(*s, id, &status);
  if (!state) return status;
  if (*state == SessionState::Ended)
    std::fprintf(stderr,
                 "quillstar: session %s had ended; starting a new one under that name after its "
                 "recorded output\n",
                 Printable(id).c_str());
  return AttachTerminal(*s, id, command, rest);
}

int cmdSessions(Store& store, Globals& g, const std::vector<std::string>& a) {
  return withSession(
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
  return withSession(
      store, g, a, "history", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
        auto state = StateOf(s, p.pos[0], &status);
        if (!state) return status;
        if (*state == SessionState::Unknown) return Fail(noSuchSession(p.pos[0]));
        auto m = call(s, tp::kPtyHistory, "{\"session_id\":" + jsonStr(p.pos[0]) + "}", p.pos[0],
                      &status);
        if (!m) return status;
        writeOut(PayloadString(*m, "data"));
        return 0;
      });
}

int cmdStop(Store& store, Globals& g, const std::vector<std::string>& a) {
  return withSession(store, g, a, "stop", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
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
  auto s = OpenSession(store, g, &status);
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
  std::string payload =
      all ? std::string(R"({"all":true})") : "{\"session_id\":" + jsonStr(p.pos[0]) + "}";
  if (!call(*s, tp::kPtyDelete, payload, all ? "" : p.pos[0], &status)) return status;
  return 0;
}

const Command kCommands[] = {
    {"attach",
     "attach SESSION [--] [COMMAND [ARGS...]]\n"
     "    open or join a terminal session (~. detaches, ~~ types a ~)",
     cmdAttach},
    {"sessions", "sessions [--json]\n    list the recorded terminal sessions, running or ended",
     cmdSessions},
    {"history", "history SESSION\n    print a session's recorded output", cmdHistory},
    {"stop", "stop SESSION\n    end a running terminal session", cmdStop},
    {"rm",
     "rm [--force] SESSION | --all\n"
     "    delete recorded terminal output (--force: of running sessions too, stopping them)",
     cmdRm},
};

}  // namespace

std::span<const Command> TerminalCommands() { return kCommands; }

}  // namespace client
