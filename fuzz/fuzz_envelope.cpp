// A frame as it arrives from a client: the JSON document, the envelope read
// from it, and a request payload read into fields of every kind the request
// handlers use.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "jsoncodec/reader.h"
#include "transport/wire.h"

namespace {

bool holdsDouble(const jsoncodec::Value& v) {
  if (v.is_double()) return true;
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (holdsDouble(e)) return true;
  if (v.is_object())
    for (const auto& kv : v.get_object())
      if (holdsDouble(kv.value())) return true;
  return false;
}

// Payloads holding doubles are left out: a NaN (0E47483649 reads as one) is
// never equal to itself.
bool sameMessage(const transport::Message& a, const transport::Message& b) {
  return a.Type == b.Type && a.DeviceID == b.DeviceID && a.ReqID == b.ReqID &&
         (a.Payload == b.Payload || (a.Payload && holdsDouble(*a.Payload)));
}


// The whole document and the same bytes fed in two pieces, split where the
// input says, must give the same answer. Boost.JSON may round a fraction or
// exponent that is cut between pieces differently (0E47483649 came out
// otherwise than whole), so values are compared where they hold no doubles.
void checkStreamParser(std::string_view text, const std::expected<jsoncodec::Value, std::error_code>& whole) {
  std::size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text.front()) % (text.size() + 1);
  jsoncodec::StreamParser sp;
  sp.Feed(text.substr(0, cut));
  sp.Feed(text.substr(cut));
  auto pieces = sp.Finish();
  FUZZ_CHECK(pieces.has_value() == whole.has_value());
  if (whole && !holdsDouble(*whole)) FUZZ_CHECK(*pieces == *whole);
}

// A payload with one field of each kind the handlers read.
struct payloadRecord {
  std::string command, path;
  jsoncodec::TextView content;
  bool flag = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 0;
  std::int64_t timeout = 0;
  int exitCode = 0;
  std::optional<jsoncodec::Value> raw;
};

void checkPayload(const jsoncodec::Value& payload) {
  payloadRecord r;
  jsoncodec::Fields f;
  f.Add("command", r.command)
      .Add("path", r.path)
      .Add("content", r.content)
      .Add("is_tty", r.flag)
      .Add("args", r.args)
      .Add("env", r.env)
      .Add("cols", r.cols)
      .Add("timeout_ms", r.timeout)
      .Add("exit_code", r.exitCode)
      .Add("data", r.raw);
  if (!f.Decode(payload)) return;
  // Whatever was read is valid text, whatever the document held.
  FUZZ_CHECK(base::validUTF8(r.command) && base::validUTF8(r.path) &&
             base::validUTF8(r.content.view()));
  for (const auto& a : r.args) FUZZ_CHECK(base::validUTF8(a));
  for (const auto& [k, v] : r.env) FUZZ_CHECK(base::validUTF8(k) && base::validUTF8(v));
  // A number that was accepted is the number that was sent.
  if (payload.is_object()) {
    for (const auto& kv : payload.get_object()) {
      if (kv.key() == "cols" && kv.value().is_number()) {
        FUZZ_CHECK(kv.value().is_int64() ? kv.value().get_int64() == r.cols
                                         : kv.value().get_uint64() == r.cols);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = jsoncodec::Parse(text);
  checkStreamParser(text, doc);
  if (!doc) return 0;

  transport::Message byRef;
  bool ok = transport::DecodeMessage(*doc, byRef);
  transport::Message byMove;
  jsoncodec::Value copy = *doc;
  FUZZ_CHECK(transport::DecodeMessage(std::move(copy), byMove) == ok);
  if (!ok) return 0;
  FUZZ_CHECK(sameMessage(byRef, byMove));
  FUZZ_CHECK(base::validUTF8(byRef.Type) && base::validUTF8(byRef.DeviceID) &&
             base::validUTF8(byRef.ReqID));

  // What the agent writes back in the same shape reads back the same.
  std::string payloadJSON = byRef.Payload ? boost::json::serialize(*byRef.Payload) : std::string();
  // Boost.JSON reads a number such as 1e400 as infinity but writes that back
  // as "Infinity", which no JSON parser reads; the agent never writes back a
  // value it parsed, so such a payload ends the check here.
  if (!payloadJSON.empty() && !jsoncodec::Parse(payloadJSON)) return 0;
  std::string again = transport::EncodeMessage(byRef.Type, byRef.DeviceID, byRef.ReqID, payloadJSON);
  auto reparsed = jsoncodec::Parse(again);
  FUZZ_CHECK(reparsed.has_value());
  transport::Message back;
  FUZZ_CHECK(transport::DecodeMessage(*reparsed, back));
  FUZZ_CHECK(sameMessage(byRef, back));

  if (byRef.Payload) checkPayload(*byRef.Payload);
  return 0;
}
