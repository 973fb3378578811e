// The terminal front-end in process, drawing into a pipe: it draws when it
// is told that something changed, and not merely because it woke up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "system_services.h"
#include "terminal_app.h"

using namespace macapp;
using namespace std::chrono_literals;

namespace {

// Everything the app has drawn so far, read from the pipe's other end.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}
  // Reads until `pred` holds on what was drawn, or `limit` has passed.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(drawn)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return pred(drawn);
      drawn.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Frames drawn so far: each starts by moving the cursor home.
  size_t frames() const {
    size_t count = 0;
    for (size_t at = drawn.find("\x1b[H"); at != std::string::npos;
         at = drawn.find("\x1b[H", at + 1))
      ++count;
    return count;
  }
  std::string drawn;

 private:
  int fd_;
};

TEST(NolvantaTerminal, DrawsWhenToldOfAChangeNotOnEveryWakeUp) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  PosixProcessRunner opener;
  Screen screen(out[0]);
  std::shared_ptr<MenuItem> line;
  {
    TerminalApplication app(in[0], out[1], opener);
    std::jthread mainThread([&] {
      app.run([&] {
        auto menu = std::make_shared<Menu>();
        line = std::make_shared<MenuItem>(
            "first title", [] {}, "");
        menu->addItem(line);
        app.statusItem()->setMenu(menu);
      });
    });
    // However the test ends, the input ends first, and with it the app, so
    // that the main thread can be joined.
    struct endInput {
      int& fd;
      ~endInput() {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    } ender{in[1]};
    ASSERT_TRUE(screen.waitFor(
        [](const std::string& s) { return s.find("first title") != std::string::npos; }, 10s));
    const size_t before = screen.frames();

    // Work on the main queue that changes nothing shown draws nothing.
    std::promise<void> ran;
    app.mainQueue().async([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(
        screen.waitFor([&](const std::string&) { return screen.frames() > before; }, 300ms))
        << "drew again without a change";

    // A change of the model, announced, is drawn once.
    app.mainQueue().async([&] {
      line->setTitle("second title");
      app.setNeedsDisplay();
    });
    ASSERT_TRUE(screen.waitFor(
        [](const std::string& s) { return s.find("second title") != std::string::npos; }, 10s));
    EXPECT_EQ(screen.frames(), before + 1);

    // A key is drawn without being announced: Enter runs the item's action.
    ASSERT_EQ(::write(in[1], "\r", 1), 1);
    EXPECT_TRUE(
        screen.waitFor([&](const std::string&) { return screen.frames() > before + 1; }, 10s));
  }
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
