/*
 * Checks ServerDate::format on fixed timestamps paired with their expected texts, compared over
 * all ServerDate::size bytes without a terminator. It also checks that copyTo gives the text of
 * some second from two seconds before to one second after the clock's reading.
 */
#include "web/server/ServerDate.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ServerDate, FormatsAnImfFixdate) {
  const std::pair<std::time_t, const char*> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (auto [t, want] : cases) {
    char out[web::ServerDate::size];
    web::ServerDate::format(t, out);
    EXPECT_EQ(std::string(out, sizeof out), want) << t;
  }
}

TEST(ServerDate, GivesTheCurrentTimeWithinTwoSeconds) {
  char now[web::ServerDate::size];
  web::ServerDate::copyTo(now);
  bool matched = false;
  // Each bound rereads the clock, which allows for a second ticking over between copyTo and the
  // loop.
  for (std::time_t t = std::time(nullptr) - 2; t <= std::time(nullptr) + 1; ++t) {
    char want[web::ServerDate::size];
    web::ServerDate::format(t, want);
    matched = matched || std::string(now, sizeof now) == std::string(want, sizeof want);
  }
  EXPECT_TRUE(matched) << std::string(now, sizeof now);
}

}  // namespace
