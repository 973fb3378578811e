// The live terminal registry's entry: one running terminal, shared by every
// connection attached to it.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "pty/session.h"
#include "server/server.h"

namespace server {

struct livePTYSession {
  std::string sessionID;  // exactly as the creating request sent it
  std::shared_ptr<pty::Session> sess;
  // Not owning: a connection leaves every set (unsubscribePTY) before it goes
  // away. Guarded by DesktopServer::ptyMu.
  std::set<std::weak_ptr<connState>, std::owner_less<std::weak_ptr<connState>>> subscribers;
};

}  // namespace server
