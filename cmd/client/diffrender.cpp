#include "diffrender.h"

#include <cstdint>
#include <vector>

#include "client/errors.h"
#include "client/printable.h"

namespace client {

namespace {

constexpr std::string_view kBold = "\033[1m", kCyan = "\033[36m", kGreen = "\033[32m",
                           kRed = "\033[31m", kReset = "\033[m";

struct line {
  std::string type, content;
};
struct hunk {
  std::int64_t oldStart = 0, oldLines = 0, newStart = 0, newLines = 0;
  std::string section;
  std::vector<line> lines;
};

// git writes a range's count only when it is not 1.
std::string range(char sign, std::int64_t start, std::int64_t count) {
  std::string s(1, sign);
  s += std::to_string(start);
  if (count != 1) s += "," + std::to_string(count);
  return s;
}

// The header path as git shows it: a/ or b/ in front, /dev/null as it is.
std::string side(std::string_view prefix, const std::string& path) {
  if (path == "/dev/null") return path;
  return std::string(prefix) + Printable(path);
}

}  // namespace

std::expected<std::string, std::error_code> RenderDiff(const jsoncodec::Value& v, bool color) {
  auto bad = std::unexpected(make_error_code(Errc::Protocol));
  std::string file, oldFile, newFile;
  const jsoncodec::Value* hunksRaw = nullptr;
  jsoncodec::Fields f;
  f.Add("file", file).Add("old_file", oldFile).Add("new_file", newFile).Add("hunks", hunksRaw);
  if (!v.is_object() || !f.Decode(v)) return bad;
  std::vector<hunk> hunks;
  if (hunksRaw && !hunksRaw->is_null()) {
    if (!hunksRaw->is_array()) return bad;
    for (const auto& hv : hunksRaw->as_array()) {
      hunk h;
      const jsoncodec::Value* linesRaw = nullptr;
      jsoncodec::Fields hf;
      hf.Add("old_start", h.oldStart)
          .Add("old_lines", h.oldLines)
          .Add("new_start", h.newStart)
          .Add("new_lines", h.newLines)
          .Add("section", h.section)
          .Add("lines", linesRaw);
      if (!hv.is_object() || !hf.Decode(hv)) return bad;
      if (linesRaw && !linesRaw->is_null()) {
        if (!linesRaw->is_array()) return bad;
        for (const auto& lv : linesRaw->as_array()) {
          line l;
          jsoncodec::Fields lf;
          lf.Add("type", l.type).Add("content", l.content);
          if (!lv.is_object() || !lf.Decode(lv)) return bad;
          if (l.type != "context" && l.type != "add" && l.type != "remove") return bad;
          h.lines.push_back(std::move(l));
        }
      }
      hunks.push_back(std::move(h));
    }
  }
  std::string out;
  if (hunks.empty()) return out;  // nothing changed: like git diff, no output
  auto paint = [&](std::string_view code, std::string_view text) {
    if (color) out += code;
    out += text;
    if (color) out += kReset;
  };
  paint(kBold, "--- " + side("a/", oldFile.empty() ? file : oldFile));
  out += '\n';
  paint(kBold, "+++ " + side("b/", newFile.empty() ? file : newFile));
  out += '\n';
  for (const auto& h : hunks) {
    paint(kCyan, "@@ " + range('-', h.oldStart, h.oldLines) + " " + range('+', h.newStart, h.newLines) +
                     " @@");
    if (!h.section.empty()) out += " " + Printable(h.section, true);
    out += '\n';
    for (const auto& l : h.lines) {
      // The file's text is shown, not obeyed: its control characters
      // (tabs aside) come out escaped.
      std::string text = Printable(l.content, true);
      if (l.type == "add") {
        paint(kGreen, "+" + text);
      } else if (l.type == "remove") {
        paint(kRed, "-" + text);
      } else {
        out += " " + text;
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace client
