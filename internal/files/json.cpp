#include "files/files.h"

namespace files {

void WriteJSON(jsoncodec::Writer& w, const Entry& e) {
  w.BeginObject()
      .Field("name", e.Name)
      .Field("path", e.Path)
      .Field("is_dir", e.IsDir)
      .Field("size", e.Size)
      .EndObject();
}

void WriteJSON(jsoncodec::Writer& w, const std::vector<Entry>& entries) {
  w.BeginArray();
  for (const auto& e : entries) WriteJSON(w, e);
  w.EndArray();
}

void WriteJSON(jsoncodec::Writer& w, const DiffLine& l) {
  w.BeginObject()
      .Field("type", l.Type)
      .Field("content", l.Content)
      .Field("line_no", l.LineNo)
      .FieldOmitEmpty("old_line", l.OldLine)
      .FieldOmitEmpty("new_line", l.NewLine)
      .EndObject();
}

void WriteJSON(jsoncodec::Writer& w, const Hunk& h) {
  w.BeginObject()
      .Field("old_start", h.OldStart)
      .Field("old_lines", h.OldLines)
      .Field("new_start", h.NewStart)
      .Field("new_lines", h.NewLines)
      .FieldOmitEmpty("section", h.Section)
      .Key("lines");
  // A hunk without lines is null on the wire, not [].
  if (h.Lines.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : h.Lines) WriteJSON(w, l);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(jsoncodec::Writer& w, const FileDiff& d) {
  w.BeginObject()
      .Field("file", d.File)
      .FieldOmitEmpty("old_file", d.OldFile)
      .FieldOmitEmpty("new_file", d.NewFile)
      .Key("hunks");
  // A diff without hunks is null on the wire, not [].
  if (d.Hunks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& h : d.Hunks) WriteJSON(w, h);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace files
