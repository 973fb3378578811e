// PLACEHOLDER until the exec handlers land: answers as an unknown type.
#include "server/server.h"
#include "transport/protocol.h"
namespace server {
void connState::handleExec(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::handleExecCancel(const Request& r) { writeError(r.ReqID, transport::kErrUnknownMessage, transport::kMsgUnknownMessage); }
void connState::cancelAllExec() {}
}  // namespace server
