#pragma once

#include <string>
#include <string_view>

#include "web/errors/Error.hpp"

namespace web {

// The standard text of an HTTP status code; empty for codes without one.
std::string_view statusText(int code) noexcept;

// An error that carries an HTTP status code and a message; its text is the
// message alone. Made without a message, it takes statusText(code).
struct StatusError {
  static Error make(int code, std::string message);
  static Error make(int code);
};

// Returns the code of the first status error in the chain of `e`, or 0.
int statusCodeOf(const Error& e) noexcept;

}  // namespace web
