// Nolvanta: installs, runs and pairs the local quillstar-server agent.
//
// On this machine the menu is drawn in the terminal: Up/Down and Enter
// choose an item, q quits; Enter or Esc dismisses an alert; the pairing view
// scrolls with Up, Down, PageUp and PageDown and closes with Esc or q.
// NOLVANTA_PROVISION_URL, NOLVANTA_RELAY_URL, NOLVANTA_DASHBOARD_URL and
// NOLVANTA_LAUNCHCTL replace the built-in relay, dashboard and launchctl.

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "agent_manager.h"
#include "app_delegate.h"
#include "system_services.h"
#include "terminal_app.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const macapp::Settings settings = macapp::Settings::fromEnvironment();

  macapp::CurlHttpClient http;
  macapp::PosixProcessRunner processes;
  macapp::SodiumRandom random;
  auto manager = std::make_shared<macapp::AgentManager>(
      macapp::currentHomeDirectory(), macapp::currentBundle(), settings,
      macapp::AgentManager::Services{http, processes, random});
  {
    macapp::TerminalApplication app(STDIN_FILENO, STDOUT_FILENO, processes);
    auto delegate = std::make_shared<macapp::AppDelegate>(app, manager, settings.webDashboardURL);
    // The menu is drawn again when its model changes, not on every wake-up.
    delegate->onChange([&app] { app.setNeedsDisplay(); });
    app.run([&] { delegate->applicationDidFinishLaunching(); });
    // Quitting leaves the agent as it is; only the app's own requests end,
    // so that the background work waiting on them finishes promptly.
    http.cancelAll();
  }
  return 0;
}
