// git's unified diff output for one file, as GIT_DIFF parses it: hunks and
// numbered lines, and their JSON form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/files.h"
#include "fuzz_check.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto diff = files::ParseGitDiff("src/../src/main.cpp", text);
  if (!diff) {
    FUZZ_CHECK(diff.error() == files::Errc::DiffParseFailed);
    return 0;
  }
  FUZZ_CHECK(diff->File == "src/main.cpp");

  // Each hunk header and each diff line is a line of the input: nothing is
  // made up, and nothing reaches past the end.
  std::size_t inputLines = 0;
  for (std::size_t pos = 0; pos < text.size(); ++inputLines) {
    auto nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::size_t produced = 0;
  for (const auto& h : diff->Hunks) {
    produced += 1 + h.Lines.size();
    // The line numbers count on from the header's starts, one per line.
    std::int64_t oldNo = h.OldStart, newNo = h.NewStart;
    for (const auto& l : h.Lines) {
      FUZZ_CHECK(text.find(l.Content) != std::string_view::npos);
      if (l.Type == "context") {
        FUZZ_CHECK(l.OldLine == oldNo++ && l.NewLine == newNo++ && l.LineNo == l.NewLine);
      } else if (l.Type == "add") {
        FUZZ_CHECK(l.OldLine == 0 && l.NewLine == newNo++ && l.LineNo == l.NewLine);
      } else {
        FUZZ_CHECK(l.Type == "remove");
        FUZZ_CHECK(l.NewLine == 0 && l.OldLine == oldNo++ && l.LineNo == l.OldLine);
      }
    }
  }
  FUZZ_CHECK(produced <= inputLines);

  // The reply is JSON and holds every hunk and line.
  jsoncodec::Writer w;
  files::WriteJSON(w, *diff);
  auto doc = jsoncodec::Parse(w.str());
  FUZZ_CHECK(doc && doc->is_object());
  const auto& hunks = doc->as_object().at("hunks");
  FUZZ_CHECK(hunks.is_null() == diff->Hunks.empty());
  if (!hunks.is_null()) {
    FUZZ_CHECK(hunks.as_array().size() == diff->Hunks.size());
    for (std::size_t i = 0; i < diff->Hunks.size(); ++i) {
      const auto& lines = hunks.as_array()[i].as_object().at("lines");
      FUZZ_CHECK((lines.is_null() ? 0 : lines.as_array().size()) == diff->Hunks[i].Lines.size());
    }
  }
  return 0;
}
