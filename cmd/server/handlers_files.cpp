// LIST_DIR, READ_FILE, WRITE_FILE and GIT_DIFF over the path-guarded file
// manager. Every refusal travels under its code, with the code as message.
#include "audit/audit.h"
#include "files/files.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;

void connState::handleListDir(const Request& r) {
  std::string path;
  jsoncodec::Fields f;
  f.Add("path", path);
  if (!decodePayload(r, f)) return;
  auto entries = server_->files->ListDir(path);
  if (!entries) return writeError(r.ReqID, fileError(entries.error(), tp::kErrListDir));
  jsoncodec::Writer w;
  files::WriteJSON(w, *entries);
  writeMessage(tp::kOK, "", r.ReqID, w.str());
}

void connState::handleReadFile(const Request& r) {
  std::string path;
  jsoncodec::Fields f;
  f.Add("path", path);
  if (!decodePayload(r, f)) return;
  auto content = server_->files->ReadFile(path);
  if (!content) return writeError(r.ReqID, fileError(content.error(), tp::kErrReadFile));
  // The content is escaped straight into the reply's frame, with room for
  // the escapes of ordinary text (a line feed every few dozen bytes) so
  // that the buffer of a 10 MiB file does not have to grow.
  writeFrame(tp::EncodeMessageWith(tp::kOK, "", r.ReqID, content->size() + content->size() / 16 + 32,
                                   [&](jsoncodec::Writer& w) {
                                     w.BeginObject().Field("content", *content).EndObject();
                                   }));
}

void connState::handleWriteFile(const Request& r) {
  std::string path;
  jsoncodec::TextView content;  // up to 10 MiB: read in place from the request
  jsoncodec::Fields f;
  f.Add("path", path).Add("content", content);
  if (!decodePayload(r, f)) return;
  // Closed when the handler returns, after the reply has been handed to the
  // I/O thread: freeing the replaced file's blocks does not delay it.
  files::ReplacedFile replaced;
  if (auto ec = server_->files->WriteFile(path, content.view(), &replaced)) {
    auditLog(audit::type::FileWrite, r.ReqID, audit::result::Error);
    return writeError(r.ReqID, fileError(ec, tp::kErrWriteFile));
  }
  auditLog(audit::type::FileWrite, r.ReqID, audit::result::OK);
  writeMessage(tp::kOK, "", r.ReqID, jsoncodec::StringMap({{"status", "ok"}}));
}

void connState::handleGitDiff(const Request& r) {
  std::string repo, file;
  jsoncodec::Fields f;
  f.Add("repo_path", repo).Add("file_path", file);
  if (!decodePayload(r, f)) return;
  auto diff = server_->files->GitDiff(repo, file);
  if (!diff) return writeError(r.ReqID, fileError(diff.error(), tp::kErrGitDiff));
  jsoncodec::Writer w;
  files::WriteJSON(w, *diff);
  writeMessage(tp::kOK, "", r.ReqID, w.str());
}

}  // namespace server
