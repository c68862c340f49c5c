/*
 * Splits a buffer into lines and reads a block of field lines as name and value views passed to a
 * visitor. nextLine resumes from a LineCursor, so bytes that keep arriving are searched only once.
 * examineFieldLines rewrites the block in place: it puts names into canonical case and joins
 * folded continuation lines onto their value.
 */
#include "web/request/FieldLines.hpp"

#include <cstring>

#include "web/base/CharClass.hpp"

namespace web {
namespace {

std::size_t findByte(const char* data, std::size_t from, std::size_t to, char byte) noexcept {
  const void* p = std::memchr(data + from, byte, to - from);
  return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - data);
}

// The end of a line's content: before one carriage return at its end.
std::size_t contentEnd(const char* data, std::size_t from, std::size_t lf) noexcept {
  return lf > from && data[lf - 1] == '\r' ? lf - 1 : lf;
}

}  // namespace

bool nextLine(const char* data, std::size_t size, LineCursor& cursor, Line& line) noexcept {
  // After a failed search, scanned equals size, so the guard skips a search of an empty range.
  const std::size_t lf = cursor.scanned < size ? findByte(data, cursor.scanned, size, '\n') : std::string_view::npos;
  if (lf == std::string_view::npos) {
    // With "GET /\r" (size 6), scanned becomes 6, and a later call with size 8 searches only [6,
    // 8).
    cursor.scanned = size;
    return false;
  }
  line = {cursor.lineStart, lf};
  cursor.lineStart = cursor.scanned = lf + 1;
  return true;
}

std::size_t examineFieldLines(char* data, std::size_t begin, std::size_t end, FieldVisitor& visitor) {
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t lf = findByte(data, pos, end, '\n');
    const std::size_t colon = findByte(data, pos, lf, ':');
    // The first line without a colon ends the examination, and the offset after its line feed is
    // returned.
    if (colon == std::string_view::npos) return lf + 1;

    const std::string_view rawName(data + pos, colon - pos);
    // Blanks are checked before canonicalizeName rewrites these bytes.
    const bool blank = chars::classesOf(chars::isBlank, rawName) != 0;
    chars::canonicalizeName(data + pos, colon - pos);

    std::size_t valueBegin = colon + 1;
    while (valueBegin < lf && data[valueBegin] == ' ') ++valueBegin;
    std::size_t valueEnd = contentEnd(data, valueBegin, lf);
    const std::size_t nameBegin = pos;
    pos = lf + 1;

    // Obsolete line folding: later lines join the value where it ends, so
    // the joined value stays one view into the buffer.
    std::size_t freedEnd = valueEnd;
    while (pos < end && chars::isBlank[static_cast<unsigned char>(data[pos])]) {
      const std::size_t next = findByte(data, pos, end, '\n');
      if (findByte(data, pos, next, ':') != std::string_view::npos) break;
      const std::size_t stop = contentEnd(data, pos, next);
      std::size_t i = pos;
      // For a value "a" and a continuation "\t b", the two blanks become two spaces and the value
      // becomes "a  b". The destination never passes the source, so memmove handles the overlap.
      for (; i < stop && chars::isBlank[static_cast<unsigned char>(data[i])]; ++i) data[valueEnd++] = ' ';
      std::memmove(data + valueEnd, data + i, stop - i);
      valueEnd += stop - i;
      freedEnd = stop;
      pos = next + 1;
    }
    // Blanks out the bytes left behind by the moves.
    if (freedEnd > valueEnd) std::memset(data + valueEnd, ' ', freedEnd - valueEnd);

    while (valueEnd > valueBegin && data[valueEnd - 1] == ' ') --valueEnd;
    visitor.onField({{data + nameBegin, colon - nameBegin}, {data + valueBegin, valueEnd - valueBegin}, blank});
  }
  return std::string_view::npos;
}

}  // namespace web
