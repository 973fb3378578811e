#include "base/logline.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/fsutil.h"

namespace base {
void logLine(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);  // one write so lines from threads do not mix
}
}  // namespace base
