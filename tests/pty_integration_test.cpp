// Terminals over the real quillstar-server binary: creating, typing, sharing
// one terminal between connections, coming back after a disconnect, history
// replay, the slot limit, and what bad input may and may not do.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kReplacement = "\xEF\xBF\xBD";

struct Frame {
  std::string type;
  std::string reqID;
  json::value payload;  // null when absent
};

// One logged-in client. Terminal output frames are collected per session id
// as they arrive; every other frame waits in a backlog for reply().
class Client {
 public:
  bool open(unsigned short port, const std::string& pin) {
    return ws_.Connect(port) && ws_.LoginPIN(pin).has_value();
  }
  void close() { ws_.Close(); }

  void send(const std::string& type, const std::string& reqID, const json::value& payload) {
    json::object o{{"type", type}, {"req_id", reqID}};
    if (!payload.is_null()) o["payload"] = payload;
    ASSERT_TRUE(ws_.Send(json::serialize(o)));
  }
  void sendRaw(const std::string& text) { ASSERT_TRUE(ws_.Send(text)); }

  // The next frame that is not terminal output and carries reqID.
  std::optional<Frame> reply(const std::string& reqID, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if (it->reqID == reqID) {
          Frame f = std::move(*it);
          backlog_.erase(it);
          return f;
        }
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }
  // The reply to reqID if one came before the reply to a PING sent now:
  // handlers answer in order, so a request without reply shows nothing.
  // (A read that times out would leave the connection unusable.)
  std::optional<Frame> replyBeforePing(const std::string& reqID) {
    send("PING", reqID + "-ping", nullptr);
    if (!reply(reqID + "-ping")) return Frame{"<no pong>", reqID, nullptr};
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (it->reqID == reqID) {
        Frame f = std::move(*it);
        backlog_.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }
  std::optional<Frame> request(const std::string& type, const std::string& reqID,
                               const json::value& payload) {
    send(type, reqID, payload);
    return reply(reqID);
  }

  // Reads frames until the output of sessionID satisfies done.
  bool waitOutput(const std::string& sessionID, const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (!done(output(sessionID)))
      if (!pump(deadline)) return false;
    return true;
  }
  bool waitFor(const std::string& sessionID, const std::string& needle,
               std::chrono::milliseconds timeout = 10s) {
    return waitOutput(
        sessionID, [&](const std::string& s) { return s.find(needle) != std::string::npos; },
        timeout);
  }

  std::string output(const std::string& sessionID) const {
    std::string all;
    auto it = frames_.find(sessionID);
    if (it != frames_.end())
      for (const auto& d : it->second) all += d;
    return all;
  }
  const std::vector<std::string>& frames(const std::string& sessionID) { return frames_[sessionID]; }
  // Every output frame's full payload, to check the frame's shape.
  const std::vector<json::value>& rawOutput() const { return raw_; }

 private:
  bool pump(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    auto text = ws_.Recv(left);
    if (!text) return false;
    json::error_code ec;
    auto v = json::parse(*text, ec);
    if (ec || !v.is_object()) return true;
    auto& o = v.as_object();
    Frame f;
    if (auto* t = o.if_contains("type"); t && t->is_string()) f.type = t->as_string();
    if (auto* r = o.if_contains("req_id"); r && r->is_string()) f.reqID = r->as_string();
    if (auto* p = o.if_contains("payload")) f.payload = *p;
    if (f.type == "PTY_OUTPUT") {
      raw_.push_back(v);
      const auto& d = f.payload.as_object().at("data").as_string();
      frames_[f.reqID].emplace_back(d.data(), d.size());
    } else {
      backlog_.push_back(std::move(f));
    }
    return true;
  }

  WSClient ws_;
  std::deque<Frame> backlog_;
  std::map<std::string, std::vector<std::string>> frames_;
  std::vector<json::value> raw_;
};

std::string str(const json::value& v, const char* key) {
  if (!v.is_object()) return "<not an object>";
  auto* m = v.as_object().if_contains(key);
  if (!m) return "<missing>";
  if (!m->is_string()) return json::serialize(*m);
  return std::string(m->as_string());
}

// An ERROR reply's code and message as "CODE: message"; for other replies
// the type.
std::string outcome(const std::optional<Frame>& f) {
  if (!f) return "<no reply>";
  if (f->type == "ERROR") return str(f->payload, "code") + ": " + str(f->payload, "message");
  return f->type;
}

json::value createPayload(const std::string& id, const std::string& script) {
  return json::object{{"session_id", id},
                      {"cols", 80},
                      {"rows", 24},
                      {"command", "/bin/sh"},
                      {"args", json::array{"-c", script}}};
}

struct AuditLine {
  std::string type, reqID, result;
};

class PTYTest : public AgentFixture {
 protected:
  PTYTest() : AgentFixture("1357") {}
  void prepare(std::map<std::string, std::string>& env) override { env["SHELL"] = "/bin/sh"; }
  std::unique_ptr<Client> login() {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->open(agent_->port(), env_.pin));
    return c;
  }
  std::string historyDir() const { return env_.home + "/.quillstar/pty-history"; }
  std::vector<AuditLine> audit() const {
    std::vector<AuditLine> out;
    std::istringstream in(readAll(env_.home + "/.quillstar/audit.log"));
    for (std::string line; std::getline(in, line);) {
      json::error_code ec;
      auto v = json::parse(line, ec);
      if (ec) continue;
      out.push_back({str(v, "type"), str(v, "req_id"), str(v, "result")});
    }
    return out;
  }
  bool audited(const std::string& type, const std::string& reqID, const std::string& result) const {
    for (const auto& a : audit())
      if (a.type == type && a.reqID == reqID && a.result == result) return true;
    return false;
  }
  int auditCount(const std::string& type) const {
    int n = 0;
    for (const auto& a : audit()) n += a.type == type;
    return n;
  }
};

TEST_F(PTYTest, CreateTypeResizeStopAndTheirRefusals) {
  auto c = login();
  // No command: the shell named by SHELL starts, without the args meant for a command.
  auto r = c->request("PTY_CREATE", "c1",
                      json::object{{"session_id", "t1"},
                                   {"cols", 80},
                                   {"rows", 24},
                                   {"args", json::array{"-c", "exit 7"}}});
  ASSERT_EQ(outcome(r), "OK");
  EXPECT_EQ(json::serialize(r->payload), R"({"status":"ok"})");

  c->send("PTY_INPUT", "i1", json::object{{"session_id", "t1"}, {"data", "echo out-$((40+2))\n"}});
  ASSERT_TRUE(c->waitFor("t1", "out-42")) << c->output("t1");
  ASSERT_FALSE(c->rawOutput().empty());
  const auto& frame = c->rawOutput().front().as_object();
  EXPECT_EQ(str(frame, "device_id"), "");
  EXPECT_EQ(json::serialize(frame.at("payload").as_object().at("is_tty")), "true");
  EXPECT_EQ(json::serialize(frame.at("payload").as_object().at("done")), "false");
  EXPECT_FALSE(frame.at("payload").as_object().contains("exit_code"));

  // Input and resize that work get no reply: the next reply is the PONG.
  c->send("PTY_RESIZE", "z1", json::object{{"session_id", "t1"}, {"cols", 120}, {"rows", 40}});
  c->send("PTY_INPUT", "i2", json::object{{"session_id", "t1"}, {"data", "stty size\n"}});
  EXPECT_EQ(outcome(c->replyBeforePing("z1")), "<no reply>");
  EXPECT_EQ(outcome(c->replyBeforePing("i2")), "<no reply>");
  EXPECT_TRUE(c->waitFor("t1", "40 120")) << c->output("t1");

  std::string big(4097, 'a');
  struct Case {
    std::string type;
    json::value payload;
    std::string want;
  } cases[] = {
      {"PTY_CREATE", json::object{{"session_id", ""}, {"cols", 80}, {"rows", 24}},
       "ERR_PTY_CREATE: session_id is required"},
      {"PTY_CREATE", json::object{{"session_id", "z"}, {"cols", 0}, {"rows", 24}},
       "ERR_PTY_CREATE: pty size must be greater than zero"},
      {"PTY_CREATE",
       json::object{{"session_id", "z"}, {"cols", 80}, {"rows", 24}, {"command", "/nonexistent/prog"}},
       "ERR_PTY_CREATE"},
      {"PTY_INPUT", json::object{{"session_id", "t1"}, {"data", big}},
       "ERR_INPUT_TOO_LARGE: pty input too large"},
      {"PTY_INPUT", json::object{{"session_id", "nope"}, {"data", big}},
       "ERR_INPUT_TOO_LARGE: pty input too large"},
      {"PTY_INPUT", json::object{{"session_id", "nope"}, {"data", big.substr(1)}},
       "ERR_PTY_NOT_FOUND: pty session not found"},
      {"PTY_INPUT", json::object{{"data", "x"}}, "ERR_PTY_NOT_FOUND: pty session not found"},
      {"PTY_RESIZE", json::object{{"session_id", "t1"}, {"cols", 0}, {"rows", 10}},
       "ERR_PTY_RESIZE: pty size must be greater than zero"},
      {"PTY_RESIZE", json::object{{"session_id", "nope"}, {"cols", 10}, {"rows", 10}},
       "ERR_PTY_NOT_FOUND: pty session not found"},
      {"PTY_STOP", json::object{{"session_id", "   "}}, "ERR_PTY_STOP: session_id is required"},
      {"PTY_STOP", json::object{{"session_id", "nope"}}, "ERR_PTY_NOT_FOUND: pty session not found"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    auto got = outcome(c->request(tc.type, "e" + std::to_string(n++), tc.payload));
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << tc.type << " " << json::serialize(tc.payload);
  }
  // Failed creates leave nothing behind: no history file for "z".
  EXPECT_FALSE(std::filesystem::exists(historyDir() + "/z.jsonl"));

  // The shell exits: the id is gone for input, and a create starts a fresh one.
  c->send("PTY_INPUT", "i3", json::object{{"session_id", "t1"}, {"data", "exit\n"}});
  std::string after;
  for (int i = 0; i < 50 && !after.starts_with("ERR_PTY_NOT_FOUND"); ++i) {
    // A running shell gives no reply to input; an ended one is not found.
    std::string id = "i4-" + std::to_string(i);
    c->send("PTY_INPUT", id, json::object{{"session_id", "t1"}, {"data", " "}});
    after = outcome(c->replyBeforePing(id));
    if (after == "<no reply>") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after, "ERR_PTY_NOT_FOUND: pty session not found");
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c2", createPayload("t1", "echo again; sleep 30"))), "OK");
  EXPECT_TRUE(c->waitFor("t1", "again"));
  EXPECT_EQ(outcome(c->request("PTY_STOP", "s1", json::object{{"session_id", "t1"}})), "OK");
  EXPECT_EQ(outcome(c->request("PTY_STOP", "s2", json::object{{"session_id", "t1"}})),
            "ERR_PTY_NOT_FOUND: pty session not found");

  // The start record of the first terminal names the shell; two starts, one stop.
  auto list = c->request("PTY_LIST", "l1", nullptr);
  ASSERT_EQ(outcome(list), "PTY_LIST");
  ASSERT_EQ(list->payload.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(str(list->payload.at("sessions").at(0), "session_id"), "t1");
  EXPECT_EQ(str(list->payload.at("sessions").at(0), "title"), "sh");
  auto file = readAll(historyDir() + "/t1.jsonl");
  EXPECT_NE(file.find(R"("command":"/bin/sh")"), std::string::npos) << file;

  EXPECT_TRUE(audited("pty_start", "c1", "ok"));
  EXPECT_TRUE(audited("pty_start", "c2", "ok"));
  EXPECT_TRUE(audited("pty_stop", "s1", "ok"));
  EXPECT_EQ(auditCount("pty_start"), 2);
  EXPECT_EQ(auditCount("pty_stop"), 1);  // failed requests are not audited
}

TEST_F(PTYTest, TerminalOutlivesItsConnectionAndAReturningClientReplaysExactly) {
  // Raw mode: the bytes printed are the bytes received, with no echo.
  const std::string script =
      "stty raw -echo; printf 'A-start\\n'; read x; printf 'B-%s\\n' \"$x\"; sleep 1; "
      "printf 'C-missed\\n'; read y; printf 'D-%s\\n' \"$y\"; sleep 30";
  auto a = login();
  ASSERT_EQ(outcome(a->request("PTY_CREATE", "c1", createPayload("keep", script))), "OK");
  ASSERT_TRUE(a->waitFor("keep", "A-start\n"));
  a->send("PTY_INPUT", "i1", json::object{{"session_id", "keep"}, {"data", "one\n"}});
  ASSERT_TRUE(a->waitFor("keep", "B-one\n"));
  a->close();

  // The terminal goes on printing with nobody attached, and records it.
  auto b = login();
  std::string stored;
  for (int i = 0; i < 100 && stored.find("C-missed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    auto h = b->request("PTY_HISTORY", "h0", json::object{{"session_id", "keep"}});
    stored = h ? str(h->payload, "data") : "";
  }
  ASSERT_NE(stored.find("C-missed"), std::string::npos) << stored;

  // Coming back: attach, replay, then live output. Nothing is missing or doubled.
  ASSERT_EQ(outcome(b->request("PTY_CREATE", "c2", createPayload("keep", "echo not started"))), "OK");
  auto h = b->request("PTY_HISTORY", "h1", json::object{{"session_id", "keep"}});
  ASSERT_EQ(outcome(h), "PTY_HISTORY");
  EXPECT_FALSE(h->payload.as_object().contains("truncated"));
  std::string replay = str(h->payload, "data");
  EXPECT_EQ(b->output("keep"), "") << "an attach sends no earlier output";
  b->send("PTY_INPUT", "i2", json::object{{"session_id", "keep"}, {"data", "two\n"}});
  ASSERT_TRUE(b->waitFor("keep", "D-two\n"));
  EXPECT_EQ(replay + b->output("keep"), "A-start\nB-one\nC-missed\nD-two\n");

  EXPECT_TRUE(audited("pty_start", "c1", "ok"));
  EXPECT_TRUE(audited("pty_attach", "c2", "ok"));
  EXPECT_TRUE(audited("pty_history", "h1", "ok"));
  EXPECT_EQ(auditCount("pty_start"), 1);
}

TEST_F(PTYTest, AttachedConnectionsReceiveTheSameFramesInTheSameOrder) {
  const std::string script =
      "stty raw -echo; printf R; read x; i=0; while [ $i -lt 3000 ]; do printf 'n%05d\\n' $i; "
      "i=$((i+1)); done; sleep 30";
  auto a = login();
  auto b = login();
  ASSERT_EQ(outcome(a->request("PTY_CREATE", "c1", createPayload("shared", script))), "OK");
  ASSERT_TRUE(a->waitFor("shared", "R"));
  ASSERT_EQ(outcome(b->request("PTY_CREATE", "c2", createPayload("shared", script))), "OK");
  // The creator attaching again neither starts a second process nor doubles frames.
  ASSERT_EQ(outcome(a->request("PTY_CREATE", "c3", createPayload("shared", script))), "OK");
  // Typed only once the terminal is in raw mode, so nothing is echoed.
  ASSERT_TRUE(a->waitFor("shared", "R"));
  b->send("PTY_INPUT", "i1", json::object{{"session_id", "shared"}, {"data", "go\n"}});

  std::string want;
  for (int i = 0; i < 3000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "n%05d\n", i);
    want += line;
  }
  // a saw the ready mark before b attached; from then on both see the same frames.
  auto complete = [&](const std::string& s) { return s.size() >= want.size(); };
  ASSERT_TRUE(b->waitOutput("shared", complete, 20s)) << b->output("shared").size();
  ASSERT_TRUE(a->waitOutput("shared", [&](const std::string& s) { return s.size() >= want.size() + 1; },
                            20s))
      << a->output("shared").size();
  EXPECT_EQ(a->output("shared"), "R" + want);
  EXPECT_EQ(b->output("shared"), want);
  auto fromA = a->frames("shared");
  ASSERT_FALSE(fromA.empty());
  EXPECT_EQ(fromA.front(), "R");
  fromA.erase(fromA.begin());
  EXPECT_EQ(fromA, b->frames("shared"));
  EXPECT_GT(fromA.size(), 1u);

  EXPECT_EQ(auditCount("pty_start"), 1);
  EXPECT_TRUE(audited("pty_attach", "c2", "ok"));
  EXPECT_TRUE(audited("pty_attach", "c3", "ok"));
}

TEST_F(PTYTest, SimultaneousCreatesShareOneTerminalAndLogoutDetaches) {
  const std::string script = "stty raw -echo; printf R; read x; printf 'after-%s\\n' \"$x\"; sleep 30";
  auto a = login();
  auto b = login();
  // Both requests are in flight before either reply is read.
  a->send("PTY_CREATE", "ca", createPayload("both", script));
  b->send("PTY_CREATE", "cb", createPayload("both", script));
  ASSERT_EQ(outcome(a->reply("ca")), "OK");
  ASSERT_EQ(outcome(b->reply("cb")), "OK");
  EXPECT_EQ(auditCount("pty_start"), 1);
  EXPECT_EQ(auditCount("pty_attach"), 1);
  bool aCreated = audited("pty_start", "ca", "ok");
  EXPECT_TRUE(aCreated || audited("pty_start", "cb", "ok"));
  // The ready mark may have come before the other one attached: wait on the creator's.
  ASSERT_TRUE((aCreated ? a : b)->waitFor("both", "R"));

  // After LOGOUT, b gets nothing printed later although the terminal goes
  // on (a piece already on its way may still arrive).
  ASSERT_EQ(outcome(b->request("LOGOUT", "lo", nullptr)), "OK");
  a->send("PTY_INPUT", "i1", json::object{{"session_id", "both"}, {"data", "x\n"}});
  ASSERT_TRUE(a->waitFor("both", "after-x\n"));
  ASSERT_EQ(outcome(b->request("PING", "p", nullptr)), "PONG");
  EXPECT_EQ(b->output("both").find("after-"), std::string::npos) << b->output("both");
}

TEST_F(PTYTest, CharactersCutByAReadArriveWholeLiveAndInHistory) {
  auto c = login();
  std::string dir = env_.home + "/out";
  std::filesystem::create_directories(dir);
  // For each character length and each split point, the character that
  // straddles offset 4096 (the reader's buffer size) is cut there; the rest
  // of the output is the same character, so any other read boundary cuts one
  // too.
  const std::map<int, std::string> chars = {{2, "\xC3\xA9"}, {3, "\xE2\x82\xAC"}, {4, "\xF0\x9F\x98\x80"}};
  int n = 0;
  for (const auto& [len, ch] : chars) {
    for (int k = 1; k < len; ++k, ++n) {
      SCOPED_TRACE("length " + std::to_string(len) + ", split after " + std::to_string(k));
      std::size_t prefix = (4096 - k) % len;
      std::string want(prefix, 'x');
      while (want.size() < 3 * 4096) want += ch;
      ASSERT_EQ(want.substr(4096 - k, len), ch);
      std::string file = dir + "/case" + std::to_string(n);
      std::ofstream(file, std::ios::binary) << want;
      std::string id = "utf8-" + std::to_string(n);
      ASSERT_EQ(outcome(c->request("PTY_CREATE", "c" + std::to_string(n),
                                   createPayload(id, "stty raw -echo; cat " + file + "; sleep 30"))),
                "OK");
      ASSERT_TRUE(c->waitOutput(id, [&](const std::string& s) { return s.size() >= want.size(); }))
          << c->output(id).size();
      EXPECT_EQ(c->output(id), want);
      for (const auto& f : c->frames(id)) EXPECT_EQ(f.find(kReplacement), std::string::npos);
      auto h = c->request("PTY_HISTORY", "h" + std::to_string(n), json::object{{"session_id", id}});
      ASSERT_EQ(outcome(h), "PTY_HISTORY");
      EXPECT_EQ(str(h->payload, "data"), want);
      EXPECT_EQ(outcome(c->request("PTY_STOP", "s" + std::to_string(n), json::object{{"session_id", id}})),
                "OK");
    }
  }

  // A character still cut when the terminal ends goes out as it is: its two
  // bytes become replacement characters, and nothing is lost before them.
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "cut",
                               createPayload("cut", "stty raw -echo; printf 'abc\\342\\202'"))),
            "OK");
  std::string want = "abc" + kReplacement + kReplacement;
  std::string stored;
  for (int i = 0; i < 100 && stored != want; ++i) {
    std::this_thread::sleep_for(50ms);
    auto h = c->request("PTY_HISTORY", "hc", json::object{{"session_id", "cut"}});
    stored = h ? str(h->payload, "data") : "";
  }
  EXPECT_EQ(stored, want);
  EXPECT_TRUE(c->waitOutput("cut", [&](const std::string& s) { return s == want; }, 5s))
      << c->output("cut");
}

TEST_F(PTYTest, FifthTerminalIsRefusedUntilOneStopsOrEnds) {
  auto c = login();
  for (int i = 0; i < 4; ++i) {
    std::string script = i == 3 ? "sleep 1" : "sleep 30";
    ASSERT_EQ(outcome(c->request("PTY_CREATE", "c" + std::to_string(i),
                                 createPayload("slot" + std::to_string(i), script))),
              "OK");
  }
  EXPECT_EQ(outcome(c->request("PTY_CREATE", "c4", createPayload("slot4", "sleep 30"))),
            "ERR_PTY_CREATE: maximum pty sessions reached");
  // slot3 ends by itself after a second and gives its slot back.
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = outcome(c->request("PTY_CREATE", "r" + std::to_string(i), createPayload("slot4", "sleep 30")));
    if (got == "OK") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got, "OK");
  EXPECT_EQ(outcome(c->request("PTY_CREATE", "c5", createPayload("slot5", "sleep 30"))),
            "ERR_PTY_CREATE: maximum pty sessions reached");
  ASSERT_EQ(outcome(c->request("PTY_STOP", "s0", json::object{{"session_id", "slot0"}})), "OK");
  EXPECT_EQ(outcome(c->request("PTY_CREATE", "c6", createPayload("slot5", "sleep 30"))), "OK");
}

TEST_F(PTYTest, HistoryRequestsListReadAndDelete) {
  auto c = login();
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c1", createPayload("h1", "printf one; sleep 30"))), "OK");
  ASSERT_TRUE(c->waitFor("h1", "one"));

  // PTY_LIST with no payload, null and an object alike.
  c->sendRaw(R"({"type":"PTY_LIST","req_id":"l1"})");
  c->sendRaw(R"({"type":"PTY_LIST","req_id":"l2","payload":null})");
  c->sendRaw(R"({"type":"PTY_LIST","req_id":"l3","payload":{"x":1}})");
  for (std::string id : {"l1", "l2", "l3"}) {
    auto l = c->reply(id);
    ASSERT_EQ(outcome(l), "PTY_LIST") << id;
    const auto& sessions = l->payload.at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(str(sessions[0], "session_id"), "h1");
    EXPECT_EQ(str(sessions[0], "title"), "sh");
    EXPECT_TRUE(str(sessions[0], "updated_at").ends_with("Z")) << str(sessions[0], "updated_at");
    EXPECT_GT(sessions[0].at("bytes").to_number<std::int64_t>(), 0);
  }

  auto h = c->request("PTY_HISTORY", "h1", json::object{{"session_id", "h1"}});
  ASSERT_EQ(outcome(h), "PTY_HISTORY");
  EXPECT_EQ(str(h->payload, "data"), "one");
  auto none = c->request("PTY_HISTORY", "h2", json::object{{"session_id", "never"}});
  ASSERT_EQ(outcome(none), "PTY_HISTORY");
  EXPECT_EQ(json::serialize(none->payload), R"({"session_id":"never","data":""})");
  EXPECT_EQ(outcome(c->request("PTY_HISTORY", "h3", json::object{{"session_id", "  "}})),
            "ERR_PTY_HISTORY: session_id is required");

  EXPECT_EQ(outcome(c->request("PTY_DELETE", "d0", json::object{{"all", false}})),
            "ERR_PTY_DELETE: session_id or all is required");
  EXPECT_EQ(outcome(c->request("PTY_DELETE", "d1", json::object{{"session_id", "never"}})), "OK");
  // Deleting a running terminal's history leaves the terminal running.
  EXPECT_EQ(outcome(c->request("PTY_DELETE", "d2", json::object{{"session_id", "h1"}})), "OK");
  auto empty = c->request("PTY_LIST", "l4", json::object{});
  ASSERT_EQ(outcome(empty), "PTY_LIST");
  EXPECT_EQ(json::serialize(empty->payload), R"({"sessions":[]})");
  // Its next output (the echo of typed input) starts a history titled with its id.
  c->send("PTY_INPUT", "i1", json::object{{"session_id", "h1"}, {"data", "x"}});
  ASSERT_TRUE(c->waitFor("h1", "onex"));
  auto again = c->request("PTY_LIST", "l6", nullptr);
  ASSERT_EQ(outcome(again), "PTY_LIST");
  ASSERT_EQ(again->payload.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(str(again->payload.at("sessions").at(0), "title"), "h1");
  auto redo = c->request("PTY_HISTORY", "h5", json::object{{"session_id", "h1"}});
  EXPECT_EQ(str(redo->payload, "data"), "x");
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c2", createPayload("h2", "printf two; sleep 30"))), "OK");
  ASSERT_TRUE(c->waitFor("h2", "two"));
  EXPECT_EQ(outcome(c->request("PTY_DELETE", "d3", json::object{{"all", true}, {"session_id", "zzz"}})),
            "OK");
  EXPECT_TRUE(std::filesystem::is_empty(historyDir()));

  EXPECT_TRUE(audited("pty_list", "l1", "ok"));
  EXPECT_TRUE(audited("pty_list", "l4", "ok"));
  EXPECT_TRUE(audited("pty_history", "h1", "ok"));
  EXPECT_TRUE(audited("pty_history", "h2", "ok"));
  EXPECT_TRUE(audited("pty_delete", "d1", "ok"));
  EXPECT_TRUE(audited("pty_delete", "d3", "ok"));
  EXPECT_FALSE(audited("pty_history", "h3", "ok"));
  EXPECT_FALSE(audited("pty_delete", "d0", "error"));

  // A history directory replaced by a file: the store's failures are one fixed text.
  std::filesystem::remove_all(historyDir());
  std::ofstream(historyDir()) << "not a directory";
  EXPECT_EQ(outcome(c->request("PTY_LIST", "l5", nullptr)), "ERR_PTY_LIST: terminal history unavailable");
  EXPECT_EQ(outcome(c->request("PTY_HISTORY", "h4", json::object{{"session_id", "h1"}})),
            "ERR_PTY_HISTORY: terminal history unavailable");
  EXPECT_EQ(outcome(c->request("PTY_DELETE", "d4", json::object{{"all", true}})),
            "ERR_PTY_DELETE: terminal history unavailable");
  EXPECT_TRUE(audited("pty_list", "l5", "error"));
  EXPECT_TRUE(audited("pty_history", "h4", "error"));
  EXPECT_TRUE(audited("pty_delete", "d4", "error"));
  // Recording fails the same way, audited under the terminal's id; the terminal goes on.
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c3", createPayload("h3", "printf three; sleep 30"))),
            "OK");
  EXPECT_TRUE(c->waitFor("h3", "three"));
  EXPECT_TRUE(audited("pty_history", "h3", "error"));
}

TEST_F(PTYTest, TerminalProcessesInheritNoAgentDescriptor) {
  auto c = login();
  auto other = login();  // more sockets open in the agent
  // ls opens the directory it lists as the lowest free descriptor, so any
  // descriptor inherited from the agent shows up as an extra entry.
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c1",
                               createPayload("fds", "stty raw -echo; ls -1 /proc/self/fd; printf END; sleep 30"))),
            "OK");
  ASSERT_TRUE(c->waitFor("fds", "END"));
  EXPECT_EQ(c->output("fds"), "0\n1\n2\n3\nEND");
}

TEST_F(PTYTest, MalformedPayloadsAreRefused) {
  auto c = login();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PTY_CREATE", R"({"session_id":"a","cols":70000,"rows":24})"},
      {"PTY_CREATE", R"({"session_id":"a","cols":-1,"rows":24})"},
      {"PTY_CREATE", R"({"session_id":5})"},
      {"PTY_CREATE", R"({"session_id":"a","args":"x"})"},
      {"PTY_CREATE", R"([1])"},
      {"PTY_INPUT", R"({"session_id":"a","data":7})"},
      {"PTY_RESIZE", R"({"session_id":"a","cols":"wide"})"},
      {"PTY_STOP", R"("a")"},
      {"PTY_LIST", R"([])"},
      {"PTY_HISTORY", R"({"session_id":[]})"},
      {"PTY_DELETE", R"({"all":"yes"})"},
  };
  int n = 0;
  for (const auto& [type, payload] : cases) {
    std::string id = "b" + std::to_string(n++);
    c->sendRaw(R"({"type":")" + type + R"(","req_id":")" + id + R"(","payload":)" + payload + "}");
    EXPECT_EQ(outcome(c->reply(id)), "ERR_BAD_PAYLOAD: invalid payload") << type << " " << payload;
  }
  EXPECT_EQ(auditCount("pty_start"), 0);
}

TEST_F(PTYTest, HostileIdsStayInsideTheHistoryDirectory) {
  auto c = login();
  const std::vector<std::string> ids = {"../x", "a b", "../../.quillstar/keypair", std::string(10000, 'q'),
                                        "/tmp/abs"};
  int n = 0;
  for (const auto& id : ids) {
    std::string word = "out" + std::to_string(n);
    ASSERT_EQ(outcome(c->request("PTY_CREATE", "c" + std::to_string(n),
                                 createPayload(id, "printf " + word + "; sleep 30"))),
              "OK");
    ASSERT_TRUE(c->waitFor(id, word));
    auto h = c->request("PTY_HISTORY", "h" + std::to_string(n), json::object{{"session_id", id}});
    ASSERT_EQ(outcome(h), "PTY_HISTORY");
    EXPECT_EQ(str(h->payload, "data"), word);
    EXPECT_EQ(outcome(c->request("PTY_STOP", "s" + std::to_string(n), json::object{{"session_id", id}})),
              "OK");
    ++n;
  }
  // Every file the agent wrote is one of its state files or a history file.
  namespace fs = std::filesystem;
  std::size_t histories = 0;
  for (const auto& e : fs::recursive_directory_iterator(env_.home)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), env_.home).string();
    if (rel.starts_with(".quillstar/pty-history/")) {
      ++histories;
      EXPECT_EQ(e.path().parent_path(), fs::path(historyDir()));
      EXPECT_LE(e.path().filename().string().size(), 128u + 6u) << rel;
      continue;
    }
    EXPECT_TRUE(rel == ".quillstar/audit.log" || rel == ".quillstar/keypair.json" ||
                rel == ".quillstar/pin.hash" || rel == ".quillstar/lockout.json" ||
                rel.starts_with("agent-stderr-"))
        << rel;
  }
  EXPECT_EQ(histories, ids.size());
  EXPECT_FALSE(fs::exists("/tmp/abs.jsonl"));

  auto list = c->request("PTY_LIST", "l1", nullptr);
  ASSERT_EQ(outcome(list), "PTY_LIST");
  std::set<std::string> listed;
  for (const auto& s : list->payload.at("sessions").as_array()) listed.insert(str(s, "session_id"));
  EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end()));

  // An id of spaces is a terminal like any other, but the store refuses it:
  // its start and its output are audited as errors under that id.
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "sp", createPayload("   ", "printf spaced; sleep 30"))), "OK");
  ASSERT_TRUE(c->waitFor("   ", "spaced"));
  int errors = 0;
  for (const auto& a : audit()) errors += a.type == "pty_history" && a.reqID == "   " && a.result == "error";
  EXPECT_GE(errors, 2);
  EXPECT_EQ(outcome(c->request("PTY_STOP", "sps", json::object{{"session_id", "   "}})),
            "ERR_PTY_STOP: session_id is required");
}

TEST_F(PTYTest, TerminalsSeeNoSecretOfTheAgent) {
  auto c = login();
  ASSERT_EQ(outcome(c->request("PTY_CREATE", "c1",
                               createPayload("env", "stty raw -echo; env; printf END; sleep 30"))),
            "OK");
  ASSERT_TRUE(c->waitFor("env", "END"));
  std::string out = c->output("env");
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("QUILLSTAR_DEVICE_ID=dev-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUILLSTAR_JWT_SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find(env_.secret), std::string::npos) << out;
}

}  // namespace
