/*
 * Checks the ASCII-only character helpers in web::chars: case mapping, case-blind comparison, the
 * hex digit table, canonical case for header names and the class mask over a string.
 */
#include "web/base/CharClass.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace chars = web::chars;

// Every byte value from 0 to 255 is tried; only A-Z and a-z move by 32, so Latin-1 and other high
// bytes come back unchanged.
TEST(CharClass, ChangesTheCaseOfAsciiLettersOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    SCOPED_TRACE(b);
    EXPECT_EQ(chars::lowerAscii(c), upper ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(chars::upperAscii(c), lower ? static_cast<char>(b - 32) : c);
  }
}

// A length difference, as with Allow against Allows, makes the strings unequal even when the
// shared part matches.
TEST(CharClass, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(chars::equalsIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(chars::equalsIgnoringCase("", ""));
  EXPECT_FALSE(chars::equalsIgnoringCase("Allow", "Allows"));
  // "@" and "`" sit next to the letters; "\xc4" and "\xe4" are Latin-1 cases.
  EXPECT_FALSE(chars::equalsIgnoringCase("@", "`"));
  EXPECT_FALSE(chars::equalsIgnoringCase("\xc4", "\xe4"));
}

// hexValue is a 256-entry table indexed by the unsigned byte; digits and both cases of a-f give 0
// to 15 and every other byte gives notHex.
TEST(CharClass, GivesTheValuesOfHexDigits) {
  for (int b = 0; b < 256; ++b) {
    int want = chars::notHex;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(chars::hexValue[static_cast<std::size_t>(b)], want) << b;
  }
}

// A letter is upper-cased at the start and after each '-' and lower-cased elsewhere; a digit in
// that place uses up the turn, so "1a-2b" stays as it is. The copying and the in-place form must
// give the same result.
TEST(CharClass, PutsHeaderNamesIntoCanonicalCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"a--b", "A--B"},
      {"-x", "-X"}, {"www-authenticate", "Www-Authenticate"}, {"1a-2b", "1a-2b"}, {"", ""},
      {"\xc4-\xe4", "\xc4-\xe4"},
  };
  for (auto [in, want] : cases) {
    std::string out;
    chars::canonicalHeaderName(in, out);
    EXPECT_EQ(out, want) << in;
    std::string inPlace = in;
    chars::canonicalizeName(inPlace.data(), inPlace.size());
    EXPECT_EQ(inPlace, want) << in;
  }
}

// classesOf is non-zero when any byte has the class, and zero for an empty string.
TEST(CharClass, JoinsTheClassesOfAllBytes) {
  EXPECT_EQ(chars::classesOf(chars::isUpperCaseLetter, "/api/items"), 0u);
  EXPECT_NE(chars::classesOf(chars::isUpperCaseLetter, "/api/Items"), 0u);
  EXPECT_NE(chars::classesOf(chars::isBlank, "a\tb"), 0u);
  EXPECT_EQ(chars::classesOf(chars::isBlank, ""), 0u);
}

}  // namespace
