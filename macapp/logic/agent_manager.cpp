#include "agent_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <semaphore>

#include "text.h"

namespace macapp {

namespace {

// Joins path pieces; `base` keeps no trailing slash ("/" stays "/").
std::string joinPath(std::string base, std::string_view name) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base += '/';
  base += name;
  return base;
}

std::string parentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `path` with its missing parents and default attributes.
Result<void> createDirectories(const std::string& path) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(fileError(errno, "Could not create the folder", prefix));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fileError(errno, "Could not create the folder", path));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fileError(ENOTDIR, "Could not create the folder", path));
  return {};
}

Result<void> writeWhole(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::error_code(errno, std::system_category()), ""));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string getenvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::move(fallback);
}

// Reads one required string member of the relay's reply.
Result<std::string> requiredString(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr)
    return std::unexpected(Error(boost::json::make_error_code(boost::json::error::not_found),
                                 "The relay's reply could not be read: the member \"" +
                                     std::string(key) + "\" is missing."));
  if (!v->is_string())
    return std::unexpected(Error(boost::json::make_error_code(boost::json::error::not_string),
                                 "The relay's reply could not be read: the member \"" +
                                     std::string(key) + "\" is not a string."));
  return std::string(v->as_string());
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  s.provisionURL = getenvOr("NOLVANTA_PROVISION_URL", s.provisionURL);
  s.relayURL = getenvOr("NOLVANTA_RELAY_URL", s.relayURL);
  s.webDashboardURL = getenvOr("NOLVANTA_DASHBOARD_URL", s.webDashboardURL);
  s.launchctlPath = getenvOr("NOLVANTA_LAUNCHCTL", s.launchctlPath);
  return s;
}

AgentManager::AgentManager(std::string homeDirectory, const BundleLocation& bundle,
                           Settings settings, Services services, Timeouts timeouts)
    : stateDirectory(joinPath(homeDirectory, ".quillstar")),
      configPath(joinPath(stateDirectory, "config.env")),
      logPath(joinPath(stateDirectory, "server.log")),
      launchAgentPath(joinPath(joinPath(joinPath(homeDirectory, "Library"), "LaunchAgents"),
                               settings.launchdLabel + ".plist")),
      bundledAgentPath(
          bundle.resourceDirectory
              ? joinPath(*bundle.resourceDirectory, "quillstar-server")
              : joinPath(bundle.bundleDirectory, "Contents/Resources/quillstar-server")),
      homeDirectory_(std::move(homeDirectory)),
      settings_(std::move(settings)),
      services_(services),
      timeouts_(timeouts) {
  while (homeDirectory_.size() > 1 && homeDirectory_.back() == '/') homeDirectory_.pop_back();
}

void AgentManager::ensureStateDirectoryExists() {
  (void)createDirectories(stateDirectory);
  (void)::chmod(stateDirectory.c_str(), 0700);
}

Result<void> AgentManager::ensureConfigured() {
  std::scoped_lock lock(writeMu);
  ensureStateDirectoryExists();
  if (!exists(bundledAgentPath))
    return std::unexpected(NolvantaError::missingBundledAgent(bundledAgentPath));
  // An existing file, whatever it holds, is the configuration: provisioning
  // again takes deleting it.
  if (exists(configPath)) return {};

  auto reply = provisionDevice();
  if (!reply) return std::unexpected(reply.error());
  auto secret = randomHex(services_.random, 32);
  if (!secret) return std::unexpected(secret.error());

  std::string text;
  for (const auto& line : {
           envLine("QUILLSTAR_DEVICE_ID", reply->deviceID),
           envLine("QUILLSTAR_JWT_SECRET", *secret),
           envLine("QUILLSTAR_RELAY_SERVER_TOKEN", reply->serverToken),
           envLine("QUILLSTAR_RELAY_CLIENT_TOKEN", reply->clientToken),
           envLine("QUILLSTAR_RELAY_URL", settings_.relayURL),
           envLine("QUILLSTAR_PORT", "8765"),
           envLine("QUILLSTAR_ALLOWED_PATHS", homeDirectory_),
       }) {
    text += line;
    text += '\n';
  }
  if (auto written = atomicWrite(text, configPath, 0600); !written) return written;
  if (!exists(logPath)) {
    if (auto written = atomicWrite("", logPath, 0600); !written) return written;
  }
  return {};
}

Result<ProvisionResponse> AgentManager::provisionDevice() {
  // The slot is shared with the completion, which may run after the wait
  // has given up; `closed` tells it that its result is no longer wanted.
  struct resultSlot {
    std::mutex mu;  // guards value and closed
    std::optional<Result<std::string>> value;
    bool closed = false;
    std::binary_semaphore done{0};
  };
  auto slot = std::make_shared<resultSlot>();

  services_.http.start(HttpRequest{"POST", settings_.provisionURL, timeouts_.provisionRequest},
                       [slot](Result<HttpResponse> response) {
                         Result<std::string> body = std::unexpected(
                             NolvantaError::provisionFailed("Relay did not return 200"));
                         if (!response)
                           body = std::unexpected(response.error());
                         else if (response->statusCode == 200)
                           body = std::move(response->body);
                         {
                           std::scoped_lock lock(slot->mu);
                           if (slot->closed) return;  // late: the caller has moved on
                           slot->value = std::move(body);
                         }
                         slot->done.release();
                       });
  (void)slot->done.try_acquire_for(timeouts_.provisionWait);

  Result<std::string> body = std::unexpected(NolvantaError::provisionFailed("No response"));
  {
    std::scoped_lock lock(slot->mu);
    slot->closed = true;
    if (slot->value) body = std::move(*slot->value);
  }
  if (!body) return std::unexpected(body.error());

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*body, ec);
  if (ec)
    return std::unexpected(Error(
        ec, "The relay's reply could not be read: it is not valid JSON (" + ec.message() + ")."));
  if (!doc.is_object())
    return std::unexpected(Error(boost::json::make_error_code(boost::json::error::not_object),
                                 "The relay's reply could not be read: it is not a JSON object."));
  const auto& obj = doc.as_object();
  ProvisionResponse out;
  for (auto [key, field] :
       {std::pair{"device_id", &out.deviceID}, std::pair{"server_token", &out.serverToken},
        std::pair{"client_token", &out.clientToken}}) {
    auto value = requiredString(obj, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (out.deviceID.empty() || out.serverToken.empty() || out.clientToken.empty())
    return std::unexpected(
        NolvantaError::provisionFailed("Relay response was missing required fields"));
  return out;
}

std::string AgentManager::agentCommand() const {
  return "set -a; source " + shellQuote(configPath) + "; set +a; exec " +
         shellQuote(bundledAgentPath);
}

std::string AgentManager::launchAgentPlist() const {
  const std::string log = xmlEscape(logPath);
  const std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
      R"(<plist version="1.0">)",
      "<dict>",
      "    <key>Label</key>",
      "    <string>" + settings_.launchdLabel + "</string>",
      "    <key>ProgramArguments</key>",
      "    <array>",
      "        <string>/bin/zsh</string>",
      "        <string>-lc</string>",
      "        <string>" + xmlEscape(agentCommand()) + "</string>",
      "    </array>",
      "    <key>RunAtLoad</key>",
      "    <true/>",
      "    <key>KeepAlive</key>",
      "    <true/>",
      "    <key>StandardOutPath</key>",
      "    <string>" + log + "</string>",
      "    <key>StandardErrorPath</key>",
      "    <string>" + log + "</string>",
      "</dict>",
      "</plist>",
  };
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Result<void> AgentManager::writeLaunchAgent() {
  std::scoped_lock lock(writeMu);
  if (auto made = createDirectories(parentDirectory(launchAgentPath)); !made) return made;
  return atomicWrite(launchAgentPlist(), launchAgentPath, 0600);
}

Result<std::string> AgentManager::launchctl(std::vector<std::string> arguments) {
  return runProcess(services_.processes, settings_.launchctlPath, arguments);
}

void AgentManager::start() {
  const std::string domain = "gui/" + std::to_string(::getuid());
  const std::string serviceTarget = domain + "/" + settings_.launchdLabel;
  if (!launchctl({"bootstrap", domain, launchAgentPath})) {
    // Most often the job is loaded already: restart it and load the file the
    // older way; both may fail without consequence.
    (void)launchctl({"kickstart", "-k", serviceTarget});
    (void)launchctl({"load", launchAgentPath});
  }
  (void)launchctl({"kickstart", "-k", serviceTarget});
}

Result<void> AgentManager::stop() {
  const std::string domain = "gui/" + std::to_string(::getuid());
  if (launchctl({"bootout", domain, launchAgentPath})) return {};
  auto unloaded = launchctl({"unload", launchAgentPath});
  if (!unloaded) return std::unexpected(unloaded.error());
  return {};
}

bool AgentManager::isAgentHealthy() {
  // Shared with the completion, which may outlive this call.
  struct check {
    std::atomic<bool> healthy{false};
    std::binary_semaphore done{0};
  };
  auto state = std::make_shared<check>();
  services_.http.start(HttpRequest{"GET", settings_.healthURL, timeouts_.healthRequest},
                       [state](Result<HttpResponse> response) {
                         if (response && response->statusCode == 200) state->healthy.store(true);
                         state->done.release();
                       });
  (void)state->done.try_acquire_for(timeouts_.healthWait);
  return state->healthy.load();
}

Result<std::string> AgentManager::pairingQROutput() {
  return runProcess(services_.processes, "/bin/zsh", {"-lc", agentCommand() + " --print-qr"});
}

Result<std::string> randomHex(RandomSource& random, size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  if (!random.fill(bytes))
    return std::unexpected(NolvantaError::provisionFailed("Failed to generate local secret"));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(byteCount * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<void> atomicWrite(std::string_view content, const std::string& target, mode_t mode) {
  const std::string tmp = target + ".tmp";
  // A temporary file left by an earlier failure is replaced, whatever its mode.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fileError(errno, "Could not write", tmp));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(fileError(errno, "Could not write", tmp));
  int err = 0;
  if (auto w = writeWhole(fd, content); !w) err = w.error().code().value();
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // Nothing half-written stays behind.
    (void)::unlink(tmp.c_str());
    return std::unexpected(fileError(err, "Could not write", tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(fileError(errno, "Could not replace", target));
  (void)::chmod(target.c_str(), mode);
  return {};
}

Result<std::string> runProcess(ProcessRunner& runner, const std::string& path,
                               const std::vector<std::string>& arguments) {
  auto ran = runner.run(path, arguments);
  if (!ran) return std::unexpected(ran.error());
  std::string out =
      isValidUTF8(ran->standardOutput) ? std::move(ran->standardOutput) : std::string();
  std::string err = isValidUTF8(ran->standardError) ? std::move(ran->standardError) : std::string();
  if (ran->exitStatus == 0) return out;
  // The choice is made before trimming: white space alone on standard error
  // still wins and gives an empty message.
  return std::unexpected(NolvantaError::processFailed(trimWhitespace(err.empty() ? out : err)));
}

}  // namespace macapp
