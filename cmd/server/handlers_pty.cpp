// PLACEHOLDER until the terminal handlers land: answers as an unknown type.
#include "server/server.h"
#include "transport/protocol.h"
namespace server {
void connState::handlePTYCreate(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYInput(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYResize(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYStop(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYList(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYHistory(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handlePTYDelete(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void DesktopServer::unsubscribePTY(connState*) {}
void DesktopServer::stopAllPTYs() {}
}  // namespace server
