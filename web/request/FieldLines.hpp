#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// A line of a buffer: bytes [begin, end), `end` being its line feed.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where the search for lines in bytes that keep arriving stopped: the start
// of the line not yet complete and how far it has been searched. Offsets are
// from the front of the bytes, so they survive moving the bytes as a whole.
struct LineCursor {
  std::size_t lineStart = 0;
  std::size_t scanned = 0;
};

// Finds the next complete line at the cursor in data[0, size), searching only
// bytes not searched before. On true, `line` is that line and the cursor
// stands after it; on false, the cursor remembers how far it searched.
[[nodiscard]] bool nextLine(const char* data, std::size_t size, LineCursor& cursor, Line& line) noexcept;

// True for a line that ends a block: nothing, or one carriage return.
[[nodiscard]] inline bool isEmptyLine(const char* data, Line line) noexcept {
  return line.end == line.begin || (line.end == line.begin + 1 && data[line.begin] == '\r');
}

// One field line as examined: its name (in canonical case) and its value.
struct FieldLine {
  std::string_view name;
  std::string_view value;
  bool nameHasBlank = false;  // a space or tab in the name
};

// Receives the fields of a block in order.
class FieldVisitor {
 public:
  virtual void onField(const FieldLine& field) = 0;

 protected:
  ~FieldVisitor() = default;
};

// Examines the field lines data[begin, end) of a block whose empty line
// starts at `end`. Each name is put into canonical case in place (first
// character and every character after a hyphen upper case, other ASCII
// letters lower case); the value follows the colon and any spaces, less one
// trailing carriage return and then trailing spaces. A following line that
// starts with a space or tab and holds no colon continues the value: it is
// joined in place without its line break, leading tabs becoming spaces, and
// the bytes freed by the join are overwritten with spaces. Each field goes to
// `visitor`; views stay valid as long as the bytes do.
//
// Returns npos when every line was a field line; otherwise the offset just
// after the first line with no colon (lines after it are not examined). A
// continuation line with no field before it counts as such a line.
[[nodiscard]] std::size_t examineFieldLines(char* data, std::size_t begin, std::size_t end, FieldVisitor& visitor);

}  // namespace web
