#include "base/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace base {

std::string homeDir() {
  // Only HOME counts: without it the state directory is relative to the
  // working directory, which is what a launch without a home expects.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return {};
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return cleanPath(p.substr(0, pos));
}

std::error_code ensureDirMode(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string clean = cleanPath(dir);
  struct stat st;
  // The usual case, on every history append: the directory is there and
  // only its mode is set again, when it differs (a chmod to the same mode
  // still writes the inode's change time through the file system's journal).
  if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) != mode && ::chmod(clean.c_str(), mode) != 0) return lastErr();
    return {};
  }
  std::string cur;
  std::size_t i = 0;
  while (i <= clean.size()) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    cur = clean.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;  // the root
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return lastErr();
  }
  if (::stat(clean.c_str(), &st) != 0) return lastErr();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (::chmod(clean.c_str(), mode) != 0) return lastErr();
  return {};
}

std::expected<std::string, std::error_code> readFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lastErr());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = lastErr();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErr();
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

std::string randomHex(std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // the kernel's random source never fails on a modern system
    got += std::size_t(n);
  }
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandomBytes = 8;

// The target of an atomic write's temporary file name, or "" when the name
// is not one.
std::string_view atomicWriteTarget(std::string_view name) {
  constexpr std::size_t digits = 2 * kTempRandomBytes;
  if (name.size() < 1 + kTempMark.size() + digits + 1 || name.front() != '.') return {};
  std::string_view random = name.substr(name.size() - digits);
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  std::string_view rest = name.substr(1, name.size() - 1 - digits);
  if (!rest.ends_with(kTempMark)) return {};
  return rest.substr(0, rest.size() - kTempMark.size());
}

}  // namespace

std::vector<std::string> removeAtomicWriteLeftovers(const std::string& dir,
                                                    const std::vector<std::string>& foreign) {
  std::vector<std::string> removed;
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return removed;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return removed;
  }
  const uid_t self = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::string_view target = atomicWriteTarget(name);
    if (target.empty()) continue;
    bool theirs = false;
    for (const auto& f : foreign) theirs = theirs || f == target;
    struct stat st;
    if (theirs || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != self)
      continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) removed.emplace_back(name);
  }
  ::closedir(d);
  return removed;
}

std::string atomicWriteTempPath(const std::string& path) {
  return dirName(path) + "/." + path.substr(path.rfind('/') + 1) + std::string(kTempMark) +
         randomHex(kTempRandomBytes);
}

std::error_code atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = atomicWriteTempPath(path);
  int fd;
  do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastErr();
  std::error_code ec = writeAll(fd, data);
  if (!ec && ::fchmod(fd, mode) != 0) ec = lastErr();
  if (!ec && ::fsync(fd) != 0) ec = lastErr();
  if (::close(fd) != 0 && !ec) ec = lastErr();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastErr();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::error_code writeStateFile(const std::string& path, std::string_view data) {
  if (auto ec = ensureDirMode(dirName(path), 0700)) return ec;
  return atomicWriteFile(path, data, 0600);
}

}  // namespace base
