#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fsutil.h"
#include "jsoncodec/writer.h"

namespace audit {

std::string Encode(const Event& e) {
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("time", jsoncodec::FormatTimeUTC(e.Time))
      .Field("type", e.Type)
      .FieldOmitEmpty("device_id", e.DeviceID)
      .FieldOmitEmpty("req_id", e.ReqID)
      .FieldOmitEmpty("result", e.Result)
      .EndObject();
  return w.Take();
}

std::error_code Logger::Log(Event e) {
  if (path.empty()) return {};
  // Stamp and encode outside the lock so a slow disk only delays the write.
  if (e.Time == jsoncodec::Time{}) {
    e.Time = now ? now() : jsoncodec::Time(std::chrono::system_clock::now());
  }
  std::string line = Encode(e);
  line += '\n';

  std::scoped_lock lock(mu);
  if (auto ec = base::ensureDirMode(base::dirName(path), 0700)) return ec;
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::lastErr();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = base::lastErr();
  if (!ec) ec = base::writeAll(fd, line);
  ::close(fd);  // a close error cannot undo an append that already happened
  return ec;
}

}  // namespace audit
