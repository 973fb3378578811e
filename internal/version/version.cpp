#include "version/version.h"

#include <unistd.h>

#include "base/fsutil.h"
#include "commit.h"

namespace version {

std::string_view Project() { return QS_PROJECT_VERSION; }

std::string_view Commit() { return QS_COMMIT; }

std::string Line(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += Project();
  if (!Commit().empty()) {
    line += " (commit ";
    line += Commit();
    line += ')';
  }
  return line;
}

int Print(std::string_view program) {
  return base::writeAll(STDOUT_FILENO, Line(program) + "\n") ? 1 : 0;
}

}  // namespace version
