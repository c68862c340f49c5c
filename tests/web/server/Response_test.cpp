#include "web/server/Response.hpp"

#include <gtest/gtest.h>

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
