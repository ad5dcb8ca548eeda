/*
 * Checks both directions of the API's JSON handling: jsonEncode writes a reply into a recorder
 * that keeps code, headers and body, and jsonDecode fills a request from a string body.
 * testing::runLoop drives each coroutine to its end, so a test can look at the returned status and
 * the recorded output straight afterwards.
 */
#include "modules/api/reply.h"

#include <gtest/gtest.h>

#include "platform/output.h"
#include "support/http_recorder.h"
#include "wirlet/session.h"

namespace qrytide::api {
namespace {

using platform::Status;
using platform::Task;

// A connection that went away before the reply was written.
class BrokenWriter final : public testing::ResponseRecorder {
 public:
  Task<Status> write(std::span<const std::byte>) override { co_return platform::fail("write: broken pipe"); }
};

TEST(JsonReply, HeadersStatusAndEscapedCompactBody) {
  testing::ResponseRecorder w;
  const wirlet::BasicResponse reply{.Status = false, .Message = "<a&b>", .Error = "refused"};
  ASSERT_TRUE(testing::runLoop(jsonEncode(w, reply, 403)));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.sentHeader.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeader.get("Close"), "true");
  EXPECT_EQ(w.body, "{\"status\":false,\"message\":\"\\u003ca\\u0026b\\u003e\",\"error\":\"refused\"}\n");
}

TEST(JsonReply, AWriteFailureIsPrintedAndReturned) {
  platform::CapturedOutput out;
  BrokenWriter w;
  const wirlet::BasicResponse reply{.Status = true};
  auto st = testing::runLoop(jsonEncode(w, reply));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: broken pipe");
  EXPECT_EQ(out.text(), "Error: error writing response - write: broken pipe\n");
}

TEST(JsonRequest, DecodesTheFirstValueAndReturnsTheDecodersError) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
    int port = 0;
  };
  // The oversized body is all spaces, so no value is complete before the limit is passed.
  const Case cases[] = {
      {"unknown keys and what follows the value are ignored", "{\"port\":8080,\"other\":[1]} trailing", "", 8080},
      {"a wrong type is the decoder's error",
       "{\"port\":\"x\"}",
       "json: cannot unmarshal string into Go struct field PortRequest.port of type uint16"},
      {"an empty body", "", "EOF"},
      {"too large a body", std::string(kMaxRequestBody + 1, ' '), "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::StringBody body(c.body);
    wirlet::PortRequest request;
    auto st = testing::runLoop(jsonDecode(body, request));
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    // The failing cases keep port at 0, so this also checks that a failed decode leaves Port
    // unset.
    EXPECT_EQ(request.Port, c.port);
  }
}

}  // namespace
}  // namespace qrytide::api
