#include "exec/stream.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "exec/runner.h"

namespace {

using namespace std::chrono_literals;

struct Output {
  std::string out, err;
};

std::expected<exec::Exit, std::error_code> runAll(exec::StreamedCommand& c, Output& o,
                                                  const base::ContextPtr& ctx = nullptr) {
  return c.Run(ctx, [&](bool isStderr, std::string_view b) { (isStderr ? o.err : o.out) += b; });
}

exec::StreamCmd shell(std::string script, bool withStdin = false) {
  exec::StreamCmd c;
  c.Command = "/bin/sh";
  c.Args = {"-c", std::move(script)};
  c.Stdin = withStdin;
  return c;
}

TEST(StreamedCommandTest, EndsAndStreamsApart) {
  struct Case {
    const char* name;
    std::string script;
    std::string out, err;
    int exitCode, signal;
  } cases[] = {
      {"exit status", "printf out; printf err >&2; exit 7", "out", "err", 7, 0},
      {"signal", "printf x; kill -TERM $$", "x", "", -1, SIGTERM},
      // Bytes that are not text come through as they are, NUL included.
      {"any bytes", R"(printf '\377\000\303'; printf '\200' >&2)", std::string("\xff\0\xc3", 3),
       "\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = exec::StreamedCommand::Start(shell(c.script), 0, {});
    ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
    Output o;
    auto end = runAll(**cmd, o);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(end->ExitCode, c.exitCode);
    EXPECT_EQ(end->Signal, c.signal);
  }
}

TEST(StreamedCommandTest, InputArrivesExactlyAndEveryByteIsGranted) {
  // Several pipes' worth of every byte value through cat, fed within the
  // window as grants come back, as a client does.
  std::string input(3 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = char(i * 131 + i / 4099);
  std::atomic<std::size_t> granted{0};
  constexpr std::size_t kWindow = 256 * 1024;
  auto cmd = exec::StreamedCommand::Start(shell("exec cat", true), kWindow,
                                          [&](std::size_t n) { granted += n; });
  ASSERT_TRUE(cmd.has_value());
  std::jthread feeder([&] {
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent < input.size() && std::chrono::steady_clock::now() < deadline) {
      std::size_t room = kWindow + granted.load() - sent;
      std::size_t n = std::min({room, input.size() - sent, std::size_t(40000)});
      if (n == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_TRUE((*cmd)->Input(input.substr(sent, n)));
      sent += n;
    }
    (*cmd)->EndInput();
  });
  Output o;
  auto end = runAll(**cmd, o);
  feeder.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->ExitCode, 0);
  EXPECT_TRUE(o.out == input) << o.out.size() << " bytes of " << input.size();
  (*cmd)->StopInput();
  EXPECT_EQ(granted.load(), input.size());
}

TEST(StreamedCommandTest, InputIsBoundedWhileTheCommandDoesNotReadAndCancelEndsIt) {
  constexpr std::size_t kWindow = 256 * 1024;
  auto cmd = exec::StreamedCommand::Start(shell("exec sleep 30", true), kWindow, {});
  ASSERT_TRUE(cmd.has_value());
  // Whatever the pipe takes, the rest waits in the buffer, which refuses
  // more than the window: the total taken in stays below pipe + window.
  const std::string piece(64 * 1024, 'x');
  std::size_t accepted = 0;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    if ((*cmd)->Input(piece))
      accepted += piece.size();
    else
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_LE(accepted, kWindow + (1u << 20));
  auto ctx = base::Context::Background()->Child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  Output o;
  auto end = runAll(**cmd, o, ctx);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Signal, SIGKILL);
  EXPECT_EQ(end->ExitCode, -1);
}

TEST(StreamedCommandTest, InputAfterTheCommandClosedItIsDroppedAndStillGranted) {
  std::atomic<std::size_t> granted{0};
  auto cmd = exec::StreamedCommand::Start(shell("exec head -c 1", true), 1 << 20,
                                          [&](std::size_t n) { granted += n; });
  ASSERT_TRUE(cmd.has_value());
  ASSERT_TRUE((*cmd)->Input("abc"));
  Output o;
  auto end = runAll(**cmd, o);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(o.out, "a");
  // head has gone: a window's worth more is taken and granted all the same.
  std::size_t sent = 3;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE((*cmd)->Input(std::string(256 * 1024, 'y')));
    sent += 256 * 1024;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (granted.load() < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(granted.load(), sent);
}

TEST(StreamedCommandTest, StartsWhereAndWithWhatItIsGiven) {
  exec::StreamCmd c = shell("printf '%s|' \"$QS_VALUE\"; pwd");
  c.Env = {"PATH=/usr/bin:/bin", "QS_VALUE=a b"};
  c.Dir = "/tmp";
  auto cmd = exec::StreamedCommand::Start(c, 0, {});
  ASSERT_TRUE(cmd.has_value());
  Output o;
  ASSERT_TRUE(runAll(**cmd, o).has_value());
  EXPECT_EQ(o.out, "a b|/tmp\n");

  struct Refusal {
    const char* name;
    exec::StreamCmd cmd;
    std::error_code want;
  } refusals[] = {
      {"blank command", {" ", {}, "", {}, false}, exec::Errc::EmptyCommand},
      {"missing dir", {"/bin/true", {}, "/nonexistent-dir-qs", {}, false}, exec::Errc::InvalidCWD},
      {"missing program",
       {"/nonexistent-program-qs", {}, "", {}, true},
       std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& r : refusals) {
    auto got = exec::StreamedCommand::Start(r.cmd, 0, {});
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
  }
}

}  // namespace
