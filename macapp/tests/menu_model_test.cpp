// The menu's model announces its changes, so that a front-end draws it only
// when something changed. Every service is a fake: the test thread is the
// main thread and runs the queued work itself.

#include <gtest/gtest.h>

#include <deque>

#include "agent_manager.h"
#include "app_delegate.h"
#include "support.h"

using namespace macapp;
using testsupport::TempDir;

namespace {

class FakeApplication : public Application {
 public:
  struct listQueue : Queue {
    void async(std::function<void()> work) override { tasks.push_back(std::move(work)); }
    std::deque<std::function<void()>> tasks;
  };
  struct fakeTimer : Timer {
    void invalidate() override {}
  };

  void setActivationPolicy(ActivationPolicy) override {}
  std::shared_ptr<StatusItem> statusItem() override { return std::make_shared<StatusItem>(); }
  std::optional<Image> systemSymbolImage(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  Queue& mainQueue() override { return main; }
  Queue& globalQueue(QualityOfService) override { return background; }
  std::shared_ptr<Timer> scheduledRepeatingTimer(std::chrono::milliseconds,
                                                 std::function<void()> fire) override {
    timerFire = std::move(fire);
    return std::make_shared<fakeTimer>();
  }
  void runModal(const Alert& alert) override { alerts.push_back(alert); }
  bool openURL(const std::string&) override { return true; }
  void activateIgnoringOtherApps() override {}
  void showWindow(std::shared_ptr<Window>) override {}
  void terminate() override {}

  // Runs queued work, background first, until none is left.
  void drain() {
    for (int round = 0; round < 100 && (!background.tasks.empty() || !main.tasks.empty());
         ++round) {
      while (!background.tasks.empty()) {
        auto work = std::move(background.tasks.front());
        background.tasks.pop_front();
        inBackground = true;
        work();
        inBackground = false;
      }
      while (!main.tasks.empty()) {
        auto work = std::move(main.tasks.front());
        main.tasks.pop_front();
        work();
      }
    }
  }

  listQueue main, background;
  std::function<void()> timerFire;
  std::vector<Alert> alerts;
  bool inBackground = false;
};

// Answers every request at once with `status`.
class FakeHttp : public HttpClient {
 public:
  void start(HttpRequest, HttpCompletion completion) override {
    completion(HttpResponse{status, ""});
  }
  long status = 503;
};

// launchctl and the agent: each call succeeds and prints `output`.
class FakeProcesses : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string&, const std::vector<std::string>&) override {
    return ProcessOutput{0, "pairing text", ""};
  }
};

class FakeRandom : public RandomSource {
 public:
  bool fill(std::span<unsigned char>) override { return true; }
};

TEST(NolvantaMenuModel, EachChangeIsAnnouncedOnTheMainThreadAndNothingElse) {
  // A configured installation, so that no action provisions.
  TempDir root;
  const std::string home = root / "home";
  testsupport::writeFile(home + "/.quillstar/config.env", "QUILLSTAR_PORT='8765'\n", 0600);
  testsupport::writeFile(root / "Nolvanta.app/Contents/Resources/quillstar-server", "#!/bin/sh\n",
                         0755);
  FakeApplication app;
  FakeHttp http;
  FakeProcesses processes;
  FakeRandom random;
  auto manager = std::make_shared<AgentManager>(
      home, BundleLocation{root / "Nolvanta.app", root / "Nolvanta.app/Contents/Resources"},
      Settings{}, AgentManager::Services{http, processes, random});
  auto delegate =
      std::make_shared<AppDelegate>(app, manager, "https://dashboard.example.test/machines");

  // What the menu shows each time the listener is told of a change.
  std::vector<std::string> seen;
  delegate->onChange([&, d = delegate.get()] {
    EXPECT_FALSE(app.inBackground) << "called off the main thread";
    std::string shown = d->statusMenuItem()->title();
    if (!d->statusItem()->menu()) shown += " (no menu)";
    if (d->qrWindow()) shown += " + window";
    seen.push_back(shown);
  });
  auto step = [&](const std::function<void()>& act) {
    seen.clear();
    act();
    app.drain();
    return seen;
  };
  using Shown = std::vector<std::string>;

  EXPECT_EQ(step([&] { delegate->applicationDidFinishLaunching(); }),
            (Shown{"Status: Checking...", "Status: Local agent stopped"}));
  ASSERT_TRUE(app.timerFire);
  // A health check that finds what the menu already shows changes nothing.
  EXPECT_EQ(step(app.timerFire), Shown{});
  http.status = 200;
  EXPECT_EQ(step(app.timerFire), Shown{"Status: Local agent running"});
  EXPECT_EQ(step(app.timerFire), Shown{});

  EXPECT_EQ(step([&] { delegate->startAgent(); }),
            (Shown{"Status: Starting agent...", "Status: Local agent running"}));
  http.status = 503;
  EXPECT_EQ(step([&] { delegate->stopAgent(); }),
            (Shown{"Status: Stopping agent...", "Status: Local agent stopped"}));
  EXPECT_EQ(step([&] { delegate->showPairingQR(); }),
            (Shown{"Status: Preparing pairing QR...", "Status: Preparing pairing QR... + window",
                   "Status: Local agent stopped + window"}));
  // A second pairing request replaces the window's controller: a change even
  // though the status line ends where it was.
  auto first = delegate->qrWindow();
  EXPECT_EQ(
      step([&] { delegate->showPairingQR(); }),
      (Shown{"Status: Preparing pairing QR... + window", "Status: Preparing pairing QR... + window",
             "Status: Local agent stopped + window"}));
  EXPECT_NE(delegate->qrWindow(), first);

  // Menu items that only ask the system for something change nothing shown.
  EXPECT_EQ(step([&] {
              delegate->openDashboard();
              delegate->viewLogs();
              delegate->openSettingsFolder();
            }),
            Shown{});
  EXPECT_TRUE(app.alerts.empty());
}

}  // namespace
