/*
 * Implements the two text helpers the banner uses. stripColour finds each escape byte, copies the
 * runs between them, and skips each sequence up to the final byte that finalByteTable marks.
 * displayWidth decodes UTF-8 with utf8proc and adds up the cell width of each code point.
 */
#include "web/banner/TerminalText.hpp"

#include <utf8proc.h>

#include <array>

namespace web {
namespace {

constexpr char escapeByte = '\x1b';

// Bytes that end a "ESC [" sequence: "@" and the ASCII letters.
constexpr std::array<bool, 256> finalByteTable = [] {
  std::array<bool, 256> table{};
  table['@'] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  return table;
}();

constexpr bool isFinalByte(unsigned char c) noexcept { return finalByteTable[c]; }

}  // namespace

std::string stripColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = text.find(escapeByte, i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    i = esc + 1;
    if (i >= text.size()) break;
    if (text[i] != '[') {
      // An escape byte followed by anything other than "[" drops both bytes.
      ++i;
      continue;
    }
    // An unterminated sequence swallows the rest: half an escape is never text.
    ++i;
    while (i < text.size() && !isFinalByte(static_cast<unsigned char>(text[i]))) ++i;
    // Only a found final byte is stepped over; otherwise i is already at the end.
    if (i < text.size()) ++i;
  }
  return out;
}

std::size_t displayWidth(std::string_view utf8) noexcept {
  std::size_t width = 0;
  auto at = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(at, left, &cp);
    // A byte that decodes as nothing valid counts one cell, and decoding resumes at the very next
    // byte.
    if (n <= 0) {
      ++width;
      ++at;
      --left;
      continue;
    }
    const int w = utf8proc_charwidth(cp);
    // Only positive widths are added, so marks and control characters cost nothing.
    if (w > 0) width += static_cast<std::size_t>(w);
    at += n;
    left -= n;
  }
  return width;
}

}  // namespace web
