#include "web/server/ResponseFramer.hpp"

#include <charconv>
#include <cstring>

#include "web/base/StatusText.hpp"
#include "web/server/ServerDate.hpp"

namespace web {
namespace {

constexpr std::string_view defaultContentType = "text/plain; charset=utf-8";

bool hasNoBodyStatus(int status) noexcept { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The answer of nearly every request: status 200 with its standard reason,
// no header but the framing's own, the default content type. Its head is
// written straight into the output block.
bool isPlainAnswer(const Response& r, const FramingSettings& settings) noexcept {
  return (r.status == 0 || r.status == 200) && r.reason.empty() && r.serverHeader.empty() && r.contentType.empty() &&
         r.contentEncoding.empty() && r.extraHeaders.empty() && r.cookies.empty() && !r.contentLength.has_value() &&
         settings.sendDateHeader && settings.sendDefaultContentType && settings.serverName.empty();
}

// The longest head a plain answer can have.
constexpr std::size_t plainHeadMax = 160;

void framePlainAnswer(Response& resp, OutputBuffer& out) {
  constexpr std::string_view statusAndDate = "HTTP/1.1 200 OK\r\nDate: ";
  constexpr std::string_view typeAndLength = "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  constexpr std::string_view emptyLength = "\r\nContent-Length: 0";
  constexpr std::string_view closing = "\r\nConnection: close\r\n\r\n";
  const std::size_t bodySize = resp.body.size();
  char* const start = out.reserve(plainHeadMax + bodySize);
  char* p = start;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(statusAndDate);
  ServerDate::copyTo(p);
  p += ServerDate::size;
  if (bodySize != 0) {
    resp.contentLength = bodySize;
    put(typeAndLength);
    p = std::to_chars(p, p + 24, bodySize).ptr;
  } else if (!resp.omitBody) {
    resp.contentLength = 0;
    put(emptyLength);
  }
  put(resp.closeConnection ? closing : closing.substr(closing.size() - 4));
  if (!resp.omitBody) put(resp.body);
  out.commit(static_cast<std::size_t>(p - start));
}

}  // namespace

void frameResponse(Response& resp, OutputBuffer& out, const FramingSettings& settings) {
  if (isPlainAnswer(resp, settings) && out.room() >= plainHeadMax + resp.body.size()) {
    framePlainAnswer(resp, out);
    return;
  }
  const int status = resp.status == 0 ? 200 : resp.status;
  const bool noBodyStatus = hasNoBodyStatus(status);
  const bool omit = resp.omitBody || noBodyStatus;
  if (!noBodyStatus && (!omit || !resp.body.empty())) resp.contentLength = resp.body.size();

  // Everything but the body, the extra headers and the cookies fits a small
  // stack block; it is copied to the output in one piece.
  char head[256];
  char* p = head;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("HTTP/1.1 ");
  p = std::to_chars(p, p + 12, status).ptr;
  *p++ = ' ';
  const std::string_view reason = resp.reason.empty() ? reasonPhrase(status) : std::string_view(resp.reason);
  const bool smallReason = reason.size() <= 64;
  if (smallReason) {
    put(reason);
    put("\r\n");
  }
  out.append({head, static_cast<std::size_t>(p - head)});
  p = head;
  if (!smallReason) {
    out.append(reason);
    out.append("\r\n");
  }
  const std::string_view server = resp.serverHeader.empty() ? settings.serverName : resp.serverHeader;
  if (!server.empty()) {
    out.append("Server: ");
    out.append(server);
    out.append("\r\n");
  }
  if (settings.sendDateHeader) {
    put("Date: ");
    ServerDate::copyTo(p);
    p += ServerDate::size;
    put("\r\n");
  }
  const bool hasLength = resp.contentLength.has_value();
  if (!resp.contentType.empty()) {
    out.append({head, static_cast<std::size_t>(p - head)});
    p = head;
    out.append("Content-Type: ");
    out.append(resp.contentType);
    out.append("\r\n");
  } else if (hasLength && *resp.contentLength != 0 && settings.sendDefaultContentType) {
    put("Content-Type: ");
    put(defaultContentType);
    put("\r\n");
  }
  if (!resp.contentEncoding.empty()) {
    out.append({head, static_cast<std::size_t>(p - head)});
    p = head;
    out.append("Content-Encoding: ");
    out.append(resp.contentEncoding);
    out.append("\r\n");
  }
  if (hasLength) {
    put("Content-Length: ");
    p = std::to_chars(p, p + 24, *resp.contentLength).ptr;
    put("\r\n");
  }
  out.append({head, static_cast<std::size_t>(p - head)});
  for (const Response::Header& h : resp.extraHeaders) {
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  for (const std::string& c : resp.cookies) {
    out.append("Set-Cookie: ");
    out.append(c);
    out.append("\r\n");
  }
  out.append(resp.closeConnection ? std::string_view("Connection: close\r\n\r\n") : std::string_view("\r\n"));
  if (!omit) out.append(resp.body);
}

}  // namespace web
