#pragma once

#include <array>
#include <cstddef>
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

inline constexpr ByteTable hexValue = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = 0xFF;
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

// ASCII letters compared without regard to case; other bytes exactly.
inline constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerCase[static_cast<unsigned char>(a[i])] != lowerCase[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

}  // namespace web::chars
