#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/fsutil.h"
#include "config/config.h"
#include "files/detail.h"
#include "files/files.h"
#include "proc/process.h"

namespace files {

namespace {

using detail::retryEINTR;

bool climbsOut(std::string_view rel) { return rel == "." || rel == ".." || rel.starts_with("../"); }

// The child's environment: the agent's own without its secrets, with
// pathspecs taken literally, so a requested name such as "*.c" or ":(top)"
// names one file and cannot widen the diff to other files of the repository.
std::vector<std::string> gitEnvironment() {
  constexpr std::string_view kLiteral = "GIT_LITERAL_PATHSPECS=";
  std::vector<std::string> env = config::ChildEnvironment();
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(kLiteral); });
  env.emplace_back(std::string(kLiteral) + "1");
  return env;
}

// Runs git (found on the search path) with args, no shell involved; returns
// its standard output when it exits with status 0 within the limits.
// Standard input and error are /dev/null, and git starts with no other
// descriptor of the agent. It runs in a process group of its own, so that
// killing it at a limit also ends whatever it started.
std::expected<std::string, std::error_code> runGit(const std::vector<std::string>& args,
                                                   const GitLimits& limits) {
  const auto failed = std::unexpected(make_error_code(Errc::GitDiffFailed));
  proc::Spec spec;
  spec.program = "git";
  spec.searchPath = true;
  spec.argv = args;
  spec.env = gitEnvironment();
  spec.stdio = {proc::kNullDevice, proc::kNullDevice, proc::kNullDevice};
  spec.newGroup = true;
  auto run = proc::Capture(std::move(spec), limits.timeout, limits.maxOutput);
  if (!run) return failed;
  if (run->tooLarge) return std::unexpected(make_error_code(Errc::FileTooLarge));
  if (run->readFailed || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return failed;
  return std::move(run->out);
}

}  // namespace

std::error_code Manager::ensureNoSymlinkEscape(const std::string& candidate,
                                               const std::string& repoRoot) const {
  auto inside = [&](const std::string& p) -> std::error_code {
    if (!isAllowed(p) || !isWithinRoot(repoRoot, p)) return Errc::PathDenied;
    return {};
  };
  auto resolved = detail::realPath(candidate);
  if (resolved) return inside(*resolved);
  if (resolved.error() != std::errc::no_such_file_or_directory)
    return sanitizePathError(resolved.error());
  // Deleted in the working tree: its directory must still stay inside.
  auto parent = detail::realPath(base::dirName(candidate));
  if (!parent) return sanitizePathError(parent.error());
  return inside(*parent);
}

std::expected<std::string, std::error_code> Manager::gitRelativePath(
    std::string_view repoCleaned, std::string_view repoResolved, std::string_view filePath) const {
  const auto denied = std::unexpected(make_error_code(Errc::PathDenied));
  if (filePath.empty() || filePath.find('\0') != std::string_view::npos)
    return std::unexpected(make_error_code(Errc::InvalidPath));
  std::string file = base::cleanPath(filePath);
  std::string candidate;
  if (file.front() == '/') {
    if (isWithinRoot(repoCleaned, file)) {
      // Written through the repository's own spelling: re-base onto the
      // resolved repository.
      auto rel = detail::relPath(base::cleanPath(repoCleaned), file);
      if (!rel) return denied;
      candidate = base::joinPath(repoResolved, *rel);
    } else {
      candidate = file;
    }
  } else {
    if (climbsOut(file)) return denied;
    candidate = base::joinPath(repoResolved, file);
  }
  if (!isWithinRoot(repoResolved, candidate) || !isAllowed(candidate)) return denied;
  if (auto ec = ensureNoSymlinkEscape(candidate, std::string(repoResolved)))
    return std::unexpected(ec);
  auto rel = detail::relPath(base::cleanPath(repoResolved), candidate);
  if (!rel || climbsOut(*rel)) return denied;
  return *rel;
}

std::expected<FileDiff, std::error_code> Manager::GitDiff(std::string_view repoPath,
                                                          std::string_view filePath) const {
  auto repo = resolveExisting(repoPath);
  if (!repo) return std::unexpected(repo.error());
  struct stat st;
  if (::stat(repo->resolved.c_str(), &st) != 0)
    return std::unexpected(sanitizePathError(base::lastErr()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(make_error_code(Errc::NotDirectory));
  auto rel = gitRelativePath(repo->cleaned, repo->resolved, filePath);
  if (!rel) return std::unexpected(rel.error());
  auto out = runGit({"git", "-C", repo->resolved, "diff", "--no-color", "--no-ext-diff",
                     "--unified=3", "--", *rel},
                    gitLimits_);
  if (!out) return std::unexpected(out.error());
  return ParseGitDiff(*rel, *out);
}

}  // namespace files
