#include "service/FatalReport.hpp"

#include <gtest/gtest.h>

namespace {

// std::tm counts years from 1900 and months from 0, so the arguments are converted here.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FatalLine, PadsEveryFieldWithZeros) {
  EXPECT_EQ(service::formatFatalLine(at(2026, 3, 5, 9, 5, 7), web::Error::make("boom")),
            "2026/03/05 09:05:07 boom\n");
  EXPECT_EQ(service::formatFatalLine(at(2026, 12, 31, 23, 59, 58), web::Error::make("x")),
            "2026/12/31 23:59:58 x\n");
}

TEST(FatalLine, EndsWithExactlyOneLineFeed) {
  const std::tm t = at(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(service::formatFatalLine(t, web::Error::make("ends with one\n")), "2026/01/02 03:04:05 ends with one\n");
  EXPECT_EQ(service::formatFatalLine(t, web::Error::make("has none")), "2026/01/02 03:04:05 has none\n");
  // A line feed is added only when the text lacks one. A text ending in two keeps both.
  EXPECT_EQ(service::formatFatalLine(t, web::Error::make("two\n\n")), "2026/01/02 03:04:05 two\n\n");
}

TEST(FatalLine, ShowsTheMarkerWhenServingEndedWithoutAnError) {
  EXPECT_EQ(service::formatFatalLine(at(2026, 1, 2, 3, 4, 5), web::Error()),
            std::string("2026/01/02 03:04:05 ") + service::noErrorMarker + "\n");
}

TEST(FatalLine, KeepsTheWholeTextOfAWrappedError) {
  const web::Error cause = web::Error::network("listen tcp4 :3000: bind: Address already in use", false);
  const web::Error e = web::Error::wrap("failed to listen: %w", cause);
  EXPECT_EQ(service::formatFatalLine(at(2026, 1, 2, 3, 4, 5), e),
            "2026/01/02 03:04:05 failed to listen: listen tcp4 :3000: bind: Address already in use\n");
  // Wrapping keeps the cause reachable, along with its kind.
  EXPECT_EQ(e.cause().text(), cause.text());
  EXPECT_TRUE(e.isOrWraps(web::ErrorKind::network));
}

}  // namespace
