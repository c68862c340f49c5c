/*
 * Checks two code-to-text tables: statusText, which gives the body text of error responses and
 * empty for unknown codes, and reasonPhrase, which gives status line reasons and "Unknown Status
 * Code" otherwise. They agree except that statusText also knows 306 and 425.
 */
#include "web/base/StatusText.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Unknown codes, negatives and the int extremes all give an empty text.
TEST(StatusText, GivesTheTextsOfErrorBodies) {
  struct Case {
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {226, "IM Used"},
      {306, "Switch Proxy"},  // the status line has no reason for 306
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {418, "I'm a teapot"},
      {425, "Too Early"},  // nor for 425
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      // Codes without a text.
      {104, ""},
      {209, ""},
      {419, ""},
      {430, ""},
      {509, ""},
      {0, ""},
      {99, ""},
      {512, ""},
      {599, ""},
      {1000, ""},
      {-404, ""},
      {INT_MIN, ""},
      {INT_MAX, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::statusText(c.code), c.text) << c.code;
  }
}

// Scanning -1000 to 2000 counts 63 codes with a text, so any added or dropped entry shows here.
TEST(StatusText, HasATextForExactlySixtyThreeCodes) {
  int withText = 0;
  for (int code = -1000; code <= 2000; ++code) {
    if (!web::statusText(code).empty()) ++withText;
  }
  EXPECT_EQ(withText, 63);
}

// reasonPhrase knows 61 codes, two fewer than statusText, the two being 306 and 425.
TEST(ReasonPhrase, KnowsExactlyItsCodes) {
  EXPECT_EQ(web::reasonPhrase(200), "OK");
  EXPECT_EQ(web::reasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(web::reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(web::reasonPhrase(511), "Network Authentication Required");
  int known = 0;
  for (int code = -5; code < 1000; ++code) known += web::reasonPhrase(code) != "Unknown Status Code";
  EXPECT_EQ(known, 61);
  for (int code : {0, 99, 306, 425, 509, 512, 600}) EXPECT_EQ(web::reasonPhrase(code), "Unknown Status Code") << code;
  // Everywhere else the two tables agree.
  for (int code = 100; code <= 511; ++code) {
    if (code == 306 || code == 425 || web::statusText(code).empty()) continue;
    EXPECT_EQ(web::reasonPhrase(code), web::statusText(code)) << code;
  }
}

}  // namespace
