// Small helpers shared by the benchmarks: test data and process accounting.
#pragma once

#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace benchutil {

// A file of printable text: base64 of seeded random bytes, 76 characters a
// line, exactly `bytes` long.
inline bool makeTextFile(const std::string& path, std::size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(42);
  unsigned char raw[57];
  char line[80];
  std::size_t written = 0;
  while (written < bytes) {
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    sodium_bin2base64(line, sizeof line, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    std::size_t n = std::strlen(line);
    line[n++] = '\n';
    n = std::min(n, bytes - written);
    f.write(line, static_cast<std::streamsize>(n));
    written += n;
  }
  return bool(f);
}

// An output frame (EXEC_OUTPUT or PTY_OUTPUT) read without a full parse, so
// the client's share of the two cores stays small next to the agent's: the
// data string of base64 text holds no escape but \n, and the flags follow it.
struct OutputFrame {
  bool ok = false;        // of the given type, with a data string
  std::size_t bytes = 0;  // payload bytes of the data string
  bool done = false;
};

inline OutputFrame scanOutput(std::string_view frame, std::string_view type) {
  OutputFrame out;
  constexpr std::string_view typeKey = "\"type\":\"", dataKey = "\"data\":\"";
  auto t = frame.find(typeKey);
  if (t == std::string_view::npos || frame.substr(t + typeKey.size(), type.size()) != type ||
      frame.substr(t + typeKey.size() + type.size(), 1) != "\"")
    return out;
  auto p = frame.find(dataKey);
  if (p == std::string_view::npos) return out;
  // From escape to escape with memchr; each escape stands for one byte, or
  // for the UTF-8 length of its code point.
  std::size_t pos = p + dataKey.size();
  for (;;) {
    auto q = frame.find('"', pos), b = frame.find('\\', pos);
    if (q == std::string_view::npos) return out;
    if (b == std::string_view::npos || b > q) {
      out.bytes += q - pos;
      pos = q + 1;
      break;
    }
    out.bytes += b - pos;
    if (b + 1 >= frame.size()) return out;
    if (frame[b + 1] != 'u') {
      out.bytes += 1;
      pos = b + 2;
      continue;
    }
    if (b + 6 > frame.size()) return out;
    unsigned cp = std::stoul(std::string(frame.substr(b + 2, 4)), nullptr, 16);
    bool pair = cp >= 0xD800 && cp <= 0xDBFF;
    out.bytes += pair ? 4 : cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    pos = b + (pair ? 12 : 6);
  }
  out.ok = true;
  out.done = frame.find("\"done\":true", pos) != std::string_view::npos;
  return out;
}

// The data string of a sealed envelope: base64, so it needs no unescaping.
inline std::string_view sealedData(std::string_view frame) {
  constexpr std::string_view key = "\"data\":\"";
  auto p = frame.find(key);
  if (p == std::string_view::npos || frame.find("\"encrypted\":true") == std::string_view::npos)
    return {};
  auto start = p + key.size();
  auto end = frame.find('"', start);
  if (end == std::string_view::npos) return {};
  return frame.substr(start, end - start);
}

// The whole of a /proc file; empty when the process has gone (a read of
// the file of a process that ended meanwhile fails, and the stream throws).
inline std::string readProcFile(const std::string& path) {
  try {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// CPU seconds (user + system) the process has used so far; 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of every process named `name` below `root` (root itself
// included when it has that name), keyed by pid, read from /proc.
inline std::map<pid_t, double> descendantCPU(pid_t root, std::string_view name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string base = e.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readProcFile((e.path() / "stat").string());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    pid_t pid = std::stoi(base);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    parent[pid] = ppid;
  }
  std::map<pid_t, double> out;
  for (const auto& [pid, n] : comm) {
    if (n != name) continue;
    // Bounded walk up the tree: pids form no cycles, but the table is a snapshot.
    pid_t p = pid;
    for (int depth = 0; depth < 64 && p > 1 && p != root; ++depth) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p == root) out[pid] = cpuSeconds(pid);
  }
  return out;
}

// Follows the CPU time of a server's processes (an sshd and the children it
// forks per connection) while a transfer runs: children end with the
// connection, and their time ends in nobody's rusage that we can read, so
// they are sampled every few milliseconds and the last sample of each
// counts. Mark() notes the time used so far (at the first byte of a
// stream); Used() is the time used since the mark, up to the last sample.
class CPUSampler {
 public:
  CPUSampler(pid_t root, std::string name) : root_(root), name_(std::move(name)) {
    // The tree is walked every 100 ms (a walk of /proc costs about a
    // millisecond); the processes found are read every 5 ms.
    thread_ = std::jthread([this](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        sample(i % 20 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~CPUSampler() { Stop(); }
  void Mark() {
    sample();
    std::scoped_lock lock(mu_);
    mark_ = total();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    sample();
  }
  double Used() {
    std::scoped_lock lock(mu_);
    return total() - mark_;
  }

 private:
  void sample(bool walk = true) {
    std::map<pid_t, double> now;
    if (walk) {
      now = descendantCPU(root_, name_);
    } else {
      std::vector<pid_t> known;
      {
        std::scoped_lock lock(mu_);
        for (const auto& [pid, s] : last_) known.push_back(pid);
      }
      // A process that has ended reads as 0 and keeps its last sample.
      for (pid_t pid : known) now[pid] = cpuSeconds(pid);
    }
    std::scoped_lock lock(mu_);
    for (const auto& [pid, s] : now) last_[pid] = std::max(last_[pid], s);
  }
  double total() const {  // mu_ held
    double t = 0;
    for (const auto& [pid, s] : last_) t += s;
    return t;
  }
  pid_t root_;
  std::string name_;
  std::mutex mu_;  // guards last_ and mark_
  std::map<pid_t, double> last_;
  double mark_ = 0;
  std::jthread thread_;
};

// Resident memory of the process in KiB, or -1.
inline long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The median of a set of measurements (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchutil
