#include "web/server/Response.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CanonicalHeaderName, UppercasesTheFirstLetterAndEachAfterAHyphen) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"a--b", "A--B"},
      {"-x", "-X"}, {"www-authenticate", "Www-Authenticate"}, {"1a-2b", "1a-2b"}, {"", ""},
  };
  for (auto [in, want] : cases) {
    std::string out;
    web::canonicalHeaderName(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(ParseContentLength, AcceptsOnlyDigitsThatFitASigned64BitNumber) {
  EXPECT_EQ(web::parseContentLength("0"), 0u);
  EXPECT_EQ(web::parseContentLength("00014"), 14u);
  EXPECT_EQ(web::parseContentLength("9223372036854775807"), 9223372036854775807u);
  for (const char* bad : {"", "-1", "+1", "1 ", " 1", "1a", "9223372036854775808", "18446744073709551616"}) {
    EXPECT_FALSE(web::parseContentLength(bad).has_value()) << bad;
  }
}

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

TEST(ResponseClear, StartsAFreshAnswer) {
  web::Response r;
  r.status = 404;
  r.setHeader("Allow", "GET");
  r.setHeader("Set-Cookie", "x");
  r.setHeader("Connection", "close");
  r.body = "text";
  r.omitBody = true;
  r.contentLength = 4;
  r.clear();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.extraHeaders.empty());
  EXPECT_TRUE(r.cookies.empty());
  EXPECT_FALSE(r.closeConnection);
  EXPECT_FALSE(r.omitBody);
  EXPECT_FALSE(r.contentLength.has_value());
  EXPECT_EQ(r.body, "");
}

}  // namespace
