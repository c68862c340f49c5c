#pragma once

#include <string_view>

namespace web {

// Returns the standard text of an HTTP status code, as error bodies carry
// it; empty for codes without one (63 codes from 100 to 511 have one). The
// view is static.
[[nodiscard]] std::string_view statusText(int code) noexcept;

// Returns the reason text of the status line for `status`: statusText,
// except for the two codes the status line has no reason for (306 and 425),
// and "Unknown Status Code" for every code without a text. The view is
// static.
[[nodiscard]] std::string_view reasonPhrase(int status) noexcept;

}  // namespace web
