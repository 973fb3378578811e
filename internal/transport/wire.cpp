#include "transport/wire.h"

#include "jsoncodec/writer.h"

namespace transport {

std::string EncodeMessage(std::string_view type, std::string_view deviceID, std::string_view reqID,
                          std::string_view payloadJSON) {
  jsoncodec::Writer w;
  w.Reserve(payloadJSON.size() + type.size() + deviceID.size() + reqID.size() + 64);
  w.BeginObject().Field("type", type).Field("device_id", deviceID).FieldOmitEmpty("req_id", reqID);
  if (!payloadJSON.empty()) w.Key("payload").Raw(payloadJSON);
  w.EndObject();
  return w.Take();
}

std::string EncodeMessageWith(std::string_view type, std::string_view deviceID,
                              std::string_view reqID, std::size_t sizeHint,
                              const std::function<void(jsoncodec::Writer&)>& writePayload) {
  jsoncodec::Writer w;
  w.Reserve(sizeHint + type.size() + deviceID.size() + reqID.size() + 64);
  w.BeginObject().Field("type", type).Field("device_id", deviceID).FieldOmitEmpty("req_id", reqID);
  w.Key("payload");
  writePayload(w);
  w.EndObject();
  return w.Take();
}

namespace {
// The envelope's strings, and where its payload stands in the document.
bool decodeEnvelope(const jsoncodec::Value& doc, Message& out, const jsoncodec::Value*& payload) {
  if (!doc.is_object()) return false;
  jsoncodec::Fields f;
  f.Add("type", out.Type).Add("device_id", out.DeviceID).Add("req_id", out.ReqID);
  f.Add("payload", payload);
  return f.Decode(doc);
}
}  // namespace

bool DecodeMessage(const jsoncodec::Value& doc, Message& out) {
  const jsoncodec::Value* payload = nullptr;
  if (!decodeEnvelope(doc, out, payload)) return false;
  if (payload) out.Payload = *payload;
  return true;
}

bool DecodeMessage(jsoncodec::Value&& doc, Message& out) {
  const jsoncodec::Value* payload = nullptr;
  if (!decodeEnvelope(doc, out, payload)) return false;
  // payload points into doc, which this call may take apart.
  if (payload) out.Payload = std::move(const_cast<jsoncodec::Value&>(*payload));
  return true;
}

std::string EncodeErrorPayload(std::string_view code, std::string_view message) {
  jsoncodec::Writer w;
  w.BeginObject().Field("code", code).Field("message", message).EndObject();
  return w.Take();
}

std::string EncodeOutputMessage(std::string_view type, std::string_view reqID,
                                std::string_view data, bool isTTY, bool done, int exit) {
  return EncodeMessageWith(type, "", reqID, data.size() + data.size() / 8 + 64,
                           [&](jsoncodec::Writer& w) {
                             w.BeginObject()
                                 .Field("data", data)
                                 .Field("is_tty", isTTY)
                                 .Field("done", done)
                                 .FieldOmitEmpty("exit_code", std::int64_t{exit})
                                 .EndObject();
                           });
}

std::string Encode(const PTYListPayload& p) {
  jsoncodec::Writer w;
  w.BeginObject().Key("sessions").BeginArray();
  for (const auto& s : p.Sessions) {
    w.BeginObject()
        .Field("session_id", s.SessionID)
        .Field("title", s.Title)
        .Field("updated_at", s.UpdatedAt)
        .Field("bytes", s.Bytes)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

void Write(jsoncodec::Writer& w, const PTYHistoryPayload& p) {
  w.BeginObject()
      .Field("session_id", p.SessionID)
      .Field("data", p.Data)
      .FieldOmitEmpty("truncated", p.Truncated)
      .EndObject();
}

std::string Encode(const PTYHistoryPayload& p) {
  jsoncodec::Writer w;
  w.Reserve(p.Data.size() + p.Data.size() / 8 + 64);
  Write(w, p);
  return w.Take();
}

}  // namespace transport
