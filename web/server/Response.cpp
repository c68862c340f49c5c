/*
 * Implements Response's header setter, lookup and reset. setHeader puts the name in canonical case
 * and routes known headers into their own fields. It drops Date and Transfer-Encoding, and keeps
 * every other header in extraHeaders, replacing any entry of the same name. findHeader searches
 * only extraHeaders, and clear resets every field while keeping container capacity.
 */
#include "web/server/Response.hpp"

#include "web/base/CharClass.hpp"
#include "web/base/ContentLength.hpp"

namespace web {
namespace {

// CR and LF become spaces so a value cannot end its header line and start another.
void assignWithoutLineBreaks(std::string& out, std::string_view value) {
  out.assign(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

}  // namespace

void Response::setHeader(std::string_view rawName, std::string_view value) {
  std::string name;
  chars::canonicalHeaderName(rawName, name);
  if (chars::equalsIgnoringCase(name, "Content-Type")) return assignWithoutLineBreaks(contentType, value);
  if (chars::equalsIgnoringCase(name, "Content-Encoding")) return assignWithoutLineBreaks(contentEncoding, value);
  if (chars::equalsIgnoringCase(name, "Server")) return assignWithoutLineBreaks(serverHeader, value);
  if (chars::equalsIgnoringCase(name, "Date") || chars::equalsIgnoringCase(name, "Transfer-Encoding")) return;
  if (chars::equalsIgnoringCase(name, "Content-Length")) {
    const ContentLength length = parseContentLengthField(value);
    // An invalid Content-Length is ignored, which leaves any earlier value in place.
    if (length.valid()) contentLength = static_cast<std::uint64_t>(length.value);
    return;
  }
  if (chars::equalsIgnoringCase(name, "Set-Cookie")) {
    assignWithoutLineBreaks(cookies.emplace_back(), value);
    return;
  }
  if (chars::equalsIgnoringCase(name, "Connection")) {
    // Only the exact lowercase "close" sets the flag and is not stored. Any other value, such as
    // "Close" or "keep-alive", clears the flag and is also kept as an extra header.
    if (value == "close") {
      closeConnection = true;
      return;
    }
    closeConnection = false;
  }
  for (Header& h : extraHeaders) {
    if (chars::equalsIgnoringCase(h.name, name)) return assignWithoutLineBreaks(h.value, value);
  }
  Header& h = extraHeaders.emplace_back();
  h.name = std::move(name);
  assignWithoutLineBreaks(h.value, value);
}

// Headers routed to their own fields, such as Content-Type or Set-Cookie, are never found here.
const std::string* Response::findHeader(std::string_view canonicalName) const noexcept {
  for (const Header& h : extraHeaders) {
    if (chars::equalsIgnoringCase(h.name, canonicalName)) return &h.value;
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
