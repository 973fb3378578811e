#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fsutil.h"
#include "files/detail.h"
#include "files/files.h"

namespace files {

namespace {

class categoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::PathDenied: return "ERR_PATH_DENIED";
      case Errc::InvalidPath: return "ERR_INVALID_PATH";
      case Errc::FileNotFound: return "ERR_FILE_NOT_FOUND";
      case Errc::NotFile: return "ERR_NOT_FILE";
      case Errc::NotDirectory: return "ERR_NOT_DIRECTORY";
      case Errc::WriteFailed: return "ERR_WRITE_FAILED";
      case Errc::FileTooLarge: return "ERR_FILE_TOO_LARGE";
      case Errc::GitDiffFailed: return "ERR_GIT_DIFF_FAILED";
      case Errc::DiffParseFailed: return "ERR_DIFF_PARSE_FAILED";
    }
    return "unknown files error";
  }
};

std::vector<std::string_view> splitElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int openRetry(int dirfd, const char* name, int flags) {
  return detail::retryEINTR([&] { return ::openat(dirfd, name, flags); });
}

}  // namespace

const std::error_category& category() noexcept {
  static const categoryImpl c;
  return c;
}

namespace detail {

std::optional<std::string> relPath(std::string_view base, std::string_view target) {
  bool baseAbs = !base.empty() && base.front() == '/';
  bool targetAbs = !target.empty() && target.front() == '/';
  if (baseAbs != targetAbs) return std::nullopt;
  auto b = splitElements(base);
  auto t = splitElements(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    if (b[i] == "..") return std::nullopt;  // cannot climb back down a ".." of base
    out += out.empty() ? ".." : "/..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::expected<std::string, std::error_code> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> res(::realpath(path.c_str(), nullptr), &std::free);
  if (!res) return std::unexpected(base::lastErr());
  return base::cleanPath(res.get());
}

std::expected<Fd, std::error_code> openNoFollow(std::string_view resolved, int lastFlags) {
  auto elements = splitElements(resolved);
  if (elements.empty()) {
    int fd = openRetry(AT_FDCWD, "/", lastFlags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::lastErr());
    return Fd(fd);
  }
  Fd cur(openRetry(AT_FDCWD, "/", detail::kSearchDir | O_CLOEXEC));
  if (cur.get() < 0) return std::unexpected(base::lastErr());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::string name(elements[i]);
    bool last = i + 1 == elements.size();
    int flags = (last ? lastFlags : detail::kSearchDir) | O_NOFOLLOW | O_CLOEXEC;
    Fd next(openRetry(cur.get(), name.c_str(), flags));
    if (next.get() < 0) return std::unexpected(base::lastErr());
    cur = std::move(next);
  }
  return cur;
}

std::string_view baseName(std::string_view cleaned) {
  auto pos = cleaned.rfind('/');
  return pos == std::string_view::npos ? cleaned : cleaned.substr(pos + 1);
}

}  // namespace detail

std::expected<std::string, std::error_code> cleanAbsolutePath(std::string_view path) {
  if (path.empty() || hasNUL(path)) return std::unexpected(make_error_code(Errc::InvalidPath));
  std::string cleaned = base::cleanPath(path);
  if (cleaned.front() != '/') return std::unexpected(make_error_code(Errc::PathDenied));
  return cleaned;
}

bool isWithinRoot(std::string_view root, std::string_view path) {
  auto rel = detail::relPath(base::cleanPath(root), base::cleanPath(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

std::pair<std::string, bool> normalizeRoot(std::string_view root) {
  if (root.empty() || hasNUL(root)) return {"", false};
  std::string cleaned = base::cleanPath(root);
  if (cleaned.front() == '/') return {cleaned, true};
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return {"", false};
  return {base::joinPath(cwd.get(), cleaned), true};
}

std::error_code sanitizePathError(std::error_code ec) {
  if (ec.category() == category()) return ec;
  if (ec.category() != std::system_category() && ec.category() != std::generic_category())
    return make_error_code(Errc::PathDenied);
  switch (ec.value()) {
    case ENOENT: return make_error_code(Errc::FileNotFound);
    case EACCES:
    case EPERM: return make_error_code(Errc::PathDenied);
    case ENOTDIR: return make_error_code(Errc::NotDirectory);
    default: return make_error_code(Errc::InvalidPath);  // EINVAL and every other failed path operation
  }
}

Manager NewManager(const std::vector<std::string>& roots, const std::vector<std::string>& closed) {
  auto addAll = [](std::vector<std::string>& to, const std::vector<std::string>& paths) {
    auto add = [&to](std::string p) {
      for (const auto& have : to)
        if (have == p) return;
      to.push_back(std::move(p));
    };
    for (const auto& path : paths) {
      auto [norm, ok] = normalizeRoot(path);
      if (!ok) continue;
      add(norm);
      // A path reached through a link counts under both spellings.
      if (auto resolved = detail::realPath(norm)) add(*resolved);
    }
  };
  Manager m;
  addAll(m.allowedRoots_, roots);
  addAll(m.closedAreas_, closed);
  return m;
}

bool Manager::isAllowed(std::string_view path) const {
  std::string cleaned = base::cleanPath(path);
  for (const auto& area : closedAreas_)
    if (isWithinRoot(area, cleaned)) return false;
  for (const auto& root : allowedRoots_)
    if (isWithinRoot(root, cleaned)) return true;
  return false;
}

std::expected<ResolvedPath, std::error_code> Manager::resolveExisting(std::string_view path) const {
  auto cleaned = cleanAbsolutePath(path);
  if (!cleaned) return std::unexpected(cleaned.error());
  if (!isAllowed(*cleaned)) return std::unexpected(make_error_code(Errc::PathDenied));
  auto resolved = detail::realPath(*cleaned);
  if (!resolved) return std::unexpected(sanitizePathError(resolved.error()));
  if (!isAllowed(*resolved)) return std::unexpected(make_error_code(Errc::PathDenied));
  return ResolvedPath{std::move(*cleaned), std::move(*resolved)};
}

}  // namespace files
