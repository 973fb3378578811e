#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>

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

}  // namespace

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

std::expected<std::string, std::error_code> Manager::ReadFile(std::string_view path) const {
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
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return fail(Errc::FileTooLarge);

  // Non-blocking, so a pipe swapped in cannot stall the open.
  Fd fd(retryEINTR([&] {
    return ::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (fd.get() < 0) return failSanitized(base::lastErr());
  if (::fstat(fd.get(), &st) != 0) return failSanitized(base::lastErr());
  if (!S_ISREG(st.st_mode)) return fail(Errc::NotFile);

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

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Manager::WriteFile(std::string_view path, std::string_view data,
                                   ReplacedFile* replaced) const {
  if (data.size() > kMaxFileSize) return Errc::FileTooLarge;
  auto cleaned = cleanAbsolutePath(path);
  if (!cleaned) return cleaned.error();
  if (!isAllowed(*cleaned)) return Errc::PathDenied;

  auto parentPath = resolveExisting(base::dirName(*cleaned));
  if (!parentPath) return parentPath.error();
  // The parent is opened once; everything after works relative to it, so a
  // link swapped into the path later cannot redirect the write.
  auto parent = detail::openNoFollow(parentPath->resolved, detail::kSearchDir);
  if (!parent) return sanitizePathError(parent.error());
  const int dir = parent->get();

  std::string name(detail::baseName(*cleaned));
  if (name.empty()) return Errc::NotFile;  // "/" names the root directory
  if (!isAllowed(base::joinPath(parentPath->resolved, name))) return Errc::PathDenied;

  mode_t perm = 0644;  // a new file's bits, whatever the creation mask
  bool replacing = false;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Errc::PathDenied;
    if (!S_ISREG(st.st_mode)) return Errc::NotFile;
    perm = st.st_mode & 0777;
    replacing = true;
  } else if (errno != ENOENT) {
    return sanitizePathError(base::lastErr());
  }

  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < kTempAttempts && fd.get() < 0; ++attempt) {
    tmp = std::string(kTempPrefix) + base::randomHex(8);
    fd.reset(retryEINTR([&] {
      return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return Errc::WriteFailed;

  bool ok = !base::writeAll(fd.get(), data) && ::fchmod(fd.get(), perm) == 0 &&
            retryEINTR([&] { return ::fsync(fd.get()); }) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  if (ok && replacing && replaced && !replaced->held()) {
    // A reference to the file about to be replaced; failing to take one
    // only means the rename frees it.
    replaced->fd_ = ::openat(dir, name.c_str(), detail::kHoldFile);
  }
  ok = ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Errc::WriteFailed;
  }
  // Make the rename itself durable; the new content is already in place, so
  // a failure here changes nothing for the caller.
  Fd self(retryEINTR([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (self.get() >= 0) ::fsync(self.get());
  return {};
}

}  // namespace files
