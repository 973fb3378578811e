// quillstar exec against the real agent: exact bytes both ways, exit
// statuses, Ctrl-C, input and output held to the pace of their readers, a
// silent link, and exec -t.
#include "client/store.h"
#include "fakeagent.h"
#include "fixture.h"
#include "testutil/tempdir.h"

namespace clienttest {
namespace {

TEST_F(ClientTest, ExecOutputExitCodesAndStdin) {
  pairAndLogin();
  // Byte for byte, including the characters the agent escapes in JSON and
  // output far longer than one frame.
  std::string script = "printf '<a & b> \\303\\251\\n'; seq 1 60000";
  auto r = q({"exec", "sh", "-c", script});
  auto local = runProgram({"/bin/sh", "-c", script}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, local.out);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"exec", "sh", "-c", "exit 3"}, 3}, Case{{"exec", "false"}, 1},
                        Case{{"exec", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL}}) {
    EXPECT_EQ(q(c.args).status, c.status) << c.args.back();
  }
  r = q({"exec", "--stdin", "--", "tr", "a-z", "A-Z"}, "hello stdin\n");
  EXPECT_EQ(r.out, "HELLO STDIN\n");
  r = q({"exec", "--dir", ae_.home + "/missing", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not exist on the agent"), std::string::npos) << r.err;
  r = q({"exec", "--bogus", "true"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quillstar: unknown option --bogus: see \"quillstar exec --help\"\n");
}

// -v tells on standard error where the client connects, the channel and
// its cipher, the login and the end, each line with the time since the
// start; -vv every request and reply too; without it nothing is said.
TEST_F(ClientTest, VerboseTellsTheStepsOfACommandAndTheirTimes) {
  pairAndLogin();
  auto r = q({"-v", "exec", "echo", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  const std::string addr = "127.0.0.1:" + std::to_string(agent_->port());
  for (const std::string& step :
       {"connecting to " + addr + "/ws\n", std::string("connected in "), std::string("ms\n"),
        std::string("channel of fresh keys in "), std::string(" offers run, "),
        std::string("logged in with the session token in "),
        std::string("exec done, exit status 0\n")})
    EXPECT_NE(r.err.find(step), std::string::npos) << step << " in:\n" << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("cipher (aes256gcm|chacha20poly1305)\n")))
      << r.err;
  std::istringstream lines(r.err);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n)
    EXPECT_TRUE(std::regex_match(line, std::regex("quillstar: [0-9]+\\.[0-9]{3} s: .+"))) << line;
  EXPECT_GE(n, 5);
  EXPECT_EQ(r.err.find("sent "), std::string::npos) << "requests only with -vv";

  r = q({"exec", "-vv", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sent RUN "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("received RUN_EXIT "), std::string::npos) << r.err;
  r = q({"exec", "true"});
  EXPECT_EQ(r.err, "");
}

TEST_F(ClientTest, CtrlCCancelsTheCommandOnTheAgent) {
  pairAndLogin();
  std::string pidFile = ae_.home + "/cmd.pid";
  pid_t client = spawnClient({binPath("quillstar"), "exec", "sh", "-c",
                              "echo started; echo $$ > " + pidFile + "; exec sleep 30"},
                             clientEnv(), ae_.home + "/out");
  ASSERT_GT(client, 0);
  pid_t cmd = 0;
  ASSERT_TRUE(eventually([&] {
    std::string s = readAll(pidFile);
    if (s.empty() || s.back() != '\n') return false;
    cmd = std::stoi(s);
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return readAll(ae_.home + "/out") == "started\n"; }));
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
  // The agent killed the command: no process is left behind. It was
  // cancelled by request, not only by the connection's end.
  EXPECT_TRUE(eventually([&] { return ::kill(cmd, 0) != 0 && errno == ESRCH; }, 5000ms));
  EXPECT_NE(readAll(ae_.home + "/.quillstar/audit.log").find("exec_cancel"), std::string::npos);
}

TEST_F(ClientTest, ExecPassesExactBytesBothWaysWithTheStatus) {
  pairAndLogin();
  // Random bytes made on the agent's side, read back through cat: what
  // arrives is the file, byte for byte.
  const std::string file = ae_.home + "/random.bin";
  ASSERT_EQ(runProgram({"/bin/sh", "-c", "head -c 50000000 /dev/urandom > " + file}, {}).status, 0);
  auto r = q({"exec", "--", "cat", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 50000000u);
  EXPECT_TRUE(r.out == readAll(file)) << "the bytes differ";

  // Input larger than the window, every byte value, through cat and back.
  std::string input(5 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = char(i * 31 + i / 8191);
  r = q({"exec", "--", "cat"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == input) << r.out.size() << " bytes of " << input.size();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
  } cases[] = {
      {"stdin forwarded", {"exec", "--", "cat"}, "abc", "abc", "", 0},
      {"--stdin is the default", {"exec", "--stdin", "--", "cat"}, "abc", "abc", "", 0},
      {"-n gives no input", {"exec", "-n", "--", "cat"}, "abc", "", "", 0},
      {"stdout and stderr apart",
       {"exec", "--", "sh", "-c", "printf out1; printf err >&2; printf out2"},
       "",
       "out1out2",
       "err",
       0},
      {"exit status", {"exec", "--", "sh", "-c", "exit 7"}, "", "", "", 7},
      {"signal", {"exec", "--", "sh", "-c", "kill -TERM $$"}, "", "", "", 128 + SIGTERM},
      {"starts in the home", {"exec", "--", "pwd"}, "", ae_.home + "\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = q(c.args, c.in);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No standard input at all is an empty one.
  r = runProgram({"/bin/sh", "-c", "exec \"$0\" exec -- cat 0<&-", binPath("quillstar")},
                 clientEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ClientTest, ExecInputWaitsForACommandThatDoesNotReadAndCancelEndsIt) {
  pairAndLogin();
  // More input than the window, to a command that never reads it: the
  // client reads no more of it than the window and the pipe take, nothing
  // fails, and Ctrl-C ends the command.
  const std::string in = ae_.home + "/input.bin";
  writeFile(in, std::string(8 << 20, 'i'));
  const std::string pidFile = ae_.home + "/cmd.pid";
  int out = -1;
  pid_t client = spawnPiped(
      {binPath("quillstar"), "exec", "--", "sh", "-c",
       "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; exec sleep 30"},
      clientEnv(), in, ae_.home + "/err", &out);
  ASSERT_GT(client, 0);
  std::string fdinfo = "/proc/" + std::to_string(client) + "/fdinfo/0";
  ASSERT_TRUE(eventually([&] { return procField(fdinfo, "pos:") >= (1 << 20); }))
      << procField(fdinfo, "pos:");
  ASSERT_TRUE(eventually([&] { return !readAll(pidFile).empty(); }));
  pid_t cmd = std::stoi(readAll(pidFile));
  std::this_thread::sleep_for(300ms);  // room for a client that would read on
  // The window, the command's pipe and the piece the agent is writing.
  EXPECT_LE(procField(fdinfo, "pos:"), (1 << 20) + (1 << 20));
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130) << readAll(ae_.home + "/err");
  EXPECT_TRUE(eventually([&] { return ::kill(cmd, 0) != 0 && errno == ESRCH; }, 5000ms));
  ::close(out);
}

TEST_F(ClientTest, ExecReaderThatStopsHoldsTheCommandBack) {
  // An agent whose freed memory is used again at once, also under the
  // address sanitizer (whose quarantine would otherwise count every byte
  // that went through as held).
  agent_.reset();
  const char* asan = std::getenv("ASAN_OPTIONS");
  agentEnv_["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  agent_ = std::make_unique<Agent>(ae_.home, agentEnv_);
  ASSERT_TRUE(agent_->Start());
  pairAndLogin();
  // The reader of the client's output stops for a while: the agent does not
  // take the command's output in meanwhile, so its memory stays bounded
  // whatever the command prints. All of it arrives once reading goes on.
  constexpr long long kBytes = 96ll << 20;
  const std::string status = "/proc/" + std::to_string(agent_->pid()) + "/status";
  const long long before = procField(status, "VmHWM:");
  ASSERT_GT(before, 0);
  int out = -1;
  pid_t client = spawnPiped(
      {binPath("quillstar"), "exec", "-n", "--", "head", "-c", std::to_string(kBytes), "/dev/zero"},
      clientEnv(), "/dev/null", ae_.home + "/err", &out);
  ASSERT_GT(client, 0);
  std::this_thread::sleep_for(1500ms);  // the reader stops
  std::vector<char> buf(1 << 20);
  long long got = 0;
  for (;;) {
    ssize_t n = ::read(out, buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  ::close(out);
  EXPECT_EQ(waitExit(client), 0) << readAll(ae_.home + "/err");
  EXPECT_EQ(got, kBytes);
  // kB: the output went through, but never piled up in the agent.
  EXPECT_LT(procField(status, "VmHWM:") - before, 48ll << 10);
}

// exec on a link gone silent says that it still waits; a command that is
// only quiet does not make it say so.
TEST_F(ClientTest, ExecOnASilentLinkSaysItStillWaits) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = clientEnv(r.port());
  env["QUILLSTAR_PING_MS"] = "200";
  auto quiet = runProgram({binPath("quillstar"), "exec", "sh", "-c", "sleep 2; echo done"}, env);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "done\n");
  EXPECT_EQ(quiet.err.find("still waiting"), std::string::npos) << quiet.err;

  std::string errPath = ae_.home + "/exec.out.err";
  pid_t client =
      spawnClient({binPath("quillstar"), "exec", "sh", "-c", "echo started; exec sleep 30"}, env,
                  ae_.home + "/exec.out");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(ae_.home + "/exec.out") == "started\n"; }));
  r.freeze(true);
  EXPECT_TRUE(eventually([&] {
    return readAll(errPath).find("still waiting") != std::string::npos;
  })) << readAll(errPath);
  r.freeze(false);
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
}

// Exit statuses as a remote shell's client has them: the client's own
// failures 255, so that a script tells them from the command's; a command
// the agent cannot start 127; usage 2; a refused request 1.
TEST_F(ClientTest, ExitStatusesAndWhatTheySay) {
  auto r = q({"agents"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no agent is paired"), std::string::npos) << r.err;
  pairAndLogin();
  ASSERT_EQ(q({"pair", "--name", "other", printPairing()}).status, 0);
  std::string addr = "127.0.0.1:" + std::to_string(agent_->port());
  std::string nobody = "127.0.0.1:" + std::to_string(freePort());  // nothing listens there
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  for (const Case& c : {
           Case{"nothing listens",
                {"--url", "ws://" + nobody + "/ws", "exec", "true"},
                255,
                "cannot reach the agent at " + nobody},
           Case{"a path that is not the agent's",
                {"--url", "ws://" + addr + "/wss", "exec", "true"},
                255,
                "there is no agent at /wss on " + addr},
           Case{"the root path",
                {"--url", "ws://" + addr + "/", "ls"},
                255,
                "there is no agent at / on " + addr},
           Case{"an unknown agent name",
                {"-a", "nosuch", "exec", "true"},
                255,
                "no paired agent is named \"nosuch\": the paired agents are dev-1, other"},
           Case{"a command the agent cannot find",
                {"exec", "no-such-command-qs", "arg"},
                127,
                "could not run \"no-such-command-qs\""},
           Case{"a command line the agent's shell cannot find",
                {"exec", "no-such-command-qs arg"},
                127,
                "no-such-command-qs"},
           Case{"usage", {"exec"}, 2, "missing argument: see \"quillstar exec --help\""},
           Case{"a refused request",
                {"cat", ae_.home + "/missing.txt"},
                1,
                "does not exist on the agent"},
       }) {
    SCOPED_TRACE(c.name);
    r = q(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A connection that is lost under a running command.
  relay cut(agent_->port());
  std::string out = ae_.home + "/lost-out";
  pid_t client =
      spawnClient({binPath("quillstar"), "exec", "sh", "-c", "echo started; exec sleep 30"},
                  clientEnv(cut.port()), out);
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(out) == "started\n"; }));
  cut.cut();
  EXPECT_EQ(waitExit(client), 255);
  EXPECT_NE(readAll(out + ".err").find("was lost"), std::string::npos) << readAll(out + ".err");
  r = q({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("quillstar ")) << r.out;
}

// A command that outlives its cancel (here a program in a session of its
// own, holding the output open): the user is told, and a second Ctrl-C
// leaves.
TEST_F(ClientTest, CtrlCOfACommandThatDoesNotStopSaysSoAndASecondLeaves) {
  pairAndLogin();
  std::string pidFile = ae_.home + "/stray.pid", out = ae_.home + "/out";
  pid_t client = spawnClient(
      {binPath("quillstar"), "exec", "sh", "-c",
       "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 60' & sleep 0.1; echo started; wait"},
      clientEnv(), out);
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(out) == "started\n"; }));
  ::kill(client, SIGINT);
  EXPECT_TRUE(eventually([&] {
    return readAll(out + ".err")
               .find("waiting for the agent to stop the command; Ctrl-C again to leave") !=
           std::string::npos;
  })) << readAll(out + ".err");
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
  std::string stray = readAll(pidFile);
  if (!stray.empty()) ::kill(std::stoi(stray), SIGKILL);
}

// exec -t runs the command on a terminal of the agent, as attach does, and
// leaves nothing behind; without -t such a program is pointed to it.
TEST_F(ClientTest, ExecOnATerminal) {
  pairAndLogin();
  {
    // The program prints the new size once it has reached it, and only then
    // reads keys: keys typed at once could overtake the resize.
    ptyClient c({binPath("quillstar"), "exec", "-t", "--", "sh", "-c",
                 "stty size; tty; while [ \"$(stty size)\" = '30 100' ]; do sleep 0.1; done; "
                 "stty size; read x; echo got$x"},
                clientEnv(), 100, 30);
    ASSERT_TRUE(c.sawText("30 100\r\n")) << c.out();
    EXPECT_TRUE(c.sawText("/dev/pts/")) << c.out();
    EXPECT_EQ(c.attrs().c_lflag & (ECHO | ICANON), 0u) << "not in raw mode";
    c.resize(90, 20);
    EXPECT_TRUE(c.sawText("20 90\r\n")) << c.out();
    c.type("abc\r");
    EXPECT_TRUE(c.sawText("gotabc")) << c.out();
    EXPECT_EQ(c.wait(), 0) << c.out();
    EXPECT_EQ(c.attrs().c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
  }
  {
    // Ctrl-C is a key for the program, as over a remote shell's terminal.
    ptyClient c(
        {binPath("quillstar"), "exec", "-t", "--", "sh", "-c", "echo ready; sleep 30; echo slept"},
        clientEnv());
    ASSERT_TRUE(c.sawText("ready")) << c.out();
    c.type("\x03");
    EXPECT_EQ(c.wait(), 128 + SIGINT) << c.out();  // the program's end, as the agent reports it
    EXPECT_EQ(c.out().find("slept"), std::string::npos) << c.out();
  }
  EXPECT_EQ(q({"sessions"}).out.find("exec-t-"), std::string::npos)
      << "the terminal's history stayed";
  auto r = q({"exec", "tty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "not a tty\n");
  EXPECT_EQ(r.err,
            "quillstar: \"tty\" needs a terminal: run it with quillstar exec -t -- tty ...\n");
}

// The client with stdin from a pipe whose writing end *inWrite the test
// keeps, stdout to /dev/null and stderr to errPath.
pid_t spawnFed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& errPath, int* inWrite) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = args, envs = childEnv(env);
  auto a = cstrs(argv), e = cstrs(envs);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  *inWrite = p[1];
  return pid;
}

// What the client holds of its standard input does not follow the windows
// an agent grants. Against an agent that grants endless room and reads
// nothing, the client stops reading once a few MiB wait to be sent: while
// its input is endless, what it takes of it and its memory stay bounded.
// An agent that grants far more than it could hold gets no more than the
// window the client allows.
TEST(ExecInput, BoundedWhateverTheAgentGrants) {
  // A reader that is gone fails the write instead of ending the test.
  struct ignorePipe {
    void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~ignorePipe() { ::signal(SIGPIPE, was); }
  } ignore;
  // Far beyond any bound the client keeps, and far below what the agent
  // grants.
  constexpr std::uint64_t kEnough = 256u << 20;
  for (auto mode : {grantingAgent::mode::hoards, grantingAgent::mode::overgrants}) {
    const bool hoards = mode == grantingAgent::mode::hoards;
    SCOPED_TRACE(hoards ? "hoards" : "overgrants");
    grantingAgent agent(mode);
    testutil::TempDir home;
    {
      client::Store store(home.path() + "/quillstar");
      client::StoredAgent a;
      a.Name = "granting";
      a.Payload.DeviceID = "dev-g";
      a.Payload.LocalIP = "127.0.0.1";
      a.Payload.Port = std::to_string(agent.port());
      a.Payload.PublicKey = crypto::PublicKeyHex(agent.publicKey());
      a.Token = "any";
      ASSERT_FALSE(store.Add(a, true));
    }
    // Freed memory is used again at once, also under the address
    // sanitizer, whose quarantine would otherwise hold every piece sent.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string err = home.path() + "/err";
    int in = -1;
    pid_t client = spawnFed(
        {binPath("quillstar"), "exec", "--", "cat"},
        {{"HOME", home.path()},
         {"XDG_CONFIG_HOME", home.path()},
         {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"
                                                          ":thread_local_quarantine_size_kb=64"}},
        err, &in);
    ASSERT_GT(client, 0);
    ::fcntl(in, F_SETFL, O_NONBLOCK);
    const std::string status = "/proc/" + std::to_string(client) + "/status";
    // Input as fast as the client takes it, until it takes no more for a
    // second after the grants, or has taken far too much.
    const std::string chunk(1 << 20, 'x');
    std::uint64_t taken = 0;
    long long before = -1;  // KiB, once the windows are granted
    auto lastTaken = std::chrono::steady_clock::now();
    const auto deadline = lastTaken + 30s;
    while (std::chrono::steady_clock::now() < deadline && taken < kEnough) {
      if (before < 0 && agent.granted()) before = procField(status, "VmHWM:");
      ssize_t n = ::write(in, chunk.data(), chunk.size());
      auto now = std::chrono::steady_clock::now();
      if (n > 0) {
        taken += std::uint64_t(n);
        lastTaken = now;
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;  // the client is gone
      if (before >= 0 && now - lastTaken > 1s) break;
      std::this_thread::sleep_for(5ms);
    }
    const long long peak = procField(status, "VmHWM:");
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ::close(in);
    ASSERT_TRUE(agent.granted()) << readAll(err);
    if (hoards) {
      // The bound of unsent input, the socket's buffers on both sides and
      // the pipe: far below what was granted.
      EXPECT_LT(taken, 32u << 20);
      EXPECT_LT(peak - before, 32ll << 10) << "KiB";
    } else {
      // The window the client allows, before and after the grants.
      EXPECT_LE(agent.received(), 2u * channel::kStreamWindow);
    }
  }
}

// As a remote shell takes a command: one argument is a line for the
// user's shell, two or more are the program and its arguments exactly.
TEST_F(ClientTest, ExecTakesOneArgumentAsAShellLineAndSeveralAsGiven) {
  pairAndLogin();
  for (auto name : {"a.txt", "b.txt"}) std::ofstream(ae_.home + "/" + name) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  for (const Case& c : {
           Case{{"exec", "--", "cd / && pwd"}, "/\n", 0},
           Case{{"exec", "--", "ls *.txt"}, "a.txt\nb.txt\n", 0},
           Case{{"exec", "--", "echo $HOME; exit 4"}, ae_.home + "\n", 4},
           Case{{"exec", "--", "printf '<%s>' 'a b' c"}, "<a b><c>", 0},
           Case{
               {"exec", "--", "printf", "<%s>", "a b", "$HOME", "*.txt"}, "<a b><$HOME><*.txt>", 0},
           Case{{"exec", "--", "sh", "-c", "exit 3"}, "", 3},
       }) {
    SCOPED_TRACE(c.args[2]);
    auto r = q(c.args);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  // On a terminal of the agent too.
  ptyClient t({binPath("quillstar"), "exec", "-t", "--", "echo one && tty"}, clientEnv());
  EXPECT_TRUE(t.sawText("one\r\n/dev/pts/")) << t.out();
  EXPECT_EQ(t.wait(), 0) << t.out();
}

}  // namespace
}  // namespace clienttest
