#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"

namespace macapp {

// App-wide settings, fixed when the app starts.
struct Settings {
  std::string launchdLabel = "app.quillstar.server";
  std::string relayURL = "wss://relay.quillstar.app";
  std::string provisionURL = "https://relay.quillstar.app/provision";
  std::string webDashboardURL = "https://app.quillstar.app/machines";
  std::string launchctlPath = "/bin/launchctl";
  // The agent's health endpoint; its port is the one written into config.env.
  std::string healthURL = "http://127.0.0.1:8765/healthz";

  // The defaults, with NOLVANTA_PROVISION_URL, NOLVANTA_RELAY_URL,
  // NOLVANTA_DASHBOARD_URL and NOLVANTA_LAUNCHCTL taking over when set.
  static Settings fromEnvironment();
};

// How long the network steps may take. Only tests shorten them.
struct Timeouts {
  std::chrono::milliseconds provisionRequest{12000};  // idle time-out of the request
  std::chrono::milliseconds provisionWait{15000};     // cap on waiting for its completion
  std::chrono::milliseconds healthRequest{1500};
  std::chrono::milliseconds healthWait{2000};
};

struct ProvisionResponse {
  std::string deviceID;
  std::string serverToken;
  std::string clientToken;
};

// The one object that knows the installation's paths: it provisions the
// machine, writes config.env and the launch agent, starts and stops the
// agent through launchctl, checks its health and fetches the pairing text.
// Every operation blocks its caller; call them off the main thread.
class AgentManager {
 public:
  struct Services {
    HttpClient& http;
    ProcessRunner& processes;
    RandomSource& random;
  };

  // Computes the five paths from `homeDirectory` and `bundle`; touches no file.
  AgentManager(std::string homeDirectory, const BundleLocation& bundle, Settings settings,
               Services services, Timeouts timeouts = {});

  const std::string stateDirectory;
  const std::string configPath;
  const std::string logPath;
  const std::string launchAgentPath;
  const std::string bundledAgentPath;

  // Creates the state directory when missing and sets its mode to 0700.
  void ensureStateDirectoryExists();
  // Makes sure the bundled agent exists and config.env is in place,
  // provisioning the device and writing the file when it is missing.
  Result<void> ensureConfigured();

  // The shell command line that starts the agent with config.env exported.
  std::string agentCommand() const;
  // Writes the launch agent's property list (mode 0600).
  Result<void> writeLaunchAgent();
  // Loads the job and (re)starts the agent; launchctl failures are absorbed.
  void start();
  // Stops the agent and unloads the job; fails only when both tries fail.
  Result<void> stop();
  // True when the health endpoint answered 200 within the time limits.
  bool isAgentHealthy();
  // What the agent prints on standard output when run with --print-qr.
  Result<std::string> pairingQROutput();

 private:
  Result<ProvisionResponse> provisionDevice();
  std::string launchAgentPlist() const;
  Result<std::string> launchctl(std::vector<std::string> arguments);

  std::string homeDirectory_;
  Settings settings_;
  Services services_;
  Timeouts timeouts_;
  // guards the files this object writes: ensureConfigured and
  // writeLaunchAgent run one after the other, never interleaved
  std::mutex writeMu;
};

// `byteCount` random bytes as lower-case hexadecimal text.
Result<std::string> randomHex(RandomSource& random, size_t byteCount);

// Writes `content` to `target` through the sibling "<target>.tmp", which is
// renamed over the target in one step, and gives the file `mode`. The
// target is at every moment either its old self or the complete new content.
Result<void> atomicWrite(std::string_view content, const std::string& target, mode_t mode);

// Runs a command to its end. Exit status 0 gives its standard output as
// written; otherwise processFailed with the trimmed standard error, or the
// trimmed standard output when standard error is empty. A stream that is not
// valid UTF-8 counts as empty.
Result<std::string> runProcess(ProcessRunner& runner, const std::string& path,
                               const std::vector<std::string>& arguments);

}  // namespace macapp
