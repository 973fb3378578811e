#include "pty/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <sstream>

namespace {

using namespace std::chrono_literals;

std::string stripCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Reads the terminal until its output contains marker, the terminal ends, or
// the deadline passes (the session is then closed, which ends the read).
std::string readUntil(pty::Session& s, std::string_view marker, std::chrono::seconds deadline = 10s) {
  std::jthread watchdog([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, deadline, [] { return false; });
    if (!st.stop_requested()) s.Close();
  });
  std::string out;
  char buf[4096];
  while (marker.empty() || stripCR(out).find(marker) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return stripCR(out);
}

std::shared_ptr<pty::Session> start(pty::Manager& m, std::string script, std::uint16_t cols = 80,
                                    std::uint16_t rows = 24, base::ContextPtr ctx = nullptr) {
  auto s = m.NewSession(std::move(ctx), cols, rows, {pty::WithCommand("/bin/sh", {"-c", script})});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? *s : nullptr;
}

TEST(SlotCounter, ReservesUpToMaxAndReleasesEachSlotOnce) {
  pty::Manager m(2);
  auto a = m.reserve();
  auto b = m.reserve();
  ASSERT_TRUE(a && b);
  auto c = m.reserve();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), pty::Errc::MaxSessions);
  EXPECT_EQ(c.error().message(), "maximum pty sessions reached");
  EXPECT_EQ(m.Active(), 2);

  (*a)();
  (*a)();  // a second call must not give back b's slot
  EXPECT_EQ(m.Active(), 1);
  ASSERT_TRUE(m.reserve());
  EXPECT_EQ(m.Active(), 2);
  EXPECT_FALSE(m.reserve());
}

TEST(SlotCounter, ZeroOrNegativeMeansNoLimit) {
  for (int max : {0, -3}) {
    pty::Manager m = pty::NewManager(max);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.reserve()) << max;
    EXPECT_EQ(m.Active(), 50);
  }
}

TEST(NewSession, FailedStartsGiveTheSlotBack) {
  struct Case {
    std::string name;
    std::uint16_t cols, rows;
    std::vector<pty::Option> opts;
    std::error_code code;
    std::string textPrefix;
  };
  const std::error_code noEnt(ENOENT, std::system_category());
  std::vector<Case> cases = {
      {"zero rows", 80, 0, {pty::WithCommand("/bin/true", {})}, pty::Errc::InvalidSize,
       "pty size must be greater than zero"},
      {"zero cols", 0, 24, {pty::WithCommand("/bin/true", {})}, pty::Errc::InvalidSize,
       "pty size must be greater than zero"},
      {"blank command", 80, 24, {pty::WithCommand("   ", {})}, pty::Errc::CommandRequired,
       "pty command required"},
      {"no command", 80, 24, {}, pty::Errc::CommandRequired, "pty command required"},
      {"unknown program", 80, 24, {pty::WithCommand("qs-no-such-program", {})},
       noEnt, "exec \"qs-no-such-program\""},
      {"missing file", 80, 24, {pty::WithCommand("/nonexistent/prog", {})},
       noEnt, "exec /nonexistent/prog:"},
      {"missing dir", 80, 24,
       {pty::WithCommand("/bin/true", {}), pty::WithDir("/nonexistent-qs-dir")},
       noEnt, "chdir /nonexistent-qs-dir:"},
  };
  pty::Manager m(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = m.NewSession(nullptr, c.cols, c.rows, c.opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, c.code);
    EXPECT_TRUE(s.error().text.starts_with(c.textPrefix)) << s.error().text;
    EXPECT_EQ(m.Active(), 0);
  }

  // The slot is checked before anything else.
  auto held = m.reserve();
  auto s = m.NewSession(nullptr, 80, 0, {pty::WithCommand("/bin/true", {})});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, pty::Errc::MaxSessions);
  EXPECT_EQ(m.Active(), 1);
}

TEST(NewSession, UnusableDeviceErrorsAreWrappedAsUnavailable) {
  using F = pty::detail::startFailure;
  auto errc = [](std::errc e) { return std::make_error_code(e); };
  struct Case {
    F failure;
    bool unavailable;
  };
  for (const Case& c : {
           Case{F{"open", "/dev/ptmx", errc(std::errc::no_such_file_or_directory), {}}, true},
           Case{F{"open", "/dev/ptc", errc(std::errc::permission_denied), {}}, true},
           Case{F{"open", "/dev/ptyp0", errc(std::errc::permission_denied), {}}, true},
           Case{F{"ioctl TIOCSWINSZ", "", errc(std::errc::inappropriate_io_control_operation), {}},
                true},
           Case{F{"open", "/dev/pts/7", errc(std::errc::function_not_supported), {}}, true},
           Case{F{"open", "/dev/pts/7", errc(std::errc::permission_denied), {}}, false},
           Case{F{"chdir", "/tmp/x", errc(std::errc::no_such_file_or_directory), {}}, false},
       }) {
    SCOPED_TRACE(c.failure.text());
    EXPECT_EQ(pty::detail::isUnavailable(c.failure), c.unavailable);
    pty::StartError e = pty::detail::wrapStartError(c.failure);
    if (c.unavailable) {
      EXPECT_EQ(e.code, pty::Errc::Unavailable);
      EXPECT_EQ(e.text, "pty unavailable: " + c.failure.text());
    } else {
      EXPECT_EQ(e.code, c.failure.code);
      EXPECT_EQ(e.text, c.failure.text());
    }
  }
  EXPECT_EQ(F({"open", "/dev/ptmx", std::make_error_code(std::errc::no_such_file_or_directory), {}})
                .text(),
            "open /dev/ptmx: No such file or directory");
}

TEST(NewSession, ProcessDoneErrors) {
  EXPECT_TRUE(pty::detail::isProcessDone(std::make_error_code(std::errc::no_such_process)));
  EXPECT_TRUE(pty::detail::isProcessDone(std::make_error_code(std::errc::broken_pipe)));
  EXPECT_TRUE(pty::detail::isProcessDone(pty::Errc::Closed));
  EXPECT_FALSE(pty::detail::isProcessDone(std::make_error_code(std::errc::operation_not_permitted)));
}

TEST(Session, ProcessSeesSizeTermControllingTerminalAndNoAgentDescriptors) {
  const char* oldTerm = std::getenv("TERM");
  std::string saved = oldTerm ? oldTerm : "";
  ::setenv("TERM", "dumb", 1);
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  pty::Manager m(4);
  auto s = start(m,
                 "read -r pid comm state ppid pgrp sid ttynr rest < /proc/$$/stat;"
                 " echo \"pid=$pid sid=$sid tty=$ttynr\"; echo \"term=$TERM\"; tty; stty size;"
                 " echo fds-begin; ls -1 /proc/$$/fd; echo fds-end",
                 100, 30);
  ::close(leaky);
  if (oldTerm) ::setenv("TERM", saved.c_str(), 1); else ::unsetenv("TERM");
  ASSERT_TRUE(s);
  std::string out = readUntil(*s, "fds-end\n");

  std::istringstream lines(out);
  std::string line, pid, sid, tty, ttyName, size, term;
  std::vector<std::string> fds;
  bool inFds = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("pid=")) {
      std::istringstream f(line);
      f >> pid >> sid >> tty;
    } else if (line.starts_with("term=")) {
      term = line.substr(5);
    } else if (line.starts_with("/dev/")) {
      ttyName = line;
    } else if (line == "fds-begin") {
      inFds = true;
    } else if (line == "fds-end") {
      inFds = false;
    } else if (inFds) {
      fds.push_back(line);
    } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      size = line;
    }
  }
  EXPECT_EQ(sid.substr(4), pid.substr(4)) << out;  // a session leader
  EXPECT_NE(tty, "tty=0") << out;                 // with a controlling terminal
  EXPECT_TRUE(ttyName.starts_with("/dev/pts/")) << out;
  EXPECT_EQ(size, "30 100") << out;
  EXPECT_EQ(term, "xterm-256color") << out;
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
  EXPECT_TRUE(s->Done().WaitFor(10s));
  EXPECT_FALSE(s->Wait());
}

TEST(Session, ResizeIsSeenByTheProcessAndZeroChangesNothing) {
  pty::Manager m(4);
  auto s = start(m, "stty size; read line; stty size; read line");
  ASSERT_TRUE(s);
  EXPECT_NE(readUntil(*s, "24 80\n").find("24 80"), std::string::npos);

  EXPECT_FALSE(s->Resize(120, 40));
  EXPECT_EQ(s->Resize(0, 50), pty::Errc::InvalidSize);
  EXPECT_EQ(s->Resize(50, 0), pty::Errc::InvalidSize);
  auto w = s->Write("\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  std::string out = readUntil(*s, "40 120\n");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_FALSE(s->Close());
}

TEST(Session, SlotIsGivenBackOnceWhenTheTerminalIsClosed) {
  pty::Manager m(2, {.exitDrain = 60s});
  auto sleeper = start(m, "sleep 30");
  auto quick = start(m, "read line; exit 3");
  ASSERT_TRUE(sleeper && quick);
  EXPECT_FALSE(sleeper->Done().Raised());  // polling does not block
  auto refused = m.NewSession(nullptr, 80, 24, {pty::WithCommand("/bin/true", {})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, pty::Errc::MaxSessions);

  // The process ending by itself keeps its slot while its terminal is open.
  ASSERT_TRUE(quick->Write("\n"));
  ASSERT_TRUE(quick->Done().WaitFor(10s));
  EXPECT_EQ(quick->Wait(), pty::Errc::ExitStatus);
  EXPECT_EQ(quick->Exit().code, 3);
  EXPECT_EQ(quick->Exit().signal, 0);
  EXPECT_EQ(m.Active(), 2);

  // Closing the ended session gives its slot back; every call agrees.
  std::error_code first = quick->Close();
  EXPECT_FALSE(first);
  EXPECT_EQ(quick->Close(), first);
  EXPECT_EQ(m.Active(), 1);
  auto third = m.NewSession(nullptr, 80, 24, {pty::WithCommand("/bin/cat", {})});
  ASSERT_TRUE(third);
  EXPECT_EQ(m.Active(), 2);
  char buf[16];
  auto r = quick->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pty::Errc::Closed);
  EXPECT_EQ(quick->Write("x").error(), pty::Errc::Closed);

  // Closing a running one kills it; the waiter reaps it later.
  EXPECT_FALSE(sleeper->Close());
  EXPECT_EQ(m.Active(), 1);
  ASSERT_TRUE(sleeper->Done().WaitFor(10s));
  EXPECT_EQ(sleeper->Wait(), pty::Errc::Signaled);
  EXPECT_EQ(sleeper->Exit().code, -1);
  EXPECT_EQ(sleeper->Exit().signal, SIGKILL);
  EXPECT_FALSE(sleeper->Close());
  EXPECT_EQ(m.Active(), 1);
  (*third)->Close();
  EXPECT_EQ(m.Active(), 0);
}

TEST(Session, CloseWakesAReaderWhileABackgroundJobHoldsTheTerminal) {
  pty::Manager m(1);
  // The background job ignores the hang-up and keeps the terminal open after
  // the shell is killed, so only Close itself can end the read.
  auto s = start(m, "trap '' HUP; sleep 3 & echo started; exec sleep 30");
  ASSERT_TRUE(s);
  readUntil(*s, "started\n");
  std::error_code readErr;
  std::jthread reader([&] {
    char buf[64];
    while (true) {
      auto n = s->Read(buf);
      if (!n) {
        readErr = n.error();
        return;
      }
    }
  });
  std::this_thread::sleep_for(50ms);  // let the reader block in Read
  EXPECT_FALSE(s->Close());
  reader.join();
  EXPECT_EQ(readErr, pty::Errc::Closed);
}

TEST(Session, WakeReaderEndsOneWaitOfARead) {
  pty::Manager m(1);
  auto s = start(m, "stty -echo; echo ready; read x; echo got-$x; exec sleep 30");
  ASSERT_TRUE(s);
  readUntil(*s, "ready\n");
  char buf[64];
  // A wake-up before the read ends its wait at once; one during it too.
  s->WakeReader();
  auto first = s->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  std::expected<std::size_t, std::error_code> second;
  {
    std::jthread reader([&] { second = s->Read(buf); });
    std::this_thread::sleep_for(50ms);
    s->WakeReader();
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  // Each wake-up ends one wait only: the next read waits for output.
  std::atomic<bool> returned{false};
  std::string out;
  std::jthread reader([&] {
    auto n = s->Read(buf);
    if (n) out.assign(buf, *n);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  ASSERT_TRUE(s->Write("x\n"));
  reader.join();
  if (stripCR(out).find("got-x") == std::string::npos) out += readUntil(*s, "got-x");
  EXPECT_NE(stripCR(out).find("got-x"), std::string::npos) << out;
  s->Close();
}

TEST(Session, ContextEndClosesARunningSessionOnly) {
  pty::Manager m(2, {.exitDrain = 60s});
  auto ctx = base::Context::Background()->Child();
  auto running = start(m, "sleep 30", 80, 24, ctx);
  auto ended = start(m, "echo finished-output", 80, 24, ctx);
  ASSERT_TRUE(running && ended);
  ASSERT_TRUE(ended->Done().WaitFor(10s));

  ctx->Cancel();
  ASSERT_TRUE(running->Done().WaitFor(10s));
  EXPECT_EQ(running->Wait(), pty::Errc::Signaled);
  char buf[16];
  EXPECT_EQ(running->Read(buf).error(), pty::Errc::Closed);
  EXPECT_EQ(m.Active(), 1);
  // The session whose process had ended before keeps its terminal readable.
  EXPECT_NE(readUntil(*ended, "finished-output").find("finished-output"), std::string::npos);
  EXPECT_FALSE(ended->Close());
  EXPECT_EQ(m.Active(), 0);

  // A context that has already ended closes the session at once.
  auto late = start(m, "sleep 30", 80, 24, ctx);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Done().WaitFor(10s));
  EXPECT_EQ(m.Active(), 0);
}

TEST(Session, DroppingTheLastHolderEndsAndReapsTheProcess) {
  pty::Manager m(1);
  auto s = start(m, "sleep 30");
  ASSERT_TRUE(s);
  pid_t pid = s->Pid();
  s.reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(m.Active(), 0);
}

// A program that ends while a background job keeps its terminal open must
// not hold the terminal, its reader and its slot for as long as the job runs.
TEST(Session, EndedSessionIsClosedAfterTheExitDrainWhileABackgroundJobHoldsIt) {
  pty::Manager m(1, {.exitDrain = 2s});
  auto s = start(m, "trap '' HUP; sleep 20 & echo bg=$!; echo started; exit 0");
  ASSERT_TRUE(s);
  std::string out = readUntil(*s, "started\n");
  pid_t job = std::atoi(out.substr(out.find("bg=") + 3).c_str());
  ASSERT_GT(job, 0) << out;
  ASSERT_TRUE(s->Done().WaitFor(10s));
  auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Active(), 1);  // held while the last output may still be read

  std::error_code readErr;
  std::jthread reader([&] {
    char buf[64];
    for (int i = 0; i < 100000; ++i) {
      auto n = s->Read(buf);
      if (!n) {
        readErr = n.error();
        return;
      }
    }
  });
  reader.join();
  auto took = std::chrono::steady_clock::now() - ended;
  EXPECT_EQ(readErr, pty::Errc::Closed);
  EXPECT_LT(took, 10s);
  // The reader is woken before the master is closed and the slot given
  // back; the slot follows within moments.
  for (int i = 0; i < 200 && m.Active() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.Active(), 0);
  EXPECT_EQ(::kill(job, 0), 0);  // the job is left alone, only the terminal is closed
  ::kill(job, SIGKILL);
}

TEST(Session, InputThatTheTerminalDoesNotTakeFailsAtTheTimeLimit) {
  pty::Manager m(1, {.inputTimeout = 300ms});
  auto s = start(m, "stty raw -echo; echo ready; exec sleep 600");  // never reads its terminal
  ASSERT_TRUE(s);
  readUntil(*s, "ready\n");
  // Without the limit a write would wait for good: end it after a while.
  std::jthread watchdog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, 30s, [] { return false; });
    if (!st.stop_requested()) s->Close();
  });
  const std::string chunk(4096, 'x');
  std::expected<std::size_t, std::error_code> r;
  std::chrono::steady_clock::duration took{};
  int writes = 0;
  for (; writes < 1000; ++writes) {
    auto t0 = std::chrono::steady_clock::now();
    r = s->Write(chunk);
    took = std::chrono::steady_clock::now() - t0;
    if (!r) break;
  }
  watchdog.request_stop();
  ASSERT_FALSE(r) << writes << " writes all taken";
  EXPECT_EQ(r.error(), pty::Errc::InputTimeout);
  EXPECT_EQ(r.error().message(), "pty input not accepted: the terminal is not reading");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(writes, 0);  // a terminal takes input up to its buffer
}

}  // namespace
