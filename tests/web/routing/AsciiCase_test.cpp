/*
 * Checks the ASCII case helpers over all 256 byte values and on a few comparisons: only 'A'–'Z'
 * and 'a'–'z' change, and every other byte, Latin-1 letters included, passes through unchanged.
 */
#include "web/routing/AsciiCase.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  for (int b = 0; b < 256; ++b) {
    // Built from an int, so bytes above 127 are tested as the char values real input carries.
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    SCOPED_TRACE(b);
    // 32 is the distance from 'A' (65) to 'a' (97).
    EXPECT_EQ(web::lowerAscii(c), upper ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(web::upperAscii(c), lower ? static_cast<char>(b - 32) : c);
  }
}

TEST(AsciiCase, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(web::equalsIgnoringAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(web::equalsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(web::equalsIgnoringAsciiCase("Allow", "Allows"));
  // "@" and "`" sit next to the letters; "\xc4" and "\xe4" are Latin-1 cases.
  EXPECT_FALSE(web::equalsIgnoringAsciiCase("@", "`"));
  EXPECT_FALSE(web::equalsIgnoringAsciiCase("\xc4", "\xe4"));
}

}  // namespace
