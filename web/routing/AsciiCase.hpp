#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace web {
namespace detail {

constexpr std::array<unsigned char, 256> makeCaseTable(bool toUpper) noexcept {
  std::array<unsigned char, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(i);
    if (!toUpper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (toUpper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
    table[i] = c;
  }
  return table;
}

inline constexpr std::array<unsigned char, 256> lowerCaseTable = makeCaseTable(false);
inline constexpr std::array<unsigned char, 256> upperCaseTable = makeCaseTable(true);

}  // namespace detail

// Returns `c` with "A" to "Z" turned into "a" to "z"; every other byte,
// non-ASCII ones included, stays.
[[nodiscard]] constexpr char lowerAscii(char c) noexcept {
  return static_cast<char>(detail::lowerCaseTable[static_cast<unsigned char>(c)]);
}

// Returns `c` with "a" to "z" turned into "A" to "Z"; every other byte stays.
[[nodiscard]] constexpr char upperAscii(char c) noexcept {
  return static_cast<char>(detail::upperCaseTable[static_cast<unsigned char>(c)]);
}

// True when `a` and `b` differ at most in the letter case of ASCII letters.
[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace web
