#include "web/routing/RequestContext.hpp"

#include <charconv>

#include "web/base/CharClass.hpp"

namespace web {
namespace {

// Room for the decimal text of any declared length.
using LengthText = char[24];

// Returns the text the response currently holds for header `name` (empty
// when absent). Headers that live in fields of their own are read from
// there; "Set-Cookie" has one line per value, and "Date" and
// "Transfer-Encoding" belong to the framing, so those count as absent.
std::string_view currentHeaderText(const Response& response, std::string_view name, LengthText& lengthText) {
  if (chars::equalsIgnoringCase(name, "Content-Type")) return response.contentType;
  if (chars::equalsIgnoringCase(name, "Content-Encoding")) return response.contentEncoding;
  if (chars::equalsIgnoringCase(name, "Server")) return response.serverHeader;
  if (chars::equalsIgnoringCase(name, "Content-Length")) {
    if (!response.contentLength) return {};
    const auto end = std::to_chars(lengthText, lengthText + sizeof lengthText, *response.contentLength).ptr;
    return {lengthText, static_cast<std::size_t>(end - lengthText)};
  }
  if (chars::equalsIgnoringCase(name, "Set-Cookie") || chars::equalsIgnoringCase(name, "Date") ||
      chars::equalsIgnoringCase(name, "Transfer-Encoding")) {
    return {};
  }
  if (chars::equalsIgnoringCase(name, "Connection") && response.closeConnection) return "close";
  const std::string* value = response.findHeader(name);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

// True when `value` is already listed in the non-empty header text `text`.
bool isListed(std::string_view text, std::string_view value) noexcept {
  if (text == value) return true;
  if (text.size() > value.size() && text.starts_with(value) && text[value.size()] == ',') return true;
  if (text.size() > value.size() && text.ends_with(value) && text[text.size() - value.size() - 1] == ' ') {
    return true;
  }
  // " value," anywhere, found without building the needle.
  for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    const std::size_t after = at + value.size();
    if (at > 0 && text[at - 1] == ' ' && after < text.size() && text[after] == ',') return true;
  }
  return false;
}

}  // namespace

void RequestContext::appendHeader(std::string_view name, std::string_view value) {
  LengthText lengthText;
  const std::string_view current = currentHeaderText(*response, name, lengthText);
  if (current.empty()) {
    if (!value.empty()) setHeader(name, value);
    return;
  }
  if (isListed(current, value)) return;
  std::string joined;
  joined.reserve(current.size() + 2 + value.size());
  joined.append(current).append(", ").append(value);
  setHeader(name, joined);
}

}  // namespace web
