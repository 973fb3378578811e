#include "app_delegate.h"

namespace macapp {

namespace {
constexpr double kQRWidth = 680;
constexpr double kQRHeight = 520;
constexpr std::chrono::milliseconds kRefreshInterval{5000};
}  // namespace

QRWindowController::QRWindowController(const std::string& text) {
  auto textView = std::make_shared<TextView>();
  textView->frame = Rect{0, 0, kQRWidth, kQRHeight};
  textView->editable = false;
  textView->selectable = true;
  textView->font = Font{true, 11, FontWeight::Regular};
  textView->string = text;

  auto scrollView = std::make_shared<ScrollView>();
  scrollView->frame = textView->frame;
  scrollView->hasVerticalScroller = true;
  scrollView->documentView = textView;

  window_ = std::make_shared<Window>();
  window_->contentRect = Rect{0, 0, kQRWidth, kQRHeight};
  window_->styleMask = Titled | Closable | Miniaturizable | Resizable;
  window_->backing = BackingStore::Buffered;
  window_->defer = false;
  window_->centered = true;
  window_->title = "Nolvanta Pairing QR";
  window_->contentView = scrollView;
}

AppDelegate::AppDelegate(Application& app, std::shared_ptr<AgentManager> manager,
                         std::string webDashboardURL)
    : app_(app),
      statusItem_(app.statusItem()),
      manager_(std::move(manager)),
      statusMenuItem_(std::make_shared<MenuItem>("Status: Checking...", nullptr, "")),
      webDashboardURL_(std::move(webDashboardURL)) {}

void AppDelegate::onChange(std::function<void()> listener) {
  changeListeners_.push_back(std::move(listener));
}

void AppDelegate::notifyChanged() {
  // A copy, so that a listener may add another without upsetting the loop.
  const auto listeners = changeListeners_;
  for (const auto& listener : listeners) listener();
}

void AppDelegate::setStatusTitle(std::string title) {
  if (statusMenuItem_->title() == title) return;
  statusMenuItem_->setTitle(std::move(title));
  notifyChanged();
}

void AppDelegate::applicationDidFinishLaunching() {
  app_.setActivationPolicy(ActivationPolicy::Accessory);
  if (StatusBarButton* button = statusItem_->button()) {
    if (auto image = app_.systemSymbolImage("terminal", "Nolvanta"))
      button->setImage(*image);
    else
      button->setTitle("Nolvanta");
  }

  // Menu actions reach the delegate only while it exists.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto action = [weak](void (AppDelegate::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  auto menu = std::make_shared<Menu>();
  statusMenuItem_->setEnabled(false);
  menu->addItem(statusMenuItem_);
  menu->addItem(MenuItem::separatorItem());
  menu->addItem(
      std::make_shared<MenuItem>("Open Web Dashboard", action(&AppDelegate::openDashboard), ""));
  menu->addItem(
      std::make_shared<MenuItem>("Show Pairing QR", action(&AppDelegate::showPairingQR), ""));
  menu->addItem(MenuItem::separatorItem());
  menu->addItem(std::make_shared<MenuItem>("Start Agent", action(&AppDelegate::startAgent), ""));
  menu->addItem(std::make_shared<MenuItem>("Stop Agent", action(&AppDelegate::stopAgent), ""));
  menu->addItem(
      std::make_shared<MenuItem>("Restart Agent", action(&AppDelegate::restartAgent), ""));
  menu->addItem(MenuItem::separatorItem());
  menu->addItem(std::make_shared<MenuItem>("View Logs", action(&AppDelegate::viewLogs), ""));
  menu->addItem(std::make_shared<MenuItem>("Open Settings Folder",
                                           action(&AppDelegate::openSettingsFolder), ""));
  menu->addItem(MenuItem::separatorItem());
  menu->addItem(std::make_shared<MenuItem>("Quit Nolvanta", action(&AppDelegate::quit), "q"));
  statusItem_->setMenu(menu);
  notifyChanged();

  refreshStatus();
  timer_ = app_.scheduledRepeatingTimer(kRefreshInterval, [weak] {
    if (auto self = weak.lock()) self->refreshStatus();
  });
}

void AppDelegate::refreshStatus() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  app_.globalQueue(QualityOfService::Utility).async([this_app = &app_, manager = manager_, weak] {
    bool healthy = manager->isAgentHealthy();
    this_app->mainQueue().async([weak, healthy] {
      if (auto self = weak.lock())
        self->setStatusTitle(healthy ? "Status: Local agent running"
                                     : "Status: Local agent stopped");
    });
  });
}

void AppDelegate::showErrorAlert(const Error& error) {
  Alert alert = Alert::alertWithError(error);
  alert.messageText = "Nolvanta Agent Error";
  app_.runModal(alert);
}

void AppDelegate::runAgentAction(const std::string& title, Work work) {
  setStatusTitle("Status: " + title);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  app_.globalQueue(QualityOfService::UserInitiated)
      .async([this_app = &app_, manager = manager_, weak, work = std::move(work)] {
        Result<void> done = work(*manager);
        this_app->mainQueue().async([weak, done = std::move(done)] {
          auto self = weak.lock();
          if (!self) return;
          if (!done) self->showErrorAlert(done.error());
          self->refreshStatus();
        });
      });
}

void AppDelegate::startAgent() {
  runAgentAction("Starting agent...", [](AgentManager& m) -> Result<void> {
    if (auto r = m.ensureConfigured(); !r) return r;
    if (auto r = m.writeLaunchAgent(); !r) return r;
    m.start();
    return {};
  });
}

void AppDelegate::stopAgent() {
  runAgentAction("Stopping agent...", [](AgentManager& m) { return m.stop(); });
}

void AppDelegate::restartAgent() {
  runAgentAction("Restarting agent...", [](AgentManager& m) -> Result<void> {
    (void)m.stop();
    if (auto r = m.ensureConfigured(); !r) return r;
    if (auto r = m.writeLaunchAgent(); !r) return r;
    m.start();
    return {};
  });
}

void AppDelegate::showPairingQR() {
  setStatusTitle("Status: Preparing pairing QR...");
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  app_.globalQueue(QualityOfService::UserInitiated)
      .async([this_app = &app_, manager = manager_, weak] {
        Result<std::string> text = std::unexpected(NolvantaError::processFailed(""));
        if (auto configured = manager->ensureConfigured(); !configured)
          text = std::unexpected(configured.error());
        else
          text = manager->pairingQROutput();
        this_app->mainQueue().async([weak, text = std::move(text)] {
          auto self = weak.lock();
          if (!self) return;
          if (!text) {
            self->showErrorAlert(text.error());
            self->refreshStatus();
            return;
          }
          self->qrWindow_ = std::make_shared<QRWindowController>(*text);
          self->notifyChanged();
          self->qrWindow_->showWindow(self->app_);
          self->app_.activateIgnoringOtherApps();
          self->refreshStatus();
        });
      });
}

void AppDelegate::openDashboard() { (void)app_.openURL(webDashboardURL_); }

void AppDelegate::viewLogs() {
  manager_->ensureStateDirectoryExists();
  (void)app_.openURL(manager_->logPath);
}

void AppDelegate::openSettingsFolder() {
  manager_->ensureStateDirectoryExists();
  (void)app_.openURL(manager_->stateDirectory);
}

void AppDelegate::quit() { app_.terminate(); }

}  // namespace macapp
