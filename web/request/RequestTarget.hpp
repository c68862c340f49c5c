#pragma once

#include <string_view>

namespace web {

// The parts of a request target, as views into the target or the Host value.
struct RequestTarget {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;  // before any "?" or "#", exactly as received
  std::string_view query;
  std::string_view fragment;
  bool resolved = false;  // false when resolution stopped early (the path is then empty)
};

// Derives scheme, host, path, query and fragment from the target and the
// Host field. Never fails: a control byte in the target or a bad host leaves
// the path empty.
RequestTarget resolveRequestTarget(std::string_view target, std::string_view hostField) noexcept;

}  // namespace web
