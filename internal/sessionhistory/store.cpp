#include "base/strings.h"
#include "sessionhistory/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/fsutil.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace sessionhistory {

namespace {

using base::trimSpace;

class HistoryCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sessionhistory"; }
  std::string message(int ev) const override {
    switch (Errc(ev)) {
      case Errc::DirRequired:
        return "history dir is required";
      case Errc::InvalidSessionID:
        return "invalid session id";
      case Errc::LineTooLong:
        return "history line too long";
    }
    return "unknown history error";
  }
};

constexpr std::string_view kExt = ".jsonl";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool hasHistoryExt(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == kExt;
}

jsoncodec::Time nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A directory's entries, read through a close-on-exec descriptor.
struct dirReader {
  DIR* d = nullptr;
  ~dirReader() {
    if (d) ::closedir(d);
  }
  std::error_code open(const std::string& dir) {
    int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return base::lastErr();
    d = ::fdopendir(fd);
    if (!d) {
      auto ec = base::lastErr();
      ::close(fd);
      return ec;
    }
    return {};
  }
  int fd() const { return ::dirfd(d); }
  // The next entry other than "." and ".."; false at the end or on error.
  bool next(std::string& name, unsigned char& type, std::error_code& ec) {
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno) ec = base::lastErr();
        return false;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      name = e->d_name;
      type = e->d_type;
      return true;
    }
  }
};

// Reads a file line by line with a buffer that starts at kLineStart and grows
// to kMaxLine; a line that does not fit (line feed included) fails the read.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd), buf_(detail::kLineStart) {}

  // Sets line to the next line without its line feed. False at the end.
  std::expected<bool, std::error_code> next(std::string_view& line) {
    while (true) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_))) {
        std::size_t pos = std::size_t(nl - buf_.data());
        line = {buf_.data() + start_, pos - start_};
        start_ = scan_ = pos + 1;
        return true;
      }
      scan_ = end_;
      if (eof_) {
        if (start_ == end_) return false;
        line = {buf_.data() + start_, end_ - start_};
        start_ = scan_ = end_;
        return true;
      }
      if (end_ - start_ >= detail::kMaxLine) return std::unexpected(Errc::LineTooLong);
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, detail::kMaxLine));
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::lastErr());
      }
      if (n == 0) eof_ = true;
      end_ += std::size_t(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t scan_ = 0;   // bytes before this hold no line feed of the current line
  std::size_t end_ = 0;
  bool eof_ = false;
};

bool sessionFileBefore(const Session& a, const Session& b) {
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
  return a.SessionID < b.SessionID;  // byte-wise
}

}  // namespace

const std::error_category& category() noexcept {
  static const HistoryCategory cat;
  return cat;
}

namespace detail {

bool isPlainSessionID(std::string_view id) {
  if (id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

bool hasHashedForm(std::string_view id) {
  constexpr std::string_view kPrefix = "session-";
  if (id.size() != kPrefix.size() + 32) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(id[i])) != kPrefix[i]) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string fileName(std::string_view id) {
  if (isPlainSessionID(id) && !hasHashedForm(id)) return std::string(id);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  char hex[2 * 16 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, 16);
  return "session-" + std::string(hex);
}

std::string titleFromCommand(std::string_view command) {
  std::string_view cmd = trimSpace(command);
  if (cmd.empty()) return {};
  std::string_view base = cmd;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base != "/") {
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  }
  if (base == "." || base == "/") return std::string(cmd);
  return std::string(base);
}

std::int64_t positiveEnvInt64(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return 0;
  std::string_view v = trimSpace(raw);
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (v.empty() || v.front() == '-') return 0;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1) return 0;
  return n;
}

std::int64_t positiveEnvInt(const char* name) { return positiveEnvInt64(name); }

std::string encodeEvent(const Event& ev) {
  jsoncodec::Writer w;
  w.Reserve(ev.Data.size() + ev.Command.size() + ev.Dir.size() + 128);
  w.BeginObject()
      .FieldOmitEmpty("session_id", ev.SessionID)
      .Field("time", ev.hasTime ? jsoncodec::FormatTimeUTC(ev.Time)
                                : std::string(jsoncodec::kZeroTimeText))
      .Field("type", ev.Type)
      .FieldOmitEmpty("data", ev.Data)
      .FieldOmitEmpty("command", ev.Command)
      .FieldOmitEmpty("dir", ev.Dir)
      .FieldOmitEmpty("cols", std::int64_t(ev.Cols))
      .FieldOmitEmpty("rows", std::int64_t(ev.Rows))
      .FieldOmitEmpty("truncated", ev.Truncated)
      .EndObject();
  return w.Take();
}

std::optional<Event> decodeEvent(std::string_view line) {
  auto v = jsoncodec::Parse(line);
  if (!v) return std::nullopt;
  Event ev;
  std::optional<jsoncodec::Value> rawTime;
  jsoncodec::Fields f;
  f.Add("session_id", ev.SessionID)
      .Add("time", rawTime)
      .Add("type", ev.Type)
      .Add("data", ev.Data)
      .Add("command", ev.Command)
      .Add("dir", ev.Dir)
      .Add("cols", ev.Cols)
      .Add("rows", ev.Rows)
      .Add("truncated", ev.Truncated);
  if (!f.Decode(*v)) return std::nullopt;
  if (rawTime) {
    if (!rawTime->is_string()) return std::nullopt;
    const auto& s = rawTime->get_string();
    auto t = jsoncodec::ParseTime(std::string_view(s.data(), s.size()));
    if (!t) return std::nullopt;
    if (!t->isZero) {
      ev.Time = t->time;
      ev.hasTime = true;
    }
  }
  return ev;
}

std::expected<Session, std::error_code> readSessionMetadata(int dirFd, const std::string& name,
                                                           const struct stat& info) {
  Session s;
  s.SessionID = name.substr(0, name.size() - kExt.size());
  s.UpdatedAt = jsoncodec::Time(std::chrono::seconds(info.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  s.Bytes = info.st_size;
  int fd;
  do fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::lastErr());
  fdCloser closer{fd};
  lineReader r(fd);
  bool sawTime = false;
  std::string_view line;
  while (true) {
    auto more = r.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto ev = decodeEvent(line);
    if (!ev) continue;
    if (!ev->SessionID.empty()) s.SessionID = ev->SessionID;
    if (!ev->Command.empty()) s.Title = titleFromCommand(ev->Command);
    if (ev->hasTime && (!sawTime || ev->Time > s.UpdatedAt)) {
      s.UpdatedAt = ev->Time;
      sawTime = true;
    }
  }
  if (s.Title.empty()) s.Title = s.SessionID;
  return s;
}

}  // namespace detail

std::expected<std::unique_ptr<Store>, std::error_code> NewStore(std::string_view dir,
                                                               std::vector<Option> opts) {
  std::string_view d = trimSpace(dir);
  if (d.empty()) return std::unexpected(Errc::DirRequired);
  // Hashing needs no initialisation; a failed sodium_init only costs speed.
  [[maybe_unused]] const int sodiumReady = sodium_init();
  std::unique_ptr<Store> s(new Store());
  s->dir_ = std::string(d);
  s->settings_.maxSessions = detail::positiveEnvInt("QUILLSTAR_PTY_HISTORY_MAX_SESSIONS");
  if (auto bytes = detail::positiveEnvInt64("QUILLSTAR_PTY_HISTORY_MAX_BYTES"); bytes > 0)
    s->settings_.maxTotalBytes = bytes;
  for (auto& o : opts)
    if (o) o(s->settings_);
  if (auto ec = s->ensureDir()) return std::unexpected(ec);
  return s;
}

std::error_code Store::ensureDir() const { return base::ensureDirMode(dir_, kDirMode); }

std::expected<std::string, std::error_code> Store::path(std::string_view sessionID) const {
  if (trimSpace(sessionID).empty()) return std::unexpected(Errc::InvalidSessionID);
  std::string p = base::joinPath(dir_, detail::fileName(sessionID) + std::string(kExt));
  if (base::dirName(p) != base::cleanPath(dir_)) return std::unexpected(Errc::InvalidSessionID);
  return p;
}

std::error_code Store::AppendStart(std::string_view sessionID, std::string_view command,
                                   std::string_view dir, std::uint16_t cols, std::uint16_t rows) {
  Event ev;
  ev.Time = nowUTC();
  ev.hasTime = true;
  ev.Type = "start";
  ev.Command = command;
  ev.Dir = dir;
  ev.Cols = cols;
  ev.Rows = rows;
  return append(sessionID, std::move(ev));
}

std::error_code Store::AppendOutput(std::string_view sessionID, std::string_view data) {
  if (data.empty()) return {};
  Event ev;
  ev.Time = nowUTC();
  ev.hasTime = true;
  ev.Type = "output";
  ev.Data = data;
  return append(sessionID, std::move(ev));
}

#ifdef __linux__
Store::changeWatch::~changeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void Store::changeWatch::arm(const std::string& dir) {
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // A mode change of the directory or of a file in it is IN_ATTRIB; the
  // store's own appends only modify files, which is not watched.
  constexpr std::uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd_ >= 0 && wd != wd_) ::inotify_rm_watch(fd_, wd_);  // the old directory, replaced
  wd_ = wd;
  armed_ = wd >= 0;
  // Forget the events so far: the caller checks everything after this.
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

Store::changeWatch::state Store::changeWatch::look() {
  if (!armed_) return state::unwatched;
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && errno == EAGAIN) return state::quiet;
  // Events (or a failed read): what they were does not matter, everything is
  // checked again, and the watch is renewed by that check.
  armed_ = false;
  while (n > 0) n = ::read(fd_, buf, sizeof buf);
  return state::changed;
}
#else
Store::changeWatch::~changeWatch() = default;
void Store::changeWatch::arm(const std::string&) {}
Store::changeWatch::state Store::changeWatch::look() { return state::unwatched; }
#endif

std::error_code Store::append(std::string_view sessionID, Event ev) {
  auto p = path(sessionID);
  if (!p) return p.error();
  ev.SessionID = sessionID;
  std::string line = detail::encodeEvent(ev);
  line += '\n';

  std::scoped_lock lock(mu);
  auto seen = watch_.look();
  if (seen == changeWatch::state::changed) {
    // A file may have been replaced by one that does not end with a whole line.
    wholeLines_.clear();
    checked_.clear();
  } else if (seen == changeWatch::state::unwatched) {
    checked_.clear();
  } else if (checked_.contains(*p)) {
    // Nothing changed since this file and the directory were checked: the
    // modes are still right and the file still ends with a whole line. A
    // file that is gone (no event can be missed for it, but a directory
    // renamed above ours leaves none) goes the long way.
    int fd = openRetry(p->c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
      fdCloser closer{fd};
      if (auto ec = base::writeAll(fd, line)) {
        wholeLines_.erase(*p);
        checked_.erase(*p);
        counted_.files = -1;
        return ec;
      }
      if (counted_.files >= 0) counted_.bytes += std::int64_t(line.size());
      return pruneLocked(false);
    }
    if (errno != ENOENT) return base::lastErr();
    checked_.clear();
  }
  // Watched from before the checks below, so a change made after them is seen.
  watch_.arm(dir_);
  if (auto ec = ensureDir()) return ec;
  if (!watch_.quiet()) {  // the directory was made or its mode set: check once more
    watch_.arm(dir_);
    if (auto ec = ensureDir()) return ec;
  }
  int fd = openRetry(p->c_str(), O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (fd < 0) return base::lastErr();
  fdCloser closer{fd};
  // The file's mode is set to 0600 when it is not that already: setting the
  // same mode again would write the inode through the journal on every piece.
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::lastErr();
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) return base::lastErr();
  // A line cut short (the agent died in the middle of a write) would swallow
  // this event too: start it on a line of its own.
  auto whole = wholeLines_.find(*p);
  if (whole == wholeLines_.end()) {
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) < 0) return base::lastErr();
      if (last != '\n') line.insert(line.begin(), '\n');
    }
  }
  if (auto ec = base::writeAll(fd, line)) {
    if (whole != wholeLines_.end()) wholeLines_.erase(whole);
    counted_.files = -1;  // part of the line may have been written
    return ec;
  }
  if (whole == wholeLines_.end()) wholeLines_.insert(*p);
  checked_.insert(*p);
  if (counted_.files >= 0) {
    counted_.files += st.st_size == 0;  // at worst counted twice: that only makes a recount
    counted_.bytes += std::int64_t(line.size());
  }
  return pruneLocked(false);
}

std::expected<std::vector<Store::sessionFile>, std::error_code> Store::listSessionFilesLocked()
    const {
  dirReader dr;
  if (auto ec = dr.open(dir_)) return std::unexpected(ec);
  std::vector<sessionFile> out;
  std::string name;
  unsigned char type = DT_UNKNOWN;
  std::error_code ec;
  while (dr.next(name, type, ec)) {
    if (type == DT_DIR || !hasHistoryExt(name)) continue;
    struct stat st;
    if (::fstatat(dr.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(base::lastErr());
    if (S_ISDIR(st.st_mode)) continue;
    auto s = detail::readSessionMetadata(dr.fd(), name, st);
    if (!s) return std::unexpected(s.error());
    out.push_back({name, std::move(*s)});
  }
  if (ec) return std::unexpected(ec);
  std::sort(out.begin(), out.end(), [](const sessionFile& a, const sessionFile& b) {
    return sessionFileBefore(a.session, b.session);
  });
  return out;
}

std::expected<Store::fileCount, std::error_code> Store::countFilesLocked() const {
  dirReader dr;
  if (auto ec = dr.open(dir_)) return std::unexpected(ec);
  fileCount c;
  std::string name;
  unsigned char type = DT_UNKNOWN;
  std::error_code ec;
  while (dr.next(name, type, ec)) {
    if (type == DT_DIR || !hasHistoryExt(name)) continue;
    struct stat st;
    if (::fstatat(dr.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // deleted meanwhile
      return std::unexpected(base::lastErr());
    }
    if (S_ISDIR(st.st_mode)) continue;
    ++c.files;
    c.bytes += st.st_size;
  }
  if (ec) return std::unexpected(ec);
  return c;
}

std::error_code Store::pruneLocked(bool recount) {
  if (settings_.maxSessions <= 0 && settings_.maxTotalBytes <= 0) return {};
  if (recount || counted_.files < 0) {
    auto c = countFilesLocked();
    if (!c) return c.error();
    counted_ = *c;
  }
  // The newest file is never deleted for size, so one file is never too big.
  bool tooMany = settings_.maxSessions > 0 && counted_.files > settings_.maxSessions;
  bool tooBig = settings_.maxTotalBytes > 0 && counted_.bytes > settings_.maxTotalBytes &&
                counted_.files > 1;
  if (!tooMany && !tooBig) return {};
  counted_.files = -1;  // until this pruning has finished
  auto files = listSessionFilesLocked();
  if (!files) return files.error();
  std::int64_t n = std::int64_t(files->size());
  std::int64_t total = 0;
  for (const auto& f : *files) total += f.session.Bytes;
  auto dropLast = [&]() -> std::error_code {
    const sessionFile& f = files->back();
    std::string p = base::joinPath(dir_, f.name);
    wholeLines_.erase(p);
    checked_.erase(p);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::lastErr();
    --n;
    total -= f.session.Bytes;
    files->pop_back();
    return {};
  };
  while (settings_.maxSessions > 0 && n > settings_.maxSessions)
    if (auto ec = dropLast()) return ec;
  // The newest file stays even when it alone is over the limit.
  while (settings_.maxTotalBytes > 0 && total > settings_.maxTotalBytes && n > 1)
    if (auto ec = dropLast()) return ec;
  counted_ = {n, total};
  return {};
}

std::expected<Output, std::error_code> Store::ReadOutput(std::string_view sessionID) {
  auto p = path(sessionID);
  if (!p) return std::unexpected(p.error());
  Output out;
  out.SessionID = sessionID;

  std::scoped_lock lock(mu);
  int fd = openRetry(p->c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(base::lastErr());
  }
  fdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::lastErr());
  bool skipFirst = false;
  if (settings_.maxReadBytes > 0 && st.st_size > settings_.maxReadBytes) {
    off_t from = st.st_size - settings_.maxReadBytes;
    out.Truncated = true;
    // The tail may begin in the middle of a line; a line that begins exactly
    // there is whole and is kept.
    char before = 0;
    if (::pread(fd, &before, 1, from - 1) != 1) return std::unexpected(base::lastErr());
    skipFirst = before != '\n';
    if (::lseek(fd, from, SEEK_SET) < 0) return std::unexpected(base::lastErr());
  }
  lineReader r(fd);
  std::string_view line;
  if (skipFirst) {
    auto more = r.next(line);
    if (!more) return std::unexpected(more.error());
  }
  while (true) {
    auto more = r.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto ev = detail::decodeEvent(line);
    if (ev && ev->Type == "output") out.Data += ev->Data;
  }
  return out;
}

std::expected<std::vector<Session>, std::error_code> Store::List() {
  std::scoped_lock lock(mu);
  if (auto ec = ensureDir()) return std::unexpected(ec);
  if (auto ec = pruneLocked(true)) return std::unexpected(ec);
  auto files = listSessionFilesLocked();
  if (!files) return std::unexpected(files.error());
  std::vector<Session> out;
  out.reserve(files->size());
  for (auto& f : *files) out.push_back(std::move(f.session));
  return out;
}

std::error_code Store::Delete(std::string_view sessionID) {
  auto p = path(sessionID);
  if (!p) return p.error();
  std::scoped_lock lock(mu);
  wholeLines_.erase(*p);
  checked_.erase(*p);
  counted_.files = -1;
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return base::lastErr();
  return ensureDir();
}

std::error_code Store::DeleteAll() {
  std::scoped_lock lock(mu);
  wholeLines_.clear();
  checked_.clear();
  counted_.files = -1;
  if (auto ec = ensureDir()) return ec;
  {
    dirReader dr;
    if (auto ec = dr.open(dir_)) return ec;
    std::string name;
    unsigned char type = DT_UNKNOWN;
    std::error_code ec;
    while (dr.next(name, type, ec)) {
      if (type == DT_DIR || !hasHistoryExt(name)) continue;
      struct stat st;
      if (::fstatat(dr.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        continue;
      if (::unlinkat(dr.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return base::lastErr();
    }
    if (ec) return ec;
  }
  return ensureDir();
}

}  // namespace sessionhistory
