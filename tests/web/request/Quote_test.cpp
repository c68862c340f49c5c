/*
 * Tests appendQuoted and appendQuotedByte, which append a double-quoted byte string or a
 * single-quoted byte to what a string already holds. Quotes, backslashes, control bytes, invalid
 * byte sequences and characters that are not printable come out escaped, while printable
 * multi-byte text passes through unchanged.
 */
#include "web/request/Quote.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string bytes;
  std::string quoted;
};

TEST(Quote, QuotesByteStrings) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain text", "GET /api", R"("GET /api")"},
      {"quote and backslash", "a\"b\\c'd", R"("a\"b\\c'd")"},
      {"C escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"letter with accent", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
      {"currency and emoji", "\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"replacement character sent as such", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"Latin-1 byte", "caf\xe9", R"("caf\xe9")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid byte then valid text", "\xffok", R"("\xffok")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"unassigned U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const QuoteCase& c : cases) {
    // Starting from "x" checks that the quoted text is appended and the existing content is kept.
    std::string out = "x";
    web::appendQuoted(out, c.bytes);
    EXPECT_EQ(out, "x" + c.quoted) << c.name;
  }
}

TEST(Quote, QuotesSingleBytes) {
  const struct {
    unsigned char byte;
    std::string quoted;
  } cases[] = {
      {'a', "'a'"},
      {' ', "' '"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
      {'\\', R"('\\')"},
      {'\n', R"('\n')"},
      {'\r', R"('\r')"},
      {0x00, R"('\x00')"},
      {0x7f, R"('\x7f')"},
      {0x85, R"('\u0085')"},
      {0xa0, R"('\u00a0')"},
      {0xad, R"('\u00ad')"},
      {0xe9, "'\xc3\xa9'"},
      {0xff, "'\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    std::string out;
    web::appendQuotedByte(out, c.byte);
    EXPECT_EQ(out, c.quoted) << static_cast<int>(c.byte);
  }
}

TEST(Quote, AppendsToWhatIsThere) {
  // Both calls append directly after the existing text, with no separator between them.
  std::string s = "key ";
  web::appendQuoted(s, "a b");
  web::appendQuotedByte(s, 'x');
  EXPECT_EQ(s, R"(key "a b"'x')");
}

}  // namespace
