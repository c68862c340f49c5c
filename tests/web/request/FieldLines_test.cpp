/*
 * Checks two pieces of header parsing. examineFieldLines walks a header block in place: it hands
 * each field to a visitor and rewrites the buffer, fixing name case and joining folded lines with
 * spaces. It returns npos, or the end of the first line without a colon. nextLine finds lines in a
 * buffer that grows between calls, resuming from a cursor it keeps.
 */
#include "web/request/FieldLines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Records each field as [name|value], with * after the name when nameHasBlank is set, so that a
// whole block compares as one string.
class Collect final : public web::FieldVisitor {
 public:
  void onField(const web::FieldLine& f) override {
    out.append("[").append(f.name).append(f.nameHasBlank ? "*" : "").append("|").append(f.value).append("]");
  }
  std::string out;
};

TEST(FieldLines, ExaminesFieldsInPlace) {
  const struct {
    const char* name;
    std::string block;  // field lines, then the empty line
    std::string fields;
    std::string bytesAfter;  // the block as the buffer then holds it
    std::size_t stop;        // npos, or where the line without a colon ends
  } cases[] = {
      {"canonical case", "content-TYPE: a\r\nx-a-b: c\r\n\r\n", "[Content-Type|a][X-A-B|c]",
       "Content-Type: a\r\nX-A-B: c\r\n\r\n", std::string::npos},
      {"first character after a space stays", "bad name: 1\r\n\r\n", "[Bad name*|1]", "Bad name: 1\r\n\r\n",
       std::string::npos},
      {"folding joined and padded", "A: one  \r\n  two\r\n\tthree \r\n\r\n", "[A|one    two three]",
       "A: one    two three     \r\n\r\n", std::string::npos},
      {"folding with line feeds alone", "A: x\n y\n\n", "[A|x y]", "A: x y \n\n", std::string::npos},
      {"folded line with a colon is a field", "A: x\r\n b: y\r\n\r\n", "[A|x][ b*|y]", "A: x\r\n b: y\r\n\r\n",
       std::string::npos},
      {"stops at a line without a colon", "A: x\r\nnocolon\r\nB: y\r\n\r\n", "[A|x]", "A: x\r\nnocolon\r\nB: y\r\n\r\n", 15},
      {"folded line first", " x\r\nA: y\r\n\r\n", "", " x\r\nA: y\r\n\r\n", 4},
  };
  for (const auto& c : cases) {
    std::string bytes = c.block;
    // end points at the final empty line: two bytes before the end when the block ends in CR LF CR
    // LF, and one byte before it when the block ends in LF LF.
    const std::size_t end = bytes.size() - (bytes.ends_with("\r\n\r\n") ? 2 : 1);
    Collect fields;
    const std::size_t stop = web::examineFieldLines(bytes.data(), 0, end, fields);
    EXPECT_EQ(fields.out, c.fields) << c.name;
    EXPECT_EQ(bytes, c.bytesAfter) << c.name;
    EXPECT_EQ(stop, c.stop) << c.name;
  }
}

TEST(FieldLines, FindsLinesInBytesThatKeepArriving) {
  const std::string bytes = "ab\r\ncd\n\r\n";
  web::LineCursor cursor;
  web::Line line;
  std::string seen;
  // Growing size one byte at a time checks that a line is returned once its LF is present and
  // never again. The LF is left out, so a CR stays in the line, and isEmptyLine counts a lone CR
  // as empty.
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    while (web::nextLine(bytes.data(), size, cursor, line)) {
      seen += "[" + bytes.substr(line.begin, line.end - line.begin) + "]";
      if (web::isEmptyLine(bytes.data(), line)) seen += "empty";
    }
  }
  EXPECT_EQ(seen, "[ab\r][cd][\r]empty");
}

}  // namespace
