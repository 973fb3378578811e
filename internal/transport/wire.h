// The frame around every message, and the payload records shared by several
// request handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace transport {

// The envelope of every frame. Payload is kept unparsed; an absent payload
// (no key) is nullopt.
struct Message {
  std::string Type;
  std::string DeviceID;
  std::string ReqID;
  std::optional<jsoncodec::Value> Payload;
};

// Compact JSON of an envelope: type and device_id always, req_id and payload
// only when non-empty. payloadJSON is an already encoded JSON value.
std::string EncodeMessage(std::string_view type, std::string_view deviceID, std::string_view reqID,
                          std::string_view payloadJSON);

// The same envelope with the payload written by writePayload straight into
// it, so a large payload is not copied once more; sizeHint is the expected
// size of the payload.
std::string EncodeMessageWith(std::string_view type, std::string_view deviceID,
                              std::string_view reqID, std::size_t sizeHint,
                              const std::function<void(jsoncodec::Writer&)>& writePayload);

// Reads an envelope from a parsed document; false when it is not an object or
// a member has the wrong type.
bool DecodeMessage(const jsoncodec::Value& doc, Message& out);
// The same, moving the payload out of a document the caller gives up: a
// request's payload can hold megabytes (WRITE_FILE content).
bool DecodeMessage(jsoncodec::Value&& doc, Message& out);

struct ErrorPayload {
  std::string Code;
  std::string Message;
};
std::string EncodeErrorPayload(std::string_view code, std::string_view message);

// A whole output envelope (EXEC_OUTPUT, PTY_OUTPUT): payload data, is_tty,
// done and exit_code (left out when 0), the data escaped straight into the
// frame.
std::string EncodeOutputMessage(std::string_view type, std::string_view reqID,
                                std::string_view data, bool isTTY, bool done, int exit);

struct PTYSessionSummary {
  std::string SessionID;
  std::string Title;
  std::string UpdatedAt;  // RFC 3339
  std::int64_t Bytes = 0;
};
struct PTYListPayload {
  std::vector<PTYSessionSummary> Sessions;
};
std::string Encode(const PTYListPayload& p);

struct PTYHistoryPayload {
  std::string SessionID;
  std::string Data;
  bool Truncated = false;
};
std::string Encode(const PTYHistoryPayload& p);
void Write(jsoncodec::Writer& w, const PTYHistoryPayload& p);

}  // namespace transport
