#include "web/server/Response.hpp"

#include <limits>

namespace web {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void assignWithoutLineBreaks(std::string& out, std::string_view value) {
  out.assign(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

}  // namespace

void canonicalHeaderName(std::string_view name, std::string& out) {
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

std::optional<std::uint64_t> parseContentLength(std::string_view value) noexcept {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  return n;
}

void Response::setHeader(std::string_view rawName, std::string_view value) {
  std::string name;
  canonicalHeaderName(rawName, name);
  if (equalsIgnoringCase(name, "Content-Type")) return assignWithoutLineBreaks(contentType, value);
  if (equalsIgnoringCase(name, "Content-Encoding")) return assignWithoutLineBreaks(contentEncoding, value);
  if (equalsIgnoringCase(name, "Server")) return assignWithoutLineBreaks(serverHeader, value);
  if (equalsIgnoringCase(name, "Date") || equalsIgnoringCase(name, "Transfer-Encoding")) return;
  if (equalsIgnoringCase(name, "Content-Length")) {
    if (auto n = parseContentLength(value)) contentLength = n;
    return;
  }
  if (equalsIgnoringCase(name, "Set-Cookie")) {
    assignWithoutLineBreaks(cookies.emplace_back(), value);
    return;
  }
  if (equalsIgnoringCase(name, "Connection")) {
    if (value == "close") {
      closeConnection = true;
      return;
    }
    closeConnection = false;
  }
  for (Header& h : extraHeaders) {
    if (equalsIgnoringCase(h.name, name)) return assignWithoutLineBreaks(h.value, value);
  }
  Header& h = extraHeaders.emplace_back();
  h.name = std::move(name);
  assignWithoutLineBreaks(h.value, value);
}

const std::string* Response::findHeader(std::string_view canonicalName) const noexcept {
  for (const Header& h : extraHeaders) {
    if (equalsIgnoringCase(h.name, canonicalName)) return &h.value;
  }
  return nullptr;
}

void Response::clear() noexcept {
  status = 0;
  reason.clear();
  serverHeader.clear();
  contentType.clear();
  contentEncoding.clear();
  contentLength.reset();
  extraHeaders.clear();
  cookies.clear();
  closeConnection = false;
  body.clear();
  omitBody = false;
}

}  // namespace web
