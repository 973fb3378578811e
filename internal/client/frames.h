// Reading the frames that carry a command's output without building a JSON
// document for each: a 256 MiB output is 65,536 of them. The quick readers
// take only the plain form the agent writes and give up on anything else
// (other keys, keys twice, other letter case, numbers that are not plain
// integers, a lone surrogate, ...), and the caller then reads the frame with
// the full parser. For any frame they accept, the result is the one of the
// full parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/wire.h"

namespace client {

// What the client takes from an output message (EXEC_OUTPUT, PTY_OUTPUT).
struct OutputFrame {
  std::string Type, DeviceID, ReqID;
  std::string Data;                      // the payload's "data" when it is a string
  bool Done = false;                     // the payload's "done" is true
  std::optional<std::int64_t> ExitCode;  // the payload's "exit_code" when an int64
  bool operator==(const OutputFrame&) const = default;
};

// The same from a fully parsed message; nothing when its payload is not an
// object.
std::optional<OutputFrame> OutputOf(const transport::Message& m);

// An envelope of type EXEC_OUTPUT or PTY_OUTPUT in the agent's plain form;
// nothing when the text is anything else (then parse it fully).
std::optional<OutputFrame> QuickOutput(std::string_view envelopeJSON);

// The sealed data of {"encrypted":true,"data":"BASE64"} as the agent writes
// it, without a look at each character: nothing when the text has another
// form or its data holds an escape or a quote (then parse it fully). Data
// that is not base64 is left for the decoder to refuse.
std::optional<std::string_view> QuickSealedData(std::string_view frame);

}  // namespace client
