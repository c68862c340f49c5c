#include "web/request/RequestTarget.hpp"

namespace web {

RequestTarget resolveRequestTarget(std::string_view target, std::string_view hostField) noexcept {
  RequestTarget t;
  t.scheme = "http";
  t.host = hostField;
  if (target.empty()) target = "/";
  const auto cut = target.find_first_of("?#");
  t.path = target.substr(0, cut);
  t.resolved = true;
  return t;
}

}  // namespace web
