#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_manager.h"
#include "platform.h"

namespace macapp {

// The pairing window: a plain, scrollable, monospaced view of a text.
class QRWindowController {
 public:
  explicit QRWindowController(const std::string& text);
  const std::shared_ptr<Window>& window() const { return window_; }
  void showWindow(Application& app) { app.showWindow(window_); }

 private:
  std::shared_ptr<Window> window_;
};

// The app as the user sees it: the status item, its menu and the actions
// behind it. Lives on the main thread; slow work goes to background queues
// and hands its result back to the main queue.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  AppDelegate(Application& app, std::shared_ptr<AgentManager> manager, std::string webDashboardURL);

  // Adds a listener that is called after every change of what the menu
  // shows: the status item with its menu once built, the status line's text
  // (a health check, an action or the pairing request), and the pairing
  // window's controller. It runs on the main thread, which makes every such
  // change, right after the change and with no lock held. Setting the status
  // line to the text it already has is no change and calls nothing. Add
  // listeners on the main thread, before applicationDidFinishLaunching.
  void onChange(std::function<void()> listener);

  void applicationDidFinishLaunching();

  // Menu actions.
  void openDashboard();
  void showPairingQR();
  void startAgent();
  void stopAgent();
  void restartAgent();
  void viewLogs();
  void openSettingsFolder();
  void quit();

  const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
  const std::shared_ptr<MenuItem>& statusMenuItem() const { return statusMenuItem_; }
  const std::shared_ptr<QRWindowController>& qrWindow() const { return qrWindow_; }

 private:
  using Work = std::function<Result<void>(AgentManager&)>;
  void refreshStatus();
  void runAgentAction(const std::string& title, Work work);
  void showErrorAlert(const Error& error);
  // Sets the status line and tells the listeners if its text changed.
  void setStatusTitle(std::string title);
  void notifyChanged();

  Application& app_;
  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<AgentManager> manager_;
  std::shared_ptr<MenuItem> statusMenuItem_;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<QRWindowController> qrWindow_;
  std::string webDashboardURL_;
  std::vector<std::function<void()>> changeListeners_;  // main thread only
};

}  // namespace macapp
