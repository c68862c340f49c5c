#include "web/routing/RequestContext.hpp"

namespace web {

void RequestContext::appendHeader(std::string_view name, std::string_view value) {
  std::string canonical;
  canonicalHeaderName(name, canonical);
  const std::string* current = response->findHeader(canonical);
  if (current == nullptr || current->empty()) {
    setHeader(canonical, value);
    return;
  }
  const std::string_view text = *current;
  const bool listed = text == value ||
                      (text.size() > value.size() && text.starts_with(value) && text[value.size()] == ',') ||
                      (text.size() > value.size() && text.ends_with(value) &&
                       text[text.size() - value.size() - 1] == ' ') ||
                      text.find(std::string(" ").append(value).append(",")) != std::string_view::npos;
  if (listed) return;
  std::string joined(text);
  joined.append(", ").append(value);
  setHeader(canonical, joined);
}

}  // namespace web
