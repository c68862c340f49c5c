#pragma once

#include <string_view>

namespace web {

// Takes the item before the first `separator` off the front of `list`, the
// separator with it; the whole list when it holds no separator. A list that
// ends in a separator thus ends without an empty last item.
[[nodiscard]] constexpr std::string_view nextListItem(std::string_view& list, char separator) noexcept {
  const std::size_t at = list.find(separator);
  const std::string_view item = list.substr(0, at);
  list.remove_prefix(at == std::string_view::npos ? list.size() : at + 1);
  return item;
}

// Returns `s` without its leading spaces (tabs stay).
[[nodiscard]] constexpr std::string_view trimLeadingSpaces(std::string_view s) noexcept {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Returns `s` without its leading and trailing spaces (tabs stay).
[[nodiscard]] constexpr std::string_view trimSpaces(std::string_view s) noexcept {
  s = trimLeadingSpaces(s);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace web
