#include "exec/clientenv.h"

#include <algorithm>

namespace exec {

bool ClientVariable(std::string_view name) {
  if (name == "TERM" || name == "COLORTERM" || name == "LANG") return true;
  if (!name.starts_with("LC_") || name.size() == 3) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::vector<std::string> ClientEnv(const std::map<std::string, std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& [name, value] : requested) {
    if (!ClientVariable(name) || value.find('\0') != std::string::npos) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    auto same = [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    };
    std::erase_if(base, same);
    base.push_back(entry);
  }
  return base;
}

std::string StartDir(std::string_view dir, std::string_view home) {
  if (dir.empty()) return std::string(home);
  if (dir.front() == '/' || home.empty()) return std::string(dir);
  std::string out(home);
  if (out.back() != '/') out += '/';
  out += dir;
  return out;
}

}  // namespace exec
