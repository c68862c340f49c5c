#include "web/server/Response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/server/OutputBuffer.hpp"
#include "web/server/ResponseFramer.hpp"

namespace {

TEST(ResponseSetHeader, ReplacesInPlaceAndKeepsFirstSettingOrder) {
  web::Response r;
  r.setHeader("b", "1");
  r.setHeader("a", "2");
  r.setHeader("B", "3");
  ASSERT_EQ(r.extraHeaders.size(), 2u);
  EXPECT_EQ(r.extraHeaders[0].name, "B");
  EXPECT_EQ(r.extraHeaders[0].value, "3");
  EXPECT_EQ(r.extraHeaders[1].name, "A");
}

// Frames `r` without a Date, so that two framings compare byte for byte.
std::string frameWithoutDate(web::Response& r) {
  std::vector<char> block(4096);
  web::OutputBuffer out;
  out.attach(block.data(), block.size());
  web::frameResponse(r, out, {.sendDateHeader = false});
  iovec iov[2];
  std::string bytes;
  for (int i = 0, n = out.pending(iov); i < n; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
  return bytes;
}

TEST(ResponseClear, LeavesNothingOfTheLastAnswerInTheNext) {
  web::Response used;
  used.status = 404;
  used.reason = "Gone Fishing";
  used.setHeader("Server", "test");
  used.setHeader("Content-Type", "application/json");
  used.setHeader("Content-Encoding", "gzip");
  used.setHeader("Content-Length", "4");
  used.setHeader("Allow", "GET");
  used.setHeader("Set-Cookie", "x=1");
  used.setHeader("Connection", "close");
  used.setBody("text");
  used.omitBody = true;
  used.clear();
  web::Response fresh;
  EXPECT_EQ(frameWithoutDate(used), frameWithoutDate(fresh));
  // Also once the next answer has a body of its own.
  used.clear();
  fresh.clear();
  used.setBody("Hello, Backend");
  fresh.setBody("Hello, Backend");
  EXPECT_EQ(frameWithoutDate(used), frameWithoutDate(fresh));
}

}  // namespace
