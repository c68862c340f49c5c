#pragma once

#include <string>
#include <string_view>

namespace web {

// The parts of a request target, as views into the target or the Host value.
struct RequestTarget {
  std::string_view scheme;
  std::string_view host;  // as sent, user information removed
  std::string_view path;  // before any "?" or "#", exactly as received
  std::string_view query;
  std::string_view fragment;
  bool resolved = false;  // false when resolution stopped early (the path is then empty)
};

// Derives scheme, host, path, query and fragment from the target and the
// Host field. Never fails: a control byte in the target or a bad host leaves
// the path empty. An absolute-form target ("scheme://host/path") names its
// own host and is used whatever the Host field says. Allocates nothing; the
// views point into `target` and `hostField` (or at static text).
[[nodiscard]] RequestTarget resolveRequestTarget(std::string_view target, std::string_view hostField) noexcept;

// Returns the path that resolveRequestTarget gives, without the other parts.
[[nodiscard]] std::string_view resolveRequestPath(std::string_view target, std::string_view hostField) noexcept;

}  // namespace web
