// The agent's server inside the test process, for set-ups and limits the
// binary is never started with.
#pragma once

#include <memory>
#include <string>

#include "server/desktop_server.h"
#include "testclient.h"

namespace qstest {

// Starts the agent's server in this process on a free loopback port: device
// "dev-1", PIN "1357", dir its only allowed root; what o already holds
// (limits, history store, terminal slots, audit log) is kept. Returns the
// server with its port, or none.
inline std::shared_ptr<server::DesktopServer> StartInProcess(const std::string& dir,
                                                             server::ServerOptions o,
                                                             unsigned short& port) {
  o.cfg.DeviceID = "dev-1";
  o.cfg.AllowedPaths = {dir};
  o.auth = std::shared_ptr<auth::Auth>(auth::New("secret", "dev-1").value());
  o.pinHash = bcryptHash("1357");
  auto s = server::NewDesktopServer(std::move(o));
  if (!s) return nullptr;
  auto bound = (*s)->Listen("127.0.0.1", "0", 1);
  if (!bound) return nullptr;
  port = *bound;
  return *s;
}

}  // namespace qstest
