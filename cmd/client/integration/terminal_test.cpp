// quillstar attach and the sessions against the real agent, through a
// pseudo-terminal of the test: typing, sizes, the local screen, signals,
// reattaching and roaming through a relay that the test cuts or freezes.
#include "fixture.h"

namespace clienttest {
namespace {

TEST_F(ClientTest, AttachTypesResizesDetachesAndNoticesTheEnd) {
  pairAndLogin();
  std::vector<std::string> attach{binPath("quillstar"), "attach", "t1", "--", "/bin/sh"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();  // typed before it, input may be dropped
    c.type("echo typed$((40+2))\r");
    EXPECT_TRUE(c.sawText("typed42")) << c.out();
    c.resize(100, 30);
    // The resize reaches the session; ask until stty sees it.
    EXPECT_TRUE(eventually([&] {
      c.type("stty size\r");
      return c.sawText("30 100", 1000ms);
    }));
    c.type("\r~.");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.out().find("detached from t1"), std::string::npos);
  }
  {
    // Re-attach: the earlier output is replayed; then the program's end is
    // noticed and the client leaves with 0.
    ptyClient c(attach, clientEnv());
    EXPECT_TRUE(c.sawText("typed42")) << c.out();
    c.type("echo ~~tilde\r");
    EXPECT_TRUE(c.sawText("~tilde"));
    c.type("exit\r");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.out().find("session t1 ended"), std::string::npos) << c.out();
  }
}

TEST_F(ClientTest, AttachExitsWithTheProgramsStatus) {
  pairAndLogin();
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* says;
  };
  for (const Case& tc :
       {Case{"exit", "exit 5", 5, "session end-exit ended with exit status 5"},
        Case{"signal", "kill -KILL $$", 128 + SIGKILL, "session end-signal ended by signal 9"},
        // A job left behind holds the terminal: the session counts as gone at
        // once, while its last output is read for a while, and its end
        // comes only then.
        Case{"job", "trap '' HUP; sleep 2 & exit 6", 6,
             "session end-job ended with exit status 6"}}) {
    SCOPED_TRACE(tc.name);
    std::string id = std::string("end-") + tc.name;
    ptyClient c({binPath("quillstar"), "attach", id, "--", "sh", "-c", tc.script}, clientEnv());
    EXPECT_EQ(c.wait(), tc.status) << c.out();
    EXPECT_NE(c.out().find(tc.says), std::string::npos) << c.out();
  }
}

TEST_F(ClientTest, TerminalsAndCommandsStartInTheHomeWithTheClientsTERM) {
  pairAndLogin();
  fs::create_directory(ae_.home + "/sub");
  auto env = clientEnv();
  env["TERM"] = "qs-client-term";
  ptyClient c({binPath("quillstar"), "attach", "where", "--", "sh", "-c",
               "printf '<%s|%s>' \"$TERM\" \"$(pwd)\"; exit 3"},
              env);
  EXPECT_EQ(c.wait(), 3) << c.out();
  EXPECT_NE(c.out().find("<qs-client-term|" + ae_.home + ">"), std::string::npos) << c.out();

  auto r = q({"exec", "--", "pwd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ae_.home + "\n");
  r = q({"exec", "--dir", "sub", "--", "pwd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ae_.home + "/sub\n");
}

TEST_F(ClientTest, AttachTakes80x24WhenTheTerminalReportsNoSize) {
  pairAndLogin();
  ptyClient c({binPath("quillstar"), "attach", "nosize", "--", "/bin/sh"}, clientEnv(), 0, 0);
  ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
  c.type("stty size\r");
  EXPECT_TRUE(c.sawText("24 80\r\n")) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0) << c.out();
}

// Keys typed while attach connects reach the session: raw mode keeps them.
TEST_F(ClientTest, KeysTypedWhileAttachConnectsAreKept) {
  pairAndLogin();
  ptyClient c({binPath("quillstar"), "attach", "ahead", "--", "/bin/sh"}, clientEnv());
  c.type("echo early$((6*7))\r");  // long before the client is connected
  EXPECT_TRUE(c.sawText("early42")) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0) << c.out();
}

// A re-attach replays the history without the program's terminal queries
// (the local terminal would type its answers into the session); live
// output keeps them. Each attach gives the session this terminal's size.
TEST_F(ClientTest, ReattachReplaysNoQueriesAndSetsTheSize) {
  pairAndLogin();
  std::vector<std::string> attach{binPath("quillstar"), "attach", "replay", "--", "/bin/sh"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("printf 'A\\033[6nB\\033]11;?\\007C\\033[>cD\\n'\r");
    ASSERT_TRUE(
        c.sawText("A\x1b[6nB\x1b]11;?\x07"
                  "C\x1b[>cD"))
        << c.out();
    c.type("\r~.");
    EXPECT_EQ(c.wait(), 0);
  }
  ptyClient c(attach, clientEnv(), 100, 30);
  EXPECT_TRUE(c.sawText("ABCD")) << c.out();
  c.type("stty size\r");
  EXPECT_TRUE(c.sawText("30 100")) << c.out();
  for (std::string query : {"\x1b[6n", "\x1b]11;?", "\x1b[>c"})
    EXPECT_EQ(c.out().find(query), std::string::npos) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0);
}

// However the client leaves, the local terminal leaves the modes the
// remote program turned on: out of the alternate screen, mouse reporting
// and bracketed paste off.
TEST_F(ClientTest, LeavingRestoresTheLocalScreen) {
  pairAndLogin();
  const std::string on = "\\033[?1049h\\033[?1000h\\033[?2004h";
  const std::string undo = "\x1b[?1000l\x1b[?2004l\x1b[?1049l";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;  // typed once the modes are on
    int sig;           // or sent
    int status;
  };
  for (const Case& c : {
           Case{"attach, detached", {"attach", "modes1", "--", "/bin/sh"}, "~.", 0, 0},
           Case{"attach, session ended", {"attach", "modes2", "--", "/bin/sh"}, "exit\r", 0, 0},
           Case{"exec, ended", {"exec", "--", "sh", "-c", "printf '" + on + "MODES'"}, "", 0, 0},
           Case{"exec, Ctrl-C",
                {"exec", "--", "sh", "-c", "printf '" + on + "MODES'; exec sleep 30"},
                "",
                SIGINT,
                130},
       }) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), binPath("quillstar"));
    ptyClient p(args, clientEnv());
    if (c.args[0] == "attach") {
      ASSERT_TRUE(p.readUntil(shellPrompt)) << p.out();
      p.type("printf '" + on + "MODES'\r");
    }
    ASSERT_TRUE(p.sawText("\x1b[?2004hMODES")) << p.out();
    if (!c.keys.empty()) p.type(c.keys);
    if (c.sig) ::kill(p.pid(), c.sig);
    EXPECT_EQ(p.wait(), c.status) << p.out();
    auto modes = p.out().rfind("MODES");
    EXPECT_NE(p.out().find(undo, modes), std::string::npos) << p.out();
  }
}

// Under a flood of output that the terminal takes slower than it comes, a
// Ctrl-C still reaches the program at once: the client looks at the
// keyboard between pieces of output.
TEST_F(ClientTest, CtrlCReachesTheProgramUnderAFlood) {
  pairAndLogin();
  std::string stopped = ae_.home + "/stopped";
  ptyClient c(
      {binPath("quillstar"), "attach", "flood", "--", "/bin/sh", "-c",
       "trap 'echo > " + stopped +
           "; exit' INT; echo flooding; while :; do echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy; done"},
      clientEnv());
  ASSERT_TRUE(c.discardUntil("flooding", 0, 15000ms));
  c.discardSlowly([] { return false; }, 2000ms);
  c.type("\x03");
  EXPECT_TRUE(c.discardSlowly([&] { return fs::exists(stopped); }, 15000ms));
  EXPECT_EQ(c.wait(30000ms), 0);
}

// However the client ends, the local terminal gets its settings back.
TEST_F(ClientTest, SignalDuringAttachRestoresTheTerminal) {
  pairAndLogin();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    std::string id = "sig" + std::to_string(sig);
    ptyClient c({binPath("quillstar"), "attach", id, "--", "/bin/sh"}, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    termios during = c.attrs();
    ASSERT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "not in raw mode while attached";
    ::kill(c.pid(), sig);
    EXPECT_EQ(c.wait(5000ms), 128 + sig) << c.out();
    termios after = c.attrs();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
    EXPECT_EQ(q({"stop", id}).status, 0);  // the session outlived the client
  }
}

TEST_F(ClientTest, ReattachWhileOutputFlowsLosesAndRepeatsNothing) {
  pairAndLogin();
  // Bursts of lines, so that pieces arrive between the subscription and
  // the history reply, for long enough to be still flowing at the re-attach.
  const int n = 6000;
  std::vector<std::string> attach{binPath("quillstar"),
                                  "attach",
                                  "count",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "i=0; while [ $i -lt " + std::to_string(n) +
                                      " ]; do j=0; while [ $j -lt 40 ]; do i=$((i+1)); j=$((j+1)); "
                                      "echo line$i; done; sleep 0.03; "
                                      "done; sleep 0.5"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.sawText("line50"));
    c.type("~.");
    EXPECT_EQ(c.out().find("line" + std::to_string(n) + "\r"), std::string::npos)
        << "ended before the re-attach";
    EXPECT_EQ(c.wait(), 0);
  }
  ptyClient c(attach, clientEnv());
  EXPECT_EQ(c.wait(30000ms), 0);
  EXPECT_TRUE(isCount(counterLines(c.out()), n));
  EXPECT_NE(c.out().find("session count ended"), std::string::npos);
}

TEST_F(ClientTest, RoamingThroughACutRelayLosesAndRepeatsNothing) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = quickReconnectEnv(r.port());
  const int n = 500;
  ptyClient c({binPath("quillstar"), "attach", "roam", "--", "/bin/sh", "-c",
               "i=0; while [ $i -lt " + std::to_string(n) +
                   " ]; do i=$((i+1)); echo line$i; sleep 0.01; done; sleep 0.5"},
              env);
  ASSERT_TRUE(c.sawText("line30")) << c.out();
  r.cut();
  EXPECT_TRUE(c.sawText("lost; reconnecting", 5000ms));
  std::this_thread::sleep_for(1500ms);  // the terminal goes on printing meanwhile
  r.restore();
  EXPECT_TRUE(c.sawText("reconnected", 10000ms));
  EXPECT_EQ(c.wait(30000ms), 0);
  EXPECT_TRUE(isCount(counterLines(c.out()), n));
}

// A program that ends while the link is down: its output of meanwhile is
// shown after the reconnect, and its status, sent on the lost connection,
// is not made up: the client says so and exits 255, not 0.
TEST_F(ClientTest, AnEndMissedDuringAnOutageIsNotReportedAsSuccess) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = quickReconnectEnv(r.port());
  for (bool onTerminalOfItsOwn : {false, true}) {
    SCOPED_TRACE(onTerminalOfItsOwn ? "exec -t" : "attach");
    std::vector<std::string> argv = {binPath("quillstar")};
    if (onTerminalOfItsOwn)
      argv.insert(argv.end(), {"exec", "-t", "--"});
    else
      argv.insert(argv.end(), {"attach", "away", "--"});
    argv.insert(argv.end(), {"sh", "-c", "echo ready; sleep 1; echo while-away; exit 0"});
    ptyClient c(argv, env);
    ASSERT_TRUE(c.sawText("ready")) << c.out();
    r.cut();
    EXPECT_TRUE(c.sawText("lost; reconnecting", 5000ms)) << c.out();
    std::this_thread::sleep_for(2000ms);  // the program ends meanwhile
    r.restore();
    EXPECT_EQ(c.wait(30000ms), 255) << c.out();
    EXPECT_NE(c.out().find("while-away"), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("exit status did not reach the client"), std::string::npos) << c.out();
  }
}

// A link gone silent is noticed within seconds (here with the client's own
// timing), and the client is back soon after it returns; the session then
// has the terminal's size of now, and a full-screen program is made to
// redraw over the notices (it sees a size change even when there was none).
TEST_F(ClientTest, SilentLinkIsNoticedAndTheScreenRedrawnAfterReconnect) {
  pairAndLogin();
  relay r(agent_->port());
  ptyClient c({binPath("quillstar"), "attach", "frozen", "--", "/bin/sh", "-c",
               // Each report is numbered, so no two are alike: the seam of
               // an agent that does not order its history replies takes a
               // line equal to the history's last one, right behind the
               // reply, for that one (see seam.h).
               "n=0; trap 'n=$((n+1)); echo size $(stty size) \\#$n' WINCH; echo ready; "
               "while :; do sleep 0.1; done"},
              clientEnv(r.port()));
  ASSERT_TRUE(c.sawText("ready")) << c.out();
  r.freeze(true);
  EXPECT_TRUE(c.sawText("lost; reconnecting", 10000ms)) << c.out();
  c.resize(90, 30);
  r.freeze(false);
  EXPECT_TRUE(c.sawText("reconnected", 15000ms)) << c.out();
  EXPECT_TRUE(c.sawText("size 30 90")) << c.out();
  // Lost again, without a resize meanwhile.
  auto count = [](const std::string& out, const std::string& what) {
    std::size_t n = 0;
    for (auto p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  r.cut();
  EXPECT_TRUE(
      c.readUntil([&](const std::string& o) { return count(o, "lost; reconnecting") == 2; }));
  std::size_t sizes = count(c.out(), "size 30 90");
  r.restore();
  EXPECT_TRUE(c.readUntil([&](const std::string& o) { return count(o, "reconnected") == 2; }));
  EXPECT_TRUE(c.readUntil([&](const std::string& o) { return count(o, "size 30 90") > sizes; }))
      << c.out();
  c.type("\x03");
  EXPECT_EQ(c.wait(), 128 + SIGINT);  // the program's end, as the agent reports it
}

// With -v (here among attach's options), attach tells of the reconnect
// attempts while the agent cannot be reached and of the one that
// succeeds, in lines that end as lines do on a terminal in raw mode.
TEST_F(ClientTest, VerboseAttachTellsItsReconnects) {
  pairAndLogin();
  relay r(agent_->port());
  ptyClient c(
      {binPath("quillstar"), "attach", "-v", "told", "--", "/bin/sh", "-c", "echo ready; sleep 30"},
      quickReconnectEnv(r.port()));
  ASSERT_TRUE(c.sawText("ready")) << c.out();
  EXPECT_NE(c.out().find("s: connecting to 127.0.0.1:" + std::to_string(r.port()) + "/ws\r\n"),
            std::string::npos)
      << c.out();
  r.cut();
  EXPECT_TRUE(c.sawText("lost; reconnecting", 5000ms)) << c.out();
  EXPECT_TRUE(c.sawText(" failed (", 5000ms)) << c.out();
  r.restore();
  EXPECT_TRUE(c.sawText("reconnected at attempt ", 10000ms)) << c.out();
  EXPECT_TRUE(
      std::regex_search(c.out(), std::regex("s: reconnect 1 failed \\([^)]+\\); the next in "
                                            "[0-9]+ ms\r\n")))
      << c.out();
  c.type("~.");
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.out().find("s: attach done, exit status 0\r\n"), std::string::npos) << c.out();
}

TEST_F(ClientTest, SessionsHistoryStopAndRm) {
  pairAndLogin();
  {
    ptyClient c({binPath("quillstar"), "attach", "hist", "--", "/bin/sh"}, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("echo marker$((6*7))\r");
    ASSERT_TRUE(c.sawText("marker42"));
    c.type("~.");
    EXPECT_EQ(c.wait(), 0);
  }
  auto r = q({"sessions"});
  EXPECT_NE(r.out.find("hist\t"), std::string::npos) << r.out;
  EXPECT_NE(q({"history", "hist"}).out.find("marker42"), std::string::npos);
  EXPECT_EQ(q({"stop", "hist"}).status, 0);
  r = q({"stop", "hist"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no running session is named \"hist\""), std::string::npos) << r.err;
  EXPECT_EQ(q({"rm", "hist"}).status, 0);
  r = q({"history", "hist"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(q({"rm", "--all"}).status, 0);
}

// Running and ended sessions are told apart: listed with their state,
// kept from rm while running, and a new program under an ended name is
// announced; a full agent names what to stop.
TEST_F(ClientTest, SessionStatesAndTheirMessages) {
  pairAndLogin();
  auto attach = [&](const std::string& id) {
    return std::vector<std::string>{binPath("quillstar"), "attach", id, "--", "/bin/sh"};
  };
  for (const char* id : {"live", "s2", "s3"}) {
    ptyClient c(attach(id), clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("echo mark-" + std::string(id) + "\r");
    ASSERT_TRUE(c.sawText("mark-" + std::string(id) + "\r\n"));
    c.type("\r~.");
    ASSERT_EQ(c.wait(), 0);
  }
  {
    ptyClient c(attach("done"), clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("exit\r");
    ASSERT_EQ(c.wait(), 0);
  }
  auto r = q({"sessions"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nlive\t[^\n]*\trunning\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndone\t[^\n]*\tended\n"))) << r.out;
  r = q({"sessions", "--json"});
  EXPECT_NE(r.out.find("\"session_id\":\"live\""), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"session_id\":\"live\"[^}]*\"running\":true")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"session_id\":\"done\"[^}]*\"running\":false")))
      << r.out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : {
           Case{{"rm", "live"},
                "quillstar: session \"live\" is running: stop it first, or rm --force\n"},
           Case{{"rm", "--all"}, "running: "},
           Case{{"rm", "nosuch"},
                "quillstar: no session is named \"nosuch\": see \"quillstar sessions\"\n"},
           Case{{"history", "nosuch"},
                "quillstar: no session is named \"nosuch\": see \"quillstar sessions\"\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = q(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(q({"history", "live"}).out.find("mark-live"), std::string::npos)
      << "rm deleted a running session";
  {
    // The ended name: said before the new program starts.
    ptyClient c(attach("done"), clientEnv());
    EXPECT_TRUE(c.sawText("session done had ended")) << c.out();
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("\r~.");
    ASSERT_EQ(c.wait(), 0);
  }
  {
    // Four terminals are all the agent runs: the fifth names them.
    ptyClient c(attach("fifth"), clientEnv());
    EXPECT_EQ(c.wait(), 1) << c.out();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(c.out(), m, std::regex("stop one of ([^\r\n]*) with")))
        << c.out();
    for (const char* id : {"live", "s2", "s3", "done"})
      EXPECT_NE(m.str(1).find(id), std::string::npos) << id << ": " << c.out();
  }
  // Stopped and deleted with --force.
  ASSERT_EQ(q({"rm", "--force", "live"}).status, 0);
  EXPECT_EQ(q({"sessions"}).out.find("\nlive\t"), std::string::npos);
  EXPECT_EQ(q({"stop", "live"}).status, 1);
  for (const char* id : {"s2", "s3", "done"}) EXPECT_EQ(q({"stop", id}).status, 0) << id;
}

TEST_F(ClientTest, AttachRefusesStandardInputThatIsNotATerminal) {
  pairAndLogin();
  std::string out = ae_.home + "/attach-out";
  pid_t client = spawnClient({binPath("quillstar"), "attach", "piped"}, clientEnv(), out);
  ASSERT_GT(client, 0);
  EXPECT_EQ(waitExit(client), 1);
  EXPECT_NE(readAll(out + ".err").find("standard input is not a terminal"), std::string::npos)
      << readAll(out + ".err");
}

}  // namespace
}  // namespace clienttest
