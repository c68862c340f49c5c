/*
 * Checks two text helpers used for the banner: stripColour, which drops escape sequences and keeps
 * every other byte, and displayWidth, which counts the terminal cells a UTF-8 string takes.
 */
#include "web/banner/TerminalText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

// ESC followed by an opening bracket starts a sequence that swallows digits and semicolons up to a
// final byte such as m, @, J or H. ESC before any other byte drops just that byte with it, so ESC
// ( B keeps the B, and ESC ESC drops both, letting the bracket after them pass. An unfinished
// sequence drops everything to the end.
TEST(StripColour, RemovesEscapesAndKeepsEveryOtherByte) {
  const StripCase cases[] = {
      {"no escapes", "plain text", "plain text"},
      {"empty", "", ""},
      {"frame colour", "\x1b[90mgrey", "grey"},
      {"reset at end", "bold\x1b[0m", "bold"},
      {"colour around a value", "a \x1b[96m2\x1b[90m b", "a 2 b"},
      {"parameters with semicolons", "\x1b[1;38;5;208mX", "X"},
      {"at sign ends a sequence", "\x1b[4@tail", "tail"},
      {"lower-case final byte", "\x1b[2Jx\x1b[12;3Hy", "xy"},
      {"escape without bracket takes one byte", "a\x1b(Bb", "aBb"},
      {"escape escape drops both, bracket passes", "\x1b\x1b[0m", "[0m"},
      {"unterminated sequence takes the rest", "keep\x1b[12;34", "keep"},
      {"lone escape at the end", "keep\x1b", "keep"},
      {"escape then bracket at the end", "keep\x1b[", "keep"},
      {"trailing spaces and empty lines", "\n\x1b[90m x \n\n", "\n x \n\n"},
      {"multi-byte characters pass", "\x1b[90m ┌─┐\x1b[0m ", " ┌─┐ "},
      {"digits outside a sequence pass", "[90m 1", "[90m 1"},
  };
  for (const StripCase& c : cases) {
    EXPECT_EQ(web::stripColour(c.input), c.expected) << c.name;
  }
}

struct WidthCase {
  const char* name;
  std::string input;
  std::size_t expected;
};

// Box-drawing and accented letters count one cell, a combining accent none, ideographs and emoji
// two; bytes that do not form a whole UTF-8 character count one cell each.
TEST(DisplayWidth, CountsTerminalCells) {
  const WidthCase cases[] = {
      {"empty", "", 0},
      {"ascii", "Hello web 1.0", 13},
      {"box drawing is narrow", "┌─┐│└┘", 6},
      {"accented letter", "caf\xc3\xa9", 4},
      {"combining accent takes no cell", "cafe\xcc\x81", 4},
      {"wide ideographs take two", "\xe6\x97\xa5\xe6\x9c\xac", 4},
      {"emoji takes two", "\xf0\x9f\x98\x80", 2},
      {"stray continuation byte counts one", "a\x80z", 3},
      {"truncated sequence counts per byte", "a\xe2\x94", 3},
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(web::displayWidth(c.input), c.expected) << c.name;
  }
}

}  // namespace
