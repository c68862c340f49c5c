#include "web/request/Quote.hpp"

#include <cstdint>
#include <utf8proc.h>

#include "web/base/CharClass.hpp"

namespace web {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Lower-case digits, most significant first. E.g. value 0x1F with 4 digits gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// An ASCII byte inside quotes delimited by `quote`.
void appendAscii(std::string& out, unsigned char c, char quote) {
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (chars::isPrintableAscii[c]) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Control bytes with a C letter escape get it. The rest get \x and two digits: 0x1B gives
  // "\x1b".
  char escape = 0;
  switch (c) {
    case '\a': escape = 'a'; break;
    case '\b': escape = 'b'; break;
    case '\f': escape = 'f'; break;
    case '\n': escape = 'n'; break;
    case '\r': escape = 'r'; break;
    case '\t': escape = 't'; break;
    case '\v': escape = 'v'; break;
    default: break;
  }
  out.push_back('\\');
  if (escape != 0) {
    out.push_back(escape);
  } else {
    out.push_back('x');
    appendHex(out, c, 2);
  }
}

bool isPrintable(std::uint32_t cp) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // By utf8proc's category order, Lu through So covers letters, marks, numbers, punctuation and
  // symbols. Spaces and other separators, controls, format characters, private use, surrogates and
  // unassigned code points fall outside.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendUnicodeEscape(std::string& out, std::uint32_t cp) {
  if (cp <= 0xFFFF) {
    out.append("\\u");
    appendHex(out, cp, 4);
  } else {
    out.append("\\U");
    appendHex(out, cp, 8);
  }
}

// Decodes the UTF-8 sequence at bytes[i] (a byte of 0x80 or more). Returns
// its length, or 0 when the byte does not start a valid sequence (overlong
// forms, surrogates and values above U+10FFFF are not valid).
std::size_t decodeUtf8(std::string_view bytes, std::size_t i, std::uint32_t& cp) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const unsigned char b0 = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Leads C0 and C1 could only give overlong forms. The first continuation byte's range is
  // narrowed after E0 (at least A0, not overlong), ED (at most 9F, no surrogates), F0 (at least
  // 90) and F4 (at most 8F, nothing above U+10FFFF).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end is invalid. i < size holds, so the subtraction can't wrap.
  if (bytes.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = at(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // E.g. E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  // Only code points 0x80..0xFF arrive here (single bytes read as characters).
  out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

void appendQuoted(std::string& out, std::string_view bytes) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      appendAscii(out, c, '"');
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decodeUtf8(bytes, i, cp);
    // Only the lead byte is escaped; the scan resumes at the next byte, which may start a valid
    // sequence.
    if (len == 0) {
      out.append("\\x");
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(bytes.substr(i, len));
    } else {
      appendUnicodeEscape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void appendQuotedByte(std::string& out, unsigned char byte) {
  out.push_back('\'');
  if (byte < 0x80) {
    appendAscii(out, byte, '\'');
  } else if (isPrintable(byte)) {
    appendUtf8(out, byte);
  } else {
    appendUnicodeEscape(out, byte);
  }
  out.push_back('\'');
}

}  // namespace web
