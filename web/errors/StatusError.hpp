#pragma once

#include <string>
#include <string_view>

#include "web/base/Error.hpp"
#include "web/base/StatusText.hpp"

namespace web {

// An error that carries an HTTP status code and a message; its text is the
// message alone. Made without a message, it takes statusText(code).
struct StatusError {
  [[nodiscard]] static Error make(int code, std::string message);
  [[nodiscard]] static Error make(int code);

  // The fixed errors, each made once with its statusText and shared by every
  // answer that needs it; nobody changes them. The references live as long
  // as the process.
  [[nodiscard]] static const Error& methodNotAllowed() noexcept;             // 405
  [[nodiscard]] static const Error& requestTimeout() noexcept;               // 408
  [[nodiscard]] static const Error& requestEntityTooLarge() noexcept;        // 413
  [[nodiscard]] static const Error& requestHeaderFieldsTooLarge() noexcept;  // 431
  [[nodiscard]] static const Error& badGateway() noexcept;                   // 502
};

// Returns the first status error of the chain of `e` (e itself, then each
// cause in turn), or nullptr. The pointer lives as long as `e`.
[[nodiscard]] const Error* findStatusError(const Error& e) noexcept;

// Returns the code of the first status error in the chain of `e`, or 0.
[[nodiscard]] int statusCodeOf(const Error& e) noexcept;

}  // namespace web
