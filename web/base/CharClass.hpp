#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace web::chars {

// Byte classes and case maps as 256-entry tables, indexed by the byte as an
// unsigned char: one load per byte, no chains of comparisons.
using ByteTable = std::array<unsigned char, 256>;

template <class Pred>
constexpr ByteTable makeClass(Pred pred) {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = pred(c) ? 1 : 0;
  return t;
}

// The value of a hexadecimal digit; notHex for any other byte.
inline constexpr unsigned char notHex = 0xFF;
inline constexpr ByteTable hexValue = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = notHex;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}();

inline constexpr ByteTable lowerCase = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

inline constexpr ByteTable upperCase = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return t;
}();

inline constexpr ByteTable isDigit = makeClass([](int c) { return c >= '0' && c <= '9'; });

// Space and horizontal tab: what starts a folded line and what a field name
// may not contain.
inline constexpr ByteTable isBlank = makeClass([](int c) { return c == ' ' || c == '\t'; });

// Carriage return and line feed: what a stream of blank lines consists of.
inline constexpr ByteTable isLineBreak = makeClass([](int c) { return c == '\r' || c == '\n'; });

// A byte below 0x20 or the byte 0x7F.
inline constexpr ByteTable isControl = makeClass([](int c) { return c < 0x20 || c == 0x7F; });

// ASCII bytes a host may hold besides percent escapes; bytes of 0x80 and
// above are allowed as they are.
inline constexpr ByteTable isHostByte = makeClass([](int c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "-._~!\"$&'()*+,;=:<>[]"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
});

// ASCII bytes that stand for themselves in a quoted string: the visible
// characters and the space (the quote characters and the backslash are
// escaped separately).
inline constexpr ByteTable isPrintableAscii = makeClass([](int c) { return c >= 0x20 && c < 0x7F; });

// The ASCII letters "A" to "Z".
inline constexpr ByteTable isUpperCaseLetter = makeClass([](int c) { return c >= 'A' && c <= 'Z'; });

// Returns the classes that `table` gives the bytes of `bytes`, joined by
// "or": a table load per byte and no branch but the loop's, for checking
// that none of a few kinds of bytes occurs.
inline unsigned classesOf(const ByteTable& table, std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  unsigned classes = 0;
  for (; n >= 4; n -= 4, p += 4) classes |= table[p[0]] | table[p[1]] | table[p[2]] | table[p[3]];
  for (; n > 0; --n, ++p) classes |= table[*p];
  return classes;
}

// Returns `c` with "A" to "Z" turned into "a" to "z"; every other byte,
// non-ASCII ones included, stays.
[[nodiscard]] constexpr char lowerAscii(char c) noexcept {
  return static_cast<char>(lowerCase[static_cast<unsigned char>(c)]);
}

// Returns `c` with "a" to "z" turned into "A" to "Z"; every other byte stays.
[[nodiscard]] constexpr char upperAscii(char c) noexcept {
  return static_cast<char>(upperCase[static_cast<unsigned char>(c)]);
}

// ASCII letters compared without regard to case; other bytes exactly.
[[nodiscard]] constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerCase[static_cast<unsigned char>(a[i])] != lowerCase[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

// Puts the header name name[0, size) into canonical case in place: the first
// character and every one after a hyphen in upper case, other ASCII letters
// in lower case.
constexpr void canonicalizeName(char* name, std::size_t size) noexcept {
  bool upper = true;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    name[i] = static_cast<char>(upper ? upperCase[c] : lowerCase[c]);
    upper = c == '-';
  }
}

// Writes `name` in canonical case into `out` (see canonicalizeName).
inline void canonicalHeaderName(std::string_view name, std::string& out) {
  out.assign(name);
  canonicalizeName(out.data(), out.size());
}

}  // namespace web::chars
