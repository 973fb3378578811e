// ls, cat, get and put: the agent's files, as byte streams of the channel
// or, with an older agent, as text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "cli.h"
#include "client/errors.h"
#include "client/printable.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

namespace {

// The agent refuses a file longer than this, and any message over 16 MiB.
constexpr std::size_t kMaxFile = 10485760;
constexpr std::size_t kMaxMessage = 16u << 20;

int cmdLs(Store& store, Globals& g, const std::vector<std::string>& a) {
  return withSession(
      store, g, a, "ls", {{"--json", false}}, 0, 1, [&](const parsed& p, Session& s, int& status) {
        auto path = absoluteRemote(s, p.pos.empty() ? "" : p.pos[0], &status);
        if (!path) return status;
        auto m = call(s, tp::kListDir, "{\"path\":" + jsonStr(*path) + "}", *path, &status);
        if (!m) return status;
        if (p.opts.contains("--json")) return printJSON(*m);
        std::string out;
        if (m->Payload && m->Payload->is_array()) {
          for (const auto& v : m->Payload->as_array()) {
            std::string name;
            bool isDir = false;
            std::int64_t size = 0;
            jsoncodec::Fields f;
            f.Add("name", name).Add("is_dir", isDir).Add("size", size);
            if (!f.Decode(v)) continue;
            char line[64];
            std::snprintf(line, sizeof line, "%c %12lld  ", isDir ? 'd' : '-',
                          static_cast<long long>(size));
            out += line + Printable(name) + (isDir ? "/" : "") + "\n";
          }
        }
        writeOut(out);
        return 0;
      });
}

// ---- Files as byte streams, with an agent that offers them ------------

// A command makes one file request on its connection, under this stream id.
constexpr std::uint32_t kFileStream = 1;
// put reads and sends the local file in pieces of this and lets no more
// than kPutUnsent wait to be written: its memory is bounded whatever the
// file's size, and TCP holds it to the agent's pace.
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr std::size_t kPutUnsent = 4u << 20;
// A transfer during which nothing moves (no byte, no reply) for this long
// has failed.
constexpr std::chrono::minutes kTransferStall{5};

// The size an OK of FILE_GET or FILE_PUT gives; none when it has none.
std::optional<std::uint64_t> replySize(const tp::Message& m) {
  const auto* obj = m.Payload && m.Payload->is_object() ? &m.Payload->as_object() : nullptr;
  const auto* v = obj ? obj->if_contains("size") : nullptr;
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Waits for the reply to request id while bytes move; progress tells how
// many have moved so far, and a reply is due within kTransferStall of the
// last change. The reply, or the failure printed (status set).
std::optional<tp::Message> awaitTransfer(Session& s, const std::string& id,
                                         const std::function<std::uint64_t()>& progress,
                                         int* status) {
  auto moved = progress();
  auto lastMove = std::chrono::steady_clock::now();
  for (;;) {
    auto m = s.conn().Next(std::chrono::seconds(1));
    if (m && m->ReqID == id) return std::move(*m);
    if (m) continue;
    auto now = std::chrono::steady_clock::now();
    if (m.error() != Errc::Timeout || now - lastMove >= kTransferStall) {
      *status = FailOwn(Explain(m.error(), &s.target()));
      return std::nullopt;
    }
    if (auto n = progress(); n != moved) {
      moved = n;
      lastMove = now;
    }
  }
}

// FILE_GET of path: its bytes go to sink as they come. A sink that returns
// false (it cannot write) has the read cancelled; the caller says why. 0
// once the OK has come with the size of what came; else the failure is
// printed and its status returned.
int fetchFile(Session& s, const std::string& path,
              const std::function<bool(std::string_view)>& sink) {
  std::string id = s.NewReqID();
  const std::string& dev = s.target().Agent.Payload.DeviceID;
  std::uint64_t received = 0;
  bool sinkFailed = false;
  s.conn().SetStreamSink(kFileStream, {[&](channel::Part part, std::string_view bytes) {
                                         if (part != channel::Part::Output || sinkFailed) return;
                                         received += bytes.size();
                                         if (!bytes.empty() && !sink(bytes)) {
                                           sinkFailed = true;
                                           (void)s.conn().SendMessage(tp::kExecCancel, dev, id, "");
                                         }
                                       },
                                       {}});
  struct dropSink {
    Connection& c;
    ~dropSink() { c.DropStreamSink(kFileStream); }
  } drop{s.conn()};
  jsoncodec::Writer w;
  w.BeginObject().Key("stream").Uint(kFileStream).Field("path", path).EndObject();
  if (auto ec = s.conn().SendMessage(tp::kFileGet, dev, id, w.str()))
    return FailOwn(Explain(ec, &s.target()));
  int status = 1;
  auto m = awaitTransfer(
      s, id, [&] { return received; }, &status);
  if (!m) return status;
  if (sinkFailed) return 1;  // the sink's failure, which its caller tells
  if (auto e = ErrorOf(*m)) return Fail(ExplainRemote(*e, path));
  auto size = replySize(*m);
  if (!size || *size != received)
    return Fail("the agent sent " + std::to_string(received) + " bytes of " + path + " but said " +
                (size ? std::to_string(*size) : std::string("nothing of its size")) +
                ": try again");
  return 0;
}

// The temporary file of a get under way, removed by a signal that ends the
// command: no half-written local file is left behind.
char getTempPath[4096];
volatile sig_atomic_t getTempSet = 0;
void onGetSignal(int sig) {
  if (getTempSet) ::unlink(getTempPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // ends the command as the signal would have
}

// get on the channel: the bytes go into a temporary file beside local,
// which takes local's place only once the whole file has come.
int getOverChannel(Session& s, const std::string& path, const std::string& local) {
  const std::string cannotWrite =
      "cannot write " + local + ": check that its folder exists and is writable";
  std::string tmp = base::atomicWriteTempPath(local);
  if (tmp.size() >= sizeof getTempPath) return Fail(cannotWrite);
  std::memcpy(getTempPath, tmp.c_str(), tmp.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = onGetSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Where the system has them, the bytes go into a file without a name in
  // local's folder, named only once all have come: a get ended in any way,
  // SIGKILL too, leaves nothing. Elsewhere the temporary file has its name
  // from the start.
  int fd = -1;
  bool unnamed = false;
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", F_OK) == 0) {
    std::string folder = std::filesystem::path(local).parent_path().string();
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed = fd >= 0;
  }
#endif
  if (!unnamed) {
    getTempSet = 1;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      getTempSet = 0;
      return Fail(cannotWrite);
    }
  }
  // Every way out but the rename removes the named file.
  struct tempFile {
    int fd;
    std::string path;
    bool named;
    bool kept = false;
    ~tempFile() {
      if (fd >= 0) ::close(fd);
      if (named && !kept) ::unlink(path.c_str());
      getTempSet = 0;
    }
  } t{fd, tmp, !unnamed};
  bool writeFailed = false;
  int status = fetchFile(s, path, [&](std::string_view bytes) {
    writeFailed = base::writeAll(t.fd, bytes).value() != 0;
    return !writeFailed;
  });
  if (writeFailed) return Fail(cannotWrite);
  if (status != 0) return status;
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(t.fd, 0666 & ~mask) == 0 && ::fsync(t.fd) == 0;
  if (ok && unnamed) {
    // Named under the temporary name first: the rename below replaces an
    // existing local file in one step, which a link cannot.
    getTempSet = 1;
    std::string self = "/proc/self/fd/" + std::to_string(t.fd);
    ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    t.named = ok;
  }
  ok = ::close(std::exchange(t.fd, -1)) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), local.c_str()) != 0) return Fail(cannotWrite);
  t.kept = true;
  return 0;
}

// put on the channel: the local file is read and sent in pieces, then its
// end; the agent's reply says how it went. refused explains a refusal.
int putOverChannel(Session& s, int fd, const std::string& local, const std::string& path,
                   const std::function<int(const RemoteError&)>& refused) {
  std::string id = s.NewReqID();
  const std::string& dev = s.target().Agent.Payload.DeviceID;
  jsoncodec::Writer w;
  w.BeginObject().Key("stream").Uint(kFileStream).Field("path", path).EndObject();
  if (auto ec = s.conn().SendMessage(tp::kFilePut, dev, id, w.str()))
    return FailOwn(Explain(ec, &s.target()));
  // The data follows at once; a refusal may come back meanwhile, and ends
  // the sending.
  std::optional<tp::Message> reply;
  std::uint64_t sent = 0;
  std::string piece(kFilePiece, '\0');
  while (!reply) {
    for (;;) {
      auto m = s.conn().Next(std::chrono::milliseconds(0));
      if (!m) {
        if (m.error() == Errc::Timeout) break;
        return FailOwn(Explain(m.error(), &s.target()));
      }
      if (m->ReqID == id) {
        reply = std::move(*m);
        break;
      }
    }
    if (reply) break;
    ssize_t n;
    do n = ::read(fd, piece.data(), piece.size());
    while (n < 0 && errno == EINTR);
    // A read that fails ends the command; with the connection the agent
    // drops what it has written.
    if (n < 0) return Fail("cannot read " + local + ": " + base::lastErr().message());
    std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
    if (auto ec = s.conn().SendData(kFileStream, channel::Part::Input, bytes))
      return FailOwn(Explain(ec, &s.target()));
    if (n == 0) break;  // the end is sent
    sent += bytes.size();
    if (auto ec = s.conn().AwaitUnsent(kPutUnsent, kTransferStall))
      return FailOwn(Explain(ec, &s.target()));
  }
  if (!reply) {
    int status = 1;
    reply = awaitTransfer(
        s, id, [] { return std::uint64_t(0); }, &status);
    if (!reply) return status;
  }
  if (auto e = ErrorOf(*reply)) return refused(*e);
  auto size = replySize(*reply);
  if (!size || *size != sent)
    return Fail("the agent stored " +
                (size ? std::to_string(*size) : std::string("an unknown number of")) +
                " bytes of the " + std::to_string(sent) + " sent for " + path + ": try again");
  return 0;
}

// The size of the file at path as the listing of its folder gives it; none
// when the folder cannot be listed or does not hold it.
std::optional<std::int64_t> listedSize(Session& s, const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string folder(slash == 0 ? "/" : p.substr(0, slash));
  std::string_view name = p.substr(slash + 1);
  auto r = s.Call(tp::kListDir, "{\"path\":" + jsonStr(folder) + "}", std::chrono::minutes(5));
  if (!r || ErrorOf(*r) || !r->Payload || !r->Payload->is_array()) return std::nullopt;
  for (const auto& v : r->Payload->as_array()) {
    std::string entry;
    std::int64_t size = -1;
    jsoncodec::Fields f;
    f.Add("name", entry).Add("size", size);
    if (f.Decode(v) && entry == name) return size;
  }
  return std::nullopt;
}

// The file at path as READ_FILE gives it. That reply carries the content as
// JSON text, in which every byte that is not part of UTF-8 has become
// U+FFFD (three bytes): what came is the file only when it holds no U+FFFD
// or its size is the file's. Anything else fails (status 1) instead of
// handing on changed bytes.
std::optional<std::string> readRemote(Session& s, const std::string& path, int* status) {
  auto m = call(s, tp::kReadFile, "{\"path\":" + jsonStr(path) + "}", path, status);
  if (!m) return std::nullopt;
  std::string content = PayloadString(*m, "content");
  if (content.find("\xEF\xBF\xBD") == std::string::npos) return content;
  auto size = listedSize(s, path);
  if (size && *size >= 0 && static_cast<std::uint64_t>(*size) == content.size()) return content;
  *status =
      Fail(path + " is not UTF-8 text: this agent sends text only, and would change its bytes");
  return std::nullopt;
}

int cmdCat(Store& store, Globals& g, const std::vector<std::string>& a) {
  return withSession(store, g, a, "cat", {}, 1, 1, [&](const parsed& p, Session& s, int& status) {
    auto path = absoluteRemote(s, p.pos[0], &status);
    if (!path) return status;
    if (s.conn().Offers(channel::capability::kFiles))
      return fetchFile(s, *path, [](std::string_view bytes) {
        writeOut(bytes);
        return true;
      });
    auto content = readRemote(s, *path, &status);
    if (!content) return status;
    writeOut(*content);
    return 0;
  });
}

int cmdGet(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("get", p, 1, 2)) return *r;
  // "-" is standard output, as for scp's and tar's users.
  if (p.pos.size() > 1 && p.pos[1] == "-") return cmdCat(store, g, {"--", p.pos[0]});
  std::string local = p.pos.size() > 1 ? p.pos[1] : baseName(p.pos[0]);
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) local += "/" + baseName(p.pos[0]);
  int status = 1;
  auto s = OpenSession(store, g, &status);
  if (!s) return status;
  auto path = absoluteRemote(*s, p.pos[0], &status);
  if (!path) return status;
  if (s->conn().Offers(channel::capability::kFiles)) return getOverChannel(*s, *path, local);
  auto content = readRemote(*s, *path, &status);
  if (!content) return status;
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (base::atomicWriteFile(local, *content, 0666 & ~mask))
    return Fail("cannot write " + local + ": check that its folder exists and is writable");
  return 0;
}

// The agent's refusal of a put, explained.
int putRefused(const RemoteError& e, const std::string& path) {
  // The file is new more often than not: what is missing is its folder.
  std::string folder = path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
  if (e.Code == tp::kErrFileNotFound)
    return Fail("the folder " + folder + " does not exist on the agent: create it first");
  if (e.Code == tp::kErrNotDirectory)
    return Fail("a part of " + folder + " on the agent is not a folder");
  return Fail(ExplainRemote(e, path));
}

int cmdPut(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("put", p, 2, 2)) return *r;
  // "-" is standard input, which names no file for the agent's side.
  const bool fromStdin = p.pos[0] == "-";
  const std::string local = fromStdin ? "standard input" : p.pos[0];
  // Opened before anything is sent: a file that cannot be read is told
  // first, as a read of it would.
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    do fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return Fail("cannot read " + local + ": " + base::lastErr().message());
  struct closer {
    int fd;
    ~closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closeLocal{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    return Fail("cannot read " + local + ": " +
                std::make_error_code(std::errc::is_a_directory).message());
  std::string remote = p.pos[1];
  const std::string name = fromStdin ? "" : baseName(local);
  auto intoFolder = [&]() {
    if (fromStdin) return Fail("put - " + remote + ": name the file to write on the agent");
    remote += "/" + name;
    return 0;
  };
  const bool folderNamed = remote.ends_with("/");
  if (folderNamed && intoFolder()) return 1;
  int status = 1;
  auto s = OpenSession(store, g, &status);
  if (!s) return status;
  auto path = absoluteRemote(*s, remote, &status);
  if (!path) return status;
  // An existing folder named without its slash takes the file too.
  if (!folderNamed) {
    auto listed =
        s->Call(tp::kListDir, "{\"path\":" + jsonStr(*path) + "}", std::chrono::minutes(5));
    if (listed && !ErrorOf(*listed)) {
      if (intoFolder()) return 1;
      path = absoluteRemote(*s, remote, &status);
      if (!path) return status;
    }
  }
  if (s->conn().Offers(channel::capability::kFiles))
    return putOverChannel(*s, fd, local, *path,
                          [&](const RemoteError& e) { return putRefused(e, *path); });
  // Without the channel's files the agent keeps text only, and no more than
  // its limit.
  auto content = base::readFile(local);
  if (!content) return Fail("cannot read " + local + ": " + content.error().message());
  if (content->size() > kMaxFile)
    return Fail(local + " has " + std::to_string(content->size()) +
                " bytes: the agent takes files of at most 10485760 bytes (10 MiB)");
  if (!base::validUTF8(*content))
    return Fail(local + " is not UTF-8 text: the agent stores text files only");
  std::string payload = "{\"path\":" + jsonStr(*path) + ",\"content\":" + jsonStr(*content) + "}";
  // The sealed frame is base64 of the envelope plus the box's 40 bytes.
  std::size_t sealed = (payload.size() + 200 + crypto::kOverhead + 2) / 3 * 4 + 200;
  if (sealed > kMaxMessage)
    return Fail(local + " is too large once encoded for the agent (more than 16 MiB on the wire)");
  auto r = s->Call(tp::kWriteFile, payload, std::chrono::minutes(5));
  if (!r) return FailOwn(Explain(r.error(), &s->target()));
  if (auto e = ErrorOf(*r)) return putRefused(*e, *path);
  return 0;
}

const Command kCommands[] = {
    {"ls", "ls [--json] [PATH]\n    list a directory on the agent (default: its home)", cmdLs},
    {"cat", "cat PATH\n    print a file of the agent", cmdCat},
    {"get",
     "get REMOTE [LOCAL]\n"
     "    copy a file from the agent; LOCAL is replaced only once the whole file came;\n"
     "    LOCAL - is standard output",
     cmdGet},
    {"put",
     "put LOCAL REMOTE\n    copy a file to the agent (any bytes, any size); into REMOTE when it\n"
     "    is a folder; LOCAL - is standard input",
     cmdPut},
};

}  // namespace

std::span<const Command> FileCommands() { return kCommands; }

}  // namespace client
