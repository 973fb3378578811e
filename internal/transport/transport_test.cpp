#include <gtest/gtest.h>

#include <cstdlib>

#include "jsoncodec/reader.h"
#include "transport/upgrade.h"
#include "transport/wire.h"

namespace {

TEST(Wire, EnvelopeEncoding) {
  EXPECT_EQ(transport::EncodeMessage("PONG", "dev", "7", ""),
            R"({"type":"PONG","device_id":"dev","req_id":"7"})");
  EXPECT_EQ(transport::EncodeMessage("PONG", "", "", ""), R"({"type":"PONG","device_id":""})");
  EXPECT_EQ(
      transport::EncodeMessage("ERROR", "", "r<1>", transport::EncodeErrorPayload("E", "m")),
      R"({"type":"ERROR","device_id":"","req_id":"r\u003c1\u003e","payload":{"code":"E","message":"m"}})");
  EXPECT_EQ(
      transport::EncodeOutputMessage("EXEC_OUTPUT", "r", "", false, true, 0),
      R"({"type":"EXEC_OUTPUT","device_id":"","req_id":"r","payload":{"data":"","is_tty":false,"done":true}})");
  EXPECT_EQ(transport::EncodeOutputMessage("PTY_OUTPUT", "s", "\xFF<", true, true, -1),
            "{\"type\":\"PTY_OUTPUT\",\"device_id\":\"\",\"req_id\":\"s\",\"payload\":"
            "{\"data\":\"\xEF\xBF\xBD\\u003c\",\"is_tty\":true,\"done\":true,\"exit_code\":-1}}");
  EXPECT_EQ(transport::Encode(transport::PTYHistoryPayload{"s", "d", false}),
            R"({"session_id":"s","data":"d"})");
}

TEST(Wire, EnvelopeDecoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    bool hasPayload;
  };
  for (const Case& c :
       {Case{R"({"type":"PING","req_id":"7"})", true, "PING", false},
        Case{R"({"TYPE":"AUTH","payload":null})", true, "AUTH", true},
        Case{R"({"type":"X","payload":{"a":[1]},"extra":1})", true, "X", true},
        Case{R"({"type":1})", false, "", false}, Case{R"({"req_id":{}})", false, "", false},
        Case{R"([])", false, "", false}}) {
    SCOPED_TRACE(c.text);
    auto doc = jsoncodec::Parse(c.text);
    ASSERT_TRUE(doc);
    transport::Message m, moved;
    ASSERT_EQ(transport::DecodeMessage(*doc, m), c.ok);
    // Taking the payload out of the document gives the same envelope.
    auto payloadBefore = doc->is_object() ? doc->as_object().if_contains("payload") : nullptr;
    jsoncodec::Value copy = payloadBefore ? *payloadBefore : jsoncodec::Value();
    ASSERT_EQ(transport::DecodeMessage(std::move(*doc), moved), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.Type, c.type);
      EXPECT_EQ(m.Payload.has_value(), c.hasPayload);
      EXPECT_EQ(moved.Type, m.Type);
      EXPECT_EQ(moved.ReqID, m.ReqID);
      EXPECT_EQ(moved.Payload, m.Payload);
      if (c.hasPayload) {
        EXPECT_EQ(*moved.Payload, copy);
      }
    }
  }
}

TEST(Upgrade, OriginRuleIsByteExactAndReadAfresh) {
  transport::HTTPRequest req;
  ::unsetenv("QUILLSTAR_ALLOWED_ORIGIN");
  EXPECT_TRUE(transport::OriginAllowed(req));
  ::setenv("QUILLSTAR_ALLOWED_ORIGIN", "https://app.example", 1);
  EXPECT_FALSE(transport::OriginAllowed(req));  // no header never matches
  req.set(boost::beast::http::field::origin, "https://APP.example");
  EXPECT_FALSE(transport::OriginAllowed(req));
  req.set(boost::beast::http::field::origin, "https://app.example");
  EXPECT_TRUE(transport::OriginAllowed(req));
  ::setenv("QUILLSTAR_ALLOWED_ORIGIN", "", 1);
  req.set(boost::beast::http::field::origin, "anything");
  EXPECT_TRUE(transport::OriginAllowed(req));
}

}  // namespace
