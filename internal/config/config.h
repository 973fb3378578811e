// The agent's configuration: read once from QUILLSTAR_* environment
// variables at start-up, then only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace config {

// The relay URL advertised for pairing when none is configured.
inline constexpr std::string_view kDefaultRelayURL = "wss://relay.quillstar.app";

struct Config {
  std::string Port;
  std::string RelayURL;
  std::string DeviceID;
  std::vector<std::string> AllowedPaths;
  std::string JWTSecret;
  std::string RelayServerToken;
  std::string RelayClientToken;
  std::string MongoURI;
  std::string MongoDBName;
  // The one address to listen on, trimmed; empty listens on every interface.
  // Start-up refuses a value that is not an IPv4 or IPv6 address.
  std::string ListenAddress;
};

// Builds the Config from the environment; never fails. A variable set to the
// empty string counts as unset.
Config Load();

// Splits at every "," and ":", trims white space, drops empty pieces, keeps
// the order.
std::vector<std::string> splitAllowedPaths(std::string_view value);

// ~/.quillstar/<name>, cleaned; relative to the working directory when the
// home directory is unknown.
std::string defaultStatePath(std::string_view name);

// SHELL trimmed, or "/bin/zsh".
std::string defaultShell();

// Variables that carry the agent's secrets. The agent reads them at start-up;
// no program it starts (commands, terminals, git) may see them.
inline constexpr std::string_view kSecretVariables[] = {
    "QUILLSTAR_JWT_SECRET",          // signs session tokens: whoever has it can log in
    "QUILLSTAR_RELAY_SERVER_TOKEN",  // the agent's credential with the relay
    "QUILLSTAR_RELAY_CLIENT_TOKEN",  // handed out only through pairing
    "QUILLSTAR_MONGO_URI",           // may hold a database password
};

// True for a "NAME=value" entry whose NAME is one of kSecretVariables.
bool IsSecretEntry(std::string_view entry);

// The environment a child of the agent starts with: the agent's own, in
// order, without the entries that IsSecretEntry names.
std::vector<std::string> ChildEnvironment();

}  // namespace config
