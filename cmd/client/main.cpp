// quillstar: the command-line client of the agent. The global options,
// then the command named, which cli.h finds in its family's file.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli.h"
#include "version/version.h"

namespace client {
namespace {

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor started closed would be taken by the next file or
  // socket opened, and exec would read its own connection as input: the
  // null device holds its place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);  // fd was taken meanwhile: nothing to hold
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Globals g;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "-h" || s == "--help") {
      PrintUsage("");
      return 0;
    }
    if (s == "--version") return version::Print("quillstar");
    if (!s.starts_with("-")) break;
    std::string err;
    if (takeGlobal(args, i, g, &err)) continue;
    return UsageError("", err.empty() ? "unknown option " + s : err);
  }
  if (i >= args.size()) return UsageError("", "missing command");
  std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  Store store(Store::DefaultDir());
  if (cmd == "help") {
    PrintUsage(rest.empty() ? "" : rest[0]);
    return 0;
  }
  if (const Command* c = FindCommand(cmd)) return c->run(store, g, rest);
  return UsageError("", "unknown command " + cmd);
}

}  // namespace
}  // namespace client

int main(int argc, char** argv) {
  // A stream's records are opened into buffers of up to a megabyte, one
  // after another. Served from fresh mappings, or from a heap top that is
  // given back after each, every buffer page-faults its way in again, which
  // cost three times the work of opening and writing the bytes; kept in the
  // heap, the next record reuses memory that is already there. What stays
  // is the largest few buffers in use at once.
  ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  return client::run(argc, argv);
}
