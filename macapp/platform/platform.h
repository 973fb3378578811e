#pragma once

// The services the app needs from the system it runs on. The app's logic
// (logic/: AgentManager, AppDelegate) reaches the system only through these
// interfaces, and they know nothing of the logic. Each machine supplies its
// own implementations; on this one posix/ has HTTP, processes, randomness and
// background queues, and terminal/ the application with its menu, alerts and
// windows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace macapp {

// Where the app bundle lies; the resource directory may be unknown.
struct BundleLocation {
  std::string bundleDirectory;
  std::optional<std::string> resourceDirectory;
};

struct HttpRequest {
  std::string method;  // "GET", or "POST" sent without a body
  std::string url;
  // Idle time-out: the request fails when nothing has moved for this long.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long statusCode = 0;
  std::string body;
};

using HttpCompletion = std::function<void(Result<HttpResponse>)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts the request and returns at once; `completion` runs exactly once,
  // on a thread of the client's, with the response or the transport error.
  virtual void start(HttpRequest request, HttpCompletion completion) = 0;
};

struct ProcessOutput {
  int exitStatus = 0;
  std::string standardOutput;  // raw bytes
  std::string standardError;   // raw bytes
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the executable at `path` with `arguments` in the app's own
  // environment and working directory, both output streams drained while it
  // runs, and waits for its end. Fails only when it cannot be started.
  virtual Result<ProcessOutput> run(const std::string& path,
                                    const std::vector<std::string>& arguments) = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `buffer` from a cryptographically secure source; false on failure.
  virtual bool fill(std::span<unsigned char> buffer) = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(std::function<void()> work) = 0;
};

enum class QualityOfService { Utility, UserInitiated };

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
};

class MenuItem {
 public:
  MenuItem(std::string title, std::function<void()> action, std::string keyEquivalent)
      : title_(std::move(title)),
        action_(std::move(action)),
        keyEquivalent_(std::move(keyEquivalent)) {}
  static std::shared_ptr<MenuItem> separatorItem() {
    auto item = std::make_shared<MenuItem>("", nullptr, "");
    item->separator_ = true;
    item->enabled_ = false;
    return item;
  }

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSeparatorItem() const { return separator_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  // Runs the item's action, if it has one.
  void perform() const {
    if (action_) action_();
  }

 private:
  std::string title_;
  std::function<void()> action_;
  std::string keyEquivalent_;
  bool enabled_ = true;
  bool separator_ = false;
};

class Menu {
 public:
  void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

struct Image {
  std::string symbolName;
  std::string accessibilityDescription;
};

class StatusBarButton {
 public:
  void setImage(Image image) { image_ = std::move(image); }
  const std::optional<Image>& image() const { return image_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }

 private:
  std::optional<Image> image_;
  std::string title_;
};

class StatusItem {
 public:
  // The item's button; may be absent.
  StatusBarButton* button() { return &button_; }
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  const std::shared_ptr<Menu>& menu() const { return menu_; }

 private:
  StatusBarButton button_;
  std::shared_ptr<Menu> menu_;
};

struct Alert {
  std::string messageText;      // the headline
  std::string informativeText;  // the text below it
  // An alert made from an error: the error's description is the text shown
  // below the headline.
  static Alert alertWithError(const Error& error) {
    return Alert{error.errorDescription(), error.errorDescription()};
  }
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

enum class FontWeight { Regular, Bold };

struct Font {
  bool monospacedSystem = false;
  double size = 0;
  FontWeight weight = FontWeight::Regular;
};

struct TextView {
  Rect frame;
  bool editable = true;
  bool selectable = true;
  Font font;
  std::string string;
};

struct ScrollView {
  Rect frame;
  bool hasVerticalScroller = false;
  std::shared_ptr<TextView> documentView;
};

// Window style bits; titled | closable | miniaturizable | resizable is 15.
enum WindowStyle : unsigned { Titled = 1, Closable = 2, Miniaturizable = 4, Resizable = 8 };
enum class BackingStore { Buffered };

struct Window {
  Rect contentRect;
  unsigned styleMask = 0;
  BackingStore backing = BackingStore::Buffered;
  bool defer = false;
  bool centered = false;
  std::string title;
  std::shared_ptr<ScrollView> contentView;
};

enum class ActivationPolicy { Regular, Accessory };

class Application {
 public:
  virtual ~Application() = default;

  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // A new item of the system status bar with variable length.
  virtual std::shared_ptr<StatusItem> statusItem() = 0;
  // A system symbol image, or none when the system has no such symbol.
  virtual std::optional<Image> systemSymbolImage(const std::string& name,
                                                 const std::string& description) = 0;

  // The main thread's queue: only it touches menus, alerts and windows.
  virtual Queue& mainQueue() = 0;
  // Concurrent background queues.
  virtual Queue& globalQueue(QualityOfService qos) = 0;
  // A timer on the main loop that calls `fire` every `interval` until invalidated.
  virtual std::shared_ptr<Timer> scheduledRepeatingTimer(std::chrono::milliseconds interval,
                                                         std::function<void()> fire) = 0;

  // Shows the alert and returns when the user has dismissed it (main thread).
  virtual void runModal(const Alert& alert) = 0;
  // Opens a web address in the browser, a file in its default app or a
  // folder in the file browser; false when that could not be asked for.
  virtual bool openURL(const std::string& target) = 0;
  virtual void activateIgnoringOtherApps() = 0;
  virtual void showWindow(std::shared_ptr<Window> window) = 0;
  virtual void terminate() = 0;
};

}  // namespace macapp
