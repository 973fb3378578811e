#include "exec/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  std::vector<exec::Chunk> pieces;
  std::error_code ec;

  // The data of every piece that is not the final one, of one stream or all.
  std::string data(std::string_view stream = {}) const {
    std::string out;
    for (const auto& p : pieces)
      if (!p.Done && (stream.empty() || p.Stream == stream)) out += p.Data;
    return out;
  }
  bool endsWithFinal(int code) const {
    if (pieces.empty()) return false;
    const auto& f = pieces.back();
    return f.Done && f.ExitCode == code && f.Data.empty() && f.Stream.empty() && !f.IsTTY;
  }
};

// Runs cmd and collects every piece; `also` sees each piece as it arrives.
Outcome run(const exec::Cmd& cmd, base::ContextPtr ctx = base::Context::Background(),
            const std::function<void(const exec::Chunk&)>& also = {}) {
  Outcome o;
  exec::Runner r;
  o.ec = r.Run(std::move(ctx), cmd, [&](const exec::Chunk& c) {
    o.pieces.push_back(c);
    if (also) also(c);
  });
  return o;
}

exec::Cmd sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

using testutil::TempDir;

// Children of this process that have not been reaped, as "pid state" lines.
std::vector<std::string> unreapedChildren() {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) found.push_back(name + " " + state);
  }
  return found;
}

TEST(ExecValidation, RequestRules) {
  struct Case {
    const char* name;
    exec::Cmd cmd;
    std::error_code want;
  };
  const std::error_code ok;
  const std::vector<Case> cases = {
      {"empty", {""}, exec::Errc::EmptyCommand},
      {"two blanks with arguments", {"  ", {"-l"}}, exec::Errc::EmptyCommand},
      {"white space only", {"\t\n "}, exec::Errc::EmptyCommand},
      {"blank around a name passes", {" ls "}, ok},
      {"4000 + 96 input is the limit", {std::string(4000, 'c'), {}, "", {}, std::string(96, 'i')}, ok},
      {"one byte more", {std::string(4000, 'c'), {}, "", {}, std::string(97, 'i')},
       exec::Errc::CmdTooLarge},
      {"two 10-byte args count 22", {std::string(4074, 'c'), {std::string(10, 'a'), std::string(10, 'b')}},
       ok},
      {"two 10-byte args, one more", {std::string(4075, 'c'), {std::string(10, 'a'), std::string(10, 'b')}},
       exec::Errc::CmdTooLarge},
      {"empty args count 1 each", {std::string(4094, 'c'), {"", ""}}, ok},
      {"empty args, one more", {std::string(4094, 'c'), {"", "", ""}}, exec::Errc::CmdTooLarge},
      {"dir and env not counted", {"ls", {}, std::string(5000, 'd'), {std::string(5000, 'e')}}, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exec::detail::validateCmd(c.cmd), c.want);
    if (c.want) {
      Outcome o = run(c.cmd);
      EXPECT_EQ(o.ec, c.want);
      EXPECT_TRUE(o.pieces.empty());
    }
  }
  EXPECT_EQ(exec::make_error_code(exec::Errc::EmptyCommand).message(), "ERR_EMPTY_COMMAND");
  EXPECT_EQ(exec::make_error_code(exec::Errc::CmdTooLarge).message(), "ERR_CMD_TOO_LARGE");
  EXPECT_EQ(exec::make_error_code(exec::Errc::InvalidCWD).message(), "ERR_INVALID_CWD");
}

TEST(ExecValidation, WorkingDirectory) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::create_directory(tmp / "sub");
  fs::create_directory_symlink(tmp / "sub", tmp / "link");
  std::string file = tmp.file("plain", "x");
  std::string cwd = fs::current_path().string();

  struct Case {
    std::string dir, want;  // want empty with bad = true: rejected
    bool bad = false;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {tmp / "sub", tmp / "sub"},
      {tmp / "link", tmp / "link"},  // links are followed
      {".", cwd},
      {"../" + fs::current_path().filename().string() + "/.", cwd},
      {tmp / "sub/../sub", tmp / "sub"},
      {file, "", true},
      {tmp / "missing", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto got = exec::detail::validateCWD(c.dir);
    if (c.bad) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error() == exec::Errc::InvalidCWD);
      EXPECT_EQ(got.error().text, "ERR_INVALID_CWD: " + c.dir);
      Outcome o = run({"pwd", {}, c.dir});
      EXPECT_EQ(o.ec, exec::Errc::InvalidCWD);
      EXPECT_TRUE(o.pieces.empty());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }

  // The program runs in the absolute directory, relative Dir included.
  Outcome o = run({"/bin/pwd", {"-P"}, "."});
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.data(), fs::canonical(cwd).string() + "\n");
  o = run({"/bin/pwd", {"-P"}, tmp / "link"});
  EXPECT_EQ(o.data(), fs::canonical(tmp / "sub").string() + "\n");
  EXPECT_TRUE(o.endsWithFinal(0));
}

TEST(ExecIsTTY, EscapeRule) {
  struct Case {
    std::string piece;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"plain text\n", false},
      {"\x1b[31mred", true},
      {"text then \x1b", true},  // escape as the last byte
      {"\x1b" "a lower-case letter", false},
      {"\x1b@", true},  // 0x40, start of the range
      {"\x1b_", true},  // 0x5F, end of the range
      {"\x1b]0;title\x07", true},
      {"\x1b`", false},  // 0x60, just past it
      {"\x1b?", false},  // 0x3F, just before it
      {"\x1b#8", true},  {"\x1b(B", true}, {"\x1b)0", true}, {"\x1b" "7", true},
      {"\x1b" "8", true}, {"\x1b=", true},  {"\x1b>", true},  {"\x1b" "9", false},
      {"\x1bz and later \x1b[K", true},  // the scan goes on after an unmarked escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.piece));
    EXPECT_EQ(exec::detail::isTTY(c.piece), c.want);
  }

  // End to end: one write of a colour sequence, and plain text.
  Outcome o = run({"printf", {"\\033[31mred"}});
  ASSERT_FALSE(o.ec);
  EXPECT_EQ(o.data(), "\x1b[31mred");
  ASSERT_GE(o.pieces.size(), 2u);
  EXPECT_TRUE(o.pieces.front().IsTTY);
  o = run({"echo", {"plain"}});
  ASSERT_GE(o.pieces.size(), 2u);
  EXPECT_FALSE(o.pieces.front().IsTTY);
}

TEST(ExecRun, ExitCodes) {
  struct Case {
    const char* name;
    exec::Cmd cmd;
    int want;
  };
  const std::vector<Case> cases = {
      {"success", {"true"}, 0},
      {"failure", {"false"}, 1},
      {"status 3", sh("exit 3"), 3},
      {"status 255", sh("exit 255"), 255},
      {"killed", sh("kill -KILL $$"), -1},
      {"terminated", sh("kill -TERM $$"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.cmd);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_TRUE(o.endsWithFinal(c.want));
    EXPECT_EQ(o.pieces.size(), 1u);  // nothing printed, only the final piece
  }
}

TEST(ExecRun, WithoutFunctionOutputIsDiscarded) {
  exec::Runner r;
  EXPECT_FALSE(r.Run(base::Context::Background(), {"seq", {"1", "100000"}}, {}));
  EXPECT_FALSE(r.Run(nullptr, {"true"}, {}));  // no context: never cancelled
}

TEST(ExecRun, StartFailuresDeliverNothing) {
  struct Case {
    const char* name;
    exec::Cmd cmd;
  };
  const std::vector<Case> cases = {
      {"missing path", {"/nonexistent/program"}},
      {"missing name", {"no-such-program-for-exec-test"}},
      {"blank around the name is kept", {" true"}},
      {"not executable", {"/etc/hostname"}},
      {"NUL in an argument", {"echo", {std::string("a\0b", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.cmd);
    EXPECT_TRUE(o.ec);
    EXPECT_NE(o.ec.category(), exec::category());
    EXPECT_TRUE(o.pieces.empty());
  }
}

TEST(ExecRun, StandardInputAndEnvironment) {
  Outcome o = run({"cat", {}, "", {}, "hello\nworld"});
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.data("stdout"), "hello\nworld");
  EXPECT_TRUE(o.endsWithFinal(0));

  // The largest input a request can carry reaches the program whole.
  std::string most(exec::kMaxRequestBytes - 3, 'i');
  o = run({"cat", {}, "", {}, most});
  EXPECT_EQ(o.data(), most);

  // Without input the program reads the null device, never the agent's own.
  o = run({"readlink", {"/proc/self/fd/0"}});
  EXPECT_EQ(o.data(), "/dev/null\n");

  // Env replaces the environment as a whole; empty inherits the agent's. The
  // program is still found through the agent's PATH.
  ::setenv("EXEC_TEST_INHERITED", "yes", 1);
  o = run({"env", {}, "", {"ONLY=1"}});
  EXPECT_EQ(o.data(), "ONLY=1\n");
  o = run({"env"});
  EXPECT_NE(o.data().find("EXEC_TEST_INHERITED=yes\n"), std::string::npos);

  // Arguments are passed as they are: no shell expands or splits them.
  o = run({"echo", {"$HOME", "a b", "*"}});
  EXPECT_EQ(o.data(), "$HOME a b *\n");
}

TEST(ExecRun, ProgramStartsWithDefaultSignals) {
  // The agent may ignore SIGPIPE; a started pipeline must still see it.
  struct sigaction ign {}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  Outcome o = run({"grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  std::istringstream lines(o.data());
  std::string blkName, ignName;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  lines >> blkName >> std::hex >> blocked >> ignName >> ignored;
  ASSERT_EQ(blkName + ignName, "SigBlk:SigIgn:") << o.data();
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << o.data();
}

TEST(ExecRun, PiecesAreBoundedAndComplete) {
  TempDir tmp;
  std::mt19937 rng(7);
  std::string content(200000, '\0');
  for (char& ch : content) ch = char(rng());  // arbitrary bytes, invalid UTF-8 included
  std::string file = tmp.file("big", content);

  for (const auto& [cmd, stream] : {std::pair{exec::Cmd{"cat", {file}}, "stdout"},
                                    std::pair{sh("cat '" + file + "' >&2"), "stderr"}}) {
    SCOPED_TRACE(stream);
    Outcome o = run(cmd);
    ASSERT_FALSE(o.ec);
    EXPECT_EQ(o.data(stream), content);  // bytes as read, nothing replaced or lost
    EXPECT_TRUE(o.endsWithFinal(0));
    for (std::size_t i = 0; i + 1 < o.pieces.size(); ++i) {
      EXPECT_LE(o.pieces[i].Data.size(), exec::kPieceBytes);
      EXPECT_FALSE(o.pieces[i].Data.empty());
      EXPECT_EQ(o.pieces[i].Stream, stream);
    }
  }
}

// A character cut by the 4096-byte read boundary must not reach the client as
// two broken halves.
TEST(ExecRun, CharacterCutByReadBoundaryArrivesWhole) {
  TempDir tmp;
  for (std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << ch.size() << "-byte character cut after " << cut);
      std::string content = std::string(exec::kPieceBytes - cut, 'a') + ch + "tail " + ch;
      Outcome o = run({"cat", {tmp.file("split", content)}});
      ASSERT_FALSE(o.ec);
      EXPECT_EQ(o.data(), content);
      for (const auto& p : o.pieces) {
        EXPECT_TRUE(base::validUTF8(p.Data));
        EXPECT_LE(p.Data.size(), exec::kPieceBytes);
      }
    }
  }
  // At the end of the stream an unfinished character goes out as it is.
  Outcome o = run({"printf", {"ab\\342\\202"}});
  EXPECT_EQ(o.data(), "ab\xE2\x82");
  EXPECT_TRUE(o.endsWithFinal(0));
}

TEST(ExecCancel, WhileProgramSleeps) {
  auto ctx = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(sh("echo ready; exec sleep 30"), ctx, [&](const exec::Chunk& c) {
    if (c.Data == "ready\n") ctx->Cancel();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a deadline, not a speed figure
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
  EXPECT_EQ(o.data(), "ready\n");
  EXPECT_TRUE(o.endsWithFinal(-1));
}

TEST(ExecCancel, ParentContextCancelsTheRun) {
  auto parent = base::Context::Background();
  auto child = parent->Child();
  Outcome o = run(sh("echo ready; exec sleep 30"), child, [&](const exec::Chunk&) { parent->Cancel(); });
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
  EXPECT_TRUE(o.endsWithFinal(-1));
}

TEST(ExecCancel, BeforeStartDeliversNothing) {
  auto ctx = base::Context::Background();
  ctx->Cancel();
  Outcome o = run({"echo", {"never"}}, ctx);
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
  EXPECT_TRUE(o.pieces.empty());
}

TEST(ExecCancel, AfterProgramEndedStillEndsWithMinusOne) {
  // The shell exits at once; its background child writes later, so the
  // cancel arrives after the started program has ended.
  auto ctx = base::Context::Background();
  Outcome o = run(sh("(sleep 0.3; echo late) & exit 0"), ctx, [&](const exec::Chunk& c) {
    if (c.Data == "late\n") ctx->Cancel();
  });
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
  EXPECT_EQ(o.data(), "late\n");
  EXPECT_TRUE(o.endsWithFinal(-1));
}

// A process that has not ended: gone and zombie processes do not count.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The first child of parent whose command line is argv, or 0.
pid_t childRunning(pid_t parent, const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat"), cmdline(entry.path() / "cmdline");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::string cmd{std::istreambuf_iterator<char>(cmdline), {}};
    if (ppid == parent && cmd == want) return std::stoi(name);
  }
  return 0;
}

// Waits until cond() holds; false after the deadline.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The members of a pipeline hold the output pipe open: a cancel that
// reaches the shell alone leaves the run waiting for them for good.
TEST(ExecCancel, KillsEveryProcessOfTheCommand) {
  auto ctx = base::Context::Background();
  std::atomic<pid_t> shell = 0;
  std::atomic<bool> runEnded = false;
  pid_t sleeper = 0;
  std::promise<Outcome> result;
  auto finished = result.get_future();
  std::jthread runner([&] {
    result.set_value(run(sh("echo $$; sleep 300 | cat"), ctx, [&](const exec::Chunk& c) {
      if (!c.Done && shell == 0) shell = std::atoi(c.Data.c_str());
    }));
    runEnded = true;
  });
  // However the test ends, the run ends before it is joined. While it has
  // not ended, sleep holds its pipe, so its pid is still its own.
  struct stopRun {
    base::ContextPtr ctx;
    pid_t& sleeper;
    std::atomic<bool>& runEnded;
    ~stopRun() {
      ctx->Cancel();
      if (sleeper > 0 && !runEnded) ::kill(sleeper, SIGKILL);
    }
  } stop{ctx, sleeper, runEnded};
  ASSERT_TRUE(eventually([&] {
    return shell > 0 && (sleeper = childRunning(shell, {"sleep", "300"})) > 0;
  }));
  ctx->Cancel();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready)
      << "the run waited for the pipeline after the cancel";
  Outcome o = finished.get();
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
  EXPECT_TRUE(o.endsWithFinal(-1));
  EXPECT_TRUE(eventually([&] { return !running(sleeper); })) << "sleep outlived the cancel";
}

// Only a cancel kills the group: what a command leaves running in the
// background when it ends by itself goes on. The background cat proves it
// is alive by copying what the test writes into the pipe once the run is over.
TEST(ExecRun, BackgroundChildOfACommandThatEndsOutlivesIt) {
  TempDir tmp;
  const std::string fifo = tmp / "fifo", out = tmp / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outcome o = run(sh("cat '" + fifo + "' > '" + out + "' 2>&1 </dev/null &"));
  EXPECT_FALSE(o.ec);
  EXPECT_TRUE(o.endsWithFinal(0));
  // Opened without waiting, so that a reader that is gone fails the open.
  int fd = -1;
  EXPECT_TRUE(eventually([&] {
    return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
  })) << "the command's background child was killed";
  if (fd < 0) return;
  EXPECT_EQ(::write(fd, "alive\n", 6), 6);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(out);
    return std::string{std::istreambuf_iterator<char>(in), {}} == "alive\n";
  })) << "the command's background child was killed";
}

TEST(ExecRun, ChildrenKeepingOutputOpenStreamUntilTheyClose) {
  Outcome o = run(sh("(sleep 0.2; echo late) & echo early"));
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.data(), "early\nlate\n");
  EXPECT_TRUE(o.endsWithFinal(0));
}

TEST(ExecRun, SlowConsumerStopsTheProgram) {
  // Output is never accumulated: while the caller holds the first piece, the
  // program blocks on its full pipe and cannot finish writing.
  TempDir tmp;
  fs::path mark = tmp / "finished";
  bool finishedEarly = true;
  bool first = true;
  Outcome o = run(sh("head -c 4000000 /dev/zero; touch '" + mark.string() + "'"),
                  base::Context::Background(), [&](const exec::Chunk&) {
                    if (!first) return;
                    first = false;
                    std::this_thread::sleep_for(300ms);
                    finishedEarly = fs::exists(mark);
                  });
  EXPECT_FALSE(finishedEarly);
  EXPECT_EQ(o.data().size(), 4000000u);
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_TRUE(o.endsWithFinal(0));
}

// Both readers held up by a slow consumer at once: each stream still arrives
// whole and in order, and the run ends (no reader is left waiting for room).
TEST(ExecRun, BothStreamsThroughASlowConsumer) {
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  int calls = 0;
  Outcome o = run(sh("seq 1 100000 >&2 & seq 1 100000; wait"), base::Context::Background(),
                  [&](const exec::Chunk&) {
                    if (++calls % 8 == 0) std::this_thread::sleep_for(1ms);
                  });
  ASSERT_FALSE(o.ec);
  EXPECT_EQ(o.data("stdout"), expected);
  EXPECT_EQ(o.data("stderr"), expected);
  EXPECT_TRUE(o.endsWithFinal(0));
}

// No descriptor of the agent reaches a started program: not its files or
// sockets, nor the pipes of another command running at the same time.
TEST(ExecRun, NoDescriptorLeaksIntoTheProgram) {
  TempDir tmp;
  std::string path = tmp.file("state", "x");
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int careless = ::open(path.c_str(), O_RDONLY);  // opened without close-on-exec
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  ASSERT_GE(careless, 0);

  auto other = base::Context::Background();
  std::mutex mu;  // guards otherUp
  std::condition_variable cv;
  bool otherUp = false;
  std::jthread otherRun([&] {
    run(sh("echo up; exec sleep 30"), other, [&](const exec::Chunk&) {
      std::scoped_lock lock(mu);
      otherUp = true;
      cv.notify_all();
    });
  });
  struct cancelOnExit {
    base::ContextPtr ctx;
    ~cancelOnExit() { ctx->Cancel(); }
  } stopOther{other};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return otherUp; }));
  }

  Outcome o = run({"ls", {"-l", "/proc/self/fd"}});
  ASSERT_FALSE(o.ec);
  std::istringstream lines(o.data());
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls reading the list
    fds.push_back(fd + " -> " + target);
  }
  ASSERT_EQ(fds.size(), 3u) << o.data();
  EXPECT_EQ(fds[0], "0 -> /dev/null");
  EXPECT_TRUE(fds[1].starts_with("1 -> pipe:")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("2 -> pipe:")) << fds[2];
  ::close(file);
  ::close(sock);
  ::close(careless);
}

TEST(ExecRun, EveryProcessIsReaped) {
  for (int i = 0; i < 500; ++i) {
    auto ctx = base::Context::Background();
    switch (i % 3) {
      case 0: {
        Outcome o = run({"true"}, ctx);
        ASSERT_TRUE(o.endsWithFinal(0));
        break;
      }
      case 1: {  // cancelled while running
        Outcome o = run(sh("echo x; exec sleep 30"), ctx, [&](const exec::Chunk&) { ctx->Cancel(); });
        ASSERT_TRUE(o.endsWithFinal(-1));
        break;
      }
      case 2: {  // cancelled around the program's own end
        Outcome o = run({"echo", {"x"}}, ctx, [&](const exec::Chunk&) { ctx->Cancel(); });
        ASSERT_TRUE(o.endsWithFinal(-1));
        break;
      }
    }
  }
  EXPECT_EQ(unreapedChildren(), std::vector<std::string>{});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecRun, ConcurrentRunsShareNothing) {
  exec::Runner runner;
  std::vector<std::string> outputs(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        runner.Run(base::Context::Background(), {"seq", {"1", std::to_string(20000 + i)}},
                   [&](const exec::Chunk& c) { outputs[std::size_t(i)] += c.Data; });
      });
  }
  for (int i = 0; i < 4; ++i) {
    std::string want;
    for (int n = 1; n <= 20000 + i; ++n) want += std::to_string(n) + "\n";
    EXPECT_EQ(outputs[std::size_t(i)], want);
  }
}

}  // namespace

// RunOnReaders: the pieces before the final one are handed over on the
// runner's own threads, never two at once; each stream arrives whole and in
// order, and the final piece comes exactly once, last, on the caller's thread.
TEST(ExecRunOnReaders, PiecesOnReaderThreadsOneAtATimeFinalLast) {
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  const auto caller = std::this_thread::get_id();
  Outcome o;
  int inside = 0;  // callbacks running right now; more than one is a fault
  std::atomic<int> overlaps{0};
  std::mutex insideMu;  // guards inside (the callback's own bookkeeping)
  int onCaller = 0, finals = 0, finalsOnCaller = 0;
  exec::Runner r;
  o.ec = r.RunOnReaders(base::Context::Background(), sh("seq 1 100000 >&2 & seq 1 100000; wait"),
                        [&](const exec::Chunk& c) {
                          {
                            std::scoped_lock lock(insideMu);
                            if (++inside > 1) ++overlaps;
                          }
                          // Widen the window in which a second call would overlap.
                          if (o.pieces.size() % 16 == 0) std::this_thread::sleep_for(200us);
                          const bool here = std::this_thread::get_id() == caller;
                          if (c.Done) {
                            ++finals;
                            finalsOnCaller += here;
                          } else {
                            onCaller += here;
                          }
                          o.pieces.push_back(c);
                          std::scoped_lock lock(insideMu);
                          --inside;
                        });
  ASSERT_FALSE(o.ec);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(onCaller, 0);
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(finalsOnCaller, 1);
  EXPECT_EQ(o.data("stdout"), expected);
  EXPECT_EQ(o.data("stderr"), expected);
  EXPECT_TRUE(o.endsWithFinal(0));
}

// A consumer that does not take pieces holds up the readers, and through
// the full pipe the program, exactly as with Run; a cancel still ends the
// run with its final piece once the consumer lets go.
TEST(ExecRunOnReaders, BlockedConsumerStopsTheProgramAndCancelEndsIt) {
  TempDir tmp;
  fs::path mark = tmp / "finished";
  auto ctx = base::Context::Background()->Child();
  std::mutex gateMu;  // guards open
  std::condition_variable gateCv;
  bool open = false;
  bool finishedWhileHeld = true;
  Outcome o;
  std::jthread consumerGate([&] {
    std::this_thread::sleep_for(300ms);
    finishedWhileHeld = fs::exists(mark);
    ctx->Cancel();
    std::scoped_lock lock(gateMu);
    open = true;
    gateCv.notify_all();
  });
  exec::Runner r;
  o.ec = r.RunOnReaders(ctx, sh("head -c 4000000 /dev/zero; touch '" + mark.string() + "'"),
                        [&](const exec::Chunk& c) {
                          if (!c.Done) {
                            std::unique_lock lock(gateMu);
                            gateCv.wait(lock, [&] { return open; });
                          }
                          o.pieces.push_back(c);
                        });
  consumerGate.join();
  EXPECT_FALSE(finishedWhileHeld);
  EXPECT_FALSE(fs::exists(mark));  // the shell was killed before it got there
  EXPECT_TRUE(o.endsWithFinal(-1));
  EXPECT_EQ(o.ec, base::CtxErrc::Canceled);
}
