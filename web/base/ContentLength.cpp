#include "web/base/ContentLength.hpp"

#include <limits>

#include "web/base/CharClass.hpp"

namespace web {

ContentLength parseContentLengthField(std::string_view value) noexcept {
  if (value.empty()) return {0, "empty integer"};
  if (!chars::isDigit[static_cast<unsigned char>(value.front())]) {
    return {0, "unexpected first char found. Expecting 0-9"};
  }
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!chars::isDigit[c]) return {0, "non-numeric chars found"};
    const int digit = c - '0';
    // Checked before multiplying: a wrapped value may well come out larger
    // than the one before, so comparing afterwards misses overflows.
    if (n > (max - digit) / 10) return {0, "too long int"};
    n = n * 10 + digit;
  }
  return {n, {}};
}

}  // namespace web
