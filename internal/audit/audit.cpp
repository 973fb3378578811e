#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "jsoncodec/writer.h"

namespace audit {

namespace {

// s itself when it fits; otherwise its first kMaxFieldBytes bytes without a
// character cut in two, and the marker.
std::string bounded(std::string_view s) {
  if (s.size() <= kMaxFieldBytes) return std::string(s);
  std::string_view head = s.substr(0, kMaxFieldBytes);
  head.remove_suffix(base::incompleteUTF8Tail(head));
  std::string out;
  out.reserve(head.size() + kTruncatedMarker.size());
  out.append(head).append(kTruncatedMarker);
  return out;
}

}  // namespace

std::string Encode(const Event& e) {
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("time", jsoncodec::FormatTimeUTC(e.Time))
      .Field("type", bounded(e.Type))
      .FieldOmitEmpty("device_id", bounded(e.DeviceID))
      .FieldOmitEmpty("req_id", bounded(e.ReqID))
      .FieldOmitEmpty("result", bounded(e.Result))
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
