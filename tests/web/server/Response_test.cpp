/*
 * Checks that setHeader matches names without regard to case, replacing both the value and the
 * stored name in place, and stores names in canonical case.
 */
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

}  // namespace
