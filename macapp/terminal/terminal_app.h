#pragma once

#include <termios.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "system_services.h"

namespace macapp {

// The application shell for a machine without a menu bar: the status item
// and its menu are drawn in the terminal, the pairing window is a scrollable
// full-screen view titled with the window's title, and alerts wait in a box
// until dismissed. Keys: Up/Down move over enabled items, Enter chooses, a
// key equivalent chooses its item; Enter or Esc dismisses an alert; a window
// scrolls with Up, Down, PageUp, PageDown and closes with Esc or q.
class TerminalApplication : public Application {
 public:
  // `opener` runs the desktop's opener for web addresses, files and folders.
  TerminalApplication(int inFd, int outFd, ProcessRunner& opener);
  ~TerminalApplication() override;
  TerminalApplication(const TerminalApplication&) = delete;
  TerminalApplication& operator=(const TerminalApplication&) = delete;

  // Runs the main loop on the calling thread, which becomes the main thread:
  // calls `didFinishLaunching`, then serves keys, the main queue and timers
  // until terminate().
  void run(const std::function<void()>& didFinishLaunching);

  // Asks for the screen to be drawn again before the loop next waits. The
  // loop draws only then: after a key, a new alert or window, a resized
  // terminal, or this call, which the owner of the menu's model makes when
  // the model changes. Main thread only.
  void setNeedsDisplay() { needsDisplay_ = true; }

  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  std::shared_ptr<StatusItem> statusItem() override;
  std::optional<Image> systemSymbolImage(const std::string& name,
                                         const std::string& description) override;
  Queue& mainQueue() override { return mainQueue_; }
  Queue& globalQueue(QualityOfService qos) override;
  std::shared_ptr<Timer> scheduledRepeatingTimer(std::chrono::milliseconds interval,
                                                 std::function<void()> fire) override;
  void runModal(const Alert& alert) override;
  bool openURL(const std::string& target) override;
  void activateIgnoringOtherApps() override {}
  void showWindow(std::shared_ptr<Window> window) override;
  void terminate() override { terminated_ = true; }

 private:
  enum class Key { Up, Down, PageUp, PageDown, Enter, Escape, Interrupt, Char };
  struct keyPress {
    Key key;
    char ch = 0;
  };
  class mainQueueImpl : public Queue {
   public:
    explicit mainQueueImpl(TerminalApplication& app) : app_(app) {}
    void async(std::function<void()> work) override;

   private:
    TerminalApplication& app_;
  };
  struct timerImpl;
  struct windowState {
    std::shared_ptr<Window> window;
    size_t scroll = 0;
  };
  struct alertState {
    Alert alert;
    bool dismissed = false;
  };

  void iterate(bool modal);
  std::optional<keyPress> nextKey();
  void handleKey(const keyPress& k);
  void moveHighlight(int step);
  std::shared_ptr<Menu> currentMenu() const;
  void render();
  void enterTerminal();
  void leaveTerminal();

  int in_, out_;
  ProcessRunner& opener_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::optional<termios> savedTermios_;
  // Wakes the main loop; closed only after the queues have been joined.
  struct ownedFd {
    int fd = -1;
    ~ownedFd();
  } wake_;
  const int wakeFd_;
  bool entered_ = false;
  std::mutex queueMu;  // guards mainTasks
  std::deque<std::function<void()>> mainTasks;
  std::vector<std::shared_ptr<timerImpl>> timers_;
  std::vector<std::shared_ptr<StatusItem>> statusItems_;
  std::vector<windowState> windows_;  // the last one is in front
  std::vector<alertState*> alerts_;   // the last one is in front; each owned by its runModal
  size_t highlight_ = 0;
  std::string pendingInput_;
  bool inputClosed_ = false;
  bool terminated_ = false;
  bool needsDisplay_ = true;
  mainQueueImpl mainQueue_{*this};
  // Declared last so their threads are joined before anything they use goes.
  ConcurrentQueue utilityQueue_;
  ConcurrentQueue userInitiatedQueue_;
};

}  // namespace macapp
