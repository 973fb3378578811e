// Drives the built Nolvanta in tmux as a person would: reads the screen,
// presses keys, and checks what the app did on disk and on the network.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "support.h"
#include "system_services.h"
#include "text.h"

using namespace macapp;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TempDir;

namespace {

const std::string kValidBody = R"({"device_id":"d","server_token":"s","client_token":"c"})";

// One app in its own tmux server. The app starts only once the transcript
// of everything it draws is being recorded.
class TmuxApp {
 public:
  TmuxApp(const TempDir& dir, const std::string& command, int width = 120, int height = 50)
      : socket_(dir / "tmux.sock"), transcript_(dir / "transcript") {
    // The shell stays after the app to print its exit status on the screen.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "app", "-x", std::to_string(width), "-y", std::to_string(height),
          "read go; " + command + "; echo \"nolvanta exited $?\"; sleep 60"});
    tmux({"pipe-pane", "-t", "app", "-o", "cat >> " + shellQuote(transcript_)});
    tmux({"send-keys", "-t", "app", "go", "Enter"});
  }
  ~TmuxApp() { tmux({"kill-server"}); }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "app"}); }
  std::string transcript() { return testsupport::readFile(transcript_); }
  void keys(const std::vector<std::string>& names) {
    for (const auto& k : names) {
      tmux({"send-keys", "-t", "app", k});
      std::this_thread::sleep_for(50ms);  // one key per read, as typed
    }
  }
  // Waits for the app to end and returns its exit status, or -1.
  int exitStatus(std::chrono::milliseconds limit = 10s) {
    const std::string marker = "nolvanta exited ";
    if (!waitForText(marker, limit)) return -1;
    std::string s = screen();
    return std::atoi(s.c_str() + s.find(marker) + marker.size());
  }

  // Polls the screen until `pred` holds or `limit` has passed.
  bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred(screen());
  }
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    auto r = runner_.run("/usr/bin/tmux", args);
    if (!r) return "!" + r.error().errorDescription();
    if (r->exitStatus != 0) return "!" + r->standardError;
    return r->standardOutput;
  }

  PosixProcessRunner runner_;
  std::string socket_, transcript_;
};

// The menu line that carries the highlight marker.
std::string highlighted(const std::string& screen) {
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);)
    if (line.starts_with("> ")) return line;
  return {};
}

bool showsHealth(const std::string& s) {
  return s.find("Status: Local agent stopped") != std::string::npos ||
         s.find("Status: Local agent running") != std::string::npos;
}

// A copy of the built app in a bundle of the test's own, with `agent` as
// its bundled agent, and a home folder beside it.
struct Install {
  TempDir dir;
  std::string home = dir / "home";
  std::string app = dir / "Nolvanta.app/Contents/MacOS/Nolvanta";
  std::string agent = dir / "Nolvanta.app/Contents/Resources/quillstar-server";
  std::string launchctl = dir / "bin/launchctl";

  explicit Install(const std::function<void(const std::string&)>& placeAgent) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(std::filesystem::path(app).parent_path());
    std::filesystem::copy_file(std::string(QS_BUILD_DIR) + "/Nolvanta.app/Contents/MacOS/Nolvanta", app);
    placeAgent(agent);
    // Records its calls; fails a subcommand whose fail-<subcommand> file exists.
    testsupport::writeFile(launchctl,
                           "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                           "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 5; fi\n",
                           0755);
    // Stands in for the desktop's opener: records what it was asked to open.
    testsupport::writeFile(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n", 0755);
  }
  std::string command(const std::string& provisionURL) const {
    return "env HOME=" + shellQuote(home) + " PATH=" + shellQuote(dir / "bin") + ":\"$PATH\" TERM=xterm NOLVANTA_PROVISION_URL=" + shellQuote(provisionURL) +
           " NOLVANTA_RELAY_URL=wss://relay.example.test NOLVANTA_DASHBOARD_URL=https://dashboard.example.test/machines"
           " NOLVANTA_LAUNCHCTL=" + shellQuote(launchctl) + " " + shellQuote(app);
  }
};

TEST(NolvantaApp, MenuStatusAlertPairingWindowAndQuit) {
  Install install([](const std::string& agent) {
    testsupport::writeFile(agent,
                           "#!/bin/sh\n"
                           "[ \"$1\" = --print-qr ] || exit 1\n"
                           "echo \"PAIRING for $QUILLSTAR_DEVICE_ID via $QUILLSTAR_RELAY_URL\"\n"
                           "i=1; while [ $i -le 80 ]; do echo \"qr row $i\"; i=$((i+1)); done\n",
                           0755);
  });
  // The relay fails its first request and provisions on the second.
  std::atomic<int> served{0};
  LoopbackServer relay([&](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(served++ == 0 ? 500 : 200, kValidBody));
  });
  TmuxApp app(install.dir, install.command(relay.url("/provision")));

  // The menu, in order, with the status line first.
  ASSERT_TRUE(app.waitForText("Quit Nolvanta")) << app.screen();
  std::string screen = app.screen();
  size_t at = screen.find("Nolvanta");
  for (const char* title : {"Status: ", "Open Web Dashboard", "Show Pairing QR", "Start Agent", "Stop Agent",
                            "Restart Agent", "View Logs", "Open Settings Folder", "Quit Nolvanta"}) {
    SCOPED_TRACE(title);
    ASSERT_NE(at, std::string::npos);
    at = screen.find(title, at);
    EXPECT_NE(at, std::string::npos) << screen;
  }
  EXPECT_NE(app.transcript().find("Status: Checking..."), std::string::npos);
  ASSERT_TRUE(app.waitFor(showsHealth)) << app.screen();
  EXPECT_TRUE(app.waitFor([](const std::string& s) { return highlighted(s).find("Open Web Dashboard") != std::string::npos; }))
      << app.screen();

  // Open Web Dashboard hands the dashboard's address to the opener.
  const std::string opened = install.dir / "bin/opened";
  app.keys({"Enter"});
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!testsupport::exists(opened) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testsupport::readFile(opened), "https://dashboard.example.test/machines\n");
  std::filesystem::remove(opened);

  // Start Agent with a relay that answers 500: the alert, then the health again.
  app.keys({"Down", "Down"});
  EXPECT_TRUE(app.waitFor([](const std::string& s) { return highlighted(s).find("Start Agent") != std::string::npos; }))
      << app.screen();
  app.keys({"Enter"});
  ASSERT_TRUE(app.waitForText("Relay did not return 200")) << app.screen();
  EXPECT_NE(app.screen().find("Nolvanta Agent Error"), std::string::npos);
  EXPECT_NE(app.transcript().find("Status: Starting agent..."), std::string::npos);
  EXPECT_FALSE(testsupport::exists(install.home + "/.quillstar/config.env"));
  app.keys({"Escape"});
  ASSERT_TRUE(app.waitFor([](const std::string& s) {
    return s.find("Nolvanta Agent Error") == std::string::npos && showsHealth(s);
  })) << app.screen();

  // Show Pairing QR provisions, then shows the agent's output in the window.
  app.keys({"Up", "Enter"});
  ASSERT_TRUE(app.waitForText("Nolvanta Pairing QR")) << app.screen();
  screen = app.screen();
  EXPECT_NE(screen.find("PAIRING for d via wss://relay.example.test"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("qr row 80"), std::string::npos);
  app.keys({"PPage", "NPage"});
  ASSERT_TRUE(app.waitForText("qr row 80")) << app.screen();
  app.keys({"Escape"});
  ASSERT_TRUE(app.waitFor([](const std::string& s) {
    return s.find("Nolvanta Pairing QR") == std::string::npos && s.find("Quit Nolvanta") != std::string::npos;
  })) << app.screen();
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(testsupport::fileMode(install.home + "/.quillstar/config.env"), 0600u);

  // Start Agent now writes the launch agent and asks launchctl to start it.
  app.keys({"Down", "Enter"});
  const std::string calls = install.dir / "bin/calls";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (testsupport::readFile(calls).find("kickstart") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(testsupport::readFile(calls).starts_with("bootstrap gui/")) << testsupport::readFile(calls);
  EXPECT_TRUE(testsupport::exists(install.home + "/Library/LaunchAgents/app.quillstar.server.plist"));
  ASSERT_TRUE(app.waitFor(showsHealth)) << app.screen();
  EXPECT_EQ(app.screen().find("Nolvanta Agent Error"), std::string::npos);
  EXPECT_EQ(served.load(), 2);

  // Stop Agent when launchd knows no such job: the alert carries unload's
  // message. Restart Agent ignores that failure and starts again.
  std::filesystem::remove(calls);
  testsupport::writeFile(install.dir / "bin/fail-bootout", "Boot-out failed: 3: No such process\n");
  testsupport::writeFile(install.dir / "bin/fail-unload", "Unload failed: no such job\n");
  app.keys({"Down", "Enter"});
  ASSERT_TRUE(app.waitForText("Unload failed: no such job")) << app.screen();
  EXPECT_NE(app.screen().find("Nolvanta Agent Error"), std::string::npos);
  app.keys({"Enter"});
  ASSERT_TRUE(app.waitFor([](const std::string& s) { return s.find("Nolvanta Agent Error") == std::string::npos; }))
      << app.screen();
  app.keys({"Down", "Enter"});
  deadline = std::chrono::steady_clock::now() + 10s;
  while (testsupport::readFile(calls).find("kickstart") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  const std::string plist = install.home + "/Library/LaunchAgents/app.quillstar.server.plist";
  const std::string stopCalls = "bootout gui/" + std::to_string(::getuid()) + " " + plist + "\nunload " + plist + "\n";
  EXPECT_TRUE(testsupport::readFile(calls).starts_with(stopCalls + stopCalls + "bootstrap ")) << testsupport::readFile(calls);
  ASSERT_TRUE(app.waitFor(showsHealth)) << app.screen();
  EXPECT_EQ(app.screen().find("Nolvanta Agent Error"), std::string::npos);

  // Open Settings Folder makes the state folder again if it has gone, and
  // opens it; View Logs opens server.log. Neither shows anything itself.
  std::filesystem::remove_all(install.home + "/.quillstar");
  app.keys({"Down", "Down", "Enter", "Up", "Enter"});
  until = std::chrono::steady_clock::now() + 10s;
  while (std::ranges::count(testsupport::readFile(opened), '\n') < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  // Each opener runs on a background queue, so the two may land in any order.
  const std::string both = testsupport::readFile(opened);
  EXPECT_EQ(both.size(), (install.home + "/.quillstar\n" + install.home + "/.quillstar/server.log\n").size()) << both;
  EXPECT_NE(both.find(install.home + "/.quillstar\n"), std::string::npos) << both;
  EXPECT_NE(both.find(install.home + "/.quillstar/server.log\n"), std::string::npos) << both;
  EXPECT_EQ(testsupport::fileMode(install.home + "/.quillstar"), 0700u);
  EXPECT_EQ(app.screen().find("Nolvanta Agent Error"), std::string::npos);

  // q is the Quit item's key equivalent.
  app.keys({"q"});
  EXPECT_EQ(app.exitStatus(), 0) << app.screen();
}

TEST(NolvantaApp, RealAgentPairingWindowAndRunningStatus) {
  const std::string real = testsupport::bundledAgent();
  if (real.empty()) GTEST_SKIP() << "quillstar-server is not in the built bundle (build the target nolvanta_bundled_agent)";
  Install install([&](const std::string& agent) {
    std::filesystem::create_directories(std::filesystem::path(agent).parent_path());
    std::filesystem::copy_file(real, agent);
  });
  LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(200, kValidBody));
  });
  // Wide and tall enough for the whole code, two columns per module.
  TmuxApp app(install.dir, install.command(relay.url("/provision")), 200, 100);
  ASSERT_TRUE(app.waitFor(showsHealth)) << app.screen();

  app.keys({"Down", "Enter"});
  ASSERT_TRUE(app.waitForText("Device ID: d")) << app.screen();
  std::string screen = app.screen();
  EXPECT_NE(screen.find("Nolvanta Pairing QR"), std::string::npos);
  EXPECT_NE(screen.find("Relay:     wss://relay.example.test"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88"), std::string::npos) << screen;
  app.keys({"q"});  // closes the window, not the app
  ASSERT_TRUE(app.waitForText("Quit Nolvanta")) << app.screen();

  // The status line follows the agent on the fixed port.
  if (testsupport::portInUse(8765)) GTEST_SKIP() << "port 8765 is taken by another program; the running state is not checked";
  {
    testsupport::RunningAgent agent(install.agent, install.home, 8765);
    EXPECT_TRUE(app.waitForText("Status: Local agent running", 20s)) << app.screen();
  }
  EXPECT_TRUE(app.waitForText("Status: Local agent stopped", 20s)) << app.screen();
  app.keys({"q"});
  EXPECT_EQ(app.exitStatus(), 0) << app.screen();
}

}  // namespace
