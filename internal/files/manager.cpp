#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fsutil.h"
#include "files/detail.h"
#include "files/files.h"

namespace files {

namespace {

using detail::Fd;
using detail::retryEINTR;

std::unexpected<std::error_code> fail(Errc e) { return std::unexpected(make_error_code(e)); }
std::unexpected<std::error_code> failSanitized(std::error_code ec) {
  return std::unexpected(sanitizePathError(ec));
}

// How many fresh names to try when a temporary name is already taken.
constexpr int kTempAttempts = 16;
// Random bytes in a temporary file's name, and so hex digits in a record's.
constexpr std::size_t kTempRandomBytes = 8;

bool isRecordName(std::string_view name) {
  if (name.size() != 2 * kTempRandomBytes) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The directory a record names, or "" when the record is not a whole one.
std::string recordedParent(int recordFd) {
  std::string text(4096 + 2, '\0');
  std::size_t len = 0;
  while (len < text.size()) {
    ssize_t n = retryEINTR([&] { return ::read(recordFd, text.data() + len, text.size() - len); });
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  text.resize(len);
  if (text.size() < 2 || text.size() > 4097 || text.back() != '\n' || text.front() != '/' ||
      text.find('\0') != std::string::npos)
    return {};
  text.pop_back();
  return text;
}

}  // namespace

namespace detail {

bool WriteRecord::Make(const std::string& dir, std::string_view random, std::string_view parent) {
  Drop();
  std::string path = dir + "/" + std::string(random);
  Fd fd(retryEINTR([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (fd.get() < 0) return false;
  path_ = std::move(path);
  fd_ = std::move(fd);
  // Locked before it says anything: a record with content and no lock is
  // one whose process has gone.
  if (retryEINTR([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0 ||
      base::writeAll(fd_.get(), std::string(parent) + "\n")) {
    Drop();
    return false;
  }
  return true;
}

void WriteRecord::Drop() {
  if (!path_.empty()) ::unlink(path_.c_str());
  Abandon();
}

void WriteRecord::Abandon() {
  path_.clear();
  fd_.reset();
}

}  // namespace detail

int RemoveInterruptedWrites(const std::string& dir) {
  Fd records(retryEINTR([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (records.get() < 0) return 0;
  // The names first: records are removed while going through them.
  std::vector<std::string> names;
  {
    Fd listing(retryEINTR(
        [&] { return ::openat(records.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    DIR* d = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return 0;
    listing.release();
    while (dirent* e = ::readdir(d))
      if (isRecordName(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  const uid_t self = ::geteuid();
  int removed = 0;
  for (const auto& name : names) {
    Fd rec(retryEINTR([&] {
      return ::openat(records.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st;
    if (rec.get() < 0 || ::fstat(rec.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held by a write that is still going on.
    if (::flock(rec.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string parent = recordedParent(rec.get());
    if (!parent.empty()) {
      // The recorded directory held no link when the write began; one found
      // on the way now is not followed.
      auto dirFd = detail::openNoFollow(parent, detail::kSearchDir);
      if (!dirFd && dirFd.error() != std::errc::no_such_file_or_directory &&
          dirFd.error() != std::errc::not_a_directory &&
          dirFd.error() != std::errc::too_many_symbolic_link_levels)
        continue;  // perhaps there and out of reach for now: tried again at the next start
      std::string tmp = std::string(kTempPrefix) + name;
      struct stat tst;
      if (dirFd && ::fstatat(dirFd->get(), tmp.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(tst.st_mode) && tst.st_uid == self &&
          ::unlinkat(dirFd->get(), tmp.c_str(), 0) == 0)
        ++removed;
    }
    ::unlinkat(records.get(), name.c_str(), 0);
  }
  return removed;
}

std::expected<std::vector<Entry>, std::error_code> Manager::ListDir(std::string_view path) const {
  auto rp = resolveExisting(path);
  if (!rp) return std::unexpected(rp.error());
  auto dirFd = detail::openNoFollow(rp->resolved, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return failSanitized(dirFd.error());
  DIR* dir = ::fdopendir(dirFd->get());
  if (!dir) return failSanitized(base::lastErr());
  dirFd->release();  // the stream owns it now
  struct dirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, dirCloser> closer(dir);

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) return failSanitized(base::lastErr());
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    Entry e;
    e.Path = base::joinPath(rp->cleaned, name);
    struct stat st;
    // An entry that vanished meanwhile is still listed, with no details.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.IsDir = S_ISDIR(st.st_mode);
      e.Size = static_cast<std::int64_t>(st.st_size);
    }
    e.Name = std::move(name);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<int, std::error_code> Manager::openGuarded(std::string_view path,
                                                         std::uint64_t maxSize) const {
  auto rp = resolveExisting(path);
  if (!rp) return std::unexpected(rp.error());
  std::string name(detail::baseName(rp->resolved));
  if (name.empty()) return fail(Errc::NotFile);  // the root directory
  auto parent = detail::openNoFollow(base::dirName(rp->resolved), detail::kSearchDir);
  if (!parent) return failSanitized(parent.error());

  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failSanitized(base::lastErr());
  // The resolved path holds no link; one found now was swapped in.
  if (S_ISLNK(st.st_mode)) return fail(Errc::PathDenied);
  if (!S_ISREG(st.st_mode)) return fail(Errc::NotFile);
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) return fail(Errc::FileTooLarge);

  // Non-blocking, so a pipe swapped in cannot stall the open.
  Fd fd(retryEINTR([&] {
    return ::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (fd.get() < 0) return failSanitized(base::lastErr());
  if (::fstat(fd.get(), &st) != 0) return failSanitized(base::lastErr());
  if (!S_ISREG(st.st_mode)) return fail(Errc::NotFile);
  return fd.release();
}

std::expected<std::string, std::error_code> Manager::ReadFile(std::string_view path) const {
  auto opened = openGuarded(path, kMaxFileSize);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failSanitized(base::lastErr());

  // Read straight into the result, sized from fstat with one byte more to
  // notice a file that grew; it grows only if the file did.
  std::string out;
  std::size_t len = 0;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxFileSize) + 1);
  while (len <= kMaxFileSize) {
    if (len == out.size()) out.resize(std::min(out.size() * 2 + 4096, kMaxFileSize + 1));
    std::size_t want = out.size() - len;
    ssize_t n = retryEINTR([&] { return ::read(fd.get(), out.data() + len, want); });
    if (n < 0) return failSanitized(base::lastErr());
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  if (out.size() > kMaxFileSize) return fail(Errc::FileTooLarge);
  return out;
}

std::expected<FileReader, std::error_code> Manager::OpenForReading(std::string_view path) const {
  auto opened = openGuarded(path, UINT64_MAX);
  if (!opened) return std::unexpected(opened.error());
  return FileReader(*opened);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> FileReader::Read(std::span<char> buf) {
  ssize_t n = retryEINTR([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n < 0) return failSanitized(base::lastErr());
  return static_cast<std::size_t>(n);
}

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A write in flight: the target's directory, open; the temporary file in
// it; and its record.
struct StreamWrite::state {
  Fd dir;
  std::string name, tmp;
  Fd fd;  // the temporary file, until Commit closes it
  detail::WriteRecord record;
  mode_t perm = 0;
  bool replacing = false;
  bool done = false;  // committed, or failed and cleaned up
  std::uint64_t size = 0;

  // The temporary file goes first, then the record that names it.
  void discard() {
    if (done) return;
    done = true;
    fd.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    record.Drop();
  }
};

StreamWrite::StreamWrite(std::unique_ptr<state> s) : s_(std::move(s)) {}
StreamWrite::StreamWrite(StreamWrite&&) noexcept = default;
StreamWrite& StreamWrite::operator=(StreamWrite&& o) noexcept {
  if (this != &o) {
    if (s_) s_->discard();
    s_ = std::move(o.s_);
  }
  return *this;
}
StreamWrite::~StreamWrite() {
  if (s_) s_->discard();
}

std::uint64_t StreamWrite::Size() const { return s_ ? s_->size : 0; }

std::error_code StreamWrite::Append(std::string_view bytes) {
  if (!s_ || s_->done) return Errc::WriteFailed;
  if (base::writeAll(s_->fd.get(), bytes)) {
    s_->discard();
    return Errc::WriteFailed;
  }
  s_->size += bytes.size();
  return {};
}

std::error_code StreamWrite::Commit(ReplacedFile* replaced) {
  if (!s_ || s_->done) return Errc::WriteFailed;
  state& w = *s_;
  const int dir = w.dir.get();
  bool ok =
      ::fchmod(w.fd.get(), w.perm) == 0 && retryEINTR([&] { return ::fsync(w.fd.get()); }) == 0;
  ok = ::close(w.fd.release()) == 0 && ok;
  if (ok && w.replacing && replaced && !replaced->held()) {
    // A reference to the file about to be replaced; failing to take one
    // only means the rename frees it.
    replaced->fd_ = ::openat(dir, w.name.c_str(), detail::kHoldFile);
  }
  ok = ok && ::renameat(dir, w.tmp.c_str(), dir, w.name.c_str()) == 0;
  if (!ok) {
    w.discard();
    return Errc::WriteFailed;
  }
  w.done = true;
  // Make the rename itself durable; the new content is already in place, so
  // a failure here changes nothing for the caller.
  Fd self(retryEINTR([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (self.get() >= 0) ::fsync(self.get());
  w.record.Drop();
  return {};
}

std::error_code Manager::WriteFile(std::string_view path, std::string_view data,
                                   ReplacedFile* replaced) const {
  if (data.size() > kMaxFileSize) return Errc::FileTooLarge;
  auto w = beginWrite(path, 0644);  // a new file's bits, whatever the creation mask
  if (!w) return w.error();
  if (auto ec = w->Append(data)) return ec;
  return w->Commit(replaced);
}

std::expected<StreamWrite, std::error_code> Manager::BeginWrite(std::string_view path) const {
  return beginWrite(path, std::nullopt);
}

std::expected<StreamWrite, std::error_code> Manager::beginWrite(
    std::string_view path, std::optional<unsigned> newFileMode) const {
  auto cleaned = cleanAbsolutePath(path);
  if (!cleaned) return std::unexpected(cleaned.error());
  if (!isAllowed(*cleaned)) return fail(Errc::PathDenied);

  auto parentPath = resolveExisting(base::dirName(*cleaned));
  if (!parentPath) return std::unexpected(parentPath.error());
  auto w = std::make_unique<StreamWrite::state>();
  // The parent is opened once; everything after works relative to it, so a
  // link swapped into the path later cannot redirect the write.
  auto parent = detail::openNoFollow(parentPath->resolved, detail::kSearchDir);
  if (!parent) return failSanitized(parent.error());
  w->dir = std::move(*parent);
  const int dir = w->dir.get();

  w->name = std::string(detail::baseName(*cleaned));
  if (w->name.empty()) return fail(Errc::NotFile);  // "/" names the root directory
  if (!isAllowed(base::joinPath(parentPath->resolved, w->name))) return fail(Errc::PathDenied);

  struct stat st;
  if (::fstatat(dir, w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(Errc::PathDenied);
    if (!S_ISREG(st.st_mode)) return fail(Errc::NotFile);
    w->perm = st.st_mode & 0777;
    w->replacing = true;
  } else if (errno != ENOENT) {
    return failSanitized(base::lastErr());
  }

  // The record of the write is made before its temporary file and goes
  // after it, so a kill in between leaves a record naming it. A write
  // without a record (the records directory is gone) still goes on.
  // A new file of open(2)'s default mode is created 0666 for the system to
  // apply the creation mask (and any default ACL); its mode is read back
  // and then narrowed to 0600 until Commit, while it is still empty.
  const bool systemMode = !w->replacing && !newFileMode;
  if (!w->replacing && newFileMode) w->perm = static_cast<mode_t>(*newFileMode);
  for (int attempt = 0; attempt < kTempAttempts && w->fd.get() < 0; ++attempt) {
    std::string random = base::randomHex(kTempRandomBytes);
    w->tmp = std::string(kTempPrefix) + random;
    if (!writeRecords_.empty()) w->record.Make(writeRecords_, random, parentPath->resolved);
    w->fd.reset(retryEINTR([&] {
      return ::openat(dir, w->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      systemMode ? 0666 : 0600);
    }));
    if (w->fd.get() >= 0) break;
    int e = errno;
    w->record.Drop();  // it names a file that is not ours
    if (e != EEXIST) break;
  }
  if (w->fd.get() < 0) return fail(Errc::WriteFailed);
  if (systemMode) {
    if (::fstat(w->fd.get(), &st) != 0 || ::fchmod(w->fd.get(), 0600) != 0) {
      w->discard();
      return fail(Errc::WriteFailed);
    }
    w->perm = st.st_mode & 0777;
  }
  return StreamWrite(std::move(w));
}

}  // namespace files
