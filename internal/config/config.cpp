#include "base/strings.h"
#include "config/config.h"

#include <cstdlib>

#include "base/fsutil.h"

extern char** environ;

namespace config {

namespace {
std::string env(const char* name, std::string_view def = {}) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}
}  // namespace

std::vector<std::string> splitAllowedPaths(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= value.size()) {
    std::size_t j = value.find_first_of(",:", i);
    if (j == std::string_view::npos) j = value.size();
    std::string piece(base::trimSpace(value.substr(i, j - i)));
    if (!piece.empty()) out.push_back(std::move(piece));
    i = j + 1;
  }
  return out;
}

Config Load() {
  Config c;
  c.Port = env("QUILLSTAR_PORT", "8765");
  c.RelayURL = env("QUILLSTAR_RELAY_URL", kDefaultRelayURL);
  c.DeviceID = env("QUILLSTAR_DEVICE_ID");
  std::string allowed = env("QUILLSTAR_ALLOWED_PATHS");
  if (!allowed.empty()) {
    c.AllowedPaths = splitAllowedPaths(allowed);
  } else {
    c.AllowedPaths = {base::homeDir()};
  }
  c.JWTSecret = env("QUILLSTAR_JWT_SECRET");
  c.RelayServerToken = env("QUILLSTAR_RELAY_SERVER_TOKEN");
  c.RelayClientToken = env("QUILLSTAR_RELAY_CLIENT_TOKEN");
  c.MongoURI = env("QUILLSTAR_MONGO_URI");
  c.MongoDBName = env("QUILLSTAR_MONGO_DB", "quillstar");
  c.ListenAddress = std::string(base::trimSpace(env("QUILLSTAR_LISTEN_ADDRESS")));
  return c;
}

std::string defaultStatePath(std::string_view name) {
  std::string home = base::homeDir();
  return base::cleanPath(home.empty() ? ".quillstar/" + std::string(name)
                                      : home + "/.quillstar/" + std::string(name));
}

std::string defaultShell() {
  std::string s(base::trimSpace(env("SHELL")));
  return s.empty() ? "/bin/zsh" : s;
}

bool IsSecretEntry(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view secret : kSecretVariables)
    if (name == secret) return true;
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (!IsSecretEntry(*e)) out.emplace_back(*e);
  return out;
}

}  // namespace config
