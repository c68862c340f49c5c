#pragma once

#include <cstdint>
#include <string_view>

namespace web {

// The outcome of reading a Content-Length value: the length, or the text of
// what is wrong with it (empty when nothing is).
struct ContentLength {
  std::int64_t value = 0;
  std::string_view failure;

  bool valid() const noexcept { return failure.empty(); }
};

// Parses a Content-Length value, which must be one or more ASCII digits and
// nothing else, into a signed 64-bit length. Every value that does not fit
// fails as "too long int", however far it would wrap.
[[nodiscard]] ContentLength parseContentLengthField(std::string_view value) noexcept;

}  // namespace web
