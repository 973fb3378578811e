// LIST_DIR, READ_FILE, WRITE_FILE and GIT_DIFF over the path-guarded file
// manager, and on the channel FILE_GET and FILE_PUT, which move a file's
// bytes as a stream. Every refusal travels under its code, with the code as
// message.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "audit/audit.h"
#include "base/context.h"
#include "files/files.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;

namespace {

// FILE_GET reads a file in pieces of this: a few records each, and all the
// reader holds beside the connection's bounded queue.
constexpr std::size_t kFilePiece = 256 * 1024;

std::string sizePayload(std::uint64_t size) {
  jsoncodec::Writer w;
  w.BeginObject().Key("size").Uint(size).EndObject();
  return w.str();
}

// The content of a FILE_PUT, written as its Data items come, on the
// connection's thread: a slow disk holds the reading of the socket back, and
// TCP the client. A thread of the commands' watches it meanwhile (watch) and
// ends it when nothing has come for the idle time or when it is cancelled.
// However it ends (its end, a failed write, idleness, a cancel, the stream
// dropped with the connection), the write is finished or its temporary file
// removed, and done is called once at most.
class putStream final : public streamHandler {
 public:
  // done is called once, with the write's outcome and its size, by the
  // thread that ended it and with no lock held.
  using Done =
      std::function<void(const streamHandler* self, std::error_code ec, std::uint64_t size)>;
  putStream(files::StreamWrite w, std::chrono::nanoseconds idle, Done done)
      : w_(std::move(w)),
        idle_(idle),
        lastData_(std::chrono::steady_clock::now()),
        done_(std::move(done)) {}

  bool onData(channel::Part part, std::string&& bytes) override {
    // Only input belongs to a write; anything else is not the file's.
    if (part != channel::Part::Input) return true;
    std::unique_lock lock(mu_);
    if (!w_) return true;
    lastData_ = std::chrono::steady_clock::now();
    if (auto ec = w_->Append(bytes)) end(lock, ec);
    return true;
  }
  void onEnd(channel::Part part) override {
    if (part != channel::Part::Input) return;
    std::unique_lock lock(mu_);
    if (!w_) return;
    files::StreamWrite w = std::move(*w_);
    w_.reset();
    lock.unlock();
    cv_.notify_all();
    std::error_code ec = w.Commit();
    done_(this, ec, w.Size());
  }

  // On the write's thread: returns once the write has ended, ending it
  // itself when nothing has come for the idle time (DeadlineExceeded) or
  // when ctx or stop is cancelled (Canceled).
  void watch(const base::ContextPtr& ctx, std::stop_token stop) {
    auto wake = [this] {
      { std::scoped_lock lock(mu_); }  // a watcher about to wait sees the change
      cv_.notify_all();
    };
    std::stop_callback onCancel(ctx->Token(), wake);
    std::stop_callback onStop(stop, wake);
    std::unique_lock lock(mu_);
    while (w_) {
      if (ctx->Cancelled() || stop.stop_requested())
        return end(lock, make_error_code(base::CtxErrc::Canceled));
      const auto until = lastData_ + idle_;
      if (std::chrono::steady_clock::now() >= until)
        return end(lock, make_error_code(base::CtxErrc::DeadlineExceeded));
      cv_.wait_until(lock, until);
    }
  }

 private:
  // mu_ held by lock: ends the write without its end (the temporary file
  // goes with it), then reports with the lock released.
  void end(std::unique_lock<std::mutex>& lock, std::error_code ec) {
    std::uint64_t size = w_->Size();
    w_.reset();
    lock.unlock();
    cv_.notify_all();
    done_(this, ec, size);
  }

  std::mutex mu_;  // guards w_ and lastData_
  std::condition_variable cv_;
  std::optional<files::StreamWrite> w_;  // none once the write has ended
  const std::chrono::nanoseconds idle_;
  std::chrono::steady_clock::time_point lastData_;
  Done done_;
};

}  // namespace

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

bool connState::decodeFileStreamRequest(const Request& r, std::uint32_t& stream,
                                        std::string& path) {
  // Byte streams exist only on the channel; elsewhere these are unknown.
  if (!onChannel()) {
    writeError(r.ReqID, sessionError(Refusal::UnknownMessage));
    return false;
  }
  jsoncodec::Fields f;
  f.Add("stream", stream).Add("path", path);
  if (!decodePayload(r, f)) return false;
  if (stream != 0) return true;
  writeError(r.ReqID, sessionError(Refusal::InvalidPayload));
  return false;
}

void connState::handleFileGet(const Request& r) {
  std::uint32_t stream = 0;
  std::string path;
  if (!decodeFileStreamRequest(r, stream, path)) return;
  auto opened = server_->files->OpenForReading(path);
  if (!opened) return writeError(r.ReqID, fileError(opened.error(), tp::kErrReadFile));
  // A read takes one of the connection's command slots: its thread is
  // bounded as theirs are, and EXEC_CANCEL with its req_id stops it too.
  if (!tryAcquireExecSlot()) return writeError(r.ReqID, execError(Refusal::TooManyExec));

  base::ContextPtr child = ctx_->Child();
  std::string reqID = r.ReqID;
  registerExec(reqID, [child] { child->Cancel(); });
  auto settle = commandSettler(reqID, child);  // before the reply
  auto reader = std::make_shared<files::FileReader>(std::move(*opened));
  auto body = [this, reader, stream, reqID, child, settle](std::stop_token stop) {
    try {
      std::string piece(kFilePiece, '\0');
      std::uint64_t sent = 0;
      std::error_code failed;
      for (;;) {
        if (child->Cancelled() || stop.stop_requested()) {
          failed = make_error_code(base::CtxErrc::Canceled);
          break;
        }
        auto n = reader->Read(piece);
        if (!n) {
          failed = n.error();
          break;
        }
        if (*n == 0) break;
        // Waits while the connection's queue is full: the client's pace.
        if (!writeData(stream, channel::Part::Output, std::string_view(piece.data(), *n))) {
          settle();  // the connection has failed: nobody hears a reply
          return;
        }
        sent += *n;
      }
      settle();
      if (failed) return writeError(reqID, fileError(failed, tp::kErrReadFile));
      writeMessage(tp::kOK, "", reqID, sizePayload(sent));
    } catch (const std::exception&) {
      // Nothing escapes the thread; the slot and the entry are given back below.
    }
    settle();
  };
  if (!startCommandThread(child, std::move(body))) {
    settle();
    refuseNoThread(reqID);
  }
}

void connState::handleFilePut(const Request& r) {
  std::uint32_t stream = 0;
  std::string path;
  if (!decodeFileStreamRequest(r, stream, path)) return;
  // An open write holds one of the connection's command slots, as a read
  // does: its descriptors and its temporary file are bounded as a
  // command's are, and EXEC_CANCEL with its req_id ends it. Taken before
  // anything is opened. A refusal comes at once; the stream is never
  // registered, so the data the client sent on meanwhile is dropped as it
  // comes.
  if (!tryAcquireExecSlot()) return writeError(r.ReqID, execError(Refusal::TooManyExec));
  base::ContextPtr child = ctx_->Child();
  const std::string reqID = r.ReqID;
  auto settle = commandSettler(reqID, child);  // before the reply
  auto w = server_->files->BeginWrite(path);
  if (!w) {
    settle();
    auditLog(audit::type::FileWrite, reqID, audit::result::Error);
    return writeError(reqID, fileError(w.error(), tp::kErrWriteFile));
  }
  auto done = [this, stream, reqID, settle](const streamHandler* self, std::error_code ec,
                                            std::uint64_t size) {
    dropStream(stream, self);
    settle();
    if (ec) {
      auditLog(audit::type::FileWrite, reqID, audit::result::Error);
      return writeError(reqID, fileError(ec, tp::kErrWriteFile));
    }
    auditLog(audit::type::FileWrite, reqID, audit::result::OK);
    writeMessage(tp::kOK, "", reqID, sizePayload(size));
  };
  auto put = std::make_shared<putStream>(std::move(*w), server_->limits.FilePutIdleTimeout,
                                         std::move(done));
  if (!registerStream(stream, put)) {
    settle();
    return writeError(reqID, sessionError(Refusal::InvalidPayload));  // the id is in use
  }
  registerExec(reqID, [child] { child->Cancel(); });
  if (!startCommandThread(child, [put, child](std::stop_token stop) { put->watch(child, stop); })) {
    dropStream(stream, put.get());
    settle();
    refuseNoThread(reqID);
  }
}

}  // namespace server
