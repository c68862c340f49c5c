#include "web/server/ResponseFramer.hpp"

#include <array>
#include <charconv>

#include "web/server/ServerDate.hpp"

namespace web {
namespace {

struct ReasonTable {
  std::array<std::string_view, 512> text{};
  constexpr ReasonTable() {
    text[100] = "Continue";
    text[101] = "Switching Protocols";
    text[102] = "Processing";
    text[103] = "Early Hints";
    text[200] = "OK";
    text[201] = "Created";
    text[202] = "Accepted";
    text[203] = "Non-Authoritative Information";
    text[204] = "No Content";
    text[205] = "Reset Content";
    text[206] = "Partial Content";
    text[207] = "Multi-Status";
    text[208] = "Already Reported";
    text[226] = "IM Used";
    text[300] = "Multiple Choices";
    text[301] = "Moved Permanently";
    text[302] = "Found";
    text[303] = "See Other";
    text[304] = "Not Modified";
    text[305] = "Use Proxy";
    text[307] = "Temporary Redirect";
    text[308] = "Permanent Redirect";
    text[400] = "Bad Request";
    text[401] = "Unauthorized";
    text[402] = "Payment Required";
    text[403] = "Forbidden";
    text[404] = "Not Found";
    text[405] = "Method Not Allowed";
    text[406] = "Not Acceptable";
    text[407] = "Proxy Authentication Required";
    text[408] = "Request Timeout";
    text[409] = "Conflict";
    text[410] = "Gone";
    text[411] = "Length Required";
    text[412] = "Precondition Failed";
    text[413] = "Request Entity Too Large";
    text[414] = "Request URI Too Long";
    text[415] = "Unsupported Media Type";
    text[416] = "Requested Range Not Satisfiable";
    text[417] = "Expectation Failed";
    text[418] = "I'm a teapot";
    text[421] = "Misdirected Request";
    text[422] = "Unprocessable Entity";
    text[423] = "Locked";
    text[424] = "Failed Dependency";
    text[426] = "Upgrade Required";
    text[428] = "Precondition Required";
    text[429] = "Too Many Requests";
    text[431] = "Request Header Fields Too Large";
    text[451] = "Unavailable For Legal Reasons";
    text[500] = "Internal Server Error";
    text[501] = "Not Implemented";
    text[502] = "Bad Gateway";
    text[503] = "Service Unavailable";
    text[504] = "Gateway Timeout";
    text[505] = "HTTP Version Not Supported";
    text[506] = "Variant Also Negotiates";
    text[507] = "Insufficient Storage";
    text[508] = "Loop Detected";
    text[510] = "Not Extended";
    text[511] = "Network Authentication Required";
  }
};
constexpr ReasonTable reasons;

constexpr std::string_view defaultContentType = "text/plain; charset=utf-8";

bool hasNoBodyStatus(int status) noexcept { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

std::string_view reasonPhrase(int status) noexcept {
  if (status >= 0 && status < static_cast<int>(reasons.text.size()) && !reasons.text[status].empty()) {
    return reasons.text[status];
  }
  return "Unknown Status Code";
}

namespace {

// The answer of nearly every request: status 200 with its standard reason,
// no header but the framing's own, the default content type. Its head is
// written straight into the output block.
bool isPlainAnswer(const Response& r, const FramingSettings& settings) noexcept {
  return (r.status == 0 || r.status == 200) && r.reason.empty() && r.serverHeader.empty() && r.contentType.empty() &&
         r.contentEncoding.empty() && r.extraHeaders.empty() && r.cookies.empty() && !r.contentLength.has_value() &&
         settings.sendDateHeader && settings.sendDefaultContentType;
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
  if (!resp.serverHeader.empty()) {
    out.append("Server: ");
    out.append(resp.serverHeader);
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
