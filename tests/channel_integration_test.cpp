// The channel of fresh keys between a client and the real agent: records
// only after the handshake, nothing that is not the next record of its
// direction on its connection is taken, and the bounds before login hold
// inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "channel/channel.h"
#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;
namespace json = boost::json;

class ChannelTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    agentPub_ = agentPublicKey();
  }
  // A connection on the channel, logged in with the PIN.
  std::unique_ptr<WSClient> loggedIn() {
    auto c = connect();
    EXPECT_TRUE(c->OpenChannel(agentPub_));
    EXPECT_TRUE(c->LoginPIN("2468"));
    return c;
  }
  // The reply frames of a command up to its last, "<closed>" when the
  // connection ended first.
  static std::string runToEnd(WSClient& c) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      auto m = c.Recv(10s);
      if (!m) return "<closed>";
      out += jsonPayloadMember(*m, "data");
      if (jsonPayloadMember(*m, "done") == "true") return out;
    }
    return "<no end>";
  }
  // True when the connection ends with nothing on it first but frames that
  // mayCome accepts (none when it is empty).
  static bool endsConnection(WSClient& c,
                             const std::function<bool(const std::string&)>& mayCome = {}) {
    for (int i = 0; i < 8; ++i) {
      auto m = c.Recv(10s);
      if (!m) return c.closed();
      if (!mayCome || !mayCome(*m)) {
        ADD_FAILURE() << "before the end: " << *m;
        return false;
      }
    }
    return false;
  }

  crypto::Key agentPub_{};
};

TEST_F(ChannelTest, HandshakeThenLoginAndRequestsGoThroughRecords) {
  auto c = connect();
  auto welcome = c->OpenChannel(agentPub_);
  ASSERT_TRUE(welcome);
  auto w = channel::DecodeWelcome(*welcome);
  ASSERT_TRUE(w) << *welcome;
  EXPECT_EQ(w->home, env_.home);
  EXPECT_FALSE(w->shell.empty());
  for (std::string_view cap : {channel::capability::kPtyExit, channel::capability::kClientEnv,
                               channel::capability::kHome, channel::capability::kHistoryInOrder})
    EXPECT_NE(std::find(w->capabilities.begin(), w->capabilities.end(), cap), w->capabilities.end())
        << cap;
  ASSERT_TRUE(c->LoginPIN("2468"));
  ASSERT_TRUE(c->Send(shellExec("x", "echo over the channel")));
  EXPECT_EQ(runToEnd(*c), "over the channel\n");

  // A reply larger than a record (a 3 MiB file) comes whole.
  std::string big(3 << 20, 'q');
  big.back() = 'Z';
  std::ofstream(env_.home + "/big.txt") << big;
  ASSERT_TRUE(c->Send(
      json::serialize(json::object{{"type", "READ_FILE"},
                                   {"req_id", "r"},
                                   {"payload", json::object{{"path", env_.home + "/big.txt"}}}})));
  auto reply = c->Recv(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(jsonPayloadMember(*reply, "content"), big);

  // Several requests in one record are each answered, in order.
  ASSERT_TRUE(c->SendMessageRaw(
      c->SealRecord({R"({"type":"PING","req_id":"p1"})", R"({"type":"PING","req_id":"p2"})"}),
      true));
  for (const char* id : {"p1", "p2"}) {
    auto pong = c->Recv(5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(jsonString(*pong, "req_id"), id);
  }
}

TEST_F(ChannelTest, ARecordThatIsNotTheNextOfItsDirectionEndsTheConnection) {
  const std::string marker = env_.home + "/runs";
  const std::string command = shellExec("m", "echo run >> " + marker);
  struct Case {
    const char* name;
    // Sends what the case is about on c (a second connection d is at hand);
    // the connection must end at it.
    std::function<void(WSClient& c, WSClient& d)> send;
  };
  const std::vector<Case> cases = {
      {"a copy of the record before",
       [&](WSClient& c, WSClient&) {
         std::string r = c.SealRecord({command});
         ASSERT_TRUE(c.SendMessageRaw(r, true));
         ASSERT_EQ(runToEnd(c), "");
         ASSERT_TRUE(c.SendMessageRaw(r, true));
       }},
      {"the record after next",
       [&](WSClient& c, WSClient&) {
         (void)c.SealRecord({R"({"type":"PING","req_id":"held back"})"});
         ASSERT_TRUE(c.SendMessageRaw(c.SealRecord({command}), true));
       }},
      {"an altered record",
       [&](WSClient& c, WSClient&) {
         std::string r = c.SealRecord({command});
         r[r.size() / 2] ^= 0x20;
         ASSERT_TRUE(c.SendMessageRaw(r, true));
       }},
      {"the agent's own record sent back",
       [&](WSClient& c, WSClient&) {
         ASSERT_TRUE(c.SendMessageRaw(c.SealRecord({R"({"type":"PING","req_id":"p"})"}), true));
         bool binary = false;
         auto pong = c.RecvRaw(&binary, 5s);
         ASSERT_TRUE(pong);
         ASSERT_TRUE(binary);
         ASSERT_TRUE(c.SendMessageRaw(*pong, true));
       }},
      {"a record of another connection",
       [&](WSClient& c, WSClient& d) {
         ASSERT_TRUE(c.SendMessageRaw(d.SealRecord({command}), true));
       }},
      {"a text message after the switch",
       [&](WSClient& c, WSClient&) { ASSERT_TRUE(c.SendMessageRaw(command, false)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(marker);
    auto c = loggedIn();
    auto d = loggedIn();
    tc.send(*c, *d);
    EXPECT_TRUE(endsConnection(*c));
    // The command ran at most once: in the case that ran it on purpose.
    std::ifstream in(marker);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(all.empty() || all == "run\n") << all;
  }
}

TEST_F(ChannelTest, BoundsBeforeLoginHoldInsideTheChannel) {
  // Two records, each far below the bound of a message before login, that
  // together make one message above it.
  auto c = connect();
  ASSERT_TRUE(c->OpenChannel(agentPub_));
  std::string part, last;
  channel::AppendItem(part, channel::ItemKind::MessagePart, R"({"type":"PING","req_id":")");
  channel::AppendItem(part, channel::ItemKind::MessagePart, std::string(40 << 10, 'x'));
  channel::AppendItem(last, channel::ItemKind::Message, std::string(40 << 10, 'x') + R"("})");
  ASSERT_TRUE(c->SendMessageRaw(c->SealPlaintext(part), true));
  ASSERT_TRUE(c->SendMessageRaw(c->SealPlaintext(last), true));
  EXPECT_TRUE(endsConnection(*c));

  // The same message after login is answered.
  auto d = loggedIn();
  ASSERT_TRUE(d->SendMessageRaw(d->SealPlaintext(part), true));
  ASSERT_TRUE(d->SendMessageRaw(d->SealPlaintext(last), true));
  auto pong = d->Recv(10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(jsonString(*pong, "type"), "PONG");
}

TEST_F(ChannelTest, TheChannelIsOfferedOnlyOnceAndOnlyInABoxBeforeLogin) {
  const std::string request =
      R"({"type":"CHANNEL","req_id":"c","payload":{"version":1,"ciphers":["chacha20poly1305"]}})";
  // In plaintext: refused as any unknown type before login.
  auto plain = connect();
  auto reply = plain->Request(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(jsonPayloadMember(*reply, "code"), "ERR_UNAUTHORIZED");
  // A second time on a channel: refused, and the channel goes on.
  auto c = connect();
  ASSERT_TRUE(c->OpenChannel(agentPub_));
  reply = c->Request(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(jsonPayloadMember(*reply, "code"), "ERR_UNAUTHORIZED");
  EXPECT_TRUE(c->LoginPIN("2468"));
}

// A RUN request's envelope.
std::string runRequest(const std::string& reqID, std::uint32_t stream, const json::array& argv,
                       bool withStdin) {
  json::array args(argv.begin() + 1, argv.end());
  return json::serialize(json::object{
      {"type", "RUN"},
      {"req_id", reqID},
      {"payload",
       json::object{
           {"stream", stream}, {"command", argv.front()}, {"args", args}, {"stdin", withStdin}}}});
}

TEST_F(ChannelTest, RunStreamsComeBeforeTheirEndAndOnlyOnTheChannel) {
  auto c = loggedIn();
  // Items of a stream no request named are dropped; records of nothing but
  // stream items, far more than the message rate allows, cost no messages.
  std::string item;
  channel::AppendData(item, 99, channel::Part::Input, "stray");
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(c->SendMessageRaw(c->SealPlaintext(item), true));
  ASSERT_TRUE(c->Send(runRequest("r1", 5, {"cat"}, true)));
  std::string input;
  channel::AppendData(input, 5, channel::Part::Input, std::string("a\0\xff", 3));
  channel::AppendData(input, 5, channel::Part::Input, "");
  ASSERT_TRUE(c->SendMessageRaw(c->SealPlaintext(input), true));
  auto end = c->Recv(10s);
  ASSERT_TRUE(end) << "the connection ended";
  EXPECT_EQ(jsonString(*end, "type"), "RUN_EXIT") << *end;
  EXPECT_EQ(jsonPayloadMember(*end, "stream"), "5");
  EXPECT_EQ(jsonPayloadMember(*end, "exit_code"), "0");
  EXPECT_EQ(jsonPayloadMember(*end, "signal"), "0");
  // Everything of the stream came before its end: the bytes, then the end
  // of stdout and of stderr.
  std::string out;
  int ends = 0;
  for (auto& e : c->TakeStreamItems()) {
    auto* d = std::get_if<channel::DataItem>(&e);
    if (!d || d->stream != 5) continue;
    if (d->bytes.empty()) ++ends;
    if (d->part == channel::Part::Output) out += d->bytes;
  }
  EXPECT_EQ(out, std::string("a\0\xff", 3));
  EXPECT_EQ(ends, 2);

  // Without the channel RUN is a type like any unknown one.
  auto plain = connect();
  ASSERT_TRUE(plain->LoginPIN("2468"));
  auto unknown = plain->Request(R"({"type":"NO_SUCH_TYPE","req_id":"u"})");
  auto run = plain->Request(runRequest("r2", 5, {"true"}, false));
  ASSERT_TRUE(unknown && run);
  EXPECT_EQ(jsonPayloadMember(*run, "code"), jsonPayloadMember(*unknown, "code"));
  EXPECT_NE(jsonPayloadMember(*run, "code"), "");
}

TEST_F(ChannelTest, InputBeyondTheWindowEndsTheConnection) {
  auto c = loggedIn();
  ASSERT_TRUE(c->Send(runRequest("r", 3, {"sleep", "30"}, true)));
  // The command reads nothing: the agent can grant no more than its pipe
  // took, far less than what is sent here without waiting for a grant.
  std::string piece;
  channel::AppendData(piece, 3, channel::Part::Input, std::string(512 << 10, 'x'));
  for (int i = 0; i < 8; ++i) (void)c->SendMessageRaw(c->SealPlaintext(piece), true);
  // The end of the command the agent kills as it drops the connection may
  // still reach the client first.
  EXPECT_TRUE(endsConnection(*c, [](const std::string& m) {
    return jsonString(m, "type") == "RUN_EXIT" && jsonPayloadMember(m, "signal") == "9";
  }));
}

// What a terminal or command on the channel brings of its surroundings, and
// the end of a terminal: the frames of one connection.
std::string request(const std::string& type, const std::string& reqID, json::object payload) {
  return json::serialize(json::object{{"type", type}, {"req_id", reqID}, {"payload", payload}});
}

// Frames of c, in order, up to and with the first that stop accepts; all of
// them (the last one "<none>") when none came for 10 s.
std::vector<std::string> framesUntil(WSClient& c,
                                     const std::function<bool(const std::string&)>& stop) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    auto m = c.Recv(10s);
    if (!m) {
      out.push_back("<none>");
      return out;
    }
    out.push_back(*m);
    if (stop(*m)) return out;
  }
  return out;
}

bool isType(const std::string& frame, const std::string& type) {
  return jsonString(frame, "type") == type;
}

// The output data of a terminal's frames, joined.
std::string terminalOutput(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (isType(f, "PTY_OUTPUT")) out += jsonPayloadMember(f, "data");
  return out;
}

json::object shellTerminal(const std::string& id, const std::string& script) {
  return json::object{{"session_id", id},
                      {"cols", 80},
                      {"rows", 24},
                      {"command", "/bin/sh"},
                      {"args", json::array{"-c", script}}};
}

TEST_F(ChannelTest, ATerminalsEndReachesEveryChannelWatcherAfterItsLastOutput) {
  struct Case {
    const char* name;
    const char* ending;  // after the output "bye"
    const char* exitCode;
    const char* signal;
  };
  for (const Case& tc :
       {Case{"exit", "exit 5", "5", "0"}, Case{"signal", "kill -KILL $$", "-1", "9"}}) {
    SCOPED_TRACE(tc.name);
    const std::string id = std::string("ends-") + tc.name;
    auto a = loggedIn();
    auto b = loggedIn();
    auto parts = connect();  // a client of the plain wire
    ASSERT_TRUE(parts->LoginPIN("2468"));
    // The program waits for a line, so that all three watch it before it
    // prints and ends.
    const std::string create = request(
        "PTY_CREATE", "c", shellTerminal(id, std::string("read x; echo bye; ") + tc.ending));
    for (WSClient* c : {a.get(), b.get(), parts.get()}) {
      ASSERT_TRUE(c->Send(create));
      auto ok =
          framesUntil(*c, [](const std::string& f) { return jsonString(f, "req_id") == "c"; });
      ASSERT_TRUE(isType(ok.back(), "OK")) << ok.back();
    }
    ASSERT_TRUE(
        a->Send(request("PTY_INPUT", "i", json::object{{"session_id", id}, {"data", "\n"}})));
    for (WSClient* c : {a.get(), b.get()}) {
      auto frames = framesUntil(*c, [](const std::string& f) { return isType(f, "PTY_EXIT"); });
      const std::string& end = frames.back();
      ASSERT_TRUE(isType(end, "PTY_EXIT")) << end;
      EXPECT_NE(terminalOutput(frames).find("bye"), std::string::npos) << terminalOutput(frames);
      EXPECT_EQ(jsonPayloadMember(end, "session_id"), id);
      EXPECT_EQ(jsonPayloadMember(end, "exit_code"), tc.exitCode);
      EXPECT_EQ(jsonPayloadMember(end, "signal"), tc.signal);
    }
    // The plain wire's client saw the output and hears nothing of the end:
    // by now its report would have been queued before the PONG.
    auto seen = framesUntil(*parts, [](const std::string& f) {
      return isType(f, "PTY_OUTPUT") &&
             jsonPayloadMember(f, "data").find("bye") != std::string::npos;
    });
    ASSERT_TRUE(isType(seen.back(), "PTY_OUTPUT")) << seen.back();
    ASSERT_TRUE(parts->Send(R"({"type":"PING","req_id":"p"})"));
    auto rest = framesUntil(*parts, [](const std::string& f) { return isType(f, "PONG"); });
    ASSERT_TRUE(isType(rest.back(), "PONG")) << rest.back();
    for (const auto& f : rest) EXPECT_FALSE(isType(f, "PTY_EXIT")) << f;
  }
}

TEST_F(ChannelTest, FileStreamsNeedTheChannelAndAStream) {
  auto c = loggedIn();
  auto plain = connect();
  ASSERT_TRUE(plain->LoginPIN("2468"));
  auto unknown = plain->Request(R"({"type":"NO_SUCH_TYPE","req_id":"u"})");
  ASSERT_TRUE(unknown);
  std::filesystem::path file = std::filesystem::path(env_.home) / "f.txt";
  std::ofstream(file) << "x";
  for (const std::string type : {"FILE_GET", "FILE_PUT"}) {
    SCOPED_TRACE(type);
    auto ask = [&](WSClient& w, int stream) {
      return w.Request(
          request(type, "q", json::object{{"stream", stream}, {"path", file.string()}}));
    };
    // Off the channel a type like any unknown one.
    auto off = ask(*plain, 7);
    ASSERT_TRUE(off);
    EXPECT_EQ(jsonPayloadMember(*off, "code"), jsonPayloadMember(*unknown, "code")) << *off;
    // On it, stream 0 names no stream.
    auto zero = ask(*c, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(jsonPayloadMember(*zero, "code"), "ERR_BAD_PAYLOAD") << *zero;
  }
}

TEST_F(ChannelTest, AHistoryReplyOfARunningTerminalEndsWithTheLastPieceBeforeIt) {
  // The one watcher of a flooding terminal asks for its history again and
  // again: what it got before each reply must be the whole history (it
  // watched from the start), so what comes after the reply continues it.
  auto c = loggedIn();
  ASSERT_TRUE(
      c->Send(request("PTY_CREATE", "c", shellTerminal("flood", "seq 1 400000; exec sleep 60"))));
  const std::string last = "\r\n400000\r\n";
  std::string live;
  int asked = 0, replies = 0, duringFlood = 0;
  for (int i = 0; i < 1'000'000 && replies < 200; ++i) {
    if (asked == replies) {
      ASSERT_TRUE(c->Send(request("PTY_HISTORY", "h" + std::to_string(asked++),
                                  json::object{{"session_id", "flood"}})));
    }
    auto m = c->Recv(10s);
    ASSERT_TRUE(m) << "the connection ended or went silent after " << replies << " replies";
    if (isType(*m, "PTY_OUTPUT")) {
      live += jsonPayloadMember(*m, "data");
      continue;
    }
    if (!isType(*m, "PTY_HISTORY")) continue;
    ++replies;
    std::string history = jsonPayloadMember(*m, "data");
    const bool flooding = !live.ends_with(last);
    duringFlood += flooding ? 1 : 0;
    ASSERT_EQ(history.size(), live.size()) << "reply " << replies;
    ASSERT_TRUE(history == live) << "reply " << replies;
    if (!flooding) break;
  }
  EXPECT_TRUE(live.ends_with(last));
  // The replies that show the order came while the terminal had more.
  EXPECT_GE(duringFlood, 5);
}

TEST_F(ChannelTest, TerminalsAndCommandsStartInTheHomeWithTheClientsTerminalVariablesOnly) {
  std::filesystem::create_directory(env_.home + "/sub");
  const std::string script = R"sh(printf '<%s|%s|%s|%s>' "$TERM" "$PATH" "$LD_PRELOAD" "$(pwd)")sh";
  const json::object env{
      {"TERM", "qs-test-term"}, {"PATH", "/nowhere"}, {"LD_PRELOAD", "/nowhere/x.so"}};
  // The channel's client gets its TERM, none of the others, and the home
  // (or a folder of it) to start in.
  auto c = loggedIn();
  for (const std::string dir : {"", "sub"}) {
    SCOPED_TRACE("dir \"" + dir + "\"");
    const std::string id = "env-" + dir;
    auto payload = shellTerminal(id, script);
    payload["env"] = env;
    payload["dir"] = dir;
    ASSERT_TRUE(c->Send(request("PTY_CREATE", "c" + dir, payload)));
    auto frames = framesUntil(*c, [](const std::string& f) { return isType(f, "PTY_EXIT"); });
    std::string out = terminalOutput(frames);
    EXPECT_NE(out.find("<qs-test-term|"), std::string::npos) << out;
    EXPECT_EQ(out.find("/nowhere"), std::string::npos) << out;
    std::string where = env_.home + (dir.empty() ? "" : "/" + dir);
    EXPECT_NE(out.find("||" + where + ">"), std::string::npos) << out;

    auto exec =
        json::object{{"command", "/bin/sh"}, {"args", json::array{"-c", "pwd"}}, {"dir", dir}};
    ASSERT_TRUE(c->Send(request("EXEC", "x" + dir, exec)));
    EXPECT_EQ(runToEnd(*c), where + "\n");
  }

  // A client of the plain wire: "env" is ignored as any unknown key, and
  // the terminal and the command start where they did before.
  auto parts = connect();
  ASSERT_TRUE(parts->LoginPIN("2468"));
  auto payload = shellTerminal("env-plain", script);
  payload["env"] = env;
  ASSERT_TRUE(parts->Send(request("PTY_CREATE", "c", payload)));
  auto frames = framesUntil(*parts, [](const std::string& f) {
    return isType(f, "PTY_OUTPUT") && jsonPayloadMember(f, "data").find('>') != std::string::npos;
  });
  std::string out = terminalOutput(frames);
  EXPECT_NE(out.find("<xterm-256color|"), std::string::npos) << out;
  EXPECT_EQ(out.find("/nowhere"), std::string::npos) << out;
  EXPECT_EQ(out.find("|" + env_.home + ">"), std::string::npos) << out;
  // Whatever its type.
  auto odd = shellTerminal("env-odd", "exit 0");
  odd["env"] = 5;
  ASSERT_TRUE(parts->Send(request("PTY_CREATE", "odd", odd)));
  auto reply =
      framesUntil(*parts, [](const std::string& f) { return jsonString(f, "req_id") == "odd"; });
  EXPECT_TRUE(isType(reply.back(), "OK")) << reply.back();
  ASSERT_TRUE(parts->Send(shellExec("x", "pwd")));
  std::string pwd = runToEnd(*parts);
  EXPECT_NE(pwd, env_.home + "\n");
  EXPECT_NE(pwd, "<closed>");
}

// The user's login files add a folder to PATH, and say something on the
// way, as login files do.
class LoginShellTest : public ChannelTest {
 protected:
  void prepare(std::map<std::string, std::string>& env) override {
    env["SHELL"] = "/bin/sh";
    std::filesystem::create_directories(env_.home + "/login-bin");
    const std::string tool = env_.home + "/login-bin/only-at-login";
    std::ofstream(tool) << "#!/bin/sh\nprintf '<%s>' \"$@\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::ofstream(env_.home + "/.profile")
        << "PATH=\"$HOME/login-bin:$PATH\"; export PATH\necho chatter from .profile\n";
    for (auto name : {"a.txt", "b.txt"}) std::ofstream(env_.home + "/" + name) << "x";
  }
};

TEST_F(LoginShellTest, ACommandLineGoesToTheUsersShellAndEveryCommandGetsTheLoginsPath) {
  auto c = loggedIn();
  struct Case {
    std::string_view name;
    json::array argv;
    bool shell;
    std::string out, exitCode;
  };
  std::uint32_t stream = 10;
  for (const Case& k : {
           Case{"line", {"echo $((1+2)) && cd / && pwd; exit 3"}, true, "3\n/\n", "3"},
           Case{"glob", {"ls *.txt"}, true, "a.txt\nb.txt\n", "0"},
           Case{"line finds the login's programs", {"only-at-login x"}, true, "<x>", "0"},
           Case{"words as given", {"only-at-login", "a b", "$HOME"}, false, "<a b><$HOME>", "0"},
           Case{"status as given", {"sh", "-c", "exit 3"}, false, "", "3"},
       }) {
    SCOPED_TRACE(k.name);
    ++stream;
    auto req = json::parse(runRequest("r" + std::to_string(stream), stream, k.argv, false));
    req.as_object()["payload"].as_object()["shell"] = k.shell;
    ASSERT_TRUE(c->Send(json::serialize(req)));
    auto end = c->Recv(10s);
    ASSERT_TRUE(end) << "the connection ended";
    ASSERT_EQ(jsonString(*end, "type"), "RUN_EXIT") << *end;
    EXPECT_EQ(jsonPayloadMember(*end, "exit_code"), k.exitCode);
    std::string out;
    for (auto& e : c->TakeStreamItems())
      if (auto* d = std::get_if<channel::DataItem>(&e);
          d && d->stream == stream && d->part == channel::Part::Output)
        out += d->bytes;
    EXPECT_EQ(out, k.out);
  }
}

}  // namespace
